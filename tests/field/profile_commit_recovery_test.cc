// A service killed during a profile commit leaves the pair mixed and temporaries behind; the next
// start settles both before the first request is served, without waiting for a profile read.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/machine_center/machine_profile.h"
#include "core/runtime_paths.h"
#include "service/profile_transaction.h"
#include "service/service_loop.h"
#include "service/service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeCounterRuntime;
using testing_support::ServiceStateTest;
using testing_support::TEST_ORIGIN;

// A file that cannot be opened gives nullopt, not an empty string, so a comparison tells a missing
// state file from an empty one. Binary mode keeps the bytes exact.
std::optional<std::string> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json profile_for(const std::string& machine_code, int printer_id, const std::string& token) {
  Json profile = build_machine_profile({{"machine_code", machine_code}, {"printer_id", printer_id}, {"vendor", "Ricoh"}},
                                       TEST_ORIGIN);
  // The old and new profiles differ in machine code, printer id and token, so a leftover of the
  // new one shows up in a byte comparison.
  profile["counter_token"] = token;
  return profile;
}

// Commits in a child that dies right after `step`, as a killed service would.
void commit_killed_after(int step, const Json& profile) {
  pid_t child = ::fork();
  if (child == 0) {
    // Installed after the fork, so the hook lives only in the child's memory; the parent's own
    // commits and the later service start run without it.
    set_profile_commit_step_hook([step](int reached) {
      // _exit runs no destructors or exit handlers, so the commit's own cleanup gets no chance and
      // the files stay as the step left them.
      if (reached == step) ::_exit(0);
    });
    // No exception may escape into the child's copy of the test runner; a commit that throws or
    // runs to its end leaves with status 1 instead.
    try {
      commit_profile_and_reference("222222", profile, Deadline::after(5));
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Status 0 comes only from the hook, so it proves that the step was reached. A failed assertion
  // ends this helper, not the calling test.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the commit was not interrupted";
}

class StartupRecoveryTest : public ServiceStateTest {
 protected:
  struct SeenAtServe {
    // Starts as true, so a run that never reaches the server cannot pass for one that settled the
    // journal.
    bool journal = true;
    std::optional<std::string> profile;
    std::optional<std::string> reference;
    // Stays 0 when the profile cannot be examined, so a missing profile fails the mode check as
    // well.
    unsigned profile_mode = 0;
    std::vector<std::string> temporaries;
  };

  // Runs the loop until its server would start and notes the state files at that moment.
  SeenAtServe start_service() {
    SeenAtServe seen;
    bool served = false;
    ServiceLoopOptions o;
    o.config_path = service_state_root() / SERVICE_CONFIG_FILENAME;
    o.log_path = service_state_root() / SERVICE_LOG_FILENAME;
    o.settings.machine_center_origin = TEST_ORIGIN;
    auto runtime = std::make_shared<FakeCounterRuntime>();
    o.make_counter_runtime = [runtime](const Settings&) { return runtime; };
    o.build_parts = [](std::shared_ptr<ServiceCounterRuntime> r, const fs::path& path, std::shared_ptr<OperationSlot>) {
      ServiceHandlerOptions handler_options;
      handler_options.runtime = r;
      handler_options.config_path = path;
      ServiceLoopParts parts;
      parts.handlers = std::make_shared<ServiceHandlers>(build_service_handlers(handler_options));
      parts.job_handler = [](const Json&, const std::optional<Deadline>&) { return PrinterAutomationResult{}; };
      return parts;
    };
    // The point of observation: whatever the loop does before it asks for a server is done by now.
    // Capturing the locals by reference works because the loop runs inside this call.
    o.start_server = [&](const ServiceHandlers&, CancelPredicate, std::shared_ptr<OperationSlot>) {
      served = true;
      seen.journal = fs::exists(profile_journal_path());
      seen.profile = file_bytes(profile_path());
      seen.reference = file_bytes(profile_reference_path());
      struct stat info {};
      if (::stat(profile_path().c_str(), &info) == 0) seen.profile_mode = info.st_mode & 07777;
      for (const fs::path& directory : {service_state_root(), shared_state_root()})
        for (const auto& entry : fs::directory_iterator(directory)) {
          std::string name = entry.path().filename().string();
          // Directories are passed over, so one that is merely named like a temporary does not
          // count as a leftover.
          if (entry.is_regular_file() && (name.ends_with(".tmp") || name.ends_with(ROLLBACK_SUFFIX)))
            seen.temporaries.push_back(name);
        }
      return std::unique_ptr<ServiceIpcServerThread>();
    };
    // Pauses return at once, so the test spends no real time in them.
    o.nap = [](double) {};
    // The stop condition turns true once start_server has been called, so a single start is enough
    // to end the loop.
    run_service_loop([&] { return served; }, std::move(o));
    EXPECT_TRUE(served);
    return seen;
  }
};

TEST_F(StartupRecoveryTest, AKilledCommitIsRolledBackBeforeTheServiceServes) {
  for (int step : {3, 5, 7}) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    // Each round drops the pair of the round before and commits the old one afresh.
    fs::remove(profile_path());
    fs::remove(profile_reference_path());
    commit_profile_and_reference("123456", profile_for("M-1", 7, "old-token"), Deadline::after(5));
    auto profile_before = file_bytes(profile_path());
    auto reference_before = file_bytes(profile_reference_path());
    commit_killed_after(step, profile_for("M-2", 8, "new-token"));
    // Without a journal there would be nothing to roll back, and the equalities below could hold
    // for a commit that never touched the pair.
    ASSERT_TRUE(fs::exists(profile_journal_path()));

    SeenAtServe seen = start_service();
    EXPECT_FALSE(seen.journal);
    EXPECT_EQ(seen.profile, profile_before) << "the users' profile names the service's machine";
    EXPECT_EQ(seen.reference, reference_before);
    EXPECT_EQ(seen.profile_mode, 0644u) << "the rolled-back profile stays readable by the users";
  }
}

TEST_F(StartupRecoveryTest, TemporariesOfInterruptedWritesAreRemovedAtStart) {
  commit_profile_and_reference("123456", profile_for("M-1", 7, "old-token"), Deadline::after(5));
  const fs::path service = service_state_root();
  const fs::path shared = shared_state_root();
  const fs::path left_behind[] = {
      service / "service_config.json.tmp",
      service / "machine_profile_reference.json.tmp",
      service / (std::string("machine_profile_reference.json") + ROLLBACK_SUFFIX),
      shared / "machine_profile.json.tmp",
  };
  // JSON cut off in the middle, as an interrupted write leaves it. Each stream is a temporary
  // object, so its file is closed before the service starts.
  for (const fs::path& path : left_behind) std::ofstream(path) << "{\"half\":";
  // Only temporaries go: a directory of that name and the state files stay.
  fs::create_directories(service / "kept.tmp");
  auto profile_before = file_bytes(profile_path());

  SeenAtServe seen = start_service();
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(seen.temporaries.empty()) << seen.temporaries.front();
  for (const fs::path& path : left_behind) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(service / "kept.tmp"));
  EXPECT_EQ(seen.profile, profile_before);
  EXPECT_TRUE(seen.reference.has_value());
}

}  // namespace
}  // namespace quorvan
