#include "entry_point.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "core/reporting/error_reporting.h"
#include "core/product_version.h"
#include "core/settings.h"
#include "core/unicode_text.h"
#include "service/elevated_actions.h"
#include "service/service_check.h"
#include "service/service_command.h"
#include "service/service_host.h"
#include "service/service_runtime.h"
#include "desktop/windows_library.h"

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

int usage_error(std::ostream& err, const std::string& message) {
  err << usage_text() << std::string(PROGRAM_NAME) << ": error: " << message << "\n";
  return 2;
}

// Runs one of the windows library's entry points. A library that is missing or broken is told
// on standard error and reported, and the mode ends with 1.
template <typename Run>
int run_window_mode(Run run) {
  const WindowsEntryPoints* library = nullptr;
  try {
    library = &windows_library();
  } catch (const WindowsLibraryError& error) {
    std::cerr << PROGRAM_NAME << ": " << error.what() << "\n";
    report_unhandled_failure(std::current_exception());
    return 1;
  }
  return run(*library);
}

int support_tools_mode(const Arguments& arguments, bool troubleshooter) {
  auto tab = support_tab_argument(arguments, troubleshooter);
  if (!tab) return 2;
  return run_window_mode([&](const WindowsEntryPoints& library) { return library.run_support_tools(tab->c_str()); });
}

int tray_mode(const Arguments&) {
  return run_window_mode([](const WindowsEntryPoints& library) { return library.run_tray(); });
}

// The setup window start: the library focuses a running window or becomes the instance owner.
int run_gui() {
  return run_window_mode([](const WindowsEntryPoints& library) { return library.run_setup_window(); });
}

// The process the service manager starts; 1063 and nothing else when no manager started it.
int service_run_mode(const Arguments&) {
  try {
    return run_service_dispatcher(product_service_runtime().loop);
  } catch (const ServiceControlError& error) {
    if (error.code() == SERVICE_ERROR_FAILED_CONTROLLER_CONNECT) return SERVICE_ERROR_FAILED_CONTROLLER_CONNECT;
    throw;
  }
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
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && word.size() > 1 && word[0] == '-') {
      if (word == "--version") {
        command.version = true;
        continue;
      }
      if (word == "-h" || word == "--help") {
        out << help_text();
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
    command.arguments.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
    break;
  }
  if (command.version && (command.mode || !command.arguments.empty()))
    return {std::nullopt, usage_error(err, "--version does not accept a mode")};
  return {command, 0};
}

std::optional<std::string> support_tab_argument(const Arguments& arguments, bool troubleshooter) {
  if (arguments.size() > 1) return std::nullopt;
  std::string tab = arguments.empty() ? "print" : to_lower(strip_unicode_space(arguments[0]));
  static const std::vector<std::string> support_tabs = {"fix-scan", "fix-print", "scan", "print", "counter"};
  static const std::vector<std::string> troubleshooter_tabs = {"scan", "print"};
  const auto& allowed = troubleshooter ? troubleshooter_tabs : support_tabs;
  if (std::find(allowed.begin(), allowed.end(), tab) == allowed.end()) return std::nullopt;
  return tab;
}

ModeHandler runtime_handler(std::string_view mode) {
  if (mode == "support-tools") return [](const Arguments& a) { return support_tools_mode(a, false); };
  if (mode == "troubleshooter") return [](const Arguments& a) { return support_tools_mode(a, true); };
  if (mode == "support-action") return [](const Arguments& a) { return run_support_action_child(a); };
  if (mode == "service-run") return service_run_mode;
  if (mode == "service") return [](const Arguments& a) { return handle_service_command(a); };
  if (mode == "service-check") return [](const Arguments& a) { return run_service_check(a); };
  if (mode == "tray") return tray_mode;
  return nullptr;
}

int run_main(const Arguments& argv) {
  Settings settings;
  try {
    settings = load_settings();
  } catch (const SettingsError& error) {
    std::cerr << PROGRAM_NAME << ": " << error.what() << "\n";
  }
  initialize_error_reporting(settings);

  ParseOutcome parsed = parse_command_line(argv, std::cout, std::cerr);
  if (!parsed.command) return parsed.exit_code;
  const CommandLine& command = *parsed.command;
  if (command.version) {
    std::cout << current_version().text() << "\n";
    return 0;
  }
  if (!command.mode) return run_gui();
  return runtime_handler(*command.mode)(command.arguments);
}

}  // namespace quorvan
