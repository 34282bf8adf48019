#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_status.h"

namespace quorvan {

// What to start: an executable by absolute path (never looked up, never through a shell), its
// arguments (without the program name), a working directory and the complete environment.
struct ProcessSpec {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
  std::vector<std::pair<std::string, std::string>> environment;
  // A file the child gets open, named to it by passed_file_path() (kept open by the caller).
  const OpenedFile* passed_file = nullptr;
};

// The path by which a child reads its passed file: the open file itself, not a name.
std::string passed_file_path();

enum class OutputStream { standard_output, standard_error };

// A running child with its three standard streams connected to pipes. The child leads its own
// process group, so ending it also ends whatever it started. Reads and writes block until they
// make progress, the stream ends, or wake_all() is called; they may run on different threads.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // Writes all of `data` to standard input. True when it was written or the child closed its
  // input; false on a write error or when wake_all() was called.
  virtual bool write_input(std::string_view data) = 0;
  // Closes standard input so the child sees its end.
  virtual void close_input() = 0;
  // Reads at most `max_bytes`. An empty string means the stream ended; nullopt means a read
  // error or that wake_all() was called.
  virtual std::optional<std::string> read_output(OutputStream stream, std::size_t max_bytes) = 0;
  // Makes every blocked or later read and write return at once.
  virtual void wake_all() = 0;

  // Waits at most `seconds` for the child to exit; true once it has exited.
  virtual bool wait_for_exit(double seconds) = 0;
  // Waits at most `seconds` until the child and every other member of its group have ended.
  virtual bool wait_for_group_exit(double seconds) = 0;
  // The exit status once wait_for_exit answered true: the exit code, or 128 + the signal number.
  virtual std::optional<int> exit_code() const = 0;
  // Asks the child's process group to end (SIGTERM on Linux).
  virtual void terminate() = 0;
  // Ends the child's process group at once (SIGKILL on Linux).
  virtual void kill() = 0;
};

// Starts a child as described. Throws OsError when it cannot be started.
std::unique_ptr<ChildProcess> start_child_process(const ProcessSpec& launch);

}  // namespace quorvan
