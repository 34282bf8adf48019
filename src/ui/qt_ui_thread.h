#pragma once

// The Qt side of UiThread and WorkerLauncher: posts run as queued calls on the thread of a
// context object (the window's), and are dropped once that object is gone.

#include <QObject>
#include <QPointer>

#include "ui/ui_thread.h"

namespace quorvan {

class QtUiThread : public UiThread {
 public:
  // `context` lives on the UI thread; it normally is the window that owns the controllers.
  explicit QtUiThread(QObject* context);

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  QPointer<QObject> context_;
};

// Detached background threads, named for process listings.
class DetachedWorkers : public WorkerLauncher {
 public:
  void start(const std::string& name, std::function<void()> work) override;
};

}  // namespace quorvan
