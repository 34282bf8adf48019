/*
 * Turns the command line into one call of a mode handler or of the setup window. run_main() loads
 * the settings, parses the words into a CommandLine and then decides whether a settings failure
 * stops the chosen mode. Parsing either yields a command or has already printed its text and
 * yields an exit code, so the caller only has to return that code. Words after the mode are not
 * examined by the parser; support_tab_argument() interprets the tab word for the two support
 * modes.
 */
#include "entry_point.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "core/installation_settings.h"
#include "core/product_version.h"
#include "core/reporting/error_reporting.h"
#include "core/resource_lookup.h"
#include "core/settings_failure.h"
#include "core/unicode_text.h"

namespace quorvan {
namespace {

std::string mode_choices() {
  std::string out;
  for (auto word : MODE_WORDS) {
    if (!out.empty()) out += ",";
    out += word;
  }
  return out;
}

// Returns the exit code 2 so that callers can print the error and build their outcome in one
// expression.
int usage_error(std::ostream& err, const std::string& message) {
  err << usage_text() << std::string(PROGRAM_NAME) << ": error: " << message << "\n";
  return 2;
}

}  // namespace

std::string usage_text() {
  return "usage: " + std::string(PROGRAM_NAME) + " [-h] [--version] [{" + mode_choices() + "}] ...\n";
}

std::string help_text() {
  std::ostringstream out;
  out << usage_text() << "\n"
      << "Prepares office multifunction printers for this computer and keeps them reporting.\n\n"
      << "positional arguments:\n"
      << "  {" << mode_choices() << "}\n"
      << "                        runtime mode; without one the setup window opens\n"
      << "  arguments             passed to the mode unchanged\n\n"
      << "options:\n"
      << "  -h, --help            show this help message and exit\n"
      << "  --version             print the product version and exit\n\n"
      << "modes:\n"
      << "  tray                  the tray application\n"
      << "  service-run           the background service, as started by the service manager\n"
      << "  service               service control: start, stop, restart, debug, run-once\n"
      << "  support-tools [TAB]   the support tools on fix-scan, fix-print, scan, print (default)\n"
      << "                        or counter\n"
      << "  troubleshooter [TAB]  the support tools on scan or print (default)\n"
      << "  support-action        one elevated repair action, started by the program itself\n"
      << "  service-check [CODE]  check the installed client and its machine profile\n";
  return out.str();
}

ParseOutcome parse_command_line(const Arguments& argv, std::ostream& out, std::ostream& err) {
  CommandLine command;
  std::size_t i = 0;
  bool options_ended = false;
  for (; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    // The first "--" only ends option handling: "-- tray" still selects the tray, while "--
    // --version" is refused as an unknown mode.
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    // A lone "-" is too short to count as an option, so it is checked as a mode word and refused
    // there.
    if (!options_ended && word.size() > 1 && word[0] == '-') {
      if (word == "--version") {
        command.version = true;
        continue;
      }
      if (word == "-h" || word == "--help") {
        out << help_text();
        // Help ends parsing at once, so later words are not checked, even wrong ones.
        return {std::nullopt, 0};
      }
      return {std::nullopt, usage_error(err, "unrecognized arguments: " + word)};
    }
    if (std::find(MODE_WORDS.begin(), MODE_WORDS.end(), word) == MODE_WORDS.end()) {
      std::string choices;
      for (auto mode : MODE_WORDS) choices += (choices.empty() ? "'" : ", '") + std::string(mode) + "'";
      return {std::nullopt, usage_error(err, "argument mode: invalid choice: '" + word + "' (choose from " + choices + ")")};
    }
    command.mode = word;
    // Parsing stops at the mode, so its own options reach it untouched: "support-tools --version"
    // gives the mode the argument "--version" and leaves command.version false.
    command.arguments.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
    break;
  }
  // Only a --version placed before the mode gets here with a mode set, as in "--version tray".
  // This can be tested only after the loop, when both are known.
  if (command.version && (command.mode || !command.arguments.empty()))
    return {std::nullopt, usage_error(err, "--version does not accept a mode")};
  return {command, 0};
}

std::optional<std::string> support_tab_argument(const Arguments& arguments, bool troubleshooter) {
  if (arguments.size() > 1) return std::nullopt;
  // No argument means "print". Otherwise surrounding space and letter case are dropped, so "
  // Fix-Scan " becomes "fix-scan".
  std::string tab = arguments.empty() ? "print" : to_lower(strip_unicode_space(arguments[0]));
  static const std::vector<std::string> support_tabs = {"fix-scan", "fix-print", "scan", "print", "counter"};
  static const std::vector<std::string> troubleshooter_tabs = {"scan", "print"};
  const auto& allowed = troubleshooter ? troubleshooter_tabs : support_tabs;
  // The shorter troubleshooter list makes "counter" valid for support-tools and a usage error for
  // troubleshooter.
  if (std::find(allowed.begin(), allowed.end(), tab) == allowed.end()) return std::nullopt;
  return tab;
}

// The modes that do the service's work, which only ever use the installed data files.
bool service_work(const CommandLine& command) {
  // For "service" the first argument decides: "service debug" and "service run-once" do the work
  // in this process, while "service stop" or a bare "service" does not count.
  if (command.mode == "service-run") return true;
  return command.mode == "service" && !command.arguments.empty() &&
         (command.arguments.front() == "debug" || command.arguments.front() == "run-once");
}

// The modes that talk to the service or are the service, and so need the installation's origin.
bool needs_settings(const CommandLine& command) {
  // No mode means the setup window, which needs the settings too.
  if (!command.mode) return true;
  return command.mode == "tray" || command.mode == "support-tools" || command.mode == "troubleshooter" ||
         service_work(command);
}

int run_main(const Arguments& argv) {
  Settings settings;
  std::optional<std::string> settings_failure;
  try {
    settings = load_installation_settings();
  } catch (const SettingsError& error) {
    // The failure is kept and not reported yet, because whether it matters depends on the mode,
    // which is known only after parsing.
    settings_failure = settings_failure_text(error);
  }
  if (!settings_failure) initialize_error_reporting(settings);

  ParseOutcome parsed = parse_command_line(argv, std::cout, std::cerr);
  if (!parsed.command) return parsed.exit_code;
  const CommandLine& command = *parsed.command;
  if (service_work(command)) use_installed_resources_only();
  // Answered before the settings failure is looked at, so the version can be printed even when the
  // settings cannot be loaded.
  if (command.version) {
    std::cout << current_version().text() << "\n";
    return 0;
  }
  // Without the installation's settings no mode may guess them: the built-in origin would make
  // the service's answers look invalid and its refusals look like faults. The check writes its
  // report with the failure; service control and the elevated repairs use no origin and go on.
  if (settings_failure && command.mode != "service-check") {
    std::cerr << PROGRAM_NAME << ": " << *settings_failure << "\n";
    // With failed settings, "service stop" prints the failure and goes on, while "service
    // run-once" and the tray end here with 1.
    if (needs_settings(command)) return 1;
  }
  if (!command.mode) return run_gui();
  return runtime_handler(*command.mode)(command.arguments);
}

}  // namespace quorvan
