/*
 * Carries out a fixed set of repairs with administrator rights by starting this program again and
 * passing the outcome back through a file. The requesting side checks the action, picks an unused
 * result path, launches the child, waits for it and then reads and removes the file. The child
 * checks the same four-word grammar and the path before it runs the repair and writes the JSON
 * result. Its exit code says whether a result was written, not whether the repair worked. Service
 * control takes a separate route that launches the installed executable and relies on the exit
 * code alone.
 */
#include "service/elevated_actions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/migration/migration_review.h"
#include "core/runtime_paths.h"
#include "core/strict_json.h"
#include "core/provisioning/system_tools.h"
#include "core/unicode_text.h"
#include "core/uuid.h"
#include "platform/atomic_file.h"
#include "platform/exclusive_file.h"
#include "platform/file_status.h"
#include "platform/safe_file.h"
#include "platform/user_directories.h"
#include "utils/logger.h"

namespace quorvan {

namespace fs = std::filesystem;

namespace {

// Confirms the pending migration review as the administrator, then makes the new state public.
// Success only when the marker is gone afterwards.
RepairOutcome confirm_migration_review(const TroubleshootingHost&) {
  fs::path service = service_state_root();
  complete_migration_review(service);
  // An empty answer, meaning the marker's presence could not be determined, differs from false and
  // so counts as not cleared.
  bool cleared = migration_review_marker_present(service) == std::optional<bool>(false);
  // Publishing comes after the outcome is settled, so a failure here is logged and does not turn a
  // saved confirmation into a failed one.
  try {
    publish_migration_review_status(service, shared_state_root());
  } catch (const std::exception&) {
    logger().warning("Could not publish the migration review state.");
  }
  return {cleared, ""};
}

}  // namespace

// The one list behind the accepted action names, the function the child runs and the messages it
// reports. An action added here becomes valid on both sides of the launch at once.
const std::array<RepairAction, 6> REPAIR_ACTIONS = {{
    {"restart-spooler", restart_print_spooler, "Print Spooler restarted successfully.",
     "Print Spooler could not be restarted."},
    {"clear-print-queue", clear_print_queue, "Print queue cleared successfully.", "The print queue could not be cleared."},
    {"restart-wia", restart_wia_service, "Scanner service restarted successfully.",
     "The scanner service could not be restarted."},
    {"repair-network-profile", check_and_fix_network_profile, "Network profile repaired successfully.",
     "The network profile could not be repaired."},
    {"repair-firewall", check_and_fix_firewall, "Windows Firewall repaired successfully.",
     "Windows Firewall could not be repaired."},
    {MIGRATION_REVIEW_ACTION, confirm_migration_review, "Migration review confirmation saved.",
     "The migration review confirmation could not be saved."},
}};

namespace {

// Several of these results share a result code and differ in their message alone, so a caller that
// needs the exact cause cannot tell from the code.
const ActionResult INVALID_REQUEST{false, "invalid_request", "The repair request was invalid."};
const ActionResult INVALID_TIMEOUT{false, "invalid_request", "The action timeout was invalid."};
const ActionResult CANCELLED{false, "cancelled", "The administrator request was cancelled."};
const ActionResult NOT_STARTED{false, "launch_failed", "The administrator request could not be started."};
const ActionResult NOT_MONITORED{false, "launch_failed", "The administrator request could not be monitored."};
const ActionResult NOT_COMPLETED{false, "launch_failed", "The administrator request could not be completed."};
const ActionResult TIMED_OUT{false, "timeout", "The administrator request timed out."};
const ActionResult CHILD_FAILED{false, "child_failed", "The administrator request did not complete."};
const ActionResult RESULT_ERROR{false, "result_error", "The repair result could not be read."};
const ActionResult COMPLETED{true, "ok", "The administrator request completed."};

// Zero is allowed and means no waiting time; NaN, infinities and negative values are refused
// before they reach the wait.
bool timeout_is_valid(double seconds) { return std::isfinite(seconds) && seconds >= 0.0; }

// Drops the hyphens of a random UUID, leaving 32 hex digits that keep the result names of parallel
// requests apart.
std::string hex_uuid() {
  std::string text = Uuid::random().text();
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  return hex;
}

// The requesting user's temporary directory, made when missing.
std::optional<fs::path> requester_temporary_directory(const ElevatedRequestContext& context) {
  // Goes through final_path just as the child's directory does, so that both sides work with the
  // same form of the path.
  if (context.temporary_directory) return final_path(*context.temporary_directory);
  return user_temporary_directory(current_user_id(), true, true);
}

// The temporary directory of whoever asked for this elevated process.
std::optional<fs::path> child_temporary_directory(const SupportActionChild& child) {
  if (child.temporary_directory) return final_path(*child.temporary_directory);
  // pkexec sets this to the user id of the caller. The child runs as another user, so its own id
  // would lead to a different temporary directory from the one the requester chose.
  const char* requester = std::getenv("PKEXEC_UID");
  if (!requester) return user_temporary_directory(current_user_id(), true, false);
  std::string text(requester);
  // std::stoul would accept a sign or leading blanks, so only digits are let through. Ten digits
  // are enough for the largest 32-bit id, 4294967295.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long uid = std::stoul(text);
  // Ten digits can still exceed 32 bits: 9999999999 is refused here instead of being cut to
  // another user's id by the cast below.
  if (uid > 0xFFFFFFFFul) return std::nullopt;
  return user_temporary_directory(static_cast<std::uint32_t>(uid), false, false);
}

void remove_result_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  // A missing file is normal, for example when the request was cancelled before the child ran, and
  // gives no warning.
  if (error && error != std::errc::no_such_file_or_directory)
    logger().warning("Could not remove the elevated support action result file.");
}

}  // namespace

// The pointer refers to the static table, so it stays valid and must not be freed.
const RepairAction* find_repair_action(std::string_view name) {
  for (const auto& action : REPAIR_ACTIONS)
    if (action.name == name) return &action;
  return nullptr;
}

// Used by the requester before launching and by the child on what it receives. The order is fixed,
// as in "support-action restart-wia --result-file /tmp/r.json"; a missing or additional word
// fails.
bool support_action_grammar_accepts(const std::vector<std::string>& words) {
  if (words.size() != 4) return false;
  return words[0] == "support-action" && find_repair_action(words[1]) != nullptr && words[2] == "--result-file" &&
         !words[3].empty();
}

ActionResult wait_for_elevated_process(LaunchedProcess* process, double timeout_seconds) {
  if (!timeout_is_valid(timeout_seconds)) return INVALID_TIMEOUT;
  if (!process || process->process_id() <= 0) return NOT_MONITORED;
  // Cuts the time down to whole milliseconds and then to the maximum: 2.7189 becomes 2.718, and
  // 0.0004 becomes 0.
  double seconds = std::min(std::trunc(timeout_seconds * 1000.0) / 1000.0, MAX_ELEVATED_WAIT_SECONDS);
  // Running out of time ends only the waiting; the process is not stopped here.
  if (!process->wait_for_exit(seconds)) return TIMED_OUT;
  std::optional<int> code = process->exit_code();
  if (!code) {
    logger().warning("The elevated support action could not be monitored.");
    return NOT_MONITORED;
  }
  // The two pkexec codes have to be tested before the general nonzero case, which would otherwise
  // report a dismissed prompt as a failed child.
  if (*code == PKEXEC_DISMISSED_EXIT_CODE) return CANCELLED;
  if (*code == PKEXEC_REFUSED_EXIT_CODE) return NOT_STARTED;
  if (*code != 0) return CHILD_FAILED;
  return COMPLETED;
}

ActionResult result_from_elevated_launch(const ElevatedLaunchResult& launch, double timeout_seconds) {
  if (launch.result_code == "cancelled") return CANCELLED;
  if (launch.result_code != "started") return NOT_STARTED;
  if (!launch.process_id || !launch.process) return NOT_MONITORED;
  // The launch result keeps ownership of the process, so it has to outlive this call.
  return wait_for_elevated_process(launch.process.get(), timeout_seconds);
}

ActionResult read_support_action_result(const fs::path& path) {
  try {
    std::string bytes = read_regular_file_without_following_links(
        path, static_cast<std::int64_t>(MAX_SUPPORT_ACTION_RESULT_BYTES));
    Json document = read_strict_json(bytes);
    // Three members plus the three at() calls, which throw on a missing key, allow no other key in
    // the object.
    if (!document.is_object() || document.size() != 3) throw ValueError("unexpected members");
    const Json& success = document.at("success");
    const Json& code = document.at("result_code");
    const Json& message = document.at("message");
    if (!success.is_boolean() || !code.is_string() || !message.is_string()) throw ValueError("unexpected types");
    std::string code_text = code.get<std::string>();
    // The child reports only these two codes, so a file cannot pass off one of the requester's own
    // codes, such as "timeout", as its result.
    if (code_text != "ok" && code_text != "failed") throw ValueError("unexpected result code");
    return {success.get<bool>(), code_text, message.get<std::string>()};
  } catch (const std::exception&) {
    logger().warning("Could not read the elevated support action result.");
    return RESULT_ERROR;
  }
}

ActionResult request_elevated_repair(std::string_view action, std::string_view argument, double timeout_seconds,
                                     const ElevatedRequestContext& context) {
  // No action takes an argument, so any argument is outside the grammar.
  if (!find_repair_action(action) || !strip_unicode_space(argument).empty()) return INVALID_REQUEST;
  std::optional<fs::path> result_path;
  ActionResult result = NOT_COMPLETED;
  try {
    auto directory = requester_temporary_directory(context);
    if (!directory) throw RuntimeError("no temporary directory");
    // Only the name is chosen here. The file must not be created in advance, because the child
    // refuses a path that already exists.
    result_path = *directory / (std::string(SUPPORT_ACTION_RESULT_PREFIX) + hex_uuid() + ".json");
    std::vector<std::string> words = {"support-action", std::string(action), "--result-file", result_path->string()};
    if (!support_action_grammar_accepts(words)) {
      result = INVALID_REQUEST;
    } else if (!timeout_is_valid(timeout_seconds)) {
      result = INVALID_TIMEOUT;
    } else {
      ElevatedLauncher& launcher = context.launcher ? *context.launcher : default_elevated_launcher();
      ElevatedLaunchResult launch = shell_execute_self_elevated(words, context.executable, std::nullopt, launcher);
      result = result_from_elevated_launch(launch, timeout_seconds);
      // An "ok" so far means that the child exited with 0. The file replaces it and may still say
      // "failed"; for other outcomes the file is not read.
      if (result.result_code == "ok") result = read_support_action_result(*result_path);
    }
  } catch (const std::exception&) {
    logger().warning("The elevated support action failed.");
    result = NOT_COMPLETED;
  }
  // Reached on success, failure and exception alike, and only after the result has been read.
  if (result_path) remove_result_file(*result_path);
  return result;
}

ActionResult request_elevated_service_action(std::string_view action, double timeout_seconds,
                                             const ElevatedRequestContext& context) {
  // No result file is involved in service control, so success here means that the launched process
  // exited with 0.
  if (action != "stop" && action != "start" && action != "restart") return INVALID_REQUEST;
  if (!timeout_is_valid(timeout_seconds)) return INVALID_TIMEOUT;
  ElevatedLaunchResult launch;
  try {
    // Only the installed, validated executable is ever elevated for service control.
    fs::path executable = canonical_installed_executable(context.layout);
    fs::path directory = canonical_path_text(context.layout.install_root());
    ElevatedLauncher& launcher = context.launcher ? *context.launcher : default_elevated_launcher();
    launch = shell_execute_elevated(executable, {"service", std::string(action)}, directory, launcher);
  } catch (const std::exception&) {
    logger().warning("Could not launch the installed elevated service action.");
    return NOT_STARTED;
  }
  // A cancelled prompt comes back under its own code and is not logged as a launch failure.
  if (launch.result_code == "launch_failed") logger().warning("Could not launch the installed elevated service action.");
  return result_from_elevated_launch(launch, timeout_seconds);
}

ActionResult request_elevated_service_start(double timeout_seconds, const ElevatedRequestContext& context) {
  return request_elevated_service_action("start", timeout_seconds, context);
}

ActionResult request_migration_review_confirmation(double timeout_seconds, const ElevatedRequestContext& context) {
  return request_elevated_repair(MIGRATION_REVIEW_ACTION, "", timeout_seconds, context);
}

// Returns 2 when the request is refused before any repair has run, 3 when the repair ran but its
// result could not be written, and 0 when the result was written, even if it says "failed". The
// requester turns both 2 and 3 into "child_failed".
int run_support_action_child(const std::vector<std::string>& arguments, const SupportActionChild& child) {
  try {
    bool elevated = child.is_elevated ? child.is_elevated() : process_is_elevated();
    if (!elevated) return 2;
  } catch (const std::exception&) {
    return 2;
  }
  // The arguments arrive without the leading command word, which is put back so that the shared
  // grammar check fits. Once that passes, the lookup below cannot return null.
  std::vector<std::string> words = {"support-action"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  if (!support_action_grammar_accepts(words)) return 2;
  const RepairAction& action = *find_repair_action(words[1]);

  fs::path directory;
  fs::path relative;
  // The whole path check happens before the repair, so a refused path leaves the system unchanged.
  try {
    auto temporary = child_temporary_directory(child);
    if (!temporary) return 2;
    directory = *temporary;
    fs::path requested = fs::absolute(words[3]);
    fs::path name = requested.filename();
    if (name.empty() || name == "." || name == "..") return 2;
    // Only the parent is resolved, since the file itself must not exist yet. The name is appended
    // unchanged after "." and ".." and an empty name, as from a trailing slash, have been ruled
    // out.
    auto parent = final_path(requested.parent_path());
    auto parent_status = parent ? status_without_following(*parent) : std::nullopt;
    if (!parent || !parent_status || parent_status->kind != FileKind::directory) return 2;
    fs::path resolved = *parent / name;
    if (!path_is_within(resolved, directory) || same_path(resolved, directory)) return 2;
    // Links are not followed, so even a link that points nowhere counts as an existing entry and
    // is refused.
    if (status_without_following(resolved)) return 2;
    // The writer takes the directory and a path below it separately: "/tmp/u/r.json" under
    // "/tmp/u" gives "r.json".
    relative = resolved.lexically_relative(directory);
    if (relative.empty() || *relative.begin() == "..") return 2;
  } catch (const std::exception&) {
    return 2;
  }

  bool success = false;
  try {
    // An exception from the repair counts as an ordinary failure, so the requester still receives
    // a result file with the action's failure message.
    RepairOutcome outcome = child.run ? child.run(action) : action.run(TroubleshootingHost{});
    success = outcome.success;
  } catch (const std::exception&) {
    logger().warning("The allowlisted elevated support repair failed.");
    success = false;
  }
  Json document = Json::object();
  document["success"] = success;
  document["result_code"] = success ? "ok" : "failed";
  document["message"] = std::string(success ? action.success_message : action.failure_message);
  try {
    write_new_file_beneath(directory, relative, write_compact_json(document));
  } catch (const std::exception&) {
    logger().warning("Could not write the elevated support action result.");
    return 3;
  }
  return 0;
}

}  // namespace quorvan
