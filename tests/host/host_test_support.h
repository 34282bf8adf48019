#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipc_test_support.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan::testing {

// The product executable of this build.
std::filesystem::path built_executable();

// Moves this (still single-threaded) test process into a private mount namespace (inside a user
// namespace when not root) with a fresh tmpfs on /run, so the fixed runtime directory is private
// and systemd is not seen. "" on success, else why not.
std::string enter_private_runtime();

#define QUORVAN_REQUIRE_PRIVATE_RUNTIME()                                                   \
  do {                                                                                      \
    std::string quorvan_why = ::quorvan::testing::enter_private_runtime();                  \
    if (!quorvan_why.empty()) {                                                             \
      if (::quorvan::running_in_ci()) FAIL() << "private runtime unavailable: " << quorvan_why; \
      GTEST_SKIP() << "private runtime unavailable: " << quorvan_why;                      \
    }                                                                                       \
  } while (0)

// An installation of the built executable under `base` / "Quorvan AI Deskwright", for
// ProgramW6432=base; every directory on the way open to other users.
struct TestInstallation {
  TempDir base;
  std::filesystem::path executable;
  TestInstallation();
};

struct ProgramRun {
  int exit_code = -1;  // 128 + signal for a signalled child, -1 when it could not run or timed out
  std::string out;
  std::string err;
};

// Runs `argv` with exactly `environment`, standard input from /dev/null (or a new pseudo
// terminal as the controlling terminal when `with_terminal`), optionally as another user.
ProgramRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                       std::optional<RunAs> as = std::nullopt, bool with_terminal = false, double timeout_seconds = 30.0);

}  // namespace quorvan::testing
