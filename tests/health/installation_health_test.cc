/*
 * Tests how five separate probes are combined into one installation health record with a single
 * message, and how the tray is started when it alone is missing. The first tests use fake probes
 * that answer, throw or hang on demand, which pins the time budget and the fallbacks. Later tests
 * run the real probes on an installation tree in a temporary directory and use the tray's real
 * lock. The last group covers the tray start, with its polling driven by a fake health check and
 * one launch of an installed script.
 */
#include "service/installation_health.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/migration/migration_review.h"
#include "core/service_control.h"
#include "support/installation_tree.h"
#include "support/temp_dir.h"
#include "desktop/tray_lock.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Probes that answer as told and count their calls; one may be made to hang until released.
struct FakeProbes {
  // The defaults describe a healthy machine, so a test sets just the fault it is about.
  std::string payload = "present";
  std::string identity = "valid";
  std::string service = "running";
  bool review = false;
  bool tray = true;
  std::string hang;   // the probe name that hangs
  std::string fail;   // the probe name that throws
  // Shared ownership is needed because a hanging probe can outlive the health check and even this
  // object. The closures hold their own pointers to the counter and the gate, so neither is
  // destroyed under them.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  // Opens the gate, so a probe still waiting returns soon after its test case ends and does not
  // sit out its ten seconds.
  ~FakeProbes() { release(); }
  void release() {
    std::lock_guard lock(gate->mutex);
    // Set under the mutex, so a probe cannot miss the change between testing the flag and going to
    // sleep.
    gate->open = true;
    gate->opened.notify_all();
  }

  // Builds one probe from the current settings. The answer and the names of the hanging and
  // failing probes are copied in, so later changes to the fields reach only probes made by a new
  // call to probes().
  template <typename T>
  std::function<T()> probe(const std::string& name, T value) {
    // The members are copied to locals because a lambda with [=] would capture this, not the
    // members, and a late probe would then read a destroyed object.
    auto calls_ = calls;
    auto gate_ = gate;
    std::string hang_ = hang, fail_ = fail;
    return [=]() -> T {
      // Counted before the throw and the wait, so a failing or hanging probe counts as called.
      ++*calls_;
      if (name == fail_) throw RuntimeError("probe failed");
      if (name == hang_) {
        std::unique_lock lock(gate_->mutex);
        // The predicate lets a gate that is already open pass at once and ignores spurious
        // wake-ups. The ten seconds bound the wait if nobody opens the gate.
        gate_->opened.wait_for(lock, std::chrono::seconds(10), [&] { return gate_->open; });
      }
      return value;
    };
  }

  InstallationProbes probes() {
    InstallationProbes p;
    p.payload = probe<std::string>("payload", payload);
    p.installer_identity = probe<std::string>("installer identity", identity);
    auto service_probe = probe<std::string>("service", service);
    // The service probe takes a time budget as its argument; the fake ignores it.
    p.service = [service_probe](double) { return service_probe(); };
    p.migration_review = probe<bool>("migration review", review);
    p.tray = probe<bool>("tray", tray);
    return p;
  }
};

// The rules rank as review, identity, payload, service, tray. Cases with several faults pin that
// ranking: with the service stopped and the tray not running, the message speaks of the service.
TEST(InstallationHealthMessage, FirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::function<void(InstallationHealth&)> change;
    const char* message;
  } cases[] = {
      {"ready", [](InstallationHealth&) {}, "Quorvan installation is ready."},
      {"review before everything",
       [](InstallationHealth& h) {
         h.migration_review_required = true;
         h.identity_state = "invalid";
         h.payload_state = "missing";
       },
       "Legacy machine state requires review before setup can continue."},
      {"identity before payload",
       [](InstallationHealth& h) {
         h.identity_state = "invalid";
         h.payload_state = "damaged";
       },
       "Installation identity could not be verified. Reinstall the latest MSI."},
      {"payload before service",
       [](InstallationHealth& h) {
         h.payload_state = "missing";
         h.service_state = "stopped";
       },
       "The Quorvan installation needs repair."},
      {"starting", [](InstallationHealth& h) { h.service_state = "starting"; },
       "Quorvan service state is changing; refresh shortly."},
      {"stopping", [](InstallationHealth& h) { h.service_state = "stopping"; },
       "Quorvan service state is changing; refresh shortly."},
      {"stopped before tray",
       [](InstallationHealth& h) {
         h.service_state = "stopped";
         h.tray_running = false;
       },
       "Quorvan service is stopped. Start the service to continue."},
      {"missing", [](InstallationHealth& h) { h.service_state = "missing"; },
       "Quorvan service is missing. Repair the installation."},
      {"unavailable", [](InstallationHealth& h) { h.service_state = "unavailable"; },
       "Quorvan service status is unavailable."},
      {"tray", [](InstallationHealth& h) { h.tray_running = false; },
       "Quorvan tray is not running. Start the tray to continue."},
  };
  for (const auto& c : cases) {
    // Each case starts from a record without faults, so its message can come only from what the
    // case changes.
    InstallationHealth health;
    health.payload_state = "present";
    health.identity_state = "valid";
    health.service_state = "running";
    health.tray_running = true;
    health.migration_review_required = false;
    c.change(health);
    EXPECT_EQ(installation_health_message(health), c.message) << c.name;
  }
}

TEST(InstallationHealthCheck, AllProbesAnswer) {
  FakeProbes fake;
  InstallationHealth health = check_installation_health(2.0, fake.probes());
  EXPECT_TRUE(health.ready());
  EXPECT_TRUE(health.repair_available());
  EXPECT_EQ(health.message, "Quorvan installation is ready.");
  // One call for each of the five probes.
  EXPECT_EQ(*fake.calls, 5);

  fake.tray = false;
  // The probes are built again because the earlier ones hold the old tray answer.
  health = check_installation_health(2.0, fake.probes());
  EXPECT_FALSE(health.ready());
  EXPECT_EQ(health.message, "Quorvan tray is not running. Start the tray to continue.");

  // A service state outside the known set is reported as unavailable and is not passed through.
  fake.service = "paused";
  EXPECT_EQ(check_installation_health(2.0, fake.probes()).service_state, "unavailable");
}

// A negative, infinite or NaN budget is refused before a probe is called. This answer has its own
// message and, unlike the one for a zero budget, does not claim that a review is required.
TEST(InstallationHealthCheck, UnusableTimeoutAnswersAtOnce) {
  for (double timeout : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    FakeProbes fake;
    InstallationHealth health = check_installation_health(timeout, fake.probes());
    EXPECT_EQ(health.payload_state, "damaged");
    EXPECT_EQ(health.identity_state, "invalid");
    EXPECT_EQ(health.service_state, "unavailable");
    EXPECT_FALSE(health.tray_running);
    EXPECT_FALSE(health.migration_review_required);
    EXPECT_EQ(health.message, "Installation health could not be checked.");
    EXPECT_EQ(*fake.calls, 0) << timeout;
  }
}

// Zero is a usable budget that leaves no time, so no probe is called. The fallback for the
// migration review is true, and since review ranks first, it decides the message.
TEST(InstallationHealthCheck, ZeroBudgetTakesEveryFallback) {
  FakeProbes fake;
  InstallationHealth health = check_installation_health(0.0, fake.probes());
  EXPECT_EQ(*fake.calls, 0);
  EXPECT_EQ(health.payload_state, "damaged");
  EXPECT_EQ(health.identity_state, "invalid");
  EXPECT_EQ(health.service_state, "unavailable");
  EXPECT_FALSE(health.tray_running);
  EXPECT_TRUE(health.migration_review_required);
  EXPECT_FALSE(health.repair_available());
  EXPECT_EQ(health.message, "Legacy machine state requires review before setup can continue.");
}

TEST(InstallationHealthCheck, HangingProbeNeverDelaysTheAnswer) {
  struct Case {
    const char* hang;
    double budget;
  } cases[] = {{"payload", 0.5}, {"service", 0.5}, {"tray", 2.0}};
  for (const auto& c : cases) {
    FakeProbes fake;
    fake.hang = c.hang;
    // The steady clock is used because a change of the wall clock would spoil the measurement.
    auto started = std::chrono::steady_clock::now();
    InstallationHealth health = check_installation_health(c.budget, fake.probes());
    double took = Seconds(std::chrono::steady_clock::now() - started).count();
    // The second of slack allows for a slow machine and still lies far below the ten seconds a
    // hanging probe takes.
    EXPECT_LT(took, c.budget + 1.0) << c.hang << ": the hanging probe (10 s) is not waited for";
    // The check must use its whole budget before giving up on a probe; 0.05 s allows for timer
    // inaccuracy.
    EXPECT_GE(took, c.budget - 0.05) << c.hang;
    // The hanging probe and every probe after it take their fallbacks.
    std::string hang = c.hang;
    if (hang == "payload") {
      EXPECT_EQ(health.payload_state, "damaged");
      // The fake would have answered false here, so true shows that the review probe was not
      // reached in time.
      EXPECT_TRUE(health.migration_review_required);
    } else if (hang == "service") {
      // Answers obtained before the hang are kept, so payload and identity still read as healthy.
      EXPECT_EQ(health.payload_state, "present");
      EXPECT_EQ(health.identity_state, "valid");
      EXPECT_EQ(health.service_state, "unavailable");
      EXPECT_TRUE(health.migration_review_required);
      EXPECT_FALSE(health.tray_running);
    } else {
      // The tray comes last, so the other probes have answered by then and just the tray takes its
      // fallback.
      EXPECT_EQ(health.service_state, "running");
      EXPECT_FALSE(health.migration_review_required);
      EXPECT_FALSE(health.tray_running);
      EXPECT_EQ(health.message, "Quorvan tray is not running. Start the tray to continue.");
    }
  }
}

// A throwing probe gives the unfavourable answer for its own part. The other probes answer as on a
// healthy machine, so the message points at the failed one.
TEST(InstallationHealthCheck, FailingProbesFailClosed) {
  struct Case {
    const char* fail;
    const char* message;
  } cases[] = {
      {"installer identity", "Installation identity could not be verified. Reinstall the latest MSI."},
      {"migration review", "Legacy machine state requires review before setup can continue."},
      {"payload", "The Quorvan installation needs repair."},
      {"service", "Quorvan service status is unavailable."},
      {"tray", "Quorvan tray is not running. Start the tray to continue."},
  };
  for (const auto& c : cases) {
    FakeProbes fake;
    fake.fail = c.fail;
    InstallationHealth health = check_installation_health(2.0, fake.probes());
    EXPECT_EQ(health.message, c.message) << c.fail;
    EXPECT_EQ(*fake.calls, 5) << c.fail << ": a failed probe does not stop the others";
  }
}

TEST(InstallationHealthRecord, AsTheServiceCheckReportsIt) {
  FakeProbes fake;
  fake.tray = false;
  // The record is compared as text, which fixes the order of its members as well as their values,
  // with the derived ready flag last.
  Json record = installation_health_json(check_installation_health(2.0, fake.probes()));
  EXPECT_EQ(record.dump(),
            R"({"payload_state":"present","identity_state":"valid","service_state":"running","tray_running":false,)"
            R"("migration_review_required":false,"message":"Quorvan tray is not running. Start the tray to continue.",)"
            R"("ready":false})");
}

class InstalledProbes : public ::testing::Test, protected InstallationTree {
 protected:
  // Points the tray's runtime directory at an empty temporary one, so a tray that really runs for
  // this user does not influence the result.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
  // Runs the real probes on the temporary installation. The service state is given by a stub by
  // default, because it belongs to the machine and not to the tree; a null query asks the real
  // service manager.
  InstallationHealth check(ServiceStateQuery service = [](double) { return std::string("running"); }) {
    return check_installation_health(5.0, installed_probes(layout, service));
  }
  TempDir runtime;
};

TEST_F(InstalledProbes, ReportTheMachineTruthfully) {
  InstallationHealth health = check();
  EXPECT_EQ(health.payload_state, "present");
  EXPECT_EQ(health.identity_state, "valid");
  EXPECT_EQ(health.service_state, "running");
  EXPECT_FALSE(health.migration_review_required);
  EXPECT_FALSE(health.tray_running);
  EXPECT_EQ(health.message, "Quorvan tray is not running. Start the tray to continue.");

  // The returned object holds the lock and must live through the next check. Dropping it would
  // make the tray read as not running again.
  auto tray = hold_tray_lock();
  ASSERT_TRUE(tray);
  health = check();
  EXPECT_TRUE(health.tray_running);
  EXPECT_TRUE(health.ready());
  EXPECT_EQ(health.message, "Quorvan installation is ready.");
}

// No tray lock is held here, so the tray is down in each case as well. Each message still names
// the case's own fault, which ranks higher.
TEST_F(InstalledProbes, EachProbeSeesItsFault) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<bool(const InstallationHealth&)> shows;
    const char* message;
  } cases[] = {
      {"executable missing", [&] { fs::remove(executable); },
       [](const InstallationHealth& h) { return h.payload_state == "missing" && h.identity_state == "valid"; },
       "The Quorvan installation needs repair."},
      {"version file unreadable", [&] { tmp.write(root / "resources/version.json", "{}"); },
       [](const InstallationHealth& h) { return h.payload_state == "damaged"; },
       "The Quorvan installation needs repair."},
      {"identity writable by others", [&] { chmod(layout.identity_file, 0666); },
       [](const InstallationHealth& h) { return h.identity_state == "invalid" && h.service_state == "running"; },
       "Installation identity could not be verified. Reinstall the latest MSI."},
      {"review marker",
       [&] { tmp.write(service_state_root(layout.data_base) / MIGRATION_REVIEW_MARKER, "{}"); },
       [](const InstallationHealth& h) { return h.migration_review_required; },
       "Legacy machine state requires review before setup can continue."},
  };
  for (const auto& c : cases) {
    // Restores the tree before each fault, since the previous case left its own behind. The
    // lambdas capture by reference and run after this, so they act on the rebuilt files.
    rebuild();
    c.change();
    InstallationHealth health = check();
    EXPECT_TRUE(c.shows(health)) << c.name;
    EXPECT_EQ(health.message, c.message) << c.name;
  }
}

TEST_F(InstalledProbes, ServiceWithoutItsQueryAsksThisMachinesManager) {
  // This machine's service may change state while the test runs (another process may start or
  // stop it), so the probe's answer is bracketed by two readings rather than compared with one.
  std::string before = service_state_text(query_service_state(SERVICE_NAME, 2.0));
  InstallationHealth health = check(nullptr);
  std::string after = service_state_text(query_service_state(SERVICE_NAME, 2.0));
  EXPECT_TRUE(health.service_state == before || health.service_state == after)
      << health.service_state << " read between " << before << " and " << after;
  // A query that is passed in is used in place of the service manager, so the stub's answer shows
  // whatever state this machine's service is in.
  EXPECT_EQ(check([](double) { return std::string("stopped"); }).message,
            "Quorvan service is stopped. Start the service to continue.");
}

TEST(TrayLock, HeldMeansRunning) {
  TempDir runtime;
  EXPECT_FALSE(tray_is_running(runtime.path())) << "no lock file yet";
  // The user id is part of the file name, so each user has a lock of their own even in a shared
  // directory.
  EXPECT_EQ(tray_lock_path(runtime.path()).filename(),
            "quorvan_ai_deskwright_tray_" + std::to_string(::getuid()) + ".lock");
  {
    // The inner block ends the holder's life, which releases the lock for the checks after it.
    auto held = hold_tray_lock(runtime.path());
    ASSERT_TRUE(held);
    EXPECT_TRUE(tray_is_running(runtime.path()));
    // Both attempts come from the same process, so the lock has to conflict between two holders
    // there too, not just between processes.
    EXPECT_FALSE(hold_tray_lock(runtime.path())) << "a second tray does not get the lock";
  }
  // The file stays behind after the release. Whether a tray runs is therefore judged by the lock,
  // not by the file's presence.
  EXPECT_TRUE(fs::exists(tray_lock_path(runtime.path())));
  EXPECT_FALSE(tray_is_running(runtime.path()));
  // A missing runtime directory also means no tray and is not an error.
  EXPECT_FALSE(tray_is_running(runtime.path() / "missing-directory"));
}

class TrayStart : public ::testing::Test, protected InstallationTree {
 protected:
  // The one state in which a tray start is wanted: all parts are healthy and just the tray is
  // down. The message is worked out last because it depends on the other fields.
  static InstallationHealth in_order() {
    InstallationHealth health;
    health.payload_state = "present";
    health.identity_state = "valid";
    health.service_state = "running";
    health.tray_running = false;
    health.migration_review_required = false;
    health.message = installation_health_message(health);
    return health;
  }
};

TEST_F(TrayStart, OnlyWhenEverythingElseIsInOrder) {
  struct Case {
    const char* name;
    std::function<void(InstallationHealth&)> change;
  } cases[] = {
      {"tray running", [](InstallationHealth& h) { h.tray_running = true; }},
      {"payload missing", [](InstallationHealth& h) { h.payload_state = "missing"; }},
      {"identity invalid", [](InstallationHealth& h) { h.identity_state = "invalid"; }},
      {"service stopped", [](InstallationHealth& h) { h.service_state = "stopped"; }},
      {"review pending", [](InstallationHealth& h) { h.migration_review_required = true; }},
  };
  for (const auto& c : cases) {
    // Each case spoils one condition of the start. The message is not worked out again after the
    // change, so the comparison below shows that the given text comes back as it was.
    InstallationHealth health = in_order();
    c.change(health);
    int started = 0;
    TrayStartup startup;
    startup.start_tray = [&] { return ++started; };
    // A health check here would mean that the function had begun to wait for a tray it must not
    // start, so it throws.
    startup.check_health = [](double) -> InstallationHealth { throw std::logic_error("not expected"); };
    InstallationHealth answer = ensure_deskwright_tray(health, startup);
    EXPECT_EQ(started, 0) << c.name;
    EXPECT_EQ(answer.message, health.message) << c.name;
  }
}

TEST_F(TrayStart, WaitsForTheTrayWithinItsBound) {
  int started = 0;
  int checks = 0;
  TrayStartup startup;
  startup.start_tray = [&] { return ++started; };
  // A short pause between checks keeps the test fast.
  startup.poll_seconds = 0.01;
  startup.check_health = [&](double budget) {
    // A single check may not get more than two seconds of the waiting time.
    EXPECT_LE(budget, 2.0);
    InstallationHealth health = in_order();
    // The first two checks still report no tray and the third reports it. Waiting must stop there,
    // so the count of checks ends at exactly 3.
    health.tray_running = ++checks == 3;
    health.message = installation_health_message(health);
    return health;
  };
  InstallationHealth answer = ensure_deskwright_tray(in_order(), startup);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(answer.tray_running);

  // Puts success out of reach: from -1000 it takes 1003 checks to get to 3, while 0.3 s with
  // pauses of 0.01 s allows about 30. The wait must therefore end by its own limit.
  checks = -1000;
  startup.wait_seconds = 0.3;
  auto begun = std::chrono::steady_clock::now();
  answer = ensure_deskwright_tray(in_order(), startup);
  EXPECT_LT(Seconds(std::chrono::steady_clock::now() - begun).count(), 2.0);
  EXPECT_FALSE(answer.tray_running);
  EXPECT_EQ(answer.message, "Quorvan tray is not running. Start the tray to continue.");

  // A start that throws is absorbed. There is nothing to wait for, so no check is made and the
  // record still says that the tray is not running.
  startup.start_tray = []() -> int { throw OsError("cannot start", 2); };
  checks = 0;
  answer = ensure_deskwright_tray(in_order(), startup);
  EXPECT_EQ(checks, 0);
  EXPECT_FALSE(answer.tray_running);
}

TEST_F(TrayStart, StartsTheValidatedInstalledExecutable) {
  fs::path out = tmp.path() / "tray-arguments";
  // The script writes its arguments under a temporary name and then renames the file. The rename
  // makes the finished file appear at once, so the loop below cannot see it half written.
  install_script("#!/bin/sh\necho \"$@\" > '" + out.string() + ".part' && mv '" + out.string() + ".part' '" +
                 out.string() + "'\n");
  // The call returns while the script may still be running, so its output has to be waited for.
  EXPECT_GT(start_installed_tray(layout), 0);
  // The loop ends as soon as the file appears. The ten seconds matter just when the script never
  // writes it, and the comparison below then fails on an empty text.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string words((std::istreambuf_iterator<char>(in)), {});
  // The executable gets the single argument "tray"; the line break comes from echo.
  EXPECT_EQ(words, "tray\n");

  // An executable that other users can write no longer passes validation, and the start is refused
  // with an exception instead of a process number.
  chmod(executable, 0777);
  EXPECT_THROW(start_installed_tray(layout), InstallerIdentityError);
}

}  // namespace
}  // namespace quorvan
