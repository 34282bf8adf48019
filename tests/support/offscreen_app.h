#pragma once

// The QApplication of a window test executable, on the offscreen platform so that no display
// is needed. Header-only: only the window tests (labels ui_*) link Qt.

#include <QApplication>
#include <QtGlobal>

#include "ui/design.h"

namespace quorvan {

// The process's QApplication, created on first use with the design's style applied; it lives
// until the process ends. Call on the main thread.
inline QApplication& offscreen_application() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "quorvan-window-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  design::apply_application_style(*app);
  return *app;
}

}  // namespace quorvan
