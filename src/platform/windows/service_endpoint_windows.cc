/*
 * Serves and connects to a message-mode named pipe, and gathers the facts by which each end checks
 * the other. A listener hands each connected instance to a connection object, and the two share a
 * count of live instances that decides how the next one is created. Reads, writes and accepts go
 * through one overlapped-I/O helper with a time budget and a cancel event. From a connection,
 * callers open the peer's process, then its image file or its login session. The service is looked
 * up separately through the Service Control Manager. Windows failures surface as EndpointError,
 * apart from a few lookups that report unknown or false.
 */
#include "platform/windows/service_endpoint_windows.h"

#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/windows/wide_text.h"

namespace quorvan {

// The code arrives as a parameter, so the last error is already captured before the string
// building here can change it. For example, code 5 from CreateEventW gives "CreateEventW failed
// (Windows error 5)".
void throw_endpoint_error(EndpointFailure failure, const char* what, DWORD code) {
  throw EndpointError(failure, std::string(what) + " failed (Windows error " + std::to_string(code) + ")",
                      static_cast<int>(code));
}

namespace {

// Sole owner of a kernel handle that CloseHandle releases. Null is the one empty state, and moving
// leaves the source null, so a handle is closed once.
class Handle {
 public:
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE while OpenProcess uses null. Folding both
  // into null lets the bool test work for either.
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Service manager handles need CloseServiceHandle instead of CloseHandle, hence a separate owner.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ServiceHandle(ServiceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ServiceHandle& operator=(ServiceHandle&& other) noexcept {
    // The swap leaves the previous handle in the source, whose destructor closes it. For a
    // temporary that happens at the end of the assignment.
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~ServiceHandle() {
    if (handle_) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

class HeldWindowsHandle : public HeldHandle {
 public:
  explicit HeldWindowsHandle(Handle handle) : handle_(std::move(handle)) {}

 private:
  Handle handle_;
};

// Manual-reset and initially unsignalled. A cancel event therefore stays set once signalled, and a
// completion event is not consumed by the wait that sees it.
Handle new_event() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) throw_endpoint_error(EndpointFailure::failed, "CreateEventW", ::GetLastError());
  return Handle(event);
}

// Sorts Windows codes into the failures callers tell apart. The three pipe codes mean that the
// other end has gone. An aborted operation counts as a timeout, which matches what run_overlapped
// throws when it does the cancelling itself.
EndpointFailure failure_of(DWORD code) {
  switch (code) {
    case ERROR_MORE_DATA: return EndpointFailure::more_data;
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA: return EndpointFailure::closed;
    case ERROR_OPERATION_ABORTED: return EndpointFailure::timeout;
    case ERROR_ACCESS_DENIED: return EndpointFailure::access_denied;
    default: return EndpointFailure::failed;
  }
}

// One overlapped operation on `handle` with a fresh manual-reset event, waited for at most
// `timeout_ms` or until `cancel` is signalled. A wait that ends without the completion cancels
// the operation and waits for it to finish before its buffer and event go (its completion as
// aborted is expected), then fails with timeout. Returns the Windows code of the completion
// (0 for success) and the bytes it moved.
DWORD run_overlapped(HANDLE handle, HANDLE cancel, std::uint32_t timeout_ms,
                     const std::function<BOOL(OVERLAPPED*)>& start, DWORD& transferred) {
  transferred = 0;
  // Cancellation is sticky, so this check stops a new operation from starting after it. The wait
  // below prefers a completion when both events are set, so without the check an operation with
  // data ready could still succeed after a cancel.
  if (::WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) throw EndpointError(EndpointFailure::timeout, "cancelled");
  Handle event = new_event();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  // The operation finished at once. The byte count still has to be fetched, because the start
  // callbacks pass no count pointer to ReadFile or WriteFile.
  if (start(&overlapped)) {
    ::GetOverlappedResult(handle, &overlapped, &transferred, FALSE);
    return 0;
  }
  const DWORD started = ::GetLastError();
  // Anything but pending means that no operation is outstanding, so the buffer and event can go at
  // once. ERROR_MORE_DATA did move bytes, and those are counted before returning.
  if (started != ERROR_IO_PENDING) {
    if (started == ERROR_MORE_DATA) ::GetOverlappedResult(handle, &overlapped, &transferred, FALSE);
    return started;
  }
  // When both are signalled the lowest index is reported, so a finished operation wins over a
  // cancel that arrives at the same time.
  HANDLE waits[2] = {event.get(), cancel};
  const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
  if (waited == WAIT_OBJECT_0) {
    if (::GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) return 0;
    return ::GetLastError();
  }
  ::CancelIoEx(handle, &overlapped);
  ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
  if (waited == WAIT_TIMEOUT || waited == WAIT_OBJECT_0 + 1) {
    throw EndpointError(EndpointFailure::timeout, "pipe operation timed out or was cancelled", WAIT_TIMEOUT);
  }
  throw_endpoint_error(EndpointFailure::failed, "WaitForMultipleObjects", ::GetLastError());
}

// Joins the halves into one count of 100-nanosecond ticks, so that times compare as plain
// integers. The high half is widened before the shift: high 1 and low 5 give 4294967301.
std::uint64_t filetime_value(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::uint64_t now_filetime() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return filetime_value(now);
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) throw_endpoint_error(EndpointFailure::failed, "ConvertSidToStringSidW", ::GetLastError());
  std::string result = narrow(text);
  ::LocalFree(text);
  return result;
}

// Asks twice: the first call has no buffer and is expected to fail while reporting the size
// needed, and the second fills a buffer of that size. Pointers inside the returned structure point
// into this same buffer, so it must outlive their use.
std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) throw_endpoint_error(EndpointFailure::failed, "GetTokenInformation", ::GetLastError());
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) {
    throw_endpoint_error(EndpointFailure::failed, "GetTokenInformation", ::GetLastError());
  }
  return buffer;
}

std::string token_user_sid(HANDLE token) {
  // Kept in a local because the SID that TOKEN_USER points to lies inside this buffer.
  std::vector<unsigned char> user = token_information(token, TokenUser);
  return sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// The account number of the user a process runs as; -1 when it cannot be read.
std::int64_t process_account(DWORD pid) {
  // Best effort: a process that has ended or denies access gives -1 instead of failing the accept
  // that asked.
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return -1;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return -1;
  Handle token(raw);
  try {
    return account_id_of_sid(token_user_sid(token.get()));
  } catch (const EndpointError&) {
    return -1;
  }
}

// A protected descriptor from the pipe's SDDL, freed with the listener.
class PipeSecurity {
 public:
  // The descriptor is allocated by the conversion and referred to by the attributes, so both live
  // in one object. Copying is disabled because two copies would free the same descriptor. Child
  // processes do not inherit the pipe handles.
  PipeSecurity() {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(SERVICE_PIPE_SDDL, SDDL_REVISION_1, &descriptor_,
                                                                nullptr)) {
      throw_endpoint_error(EndpointFailure::failed, "ConvertStringSecurityDescriptorToSecurityDescriptorW",
                           ::GetLastError());
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;
  ~PipeSecurity() { ::LocalFree(descriptor_); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// One end of the pipe carrying whole messages. The server's ends count towards the live
// instances of the pipe.
class PipeConnection : public EndpointConnection {
 public:
  // Takes over the pipe handle. The connection time is recorded here, and open_peer_process later
  // compares it with the process's start time. A client's end passes no counter.
  PipeConnection(Handle pipe, PeerCredentials peer, std::shared_ptr<std::atomic<int>> live_instances = nullptr)
      : pipe_(std::move(pipe)), cancel_(new_event()), peer_(peer), connected_at_(now_filetime()),
        live_instances_(std::move(live_instances)) {}
  ~PipeConnection() override {
    // The handle is closed before the count drops. In the other order the count could reach zero
    // while this instance still exists, and the listener would then ask for a first instance and
    // be refused.
    pipe_.reset();
    if (live_instances_) --*live_instances_;
  }

  // Returns one whole message, cut to the bytes received. A message longer than `max_bytes` fails
  // with more_data and its first part is discarded with the buffer. The buffer outlives the
  // operation even on timeout, since run_overlapped waits for the aborted read to finish before
  // throwing.
  std::string read_message(std::size_t max_bytes, std::uint32_t timeout_ms) override {
    std::string buffer(max_bytes, '\0');
    DWORD got = 0;
    const DWORD code = run_overlapped(
        pipe_.get(), cancel_.get(), timeout_ms,
        [&](OVERLAPPED* overlapped) {
          return ::ReadFile(pipe_.get(), buffer.data(), static_cast<DWORD>(max_bytes), nullptr, overlapped);
        },
        got);
    if (code != 0) throw_endpoint_error(failure_of(code), "ReadFile", code);
    buffer.resize(got);
    return buffer;
  }

  void write_message(std::string_view message, std::uint32_t timeout_ms) override {
    DWORD put = 0;
    const DWORD code = run_overlapped(
        pipe_.get(), cancel_.get(), timeout_ms,
        [&](OVERLAPPED* overlapped) {
          return ::WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, overlapped);
        },
        put);
    if (code != 0) throw_endpoint_error(failure_of(code), "WriteFile", code);
    // Success with fewer bytes than asked would leave the peer with a truncated message, so it is
    // treated as a failure.
    if (put != message.size()) throw EndpointError(EndpointFailure::failed, "short pipe write");
  }

  // Ends this connection's I/O for good: the event wakes a waiting operation and is not reset, so
  // later reads and writes fail at once. Whether the waiter sees the event or the aborted
  // completion first, the caller gets timeout.
  void cancel() override {
    ::SetEvent(cancel_.get());
    ::CancelIoEx(pipe_.get(), nullptr);
  }

  PeerCredentials peer() const override { return peer_; }
  HANDLE handle() const { return pipe_.get(); }
  std::uint64_t connected_at() const { return connected_at_; }

 private:
  Handle pipe_;
  Handle cancel_;
  PeerCredentials peer_;
  std::uint64_t connected_at_;
  std::shared_ptr<std::atomic<int>> live_instances_;
};

// Keeps one instance listening. The first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE,
// and so is any instance created while none of this listener's instances is alive, so that the
// name is never served under someone else's first instance.
class PipeListener : public EndpointListener {
 public:
  // Creates the first instance immediately, so a name already in use is reported here and not at
  // the first accept. With no live instance the first-instance flag is set, and Windows refuses it
  // when the name already exists.
  explicit PipeListener(std::wstring name) : name_(std::move(name)), cancel_(new_event()) {
    const DWORD code = create_instance();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
      throw_endpoint_error(EndpointFailure::in_use, "CreateNamedPipeW (first instance)", code);
    }
    if (code != 0) throw_endpoint_error(EndpointFailure::failed, "CreateNamedPipeW", code);
  }

  // Returns null when the budget runs out, on cancel, or when a client has already left, and
  // throws on other failures. The mutex admits one accept at a time, since they share
  // `listening_`.
  std::unique_ptr<EndpointConnection> accept(std::uint32_t timeout_ms) override {
    std::lock_guard lock(mutex_);
    // One deadline covers both waiting for a free instance and waiting for a client.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // All instances taken: wait within the budget for one to close.
    while (!listening_) {
      const DWORD code = create_instance();
      if (code == 0) break;
      // Only ERROR_PIPE_BUSY, the instance limit, is worth waiting out. Any other code would not
      // clear when a connection closes.
      if (code != ERROR_PIPE_BUSY) throw_endpoint_error(EndpointFailure::failed, "CreateNamedPipeW", code);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return nullptr;
      // Waiting on the cancel event doubles as the pause between tries. It lasts at most 10 ms, or
      // less near the deadline: with 4 ms left it waits 4.
      if (::WaitForSingleObject(cancel_.get(), static_cast<DWORD>(std::min<long long>(left, 10))) == WAIT_OBJECT_0) {
        return nullptr;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    DWORD ignored = 0;
    DWORD code = 0;
    try {
      // With no time left this still polls once, so a client that is already connected is accepted
      // even with a zero timeout. A client that arrives just as the wait ends is not lost: it
      // stays on the instance, and the next accept sees ERROR_PIPE_CONNECTED.
      code = run_overlapped(
          listening_.get(), cancel_.get(), static_cast<std::uint32_t>(left > 0 ? left : 0),
          [&](OVERLAPPED* overlapped) { return ::ConnectNamedPipe(listening_.get(), overlapped); }, ignored);
    } catch (const EndpointError& error) {
      if (error.failure() == EndpointFailure::timeout) return nullptr;  // the instance keeps listening
      throw;
    }
    // ERROR_PIPE_CONNECTED is a success: the client arrived between the creation of the instance
    // and the connect call.
    if (code != 0 && code != ERROR_PIPE_CONNECTED) {
      // A client that connected and closed before the connect call (ERROR_NO_DATA), or any other
      // failure: the instance is disconnected so that it can listen again.
      ::DisconnectNamedPipe(listening_.get());
      if (code == ERROR_NO_DATA) return nullptr;
      throw_endpoint_error(EndpointFailure::failed, "ConnectNamedPipe", code);
    }
    ULONG pid = 0;
    // An unreadable id becomes 0 with account -1. The connection is still returned, but
    // open_peer_process refuses it.
    if (!::GetNamedPipeClientProcessId(listening_.get(), &pid)) pid = 0;
    PeerCredentials peer{static_cast<std::int64_t>(pid), pid != 0 ? process_account(pid) : -1};
    // The move empties `listening_` for the next instance. The count does not change here, because
    // the instance was counted when created and the connection now takes over the duty to uncount
    // it.
    auto connection = std::make_unique<PipeConnection>(std::move(listening_), peer, live_);
    // One instance is always listening when the limit allows; otherwise the next accept makes it.
    create_instance();
    return connection;
  }

  // Does not take the mutex, because a blocked accept holds it and could not be woken otherwise.
  // The event stays set, so later accepts find no client either.
  void cancel() override { ::SetEvent(cancel_.get()); }

  ~PipeListener() override {
    // Only the instance still listening is uncounted here. Connections handed out uncount
    // themselves, possibly after the listener is gone.
    if (listening_) {
      listening_.reset();
      --*live_;
    }
  }

 private:
  // 0 or the Windows error.
  DWORD create_instance() {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // For example, the constructor finds 0 and sets the flag. The first accept then creates its
    // successor while the count is 1, without the flag, and the count becomes 2.
    if (live_->load() == 0) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    HANDLE pipe = ::CreateNamedPipeW(name_.c_str(), open_mode,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     MAX_PIPE_INSTANCES, PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, security_.attributes());
    if (pipe == INVALID_HANDLE_VALUE) return ::GetLastError();
    listening_ = Handle(pipe);
    ++*live_;
    return 0;
  }

  std::wstring name_;
  PipeSecurity security_;
  Handle cancel_;
  std::mutex mutex_;
  Handle listening_;
  // Shared with the connections, which can outlive this listener and still decrement it.
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

class WindowsProcessHandle : public ProcessHandle {
 public:
  WindowsProcessHandle(Handle process, std::int64_t pid) : process_(std::move(process)), pid_(pid) {}
  std::int64_t pid() const override { return pid_; }
  // A process handle is signalled when the process ends, so a zero wait that times out means it
  // still runs. The handle needs the SYNCHRONIZE right, and a failed wait counts as not running.
  bool running() const override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  HANDLE get() const { return process_.get(); }

 private:
  Handle process_;
  std::int64_t pid_;
};

// The interface accepts any ProcessHandle, but only one made here carries a Windows handle. The
// checked cast turns a foreign object into an error.
const WindowsProcessHandle& windows_process(const ProcessHandle& process) {
  auto* windows = dynamic_cast<const WindowsProcessHandle*>(&process);
  if (!windows) throw EndpointError(EndpointFailure::failed, "not a process of this system");
  return *windows;
}

const PipeConnection& pipe_connection(const EndpointConnection& connection) {
  auto* pipe = dynamic_cast<const PipeConnection*>(&connection);
  if (!pipe) throw EndpointError(EndpointFailure::failed, "not a pipe of this system");
  return *pipe;
}

// Reverts the serving thread to the service's own identity on every path.
class Impersonation {
 public:
  explicit Impersonation(HANDLE pipe) {
    // If this throws, the object was never built and its destructor does not run, which is right
    // because the thread never changed identity.
    if (!::ImpersonateNamedPipeClient(pipe)) throw_endpoint_error(EndpointFailure::failed, "ImpersonateNamedPipeClient", ::GetLastError());
  }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
  ~Impersonation() { ::RevertToSelf(); }
};

// Quotes only for a blank or tab and does not escape quotes inside the argument. It serves the
// comparison in registered_command_arguments, not the building of command lines.
std::string quote_argument(const std::string& argument) {
  if (argument.find_first_of(" \t") == std::string::npos) return argument;
  return "\"" + argument + "\"";
}

}  // namespace

std::vector<std::string> registered_command_arguments(const std::string& command) {
  int count = 0;
  // An empty string makes CommandLineToArgvW return the current program's path, which is why an
  // empty command is turned away below.
  LPWSTR* split = ::CommandLineToArgvW(widen(command).c_str(), &count);
  if (!split) return {command};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(split[i]));
  ::LocalFree(split);
  std::string requoted;
  for (const std::string& argument : arguments) {
    if (!requoted.empty()) requoted += ' ';
    requoted += quote_argument(argument);
  }
  // The split counts only if joining it again gives the same text. `"C:\My App\a.exe" --run` comes
  // back unchanged and yields two arguments. `"a.exe" --run` comes back without its quotes, so the
  // whole text is returned as one element.
  if (command.empty() || requoted != command) return {command};
  return arguments;
}

WindowsServiceEndpointApi::WindowsServiceEndpointApi(std::string service_name) : service_name_(std::move(service_name)) {}

std::unique_ptr<EndpointListener> WindowsServiceEndpointApi::listen(const std::filesystem::path& path) {
  return std::make_unique<PipeListener>(path.wstring());
}

// Makes one attempt and leaves retrying to the caller, who can tell not_found (no such pipe) from
// busy (all instances taken).
std::unique_ptr<EndpointConnection> WindowsServiceEndpointApi::connect(const std::filesystem::path& path) {
  const std::wstring name = path.wstring();
  HANDLE pipe = ::CreateFileW(name.c_str(), CLIENT_PIPE_ACCESS, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) throw_endpoint_error(EndpointFailure::not_found, "CreateFileW (pipe)", code);
    if (code == ERROR_PIPE_BUSY) {
      // Every instance is serving: wait briefly for one before the caller tries again.
      ::WaitNamedPipeW(name.c_str(), 20);
      throw_endpoint_error(EndpointFailure::busy, "CreateFileW (pipe)", code);
    }
    throw_endpoint_error(EndpointFailure::failed, "CreateFileW (pipe)", code);
  }
  Handle handle(pipe);
  // A client handle starts in byte-read mode even on a message pipe. Without this switch, reads
  // would not stop at message boundaries or report more_data.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(handle.get(), &mode, nullptr, nullptr)) {
    throw_endpoint_error(EndpointFailure::failed, "SetNamedPipeHandleState", ::GetLastError());
  }
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(handle.get(), &pid)) {
    throw_endpoint_error(EndpointFailure::failed, "GetNamedPipeServerProcessId", ::GetLastError());
  }
  // The server's account is not open to a client; the service manager's record stands for it.
  return std::make_unique<PipeConnection>(std::move(handle), PeerCredentials{static_cast<std::int64_t>(pid), -1});
}

// Turns the recorded process id into a held handle. An id can be reused once its process is gone,
// so the start time is checked before the handle is accepted.
std::unique_ptr<ProcessHandle> WindowsServiceEndpointApi::open_peer_process(const EndpointConnection& connection) {
  const PipeConnection& pipe = pipe_connection(connection);
  const std::int64_t pid = pipe.peer().pid;
  if (pid <= 0) throw EndpointError(EndpointFailure::failed, "no peer process id");
  // The limited query right covers the times, the image name and opening the token. SYNCHRONIZE is
  // there for running().
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) throw_endpoint_error(failure_of(::GetLastError()), "OpenProcess", ::GetLastError());
  // A process started after the connection was made only reuses the id of the one that made it.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    throw_endpoint_error(EndpointFailure::failed, "GetProcessTimes", ::GetLastError());
  }
  if (filetime_value(created) > pipe.connected_at()) throw EndpointError(EndpointFailure::failed, "process id reused");
  auto handle = std::make_unique<WindowsProcessHandle>(std::move(process), pid);
  // Checked while the handle is held: from here on the id cannot pass to another process, so later
  // lookups through this handle concern the same one.
  if (!handle->running()) throw EndpointError(EndpointFailure::closed, "process ended");
  return handle;
}

RetainedImage WindowsServiceEndpointApi::open_process_image(const ProcessHandle& process) {
  // 32768 characters is about the longest path Windows supports. The call replaces `size` with the
  // length without the terminator, and the string is cut to it.
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(windows_process(process).get(), 0, path.data(), &size)) {
    const DWORD code = ::GetLastError();
    throw_endpoint_error(failure_of(code), "QueryFullProcessImageNameW", code);
  }
  path.resize(size);
  return open_image(std::filesystem::path(path));
}

RetainedImage WindowsServiceEndpointApi::open_image(const std::filesystem::path& path) {
  // Read-only sharing keeps anyone from modifying, replacing, renaming or deleting the file while
  // it is held. The system checks sharing only against handles with data access, so the handle
  // reads data as well as attributes. A reparse point is opened itself, never followed.
  Handle file(::CreateFileW(path.wstring().c_str(), FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) throw_endpoint_error(failure_of(::GetLastError()), "CreateFileW (image)", ::GetLastError());
  // The path is taken from the open handle, as are the identity and attributes below, so all of
  // them describe the file being held and not whatever the name may lead to later.
  std::wstring final_path(32768, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(file.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // Zero is a failure. A value that does not fit is the size required, not a length written.
  if (length == 0 || length >= final_path.size()) {
    throw_endpoint_error(EndpointFailure::failed, "GetFinalPathNameByHandleW", ::GetLastError());
  }
  final_path.resize(length);
  // The UNC form is tested first because it also begins with the shorter prefix.
  // `\\?\UNC\host\share\a.exe` loses 8 characters and becomes `\\host\share\a.exe`, while
  // `\\?\C:\a.exe` loses 4 and becomes `C:\a.exe`.
  if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0) final_path = L"\\\\" + final_path.substr(8);
  else if (final_path.rfind(L"\\\\?\\", 0) == 0) final_path.erase(0, 4);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file.get(), &information)) {
    throw_endpoint_error(EndpointFailure::failed, "GetFileInformationByHandle", ::GetLastError());
  }
  RetainedImage image;
  image.final_path = std::filesystem::path(final_path);
  image.identity.device = information.dwVolumeSerialNumber;
  image.identity.file = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  // Tested before the directory attribute, since a reparse point can carry both. Every kind of
  // reparse point is reported as symbolic_link.
  if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) image.kind = FileKind::symbolic_link;
  else if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) image.kind = FileKind::directory;
  else image.kind = FileKind::regular;
  image.link_count = information.nNumberOfLinks;
  // The open handle moves into the result, so the sharing restriction lasts as long as the caller
  // keeps the image.
  image.handle = std::make_unique<HeldWindowsHandle>(std::move(file));
  return image;
}

std::vector<std::string> WindowsServiceEndpointApi::process_arguments(const ProcessHandle&) {
  throw EndpointError(EndpointFailure::failed, "process arguments are not read on Windows");
}

bool WindowsServiceEndpointApi::is_regular_account(std::int64_t uid) { return is_person_account(uid); }

LoginSession WindowsServiceEndpointApi::login_session(const ProcessHandle&) {
  return LoginSession{LoginSessionState::not_active_local, -1};
}

// Collects the facts that peer_login_session compares: user, terminal session, logon session id
// and token kind. A failed query throws, except for the logon type, which is left empty when
// unknown.
PeerToken WindowsServiceEndpointApi::read_token(HANDLE token, TokenKind kind) {
  PeerToken facts;
  facts.sid = token_user_sid(token);
  DWORD session = 0;
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size)) {
    throw_endpoint_error(EndpointFailure::failed, "GetTokenInformation (session)", ::GetLastError());
  }
  facts.session_id = session;
  TOKEN_STATISTICS statistics{};
  if (!::GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &size)) {
    throw_endpoint_error(EndpointFailure::failed, "GetTokenInformation (statistics)", ::GetLastError());
  }
  facts.authentication_low = statistics.AuthenticationId.LowPart;
  facts.authentication_high = statistics.AuthenticationId.HighPart;
  // The token read from the impersonating thread is always the presented one.
  facts.kind = kind == TokenKind::impersonation || statistics.TokenType != TokenPrimary ? TokenKind::impersonation
                                                                                         : TokenKind::primary;
  facts.logon_type = logon_type(facts.authentication_low, facts.authentication_high);
  return facts;
}

std::optional<std::uint32_t> WindowsServiceEndpointApi::logon_type(std::uint32_t authentication_low,
                                                                   std::int32_t authentication_high) {
  LUID id{};
  id.LowPart = authentication_low;
  id.HighPart = authentication_high;
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  // The status is an NTSTATUS, where 0 is success. The type is copied out before the returned
  // buffer is released.
  if (::LsaGetLogonSessionData(&id, &data) != 0 || data == nullptr) return std::nullopt;
  const std::uint32_t type = data->LogonType;
  ::LsaFreeReturnBuffer(data);
  return type;
}

bool WindowsServiceEndpointApi::session_is_active(std::uint32_t session_id) {
  LPWSTR buffer = nullptr;
  DWORD size = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSConnectState, &buffer, &size)) {
    return false;
  }
  // The buffer is declared as text but holds a connection state for this query, hence the size
  // check and the cast. A disconnected session, like a failed query, counts as inactive.
  const bool active = buffer != nullptr && size >= sizeof(WTS_CONNECTSTATE_CLASS) &&
                      *reinterpret_cast<WTS_CONNECTSTATE_CLASS*>(buffer) == WTSActive;
  ::WTSFreeMemory(buffer);
  return active;
}

LoginSession WindowsServiceEndpointApi::peer_login_session(const EndpointConnection& connection,
                                                           const ProcessHandle& process) {
  const PipeConnection& pipe = pipe_connection(connection);
  PeerToken presented;
  {
    // The guard reverts if opening the token throws. On success the thread reverts as soon as the
    // handle is open, so read_token runs as the service. The guard's second revert then changes
    // nothing.
    Impersonation impersonation(pipe.handle());
    HANDLE raw = nullptr;
    // Opened as the service itself, not as the client being impersonated.
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
      throw_endpoint_error(EndpointFailure::failed, "OpenThreadToken", ::GetLastError());
    }
    Handle token(raw);
    ::RevertToSelf();
    presented = read_token(token.get(), TokenKind::impersonation);
  }
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(windows_process(process).get(), TOKEN_QUERY, &raw)) {
    throw_endpoint_error(EndpointFailure::failed, "OpenProcessToken", ::GetLastError());
  }
  Handle token(raw);
  // This is the process's own token, as opposed to the one presented over the pipe. The account in
  // either result comes from it.
  const PeerToken own = read_token(token.get(), TokenKind::primary);
  const std::int64_t account = account_id_of_sid(own.sid);
  // Both conditions must hold, and the session state is queried only once the tokens match. A
  // mismatch is an ordinary answer, not an error.
  if (!tokens_are_same_interactive_session(own, presented) || !session_is_active(own.session_id)) {
    return LoginSession{LoginSessionState::not_active_local, account};
  }
  return LoginSession{LoginSessionState::active_local, account};
}

namespace {

// The manager's and the service's handles; the service's closes first.
struct OpenedService {
  ServiceHandle manager;
  ServiceHandle service;
  SC_HANDLE get() const { return service.get(); }
};

// Opens the service with just the rights the caller names. If the second open fails, the manager
// handle is closed as `opened` unwinds. A missing service becomes not_found, and a refusal becomes
// access_denied.
OpenedService open_service(const std::string& name, DWORD access) {
  OpenedService opened;
  opened.manager = ServiceHandle(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!opened.manager.get()) throw_endpoint_error(EndpointFailure::failed, "OpenSCManagerW", ::GetLastError());
  opened.service = ServiceHandle(::OpenServiceW(opened.manager.get(), widen(name).c_str(), access));
  if (!opened.service.get()) {
    const DWORD code = ::GetLastError();
    throw_endpoint_error(code == ERROR_SERVICE_DOES_NOT_EXIST ? EndpointFailure::not_found : failure_of(code),
                         "OpenServiceW", code);
  }
  return opened;
}

SERVICE_STATUS_PROCESS service_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &size)) {
    throw_endpoint_error(EndpointFailure::failed, "QueryServiceStatusEx", ::GetLastError());
  }
  return status;
}

}  // namespace

// Gives 0 for any state but running, including one that is still starting. A service that is not
// installed throws not_found instead of returning nullopt.
std::optional<std::int64_t> WindowsServiceEndpointApi::service_main_pid() {
  OpenedService service = open_service(service_name_, SERVICE_QUERY_STATUS);
  const SERVICE_STATUS_PROCESS status = service_status(service.get());
  if (status.dwCurrentState != SERVICE_RUNNING) return 0;
  return static_cast<std::int64_t>(status.dwProcessId);
}

std::optional<ServiceRegistration> WindowsServiceEndpointApi::service_registration() {
  OpenedService service = open_service(service_name_, SERVICE_QUERY_CONFIG);
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  if (needed == 0) throw_endpoint_error(EndpointFailure::failed, "QueryServiceConfigW", ::GetLastError());
  // The configuration's strings lie in this buffer behind the structure, so they are converted to
  // owned strings before it goes.
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service.get(), config, needed, &needed)) {
    throw_endpoint_error(EndpointFailure::failed, "QueryServiceConfigW", ::GetLastError());
  }
  ServiceRegistration registration;
  registration.account = config->lpServiceStartName ? narrow(config->lpServiceStartName) : "";
  registration.arguments = registered_command_arguments(config->lpBinaryPathName ? narrow(config->lpBinaryPathName) : "");
  return registration;
}

// Acts only on a stopped service. One that is starting, running or stopping is left alone.
// Returning does not mean the service is ready: StartServiceW does not wait for the running state,
// and service_main_pid gives 0 until then.
void WindowsServiceEndpointApi::start_service() {
  OpenedService service = open_service(service_name_, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_START);
  if (service_status(service.get()).dwCurrentState != SERVICE_STOPPED) return;
  if (!::StartServiceW(service.get(), 0, nullptr)) {
    const DWORD code = ::GetLastError();
    // Another caller may start the service between the status query and this call, and that is the
    // outcome wanted here.
    if (code != ERROR_SERVICE_ALREADY_RUNNING) throw_endpoint_error(failure_of(code), "StartServiceW", code);
  }
}

std::unique_ptr<ServiceEndpointApi> make_service_endpoint_api() {
  return std::make_unique<WindowsServiceEndpointApi>();
}

}  // namespace quorvan
