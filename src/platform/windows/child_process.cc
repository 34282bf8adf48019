/*
 * Runs a child process with its three standard streams on pipes and with everything it starts
 * gathered in one job object. start_child_process makes the pipes, the wake event and the job,
 * creates the child suspended, places it in the job and only then lets it run; the parent's
 * handles then pass to WindowsChildProcess. Its reads and writes go through transfer(), which
 * waits for either the I/O or the shared wake event, so that wake_all() can release threads
 * blocked in them.
 */
#include "platform/child_process.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/windows/process_creation.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

[[noreturn]] void fail(const std::string& what, DWORD code) {
  throw OsError(what + ": Windows error " + std::to_string(code), static_cast<int>(code));
}

// Owns one kernel handle, with null as its only empty state: CreateNamedPipeW and CreateFileW
// report failure as INVALID_HANDLE_VALUE, others as null, and folding both into null lets one test
// cover them.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

DWORD milliseconds_for(double seconds) {
  // Zero, negative, infinite and NaN times become a plain poll. Other times are rounded up to
  // about a millisecond, so 0.0001 s gives 1 and not 0, and the cap lies one below INFINITE, so no
  // finite time turns into an endless wait.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<DWORD>(std::min(seconds * 1000.0 + 0.999, 4294967294.0));
}

// One end of a standard stream: this process's end is a named pipe opened for overlapped I/O (so a
// blocked read or write can be given up), the child's end a plain inheritable handle. The pipe's
// name is random and its single instance is taken at once, so no other process can open it.
void make_stream_pipe(bool child_reads, Handle& ours, Handle& theirs) {
  unsigned char random[16];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    fail("cannot name a pipe", ERROR_GEN_FAILURE);
  wchar_t name[96];
  // The longest name has 66 characters: 23 of prefix, up to 10 digits of process id, a dash and 32
  // hex digits.
  int length = std::swprintf(name, 96, L"\\\\.\\pipe\\quorvan-child-%lu-", ::GetCurrentProcessId());
  for (unsigned char byte : random) length += std::swprintf(name + length, 96 - length, L"%02x", byte);
  DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  // The direction is named from this process's side: a child that reads needs an outbound pipe.
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if a pipe of this name already exists.
  ours.reset(::CreateNamedPipeW(name, direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                65536, 65536, 0, nullptr));
  if (!ours) fail("cannot create a pipe", ::GetLastError());
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // Opened without the overlapped flag, because ordinary programs expect to read and write their
  // standard streams synchronously.
  theirs.reset(::CreateFileW(name, child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs) fail("cannot open a pipe", ::GetLastError());
}

class WindowsChildProcess final : public ChildProcess {
 public:
  // Takes over all six handles and closes them on destruction; closing them does not end the
  // child.
  WindowsChildProcess(HANDLE process, HANDLE job, HANDLE input, HANDLE output, HANDLE error, HANDLE wake)
      : process_(process), job_(job), input_(input), output_(output), error_(error), wake_(wake) {}

  bool write_input(std::string_view data) override {
    // Held for the whole write, so close_input() on another thread cannot close the handle under a
    // pending transfer. It waits until the data is written or wake_all() ends the write.
    std::lock_guard lock(input_mutex_);
    if (!input_) return false;
    while (!data.empty()) {
      DWORD size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 65536));
      DWORD done = 0;
      DWORD code = transfer(input_.get(), const_cast<char*>(data.data()), size, done, true);
      // A child may stop reading early; the rest of the data is then dropped and this counts as
      // success, unlike a wake-up or another error.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return true;  // the child closed its input
      if (code != ERROR_SUCCESS) return false;
      data.remove_prefix(done);
    }
    return true;
  }

  void close_input() override {
    std::lock_guard lock(input_mutex_);
    input_.reset();
  }

  std::optional<std::string> read_output(OutputStream stream, std::size_t max_bytes) override {
    HANDLE pipe = stream == OutputStream::standard_output ? output_.get() : error_.get();
    // At least one byte is asked for, even when max_bytes is 0, and at most 1 MiB.
    std::string buffer(std::max<std::size_t>(1, std::min<std::size_t>(max_bytes, 1 << 20)), '\0');
    DWORD done = 0;
    DWORD code = transfer(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), done, false);
    // The pipe breaks once every handle to the child's end is closed: that end of stream is an
    // empty string, while nullopt means a wake-up or an error.
    if (code == ERROR_BROKEN_PIPE) return std::string();
    if (code != ERROR_SUCCESS) return std::nullopt;
    buffer.resize(done);
    return buffer;
  }

  void wake_all() override {
    // The flag turns later transfers away at once. The event is manual-reset and is not reset
    // again, so it wakes all waiting transfers, including one that passed the flag test just
    // before.
    woken_ = true;
    ::SetEvent(wake_.get());
  }

  bool wait_for_exit(double seconds) override {
    return ::WaitForSingleObject(process_.get(), milliseconds_for(seconds)) == WAIT_OBJECT_0;
  }

  bool wait_for_group_exit(double seconds) override {
    // Times that are not positive and finite leave room for one check of the job and no waiting.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
    for (;;) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
      bool known = ::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                               sizeof accounting, nullptr);
      // The job must be empty and the child itself gone; a child that has exited while its
      // descendants still run keeps the loop polling every 10 ms.
      if (known && accounting.ActiveProcesses == 0 && wait_for_exit(0)) return true;
      if (!known && wait_for_exit(0)) return true;  // without the job's figures, the child alone
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::optional<int> exit_code() const override {
    // Asked of the handle first, because GetExitCodeProcess gives 259 for a running process, which
    // a finished one may also have returned.
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    // 255 stands for a child that has ended but whose code cannot be read.
    if (!::GetExitCodeProcess(process_.get(), &code)) return 255;
    return static_cast<int>(code);
  }

  // Windows has no polite request to end: both end the child and everything it started.
  void terminate() override { end_all(); }
  void kill() override { end_all(); }

 private:
  // One overlapped read or write that gives up when wake_all() is called. Answers the Windows
  // error, ERROR_SUCCESS with `done` set, or ERROR_OPERATION_ABORTED after a wake-up.
  DWORD transfer(HANDLE pipe, char* data, DWORD size, DWORD& done, bool writing) {
    if (!pipe || woken_) return ERROR_OPERATION_ABORTED;
    OVERLAPPED overlapped{};
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return ::GetLastError();
    overlapped.hEvent = event.get();
    BOOL started = writing ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                           : ::ReadFile(pipe, data, size, nullptr, &overlapped);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return ::GetLastError();
    HANDLE waits[2] = {event.get(), wake_.get()};
    // When both are signalled the lower index is reported, so a finished transfer wins over a
    // wake-up.
    DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) ::CancelIoEx(pipe, &overlapped);
    // The operation must be over before its buffer and event go away.
    if (!::GetOverlappedResult(pipe, &overlapped, &done, TRUE)) {
      DWORD code = ::GetLastError();
      return code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code;
    }
    // The operation may have completed before the cancellation reached it; bytes already moved are
    // reported as success so that they are not lost.
    if (which != WAIT_OBJECT_0 && done == 0) return ERROR_OPERATION_ABORTED;
    return ERROR_SUCCESS;
  }

  void end_all() {
    if (job_) ::TerminateJobObject(job_.get(), 1);
    ::TerminateProcess(process_.get(), 1);
  }

  Handle process_;
  Handle job_;
  // Serialises write_input() and close_input(), the two methods that use input_.
  std::mutex input_mutex_;
  Handle input_;
  Handle output_;
  Handle error_;
  Handle wake_;
  // Atomic because wake_all() sets it while other threads test it in transfer().
  std::atomic<bool> woken_{false};
};

}  // namespace

// No file is passed on this system; scripts are run from their path.
std::string passed_file_path() { return {}; }

std::unique_ptr<ChildProcess> start_child_process(const ProcessSpec& launch) {
  Handle in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  make_stream_pipe(true, in_ours, in_theirs);
  make_stream_pipe(false, out_ours, out_theirs);
  make_stream_pipe(false, err_ours, err_theirs);
  Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!wake) fail("cannot create an event", ::GetLastError());
  // The child and whatever it starts share one job, so that ending the run ends all of them.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) fail("cannot create a job", ::GetLastError());
  // Suspended, so that the child cannot start a process of its own before it belongs to the job;
  // such a process would escape end_all() and wait_for_group_exit().
  PROCESS_INFORMATION started =
      create_process(launch, in_theirs.get(), out_theirs.get(), err_theirs.get(), CREATE_SUSPENDED);
  Handle process(started.hProcess), thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    // Kept before the clean-up call, which may overwrite the thread's last error.
    DWORD code = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    fail("cannot place the process in its job", code);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD code = ::GetLastError();
    ::TerminateJobObject(job.get(), 1);
    fail("cannot start the process", code);
  }
  // The child's pipe ends stay behind in the local handles and close on return. If this process
  // kept its copies, read_output() would not see the end of the stream after the child exits.
  return std::make_unique<WindowsChildProcess>(process.release(), job.release(), in_ours.release(),
                                               out_ours.release(), err_ours.release(), wake.release());
}

}  // namespace quorvan
