// The settings file as an installation has it, seen by a regular user. A file the user may read
// (it holds no secret; secrets are in root's "secrets.json" beside it) serves every mode; one the user may not read makes every mode say so and
// end, instead of talking to the service with the built-in origin.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/runtime_paths.h"
#include "core/settings.h"
#include "core/strict_json.h"
#include "support/private_daemons.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

constexpr uid_t REGULAR_USER = 65534;  // nobody

struct UserRun {
  int exit_code = -1;
  std::string err;
};

// Runs the program as the regular user with a clean environment; standard output is dropped.
UserRun run_as_user(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(pipe_fds[1], 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(REGULAR_USER) != 0 || ::setuid(REGULAR_USER) != 0) ::_exit(126);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  UserRun run;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd waiting{pipe_fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    run.err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A private /etc with the installation's settings file, the built program in a directory every
// user may enter, and a log directory the regular user may write.
class SettingsAsAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = enter_private_filesystem();
    if (!why.empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << why;
      GTEST_SKIP() << why;
    }
    fs::permissions(program_dir.path(), fs::perms(0755));
    program = program_dir.path() / EXECUTABLE_NAME;
    fs::copy_file(fs::path(QUORVAN_BINARY_DIR) / EXECUTABLE_NAME, program);
    fs::permissions(program, fs::perms(0755));
    fs::permissions(logs.path(), fs::perms(0777));
    fs::create_directories(fs::path(SETTINGS_PATH).parent_path());
    fs::permissions(fs::path(SETTINGS_PATH).parent_path(), fs::perms(0755));
  }

  void write_settings(const Json& content, fs::perms mode) {
    std::ofstream(SETTINGS_PATH) << content.dump();
    fs::permissions(SETTINGS_PATH, mode);
    ASSERT_EQ(::chown(SETTINGS_PATH, 0, 0), 0);
  }

  UserRun run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_as_user(argv, {"PATH=/usr/bin:/bin", "HOME=" + logs.path().string(),
                              "LOCALAPPDATA=" + logs.path().string(), "ProgramW6432=" + program_dir.path().string(),
                              "XDG_RUNTIME_DIR=" + logs.path().string()});
  }

  Json report() const {
    std::ifstream in(user_log_root(logs.path()) / "service-check.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.empty() ? Json() : Json::parse(text);
  }

  TempDir program_dir;
  TempDir logs;
  fs::path program;
};

TEST_F(SettingsAsAUser, AnUnreadableFileIsSaidPlainlyByEveryMode) {
  // A settings file of an earlier installation: it holds the fallback scan password and so may
  // be read by root only.
  write_settings(Json{{"machine_center_origin", "https://mc.kontor-nord.example"},
                      {"fallback_scan_password", "Old secret 1"}},
                 fs::perms(0600));
  const std::vector<std::vector<std::string>> modes = {
      {}, {"tray"}, {"support-tools"}, {"troubleshooter", "scan"}, {"service-check"}};
  for (const auto& mode : modes) {
    const std::string name = mode.empty() ? "setup window" : mode.front();
    UserRun result = run(mode);
    EXPECT_EQ(result.exit_code, 1) << name << "\n" << result.err;
    EXPECT_NE(result.err.find("Settings file cannot be read."), std::string::npos) << name << "\n" << result.err;
  }
  Json check = report();
  ASSERT_TRUE(check.is_object());
  EXPECT_EQ(check["success"], false);
  EXPECT_EQ(check["error"], "Settings file cannot be read.");
}

TEST_F(SettingsAsAUser, AFileWithoutSecretsServesTheRegularUser) {
  write_settings(Json{{"machine_center_origin", "https://mc.kontor-nord.example"}}, fs::perms(0644));
  UserRun result = run({"service-check"});
  EXPECT_EQ(result.err.find("Settings file"), std::string::npos) << result.err;
  Json check = report();
  ASSERT_TRUE(check.is_object()) << result.err;
  // No service runs here: the check reaches the point of asking it.
  EXPECT_EQ(check["error"], "Quorvan service is unavailable.") << check.dump();
}

// The layout an installation with a fallback scan password has: the settings for everyone, the
// password in root's own secrets file beside them. The user's modes run; the service reads both.
TEST_F(SettingsAsAUser, TheSecretsFileKeepsTheSettingsReadable) {
  write_settings(Json{{"machine_center_origin", "https://mc.kontor-nord.example"}}, fs::perms(0644));
  const fs::path secrets = fs::path(SETTINGS_PATH).parent_path() / "secrets.json";
  std::ofstream(secrets) << Json{{"fallback_scan_password", "4711"}}.dump();
  fs::permissions(secrets, fs::perms(0600));
  ASSERT_EQ(::chown(secrets.c_str(), 0, 0), 0);
  UserRun result = run({"service-check"});
  EXPECT_EQ(result.err.find("Settings file"), std::string::npos) << result.err;
  Json check = report();
  ASSERT_TRUE(check.is_object()) << result.err;
  EXPECT_EQ(check["error"], "Quorvan service is unavailable.") << check.dump();
  Settings service = load_settings();
  EXPECT_EQ(service.fallback_scan_password, "4711");
  EXPECT_EQ(service.machine_center_origin, "https://mc.kontor-nord.example");
}

}  // namespace
}  // namespace quorvan
