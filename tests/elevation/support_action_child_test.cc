/*
 * Drives run_support_action_child with command words and checks the exit code, the JSON result
 * file and whether the repair ran. The cases expect 0 when a result was written, even one that
 * reports a failed repair, 2 for a refusal before the repair, and 3 when the result name was taken
 * in the meantime. Many of them run in this process with an injected elevation check, directory
 * and repair. Another test starts the built program as root and as an unprivileged user, and the
 * last one lets the child find its directory from the environment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "service/elevated_actions.h"
#include "platform/child_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child in this process: elevated as the test runs (or as told), on a temporary directory
// of its own, with repairs that only count their calls.
class SupportActionChildTest : public ::testing::Test {
 protected:
  // The repair callback holds a pointer to the fixture and looks at succeed and failure when it is
  // called, so changing them later still affects a child that was already built.
  SupportActionChild child(bool elevated = true) {
    SupportActionChild c;
    c.is_elevated = [elevated] { return elevated; };
    c.temporary_directory = tmp.path();
    c.run = [this](const RepairAction& action) {
      // Recorded before the throw, so a repair that ends in an exception counts as run too.
      ran.push_back(std::string(action.name));
      if (failure) throw RuntimeError("the repair exploded");
      return RepairOutcome{succeed, "detail"};
    };
    return c;
  }

  // Builds a fresh child for each call, while ran keeps growing over all calls of a test.
  int run(const std::vector<std::string>& arguments, bool elevated = true) {
    return run_support_action_child(arguments, child(elevated));
  }

  TempDir tmp;
  TempDir elsewhere;
  std::vector<std::string> ran;
  bool succeed = true;
  // Wins over succeed: the callback throws before it would return an outcome.
  bool failure = false;
};

// The file is compared as exact text, so key order and spacing count. Neither the outcome's
// "detail" nor the exception text may show up in it: the message depends on the action and on
// success alone, and a thrown error gives the same "failed" code as a returned one.
TEST_F(SupportActionChildTest, WritesTheTableMessage) {
  struct Case {
    const char* action;
    bool succeed;
    bool failure;
    std::string expected;
  } cases[] = {
      {"restart-spooler", true, false,
       R"({"success":true,"result_code":"ok","message":"Print Spooler restarted successfully."})"},
      {"clear-print-queue", false, false,
       R"({"success":false,"result_code":"failed","message":"The print queue could not be cleared."})"},
      {"restart-wia", false, true,
       R"({"success":false,"result_code":"failed","message":"The scanner service could not be restarted."})"},
      {"repair-network-profile", true, false,
       R"({"success":true,"result_code":"ok","message":"Network profile repaired successfully."})"},
      {"repair-firewall", false, true,
       R"({"success":false,"result_code":"failed","message":"Windows Firewall could not be repaired."})"},
  };
  for (const auto& c : cases) {
    succeed = c.succeed;
    failure = c.failure;
    fs::path result = tmp.path() / (std::string(c.action) + ".json");
    EXPECT_EQ(run({c.action, "--result-file", result.string()}), 0) << c.action;
    EXPECT_EQ(read_text(result), c.expected) << c.action;
    // Reads the file back through the requester's side, so writer and reader are held to the same
    // format.
    ActionResult read = read_support_action_result(result);
    EXPECT_EQ(read.result_code, c.succeed && !c.failure ? "ok" : "failed") << c.action;
  }
  EXPECT_EQ(ran.size(), 5u);
}

// Each case breaks one rule of the words or of the result path, and each must end with 2 before
// the repair is called.
TEST_F(SupportActionChildTest, Refusals) {
  fs::create_directory(tmp.path() / "sub");
  tmp.write("taken.json", "earlier");
  // Both links lie inside the temporary directory but lead out of it, "out" to an existing
  // directory and "dangling.json" to a file that does not exist. A check of the path's spelling
  // alone would accept them.
  fs::create_symlink(elsewhere.path(), tmp.path() / "out");
  fs::create_symlink(elsewhere.path() / "target.json", tmp.path() / "dangling.json");
  // An acceptable path, so the cases that use it can only be refused for their words or, further
  // down, for missing elevation.
  const std::string inside = (tmp.path() / "result.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"nothing", {}},
      {"action only", {"restart-spooler"}},
      {"no path", {"restart-spooler", "--result-file"}},
      {"empty path", {"restart-spooler", "--result-file", ""}},
      {"unknown action", {"format-disk", "--result-file", inside}},
      {"other option", {"restart-spooler", "--result", inside}},
      {"argument pair", {"restart-spooler", "--result-file", inside, "--argument", "x"}},
      {"support-action repeated", {"support-action", "restart-spooler", "--result-file", inside}},
      {"outside the temporary directory", {"restart-spooler", "--result-file", (elsewhere.path() / "r.json").string()}},
      {"the temporary directory itself", {"restart-spooler", "--result-file", tmp.path().string()}},
      {"existing file", {"restart-spooler", "--result-file", (tmp.path() / "taken.json").string()}},
      {"existing directory", {"restart-spooler", "--result-file", (tmp.path() / "sub").string()}},
      {"dangling link", {"restart-spooler", "--result-file", (tmp.path() / "dangling.json").string()}},
      {"through a link to outside", {"restart-spooler", "--result-file", (tmp.path() / "out/r.json").string()}},
      {"dot-dot out", {"restart-spooler", "--result-file", (tmp.path() / "sub/../../r.json").string()}},
      {"parent missing", {"restart-spooler", "--result-file", (tmp.path() / "none/r.json").string()}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.arguments), 2) << c.name;
  EXPECT_EQ(run({"restart-spooler", "--result-file", inside}, false), 2) << "not elevated";
  // Checked once after all cases: no repair ran, nothing was created here or outside, and the
  // earlier file kept its content.
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(read_text(tmp.path() / "taken.json"), "earlier");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // exists follows the link, so this says that its target was not created.
  EXPECT_FALSE(fs::exists(tmp.path() / "dangling.json"));
}

// A "." inside the path is accepted because it still names sub/r.json, whereas "sub/../../r.json"
// among the refusals climbs out of the directory.
TEST_F(SupportActionChildTest, ResultInASubdirectoryAndRelativeSpelling) {
  fs::create_directory(tmp.path() / "sub");
  fs::path result = tmp.path() / "sub/./r.json";
  EXPECT_EQ(run({"repair-firewall", "--result-file", result.string()}), 0);
  EXPECT_TRUE(fs::exists(tmp.path() / "sub/r.json"));
}

TEST_F(SupportActionChildTest, ResultNameTakenWhileTheRepairRan) {
  fs::path result = tmp.path() / "r.json";
  SupportActionChild c = child();
  // The path is free when the child checks it and taken when the repair returns. The child must
  // then end with 3 and leave the other content alone instead of writing over it.
  c.run = [&](const RepairAction&) {
    std::ofstream(result) << "planted";
    return RepairOutcome{true, ""};
  };
  EXPECT_EQ(run_support_action_child({"restart-spooler", "--result-file", result.string()}, c), 3);
  EXPECT_EQ(read_text(result), "planted");
}

TEST_F(SupportActionChildTest, ElevationIsTheProcessOwn) {
  SupportActionChild c = child();
  c.is_elevated = nullptr;  // the real check
  fs::path result = tmp.path() / "r.json";
  int code = run_support_action_child({"repair-firewall", "--result-file", result.string()}, c);
  // As root the repair runs and the result exists; as another user the call is refused and leaves
  // no file.
  EXPECT_EQ(code, ::geteuid() == 0 ? 0 : 2);
  EXPECT_EQ(fs::exists(result), ::geteuid() == 0);
}

struct ProgramRun {
  // Stays -1 if the program has not ended within the 30 second wait, which matches no expected
  // code.
  int exit_code = -1;
  std::string err;
};

// Runs the built program with the words, optionally through setpriv as another user.
ProgramRun run_program(const std::vector<std::string>& words, const fs::path& runtime, bool as_nobody = false) {
  ProcessSpec command;
  fs::path program = QUORVAN_BINARY_DIR "/quorvan-ai-deskwright";
  if (as_nobody) {
    command.executable = "/usr/bin/setpriv";
    // setpriv changes user, group and supplementary groups and then executes the program, so the
    // words appended below reach the program and not setpriv.
    command.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
  } else {
    command.executable = program;
  }
  command.arguments.insert(command.arguments.end(), words.begin(), words.end());
  command.working_directory = "/";
  command.environment = {{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime.string()}};
  auto child = start_child_process(command);
  child->close_input();
  ProgramRun result;
  // Standard error is drained to its end before the wait; a child blocked on a full pipe would
  // otherwise never exit.
  while (auto piece = child->read_output(OutputStream::standard_error, 4096)) {
    if (piece->empty()) break;
    result.err += *piece;
  }
  if (child->wait_for_exit(30)) result.exit_code = *child->exit_code();
  return result;
}

// Needs root, because only root can show both the elevated refusals and the switch to another
// user. Elsewhere it is skipped, but in CI a missing root is a failure, so the coverage cannot
// vanish unnoticed.
TEST(SupportActionMode, ProgramRefusesBeforeAnyRepair) {
  if (::geteuid() != 0) {
    if (running_in_ci()) FAIL() << "the elevated child mode is tested as root in CI";
    GTEST_SKIP() << "the elevated child mode needs root to be tested for real";
  }
  TempDir runtime;
  TempDir outside;
  runtime.write("taken.json", "earlier");
  const std::string inside = (runtime.path() / "r.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool as_nobody;
  } cases[] = {
      {"not elevated", {"support-action", "restart-spooler", "--result-file", inside}, true},
      {"bad grammar", {"support-action", "restart-spooler", "--result", inside}, false},
      {"argument pair", {"support-action", "restart-spooler", "--result-file", inside, "--argument", "x"}, false},
      {"outside", {"support-action", "restart-spooler", "--result-file", (outside.path() / "r.json").string()}, false},
      {"existing", {"support-action", "restart-spooler", "--result-file", (runtime.path() / "taken.json").string()},
       false},
  };
  ::chmod(runtime.path().c_str(), 0711);  // nobody may pass through but not list or write
  for (const auto& c : cases) {
    ProgramRun run = run_program(c.words, runtime.path(), c.as_nobody);
    EXPECT_EQ(run.exit_code, 2) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err, "") << c.name << ": refused by the child mode itself, silently";
  }
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_text(runtime.path() / "taken.json"), "earlier");
}

}  // namespace
}  // namespace quorvan

namespace quorvan {
namespace {

// The elevated child finds the requesting user's directory from PKEXEC_UID alone: its own
// environment (which pkexec replaces anyway) does not count.
TEST(SupportActionChildDirectory, FollowsTheRequestingUser) {
  const std::string uid = std::to_string(::getuid());
  fs::path standard = "/run/user/" + uid;
  fs::path fallback = "/tmp/quorvan-ai-deskwright-" + uid;
  bool fallback_made = false;
  struct stat info {};
  fs::path expected = standard;
  // For uid 1000 the expected directory is /run/user/1000, or /tmp/quorvan-ai-deskwright-1000 when
  // the first does not exist. fallback_made is true only if this test created the fallback, which
  // keeps the chown and the removal below away from a directory that was there before.
  if (::lstat(standard.c_str(), &info) != 0) {
    expected = fallback;
    fallback_made = ::mkdir(fallback.c_str(), 0700) == 0;
  }
  TempDir decoy;
  ::setenv("XDG_RUNTIME_DIR", decoy.path().c_str(), 1);
  ::setenv("PKEXEC_UID", uid.c_str(), 1);
  // temporary_directory is not set here, so the child has to work it out itself.
  SupportActionChild child;
  child.is_elevated = [] { return true; };
  child.run = [](const RepairAction&) { return RepairOutcome{true, ""}; };
  // The pid keeps the name apart from other test processes, since this is the user's real
  // directory.
  fs::path result = expected / ("quorvan-support-action-test-" + std::to_string(::getpid()) + ".json");
  EXPECT_EQ(run_support_action_child({"repair-firewall", "--result-file", (decoy.path() / "r.json").string()}, child), 2);
  EXPECT_EQ(run_support_action_child({"repair-firewall", "--result-file", result.string()}, child), 0);
  EXPECT_TRUE(fs::exists(result));
  // Must go before the next call, which would otherwise be refused for the existing file and not
  // for the malformed uid "12x".
  fs::remove(result);

  ::setenv("PKEXEC_UID", "12x", 1);
  EXPECT_EQ(run_support_action_child({"repair-firewall", "--result-file", result.string()}, child), 2);
  EXPECT_FALSE(fs::exists(result));

  if (fallback_made && ::geteuid() == 0) {
    // A fallback directory that belongs to someone else is nobody's temporary directory.
    ::setenv("PKEXEC_UID", uid.c_str(), 1);
    ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
    EXPECT_EQ(run_support_action_child({"repair-firewall", "--result-file", result.string()}, child), 2);
    EXPECT_FALSE(fs::exists(result));
  }
  if (fallback_made) fs::remove_all(fallback);
}

}  // namespace
}  // namespace quorvan
