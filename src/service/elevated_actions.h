#pragma once

// Elevated work for the desktop processes: one allowlisted repair in an elevated child of this
// executable that reports through a result file, and service control through the installed,
// validated executable. Also the child's side, the "support-action" mode.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/updates/installer_identity.h"
#include "core/process_launch.h"
#include "core/provisioning/troubleshooting.h"

namespace quorvan {

// The outcome of an elevated request, shown to the user as it is.
struct ActionResult {
  bool success = false;
  std::string result_code;
  std::string message;

  bool operator==(const ActionResult&) const = default;
};

struct RepairAction {
  std::string_view name;
  RepairOutcome (*run)(const TroubleshootingHost&);
  std::string_view success_message;
  std::string_view failure_message;
};

// The action that confirms the pending legacy migration review in the service state root.
inline constexpr std::string_view MIGRATION_REVIEW_ACTION = "complete-migration-review";

// The only actions the elevated child performs: five repairs and the review confirmation. None
// takes an argument.
extern const std::array<RepairAction, 6> REPAIR_ACTIONS;

// The entry of an action name; nullptr for any other name.
const RepairAction* find_repair_action(std::string_view name);

inline constexpr std::string_view SUPPORT_ACTION_RESULT_PREFIX = "quorvan-support-action-";
inline constexpr std::size_t MAX_SUPPORT_ACTION_RESULT_BYTES = 65536;
inline constexpr double MAX_ELEVATED_WAIT_SECONDS = 4294967.294;
inline constexpr double REPAIR_TIMEOUT_SECONDS = 120.0;
inline constexpr double SERVICE_ACTION_TIMEOUT_SECONDS = 30.0;

// Whether the words (starting with "support-action") are exactly the child's command line:
// an allowlisted action, "--result-file" and a non-empty path. An argument pair is refused
// because no action takes one.
bool support_action_grammar_accepts(const std::vector<std::string>& words);

// What a request needs from its surroundings; the defaults are the machine's.
struct ElevatedRequestContext {
  ElevatedLauncher* launcher = nullptr;  // default: the system prompt
  std::optional<std::filesystem::path> temporary_directory;  // default: the user's
  std::optional<std::filesystem::path> executable;  // repairs: default the running executable
  InstallationLayout layout;  // service actions: where the installed executable is
};

// Waits for an elevated process: "ok" for exit code 0, "timeout" (left running), "child_failed",
// and the prompt's own outcomes (dismissed: "cancelled"; refused: "could not be started").
ActionResult wait_for_elevated_process(LaunchedProcess* process, double timeout_seconds);

// The answer for a launch: its failure, or the wait for the started process.
ActionResult result_from_elevated_launch(const ElevatedLaunchResult& launch, double timeout_seconds);

// The child's result file as written, or "result_error".
ActionResult read_support_action_result(const std::filesystem::path& path);

// Runs one repair in an elevated child and answers its written result. Never throws.
ActionResult request_elevated_repair(std::string_view action, std::string_view argument = "",
                                     double timeout_seconds = REPAIR_TIMEOUT_SECONDS,
                                     const ElevatedRequestContext& context = {});

// "stop", "start" or "restart" of the service through the installed executable. Never throws.
ActionResult request_elevated_service_action(std::string_view action,
                                             double timeout_seconds = SERVICE_ACTION_TIMEOUT_SECONDS,
                                             const ElevatedRequestContext& context = {});
ActionResult request_elevated_service_start(double timeout_seconds = SERVICE_ACTION_TIMEOUT_SECONDS,
                                            const ElevatedRequestContext& context = {});

// Confirms the pending migration review in an elevated child; success only when the review
// marker is gone. Never throws.
ActionResult request_migration_review_confirmation(double timeout_seconds = REPAIR_TIMEOUT_SECONDS,
                                                   const ElevatedRequestContext& context = {});

// The child's surroundings; the defaults are the machine's.
struct SupportActionChild {
  std::function<bool()> is_elevated;  // default: process_is_elevated
  // Default: the temporary directory of the user who asked for the elevation (PKEXEC_UID),
  // else this process's own.
  std::optional<std::filesystem::path> temporary_directory;
  std::function<RepairOutcome(const RepairAction&)> run;  // default: the action's own function
};

// The "support-action" mode: 0 result written, 2 refused, 3 result not written.
int run_support_action_child(const std::vector<std::string>& arguments, const SupportActionChild& child = {});

}  // namespace quorvan
