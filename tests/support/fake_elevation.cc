/*
 * Scripts how a process ends and wraps it as a successful launch.
 */
#include "support/fake_elevation.h"

namespace quorvan {

bool ScriptedProcess::wait_for_exit(double seconds) {
  waits.push_back(seconds);
  if (!exit_code_) return false;
  if (!ended_ && on_wait_) on_wait_();
  ended_ = true;
  return true;
}

ElevatedLaunchResult started_with(std::shared_ptr<LaunchedProcess> process) {
  ElevatedLaunchResult result;
  result.result_code = "started";
  // The id is read before the move, which leaves process null.
  result.process_id = process->process_id();
  result.process = std::move(process);
  return result;
}

}  // namespace quorvan
