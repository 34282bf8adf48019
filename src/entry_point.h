#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

inline constexpr const char* PROGRAM_NAME = "Quorvan AI Deskwright";
inline constexpr std::array<std::string_view, 7> MODE_WORDS = {
    "tray", "service-run", "service", "support-tools", "troubleshooter", "support-action", "service-check"};

using Arguments = std::vector<std::string>;
using ModeHandler = std::function<int(const Arguments&)>;

struct CommandLine {
  bool version = false;
  std::optional<std::string> mode;
  Arguments arguments;  // everything after the mode word, unchanged
};

// The outcome of parsing: a command line to dispatch, or an exit code with its text printed.
struct ParseOutcome {
  std::optional<CommandLine> command;
  int exit_code = 0;
};

std::string usage_text();
std::string help_text();

// Parses `[--version] [mode] [arguments...]`; help prints to `out` (exit 0), usage errors print
// the usage and the error to `err` (exit 2).
ParseOutcome parse_command_line(const Arguments& argv, std::ostream& out, std::ostream& err);

// The tab word of "support-tools" / "troubleshooter": nullopt for a usage error.
std::optional<std::string> support_tab_argument(const Arguments& arguments, bool troubleshooter);

// The handler of a mode word; the mapping is closed (exactly the seven words).
ModeHandler runtime_handler(std::string_view mode);

// The setup window start (no mode word): focuses a running window or opens one.
int run_gui();

// The whole entry point: error reporting first, then parsing, then dispatch.
int run_main(const Arguments& argv);

}  // namespace quorvan
