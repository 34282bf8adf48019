#pragma once

// The one place where this program starts other processes of its own: detached copies in
// another mode, and elevated commands through the administrator prompt.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launch.h"

namespace quorvan {

// How an elevated start went: "started" (with the process), "cancelled" or "launch_failed".
struct ElevatedLaunchResult {
  std::string result_code;
  std::optional<int> process_id;
  std::optional<int> os_error;
  // The started process, to be waited for; null unless "started".
  std::shared_ptr<LaunchedProcess> process;
};

// Starts an executable with administrator rights. Abstract so tests can stand in for the prompt.
class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;
  // Starts `executable` with `arguments` in `working_directory` as the administrator. Never
  // throws for an expected failure: it answers "cancelled" or "launch_failed" instead.
  virtual ElevatedLaunchResult launch(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments,
                                      const std::filesystem::path& working_directory) = 0;
};

// The prompt of this system: pkexec from the system directory. pkexec replaces the environment
// with a minimal one and reports a dismissed prompt as exit code 126 and a refusal as 127, so
// those outcomes show when the process is waited for.
class PkexecLauncher final : public ElevatedLauncher {
 public:
  // `system_directory` replaces the directory pkexec is taken from (tests).
  explicit PkexecLauncher(std::optional<std::filesystem::path> system_directory = std::nullopt)
      : system_directory_(std::move(system_directory)) {}
  ElevatedLaunchResult launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_directory) override;

 private:
  std::optional<std::filesystem::path> system_directory_;
};

// Exit codes of pkexec itself.
inline constexpr int PKEXEC_DISMISSED_EXIT_CODE = 126;
inline constexpr int PKEXEC_REFUSED_EXIT_CODE = 127;

// The launcher used when a caller passes none.
ElevatedLauncher& default_elevated_launcher();

// Starts `executable` (default: this one) with the arguments detached from this process: its
// own session, standard streams on the null device, no inherited files, a copy of the current
// environment. Returns the process id. Throws OsError (or RuntimeError without an executable).
int launch_self_detached(const std::vector<std::string>& arguments,
                         const std::optional<std::filesystem::path>& executable = std::nullopt);

// Elevated start of `executable`. Both paths must be absolute, else ValueError
// "Elevated paths must be absolute.". A failure of the launcher itself becomes "launch_failed"
// with its operating-system error when it carries one.
ElevatedLaunchResult shell_execute_elevated(const std::filesystem::path& executable,
                                            const std::vector<std::string>& arguments,
                                            const std::filesystem::path& working_directory,
                                            ElevatedLauncher& launcher = default_elevated_launcher());

// The same for this executable (or the given one); the working directory defaults to the
// executable's directory. A native executable needs no marker to start fresh: every child is
// already an independent instance.
ElevatedLaunchResult shell_execute_self_elevated(const std::vector<std::string>& arguments,
                                                 const std::optional<std::filesystem::path>& executable = std::nullopt,
                                                 const std::optional<std::filesystem::path>& working_directory = std::nullopt,
                                                 ElevatedLauncher& launcher = default_elevated_launcher());

// Whether this process runs with administrator rights.
bool process_is_elevated();

}  // namespace quorvan
