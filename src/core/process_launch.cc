/*
 * Starts child processes in two ways: detached with a copy of this process's environment, or
 * elevated through an ElevatedLauncher. shell_execute_self_elevated only fills in missing paths
 * and hands over to shell_execute_elevated, which turns launcher errors into result codes and
 * tidies the result so that a process is present exactly when the code is "started".
 */
#include "core/process_launch.h"

#include "utils/errors.h"

namespace quorvan {

namespace fs = std::filesystem;

int launch_self_detached(const std::vector<std::string>& arguments, const std::optional<fs::path>& executable) {
  ProcessSpec command;
  if (executable) {
    command.executable = *executable;
  } else {
    auto self = current_executable_path();
    if (!self) throw RuntimeError("The running executable could not be determined.");
    command.executable = *self;
  }
  command.arguments = arguments;
  command.environment = current_environment();
  return start_detached_process(command);
}

ElevatedLaunchResult shell_execute_elevated(const fs::path& executable, const std::vector<std::string>& arguments,
                                            const fs::path& working_directory, ElevatedLauncher& launcher) {
  if (!executable.is_absolute() || !working_directory.is_absolute())
    throw ValueError("Elevated paths must be absolute.");
  ElevatedLaunchResult result;
  try {
    result = launcher.launch(executable, arguments, working_directory);
  } catch (const OsError& error) {
    result = {};
    result.result_code = "launch_failed";
    // A code of 0 means no system error is known, so os_error stays empty.
    if (error.code() != 0) result.os_error = error.code();
    return result;
  } catch (const RuntimeError&) {
    result = {};
    result.result_code = "launch_failed";
    return result;
  }
  if (result.result_code == "started" && !result.process) {
    // Nothing to wait for: the start cannot be told from a failure.
    result.result_code = "launch_failed";
    result.process_id.reset();
  }
  if (result.result_code != "started") result.process.reset();
  return result;
}

ElevatedLaunchResult shell_execute_self_elevated(const std::vector<std::string>& arguments,
                                                 const std::optional<fs::path>& executable,
                                                 const std::optional<fs::path>& working_directory,
                                                 ElevatedLauncher& launcher) {
  fs::path program;
  if (executable) {
    program = *executable;
  } else {
    auto self = current_executable_path();
    // Unlike in launch_self_detached, an unknown executable path is reported as a result code
    // here, not thrown.
    if (!self) {
      ElevatedLaunchResult result;
      result.result_code = "launch_failed";
      return result;
    }
    program = *self;
  }
  // The parent of an absolute program path is itself absolute, so the default passes the check in
  // shell_execute_elevated; a relative executable given by the caller still throws ValueError
  // there.
  fs::path directory = working_directory ? *working_directory : program.parent_path();
  return shell_execute_elevated(program, arguments, directory, launcher);
}

bool process_is_elevated() { return process_has_administrator_rights(); }

}  // namespace quorvan
