#include "entry_point.h"

#include <gtest/gtest.h>

#include "core/product_version.h"
#include "support/program_run.h"

namespace quorvan {
namespace {

const std::string PROGRAM = QUORVAN_BINARY_DIR "/" + program_file_name("quorvan-ai-deskwright");
const std::string PRODUCT_CODE_TOOL = QUORVAN_BINARY_DIR "/tools/" + program_file_name("product-code");

TEST(CommandLine, ExecutableExitCodesAndOutput) {
  const std::string version_line = current_version().text() + "\n";
  const std::string usage = usage_text();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;  // exact
    std::string err;  // exact
  } cases[] = {
      {"version", {"--version"}, 0, version_line, ""},
      {"version with a mode", {"--version", "tray"}, 2, "",
       usage + "Quorvan AI Deskwright: error: --version does not accept a mode\n"},
      {"version with a mode and arguments", {"--version", "service", "start"}, 2, "",
       usage + "Quorvan AI Deskwright: error: --version does not accept a mode\n"},
      {"unknown mode", {"printer"}, 2, "",
       usage + "Quorvan AI Deskwright: error: argument mode: invalid choice: 'printer' (choose from 'tray', "
               "'service-run', 'service', 'support-tools', 'troubleshooter', 'support-action', 'service-check')\n"},
      {"unknown option", {"--verbose"}, 2, "", usage + "Quorvan AI Deskwright: error: unrecognized arguments: --verbose\n"},
      {"short help", {"-h"}, 0, help_text(), ""},
      {"long help", {"--help"}, 0, help_text(), ""},
      {"help wins over a later mode", {"-h", "tray"}, 0, help_text(), ""},
      {"support tools with two words", {"support-tools", "counter", "extra"}, 2, "", ""},
      {"support tools with an unknown tab", {"support-tools", "settings"}, 2, "", ""},
      {"troubleshooter on the counter tab", {"troubleshooter", "counter"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    ProgramOutcome outcome = run_program(PROGRAM, c.arguments);
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(outcome.out, c.out) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
  }
}

TEST(CommandLine, UsageNamesTheProgramAndTheModesInOrder) {
  EXPECT_EQ(usage_text(),
            "usage: Quorvan AI Deskwright [-h] [--version] "
            "[{tray,service-run,service,support-tools,troubleshooter,support-action,service-check}] ...\n");
  std::string help = help_text();
  EXPECT_EQ(help.rfind(usage_text(), 0), 0u);
  // The modes section lists every mode word once, in table order.
  std::size_t modes = help.find("\nmodes:\n");
  ASSERT_NE(modes, std::string::npos);
  std::size_t previous = modes;
  for (auto word : MODE_WORDS) {
    std::size_t at = help.find("\n  " + std::string(word) + " ", modes);
    ASSERT_NE(at, std::string::npos) << word;
    EXPECT_GT(at, previous) << word;
    previous = at;
  }
}

TEST(CommandLine, ParsesOptionsOnlyBeforeTheMode) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;  // -1: a command line is returned
    bool version;
    std::optional<std::string> mode;
    std::vector<std::string> arguments;
  } cases[] = {
      {"nothing", {}, -1, false, std::nullopt, {}},
      {"version alone", {"--version"}, -1, true, std::nullopt, {}},
      {"version after the mode goes to the mode", {"tray", "--version"}, -1, false, "tray", {"--version"}},
      {"service arguments unchanged", {"service", "--version", "-h", "start"}, -1, false, "service",
       {"--version", "-h", "start"}},
      {"support action passed whole", {"support-action", "restart-spooler", "--result", "/tmp/x"}, -1, false,
       "support-action", {"restart-spooler", "--result", "/tmp/x"}},
      {"double dash ends options", {"--", "service-check", "123456"}, -1, false, "service-check", {"123456"}},
      {"version then mode", {"--version", "tray"}, 2, false, std::nullopt, {}},
      {"unknown word", {"Tray"}, 2, false, std::nullopt, {}},
      {"help", {"--help"}, 0, false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    ParseOutcome parsed = parse_command_line(c.argv, out, err);
    if (c.exit_code >= 0) {
      EXPECT_FALSE(parsed.command) << c.name;
      EXPECT_EQ(parsed.exit_code, c.exit_code) << c.name;
      EXPECT_FALSE((c.exit_code == 0 ? out : err).str().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed.command) << c.name;
    EXPECT_EQ(parsed.command->version, c.version) << c.name;
    EXPECT_EQ(parsed.command->mode, c.mode) << c.name;
    EXPECT_EQ(parsed.command->arguments, c.arguments) << c.name;
    EXPECT_TRUE(out.str().empty() && err.str().empty()) << c.name;
  }
}

TEST(CommandLine, SupportTabArguments) {
  struct Case {
    std::vector<std::string> arguments;
    bool troubleshooter;
    std::optional<std::string> tab;
  } cases[] = {
      {{}, false, "print"},
      {{" Counter "}, false, "counter"},
      {{"\tFIX-SCAN\n"}, false, "fix-scan"},
      {{"fix-print"}, false, "fix-print"},
      {{"scan"}, false, "scan"},
      {{"counter", "extra"}, false, std::nullopt},
      {{"settings"}, false, std::nullopt},
      {{""}, false, std::nullopt},
      {{}, true, "print"},
      {{"Scan"}, true, "scan"},
      {{"counter"}, true, std::nullopt},
      {{"fix-print"}, true, std::nullopt},
      {{"print", "x"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label = (c.troubleshooter ? "troubleshooter" : "support-tools");
    for (const auto& a : c.arguments) label += " [" + a + "]";
    EXPECT_EQ(support_tab_argument(c.arguments, c.troubleshooter), c.tab) << label;
  }
}

TEST(CommandLine, ModeTableIsClosed) {
  for (auto word : MODE_WORDS) EXPECT_TRUE(runtime_handler(word)) << word;
  for (const char* word : {"", "gui", "Service", "service-run "}) EXPECT_FALSE(runtime_handler(word)) << word;
}

TEST(CommandLine, ProductCodeTool) {
  ProgramOutcome printed = run_program(PRODUCT_CODE_TOOL, {"--product-code"});
  EXPECT_EQ(printed.exit_code, 0);
  EXPECT_EQ(printed.out, braced_upper_guid(msi_product_code(current_version())) + "\n");
  for (std::vector<std::string> wrong : {std::vector<std::string>{}, {"--product-code", "x"}, {"--version"}}) {
    ProgramOutcome refused = run_program(PRODUCT_CODE_TOOL, wrong);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("--product-code"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvan
