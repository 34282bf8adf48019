/*
 * Queries, starts and stops a named service through the Service Control Manager, and lets this
 * process run as such a service. On the control side a call opens fresh handles, makes one request
 * and closes them. On the host side the caller's thread, the dispatcher thread and the thread
 * Windows gives the service's main function share the status handle and the stopped flag under one
 * mutex and condition variable. connect() has to succeed before report_state() has an effect, and
 * reporting SERVICE_STOPPED is what lets the main function return.
 */
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/service_manager.h"
#include "platform/windows/wide_text.h"

// The Service Control Manager on both sides: control (query, start, stop) and the service
// process's dispatcher, status reports and event log entries.
namespace quorvan {
namespace {

// The default argument is evaluated at the call, before the message is built, so the allocations
// here cannot overwrite the error code.
[[noreturn]] void fail(const char* what, DWORD code = ::GetLastError()) {
  throw ServiceControlError(std::string(what) + " failed (Windows error " + std::to_string(code) + ")",
                            static_cast<int>(code));
}

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  // Swapping hands the old handle to the source object, whose destructor closes it; in
  // open_service() that is a temporary holding null.
  ScHandle& operator=(ScHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~ScHandle() {
    if (handle_) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// The manager's and the service's handles; the service's closes first.
struct OpenedService {
  // Members are destroyed in reverse order of declaration, so the closing order rests on the order
  // of these two.
  ScHandle manager;
  ScHandle service;
};

// access has to name every right the later calls use, since Windows checks them against the
// handle. If the second open fails, unwinding closes the manager's handle.
OpenedService open_service(const std::string& name, DWORD access) {
  OpenedService opened;
  opened.manager = ScHandle(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!opened.manager.get()) fail("OpenSCManagerW");
  opened.service = ScHandle(::OpenServiceW(opened.manager.get(), widen(name).c_str(), access));
  if (!opened.service.get()) fail("OpenServiceW");
  return opened;
}

std::uint32_t current_state(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &size)) {
    fail("QueryServiceStatusEx");
  }
  return status.dwCurrentState;
}

// The Windows calls are not interrupted; the caller checks its budget before and after each.
class WindowsServiceManager : public ServiceManagerApi {
 public:
  std::uint32_t query_state(const std::string& service_name, std::uint32_t) override {
    OpenedService opened = open_service(service_name, SERVICE_QUERY_STATUS);
    return current_state(opened.service.get());
  }
  void start(const std::string& service_name, std::uint32_t) override {
    OpenedService opened = open_service(service_name, SERVICE_QUERY_STATUS | SERVICE_START);
    if (!::StartServiceW(opened.service.get(), 0, nullptr)) {
      const DWORD code = ::GetLastError();
      // A service that already runs counts as started. Success means only that the start was
      // accepted; query_state() tells when the service is really running.
      if (code != ERROR_SERVICE_ALREADY_RUNNING) fail("StartServiceW", code);
    }
  }
  void stop(const std::string& service_name, std::uint32_t) override {
    OpenedService opened = open_service(service_name, SERVICE_QUERY_STATUS | SERVICE_STOP);
    SERVICE_STATUS status{};
    if (!::ControlService(opened.service.get(), SERVICE_CONTROL_STOP, &status)) {
      const DWORD code = ::GetLastError();
      // A service that is not running counts as stopped, so a repeated stop does not fail.
      if (code != ERROR_SERVICE_NOT_ACTIVE) fail("ControlService", code);
    }
  }
};

// The service process's side. connect() runs StartServiceCtrlDispatcherW on a thread of its own
// and waits until the manager has called the service's main function, which registers the
// control handler and then waits until the host reports the service stopped.
class WindowsServiceHost : public ServiceHostPlatform {
 public:
  explicit WindowsServiceHost(std::string service_name) : service_name_(std::move(service_name)) {}

  ~WindowsServiceHost() override {
    {
      // Wakes service_main() in case SERVICE_STOPPED was never reported. The lock ends before the
      // join because the dispatcher thread takes the same mutex on its way out.
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    if (dispatcher_.joinable()) dispatcher_.join();
    if (event_source_) ::DeregisterEventSource(event_source_);
    if (instance_ == this) instance_ = nullptr;
  }

  void connect() override {
    // Set before the thread starts: Windows passes service_main() no context pointer, so this is
    // how it finds its host.
    instance_ = this;
    dispatcher_ = std::thread([this] {
      // The table takes a writable name, and both stay on this thread's stack for as long as the
      // dispatcher call blocks.
      std::wstring name = widen(service_name_);
      SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsServiceHost::service_main}, {nullptr, nullptr}};
      const bool ok = ::StartServiceCtrlDispatcherW(table);
      const DWORD code = ok ? 0 : ::GetLastError();
      std::lock_guard lock(mutex_);
      dispatcher_ended_ = true;
      dispatcher_error_ = code;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // Either event ends the wait: the control handler was registered, or the dispatcher returned.
    // A process that no service manager started takes the second way, with error 1063.
    changed_.wait(lock, [this] { return status_handle_ != nullptr || dispatcher_ended_; });
    if (status_handle_ == nullptr) {
      lock.unlock();
      dispatcher_.join();
      // The dispatcher can end without an error of its own and still leave no status handle; the
      // exception then needs a nonzero code.
      const DWORD code = dispatcher_error_ ? dispatcher_error_ : ERROR_SERVICE_SPECIFIC_ERROR;
      throw ServiceControlError("StartServiceCtrlDispatcherW failed (Windows error " + std::to_string(code) + ")",
                                static_cast<int>(code));
    }
  }

  void set_stop_handler(std::function<void()> on_stop) override {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(on_stop);
  }

  void report_state(std::uint32_t raw_state) override {
    SERVICE_STATUS_HANDLE handle;
    {
      std::lock_guard lock(mutex_);
      handle = status_handle_;
    }
    if (handle == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = raw_state;
    // Stop and shutdown are accepted only while running, so the manager sends neither during a
    // pending state.
    status.dwControlsAccepted = raw_state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = NO_ERROR;
    const bool pending = raw_state == SERVICE_START_PENDING || raw_state == SERVICE_STOP_PENDING;
    // The manager reads a rising check point as progress. Two START_PENDING reports send 1 and 2,
    // RUNNING sends 0, and a later STOP_PENDING goes on with 3.
    status.dwCheckPoint = pending ? ++check_point_ : 0;
    status.dwWaitHint = pending ? 30000 : 0;
    ::SetServiceStatus(handle, &status);
    // Done after SetServiceStatus, so the manager knows of the stop before service_main() is
    // released.
    if (raw_state == SERVICE_STOPPED) {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
  }

  void write_event(const std::string& text, bool error) override {
    // Opened at the first entry and kept for the later ones; after a failure the next entry tries
    // again.
    if (!event_source_) event_source_ = ::RegisterEventSourceW(nullptr, widen(service_name_).c_str());
    if (!event_source_) return;
    std::wstring message = widen(text);
    LPCWSTR strings[] = {message.c_str()};
    ::ReportEventW(event_source_, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings,
                   nullptr);
  }

 private:
  // Runs on a thread the dispatcher creates. It publishes the handle to connect() and then holds
  // the service open until stopped_ is set.
  static void WINAPI service_main(DWORD, LPWSTR*) {
    WindowsServiceHost* host = instance_;
    if (host == nullptr) return;
    SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(widen(host->service_name_).c_str(), &WindowsServiceHost::control, host);
    std::unique_lock lock(host->mutex_);
    host->status_handle_ = handle;
    host->changed_.notify_all();
    if (handle == nullptr) return;
    // The dispatcher returns once the service reports stopped; this function waits for that.
    host->changed_.wait(lock, [host] { return host->stopped_; });
  }

  // Only signals: the service's run thread does the work.
  static DWORD WINAPI control(DWORD control, DWORD, void*, void* context) {
    auto* host = static_cast<WindowsServiceHost*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        std::function<void()> on_stop;
        {
          std::lock_guard lock(host->mutex_);
          // Copied under the lock and called without it, so the handler may call report_state(),
          // which takes the same mutex.
          on_stop = host->on_stop_;
        }
        if (on_stop) on_stop();
        return NO_ERROR;
      }
      case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
      default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // One host per process: a second connect() would redirect service_main() to the newer host.
  static inline std::atomic<WindowsServiceHost*> instance_{nullptr};
  std::string service_name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread dispatcher_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  bool dispatcher_ended_ = false;
  DWORD dispatcher_error_ = 0;
  bool stopped_ = false;
  std::function<void()> on_stop_;
  // Changed without the mutex, so state reports have to come from one thread at a time.
  DWORD check_point_ = 0;
  HANDLE event_source_ = nullptr;
};

}  // namespace

std::shared_ptr<ServiceManagerApi> make_service_manager(const ProductServiceLayout&) {
  return std::make_shared<WindowsServiceManager>();
}

std::unique_ptr<ServiceHostPlatform> make_service_host_platform(const ProductServiceLayout& product) {
  return std::make_unique<WindowsServiceHost>(product.service_name);
}

}  // namespace quorvan
