#pragma once

// Starting processes that outlive the call: detached copies of this program and elevated
// children whose end may be waited for. Standard streams go to the null device and no open file
// of this process is inherited.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace quorvan {

// A started process that may be waited for. Dropping it neither waits for nor ends the process.
class LaunchedProcess {
 public:
  virtual ~LaunchedProcess() = default;
  virtual int process_id() const = 0;
  // Waits at most `seconds` (0 = just look); true once the process has ended.
  virtual bool wait_for_exit(double seconds) = 0;
  // The exit code once ended (128 + the signal number after a signal).
  virtual std::optional<int> exit_code() const = 0;
};

// Starts the process in a session of its own and returns its id at once; nothing waits for it
// and it never becomes a zombie of this process. Throws OsError when it cannot be started.
int start_detached_process(const ProcessSpec& command);

// Starts the process in a session of its own and keeps a handle to wait for it. Throws OsError.
std::unique_ptr<LaunchedProcess> start_waitable_process(const ProcessSpec& command);

// The running executable's path; nullopt when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

// A copy of this process's environment.
std::vector<std::pair<std::string, std::string>> current_environment();

// Whether this process acts with the administrator's rights (effective user root).
bool process_has_administrator_rights();

// The numeric id of the user this process runs for (the real user).
std::uint32_t current_user_id();

}  // namespace quorvan
