// The administrator prompt of this system: pkexec from the system directory.
#include "core/process_launch.h"
#include "core/provisioning/system_tools.h"
#include "utils/errors.h"

namespace quorvan {

namespace fs = std::filesystem;

ElevatedLaunchResult PkexecLauncher::launch(const fs::path& executable, const std::vector<std::string>& arguments,
                                            const fs::path& working_directory) {
  ElevatedLaunchResult result;
  try {
    ProcessSpec command;
    command.executable = system_tool_path(SystemTool::ELEVATION, system_directory_);
    // pkexec runs its program by absolute path with the arguments as given: no shell, no search.
    command.arguments.push_back(executable.string());
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    command.working_directory = working_directory;
    command.environment = current_environment();
    std::shared_ptr<LaunchedProcess> process = start_waitable_process(command);
    result.result_code = "started";
    result.process_id = process->process_id();
    result.process = std::move(process);
  } catch (const OsError& error) {
    result.result_code = "launch_failed";
    if (error.code() != 0) result.os_error = error.code();
  } catch (const RuntimeError&) {
    result.result_code = "launch_failed";
  }
  return result;
}

ElevatedLauncher& default_elevated_launcher() {
  static PkexecLauncher launcher;
  return launcher;
}

}  // namespace quorvan
