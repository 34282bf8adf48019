#include "ui/qt_ui_thread.h"

#include <QMetaObject>
#include <QTimer>
#include <exception>
#include <thread>

#include "core/reporting/error_reporting.h"
#include "platform/thread_name.h"

namespace quorvan {

QtUiThread::QtUiThread(QObject* context) : context_(context) {}

void QtUiThread::post(std::function<void()> task) {
  // QPointer is only read here; the context is destroyed on the UI thread, and a queued call to
  // a destroyed receiver is discarded by Qt.
  QObject* context = context_.data();
  if (context == nullptr) return;
  QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void QtUiThread::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  QObject* context = context_.data();
  if (context == nullptr) return;
  QTimer::singleShot(delay, context, std::move(task));
}

void DetachedWorkers::start(const std::string& name, std::function<void()> work) {
  std::thread([name, work = std::move(work)]() {
    set_current_thread_name(name);
    try {
      work();
    } catch (...) {
      // Workers hand their own failures to the UI thread; one that escapes is reported rather
      // than ending the process.
      report_unhandled_failure(std::current_exception());
    }
  }).detach();
}

}  // namespace quorvan
