#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/provisioning/script_contract.h"

namespace quorvan {

// Where and with what the scripts run. The defaults are the installed program's resources, the
// system directory, and the environment names below taken from this process when set.
struct ScriptHost {
  std::optional<std::filesystem::path> resource_root;
  std::optional<std::filesystem::path> system_directory;
  // Extra environment for the script; only the names in SCRIPT_ENVIRONMENT_NAMES are allowed.
  std::vector<std::pair<std::string, std::string>> environment;

  // The default host with CUPS_SERVER and QUORVAN_SAMBA_CONFIG copied from this process.
  static ScriptHost from_process_environment();
};

// CUPS_SERVER: the CUPS scheduler to drive; QUORVAN_SAMBA_CONFIG: the Samba configuration file.
inline constexpr std::array<std::string_view, 2> SCRIPT_ENVIRONMENT_NAMES = {"CUPS_SERVER", "QUORVAN_SAMBA_CONFIG"};

// Fixed timings of a run.
inline constexpr double SCRIPT_POLL_SECONDS = 0.02;
inline constexpr double SCRIPT_TERMINATE_WAIT_SECONDS = 0.5;
inline constexpr double SCRIPT_KILL_WAIT_SECONDS = 1.0;
inline constexpr std::size_t SCRIPT_READ_CHUNK = 4096;

// Runs one operation of one script: the request is validated and encoded before anything starts,
// the script file is proven to be a plain file of the program's resources, the interpreter is a
// trusted system tool, the request goes to standard input, output is bounded to 64 KiB and time
// to the deadline, and only a result inside the closed contract is accepted. Returns the result
// (timeouts and operating-system failures as result codes); throws WindowsScriptError for an
// untrustworthy request, resource or answer and WindowsSystemPathError for an unsafe interpreter.
// The child and the three I/O threads are gone when it returns.
ScriptResult run_embedded_script(EmbeddedScript script, const Json& payload, const Deadline& deadline,
                                 const ScriptHost& host = ScriptHost::from_process_environment());

// The runner as the provisioning steps take it, replaceable in tests.
using ScriptRunner = std::function<ScriptResult(EmbeddedScript, const Json&, const Deadline&)>;

// A runner bound to one host.
ScriptRunner script_runner_for(ScriptHost host);

}  // namespace quorvan
