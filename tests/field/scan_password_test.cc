// The scan account's password with the settings an installation has (no fallback password) and
// jobs that carry none: made once, kept private, and shared by the account, the device entry and
// the scan check on every run and repair.

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/automation/printer_automation.h"
#include "core/provisioning/queue_repair.h"
#include "core/provisioning/scan_password_store.h"
#include "repair/fake_print_spooler.h"
#include "repair/fake_scan_share.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

const char* QUEUE = "Quorvan_Printer_192.168.77.30";

// A scan share that admits only the password the scan account was last given.
class AccountShare : public FakeScanShare {
 public:
  explicit AccountShare(const std::string& account_password) : account_password_(account_password) {}
  void write_test(std::string_view share, std::string_view account, std::string_view password,
                  std::string_view content, double timeout) override {
    // The base class goes first, so whatever it throws takes precedence over the log-on failure.
    FakeScanShare::write_test(share, account, password, content, timeout);
    if (password != account_password_) throw ScanShareError("log-on failed");
  }

 private:
  // A reference, not a copy: each setup changes the fixture's string and thereby what the share
  // admits. The string must outlive the share, so a temporary must not be passed in.
  const std::string& account_password_;
};

// One computer with default settings: its scan account, a Ricoh device that keeps the password
// of the last entry written into it, and the stored scan password in a private directory.
class Computer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "Service" directory is not created here; the first run has to make it, and its mode is
    // checked along with the file's.
    password_file = state.path() / "Service" / SCAN_PASSWORD_FILENAME;
    config.printer_ip = "192.168.77.30";
    collaborators.probe_identity = [](const std::string& ip, double, const Deadline&) {
      PrinterDevice device;
      device.ip = ip;
      device.brand = "RICOH";
      device.model = "IM C3000";
      return device;
    };
    // Stands in for the whole system setup: it counts the call, takes over the password and makes
    // the share healthy. Because the share looks at the same string, later log-ons need exactly
    // this password.
    collaborators.setup_system = [this](const SetupSystemRequest& request, const Deadline&) {
      ++setups;
      account_password = request.password;
      share.set_healthy(true);
      return Json{{"user_created", true},         {"folder_created", true},     {"smb_configured", true},
                  {"driver_installed", true},     {"driver_result_code", "ok"}, {"username", "scan"},
                  {"smb_path", "\\\\PC01\\ScanFolder"}, {"scan_result_code", "ok"}};
    };
    collaborators.configure_ricoh = [this](const RicohScanDestinationRequest& request) {
      // A refused entry returns before the password is noted, so the device keeps the one it
      // accepted last.
      if (!device_accepts) return RicohSetupResult{RicohSetupOutcome::failed, ""};
      device_password = request.password;
      return RicohSetupResult{RicohSetupOutcome::saved, ""};
    };
    collaborators.report_setup_result = [](const SetupResultDelivery&, const Deadline&) { return SetupResultReport{}; };

    spooler.add(QUEUE, "socket://192.168.77.30:9100", "Quorvan AI Deskwright");
    repair_host.spooler = &spooler;
    repair_host.scan_share = &share;
    repair_host.check_printer = [](std::string_view) { return RepairOutcome{true, "online"}; };
    // Assigned once the fakes above are in place, so repairs and direct runs change the same
    // passwords and the same counter.
    repair_host.pipeline = collaborators;
    repair_host.scan_password_file = password_file;
    // The saved job carries no scan password, so a repair has to find it elsewhere.
    saved = {{"jobs", Json::array({Json{{"printer_ip", "192.168.77.30"},
                                        {"provision_mode", "vendor_tcpip"},
                                        {"vendor", "Ricoh"},
                                        {"replace_duplicate", false},
                                        {"force_add_duplicate", false}}})}};
  }

  PrinterAutomationResult set_up() {
    PrinterAutomationOptions options;
    // An empty profile, so the run does not depend on one stored on the computer that runs the
    // test.
    options.machine_profile_loader = [] { return Json::object(); };
    options.scan_password_file = password_file;
    return run_printer_configuration(config, settings, options, collaborators);
  }

  PrinterAutomationResult repair(const std::string& what) {
    return repair_installed_printer(QUEUE, what, [this] { return saved; }, Deadline::after(60), repair_host);
  }

  std::string stored() const {
    std::ifstream in(password_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // at() throws on a missing member, so a file without the password fails the test instead of
    // comparing as empty.
    return read_strict_json(text).at("scan_password").get<std::string>();
  }

  TempDir state;
  fs::path password_file;
  Settings settings;  // no fallback scan password, as an installation has
  PrinterAutomationConfig config;
  PrinterAutomationCollaborators collaborators;
  std::string account_password;
  std::string device_password;
  bool device_accepts = true;
  int setups = 0;
  // Declared after account_password, so the string is constructed before the share and destroyed
  // after it.
  AccountShare share{account_password};
  FakePrintSpooler spooler;
  QueueRepairHost repair_host;
  Json saved;
};

TEST_F(Computer, EveryRunKeepsThePasswordTheDeviceWasGiven) {
  ASSERT_TRUE(set_up().success);
  // A copy, since the next setup overwrites account_password.
  const std::string first = account_password;
  EXPECT_EQ(first.size(), DEFAULT_PASSWORD_LENGTH);
  EXPECT_EQ(device_password, first);
  EXPECT_EQ(stored(), first);

  // A later run whose device step fails leaves the account as the device knows it.
  device_accepts = false;
  EXPECT_FALSE(set_up().success);
  // Had this run made a new password, the account would hold it while the refusing device kept the
  // old one, and the two would no longer match.
  EXPECT_EQ(account_password, first);
  EXPECT_EQ(device_password, first);

  device_accepts = true;
  ASSERT_TRUE(set_up().success);
  EXPECT_EQ(account_password, first);
  EXPECT_EQ(device_password, first);

  struct stat info {};
  ASSERT_EQ(::stat(password_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(password_file.parent_path().c_str(), &info), 0);
  // Only the bits for group and others count: 0700 & 0077 gives 0, while 0750 & 0077 leaves 050
  // and fails.
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST_F(Computer, ScanRepairsPassOnAHealthyComputer) {
  ASSERT_TRUE(set_up().success);
  const std::string password = account_password;

  PrinterAutomationResult scan = repair("scan");
  EXPECT_TRUE(scan.success) << scan.message;
  EXPECT_EQ(scan.message,
            "Printer reachable; scan account, password, shared folder and write access passed. Try a scan.");
  // The scan check found nothing to mend, so the count is still the one from set_up().
  EXPECT_EQ(setups, 1);

  PrinterAutomationResult reset = repair("reset-scan");
  EXPECT_TRUE(reset.success) << reset.message;
  EXPECT_EQ(reset.message,
            "Scan account, folder, sharing, network and printer destination were set up again. Try a scan.");
  // A reset does run the setup again, but with the password already in use, so the account and the
  // device entry still agree afterwards.
  EXPECT_EQ(setups, 2);
  EXPECT_EQ(account_password, password);
  EXPECT_EQ(device_password, password);
  EXPECT_TRUE(repair("scan").success);
}

TEST_F(Computer, AScanRepairBeforeAnySetupMakesThePasswordOnce) {
  // There is no password file yet and the share is unhealthy. The repair has to go through
  // setup_system, which makes the share healthy, and so can end in success.
  share.set_healthy(false);
  PrinterAutomationResult scan = repair("scan");
  EXPECT_TRUE(scan.success) << scan.message;
  EXPECT_EQ(setups, 1);
  // The file, the account and the device must all hold the one password made during this repair.
  EXPECT_EQ(stored(), account_password);
  EXPECT_EQ(device_password, account_password);
}

TEST_F(Computer, AnUnsafeOrBrokenPasswordFileIsHandledBeforeTheAccountIsTouched) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* refusal;  // nullptr: the run goes on with a new stored password
  };
  const Case cases[] = {
      {"open to other users",
       [](const fs::path& file) {
         // The content is valid, so only the mode can cause the refusal.
         std::ofstream(file) << R"({"scan_password":"Known pass 1"})";
         fs::permissions(file, fs::perms(0644));
       },
       "Scan password file must be private to the service."},
      {"a symbolic link",
       [](const fs::path& file) {
         // The target holds valid content too; what is refused is the link itself.
         std::ofstream(file.string() + ".target") << R"({"scan_password":"Known pass 1"})";
         fs::create_symlink(file.string() + ".target", file);
       },
       "Scan password file cannot be read."},
      {"a directory", [](const fs::path& file) { fs::create_directory(file); }, "Scan password file cannot be read."},
      {"not JSON",
       [](const fs::path& file) {
         // Mode 0600 rules out a refusal over permissions, so the content decides the outcome.
         std::ofstream(file) << "scan";
         fs::permissions(file, fs::perms(0600));
       },
       nullptr},
      {"an empty password",
       [](const fs::path& file) {
         std::ofstream(file) << R"({"scan_password":""})";
         fs::permissions(file, fs::perms(0600));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This also takes away the link's target, which lies beside the password file.
    fs::remove_all(password_file.parent_path());
    fs::create_directories(password_file.parent_path());
    c.arrange(password_file);
    setups = 0;
    // Cleared so that a password from the case before cannot pass for a new one.
    account_password.clear();
    PrinterAutomationResult result = set_up();
    if (c.refusal) {
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.message, c.refusal);
      // Zero setups shows that the refusal came before setup_system could change the account.
      EXPECT_EQ(setups, 0);
    } else {
      EXPECT_TRUE(result.success) << result.message;
      // The unusable file was replaced: the account got a generated password and the file now
      // holds the same one.
      EXPECT_EQ(stored(), account_password);
      EXPECT_EQ(account_password.size(), DEFAULT_PASSWORD_LENGTH);
    }
  }
}

TEST_F(Computer, TheJobsOwnPasswordAndAnOldFallbackStillComeFirst) {
  settings.fallback_scan_password = "Fallback 2";
  ASSERT_TRUE(set_up().success);
  EXPECT_EQ(account_password, "Fallback 2");
  // The fallback is still set here, so this run shows that the job's own password wins over it.
  config.scan_password = "Own pass 3";
  ASSERT_TRUE(set_up().success);
  EXPECT_EQ(account_password, "Own pass 3");
  EXPECT_EQ(device_password, "Own pass 3");
  // Neither run needed a stored password, so none was made.
  EXPECT_FALSE(fs::exists(password_file));
}

}  // namespace
}  // namespace quorvan
