/*
 * Exercises the checks on the installer identity file, the install tree and the repair log
 * directory, and the package repair that depends on them. The fixture supplies a valid
 * installation in a temporary tree; a test damages one thing and compares the error code that
 * comes back. Tables that change the file system call rebuild() before each row, so a row sees
 * only its own damage. Repair requests go to a fake launcher that records the launch and gives a
 * prepared answer, so refusals can be told from launches by counting its records.
 */
#include "core/updates/installer_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/strict_json.h"
#include "support/fake_elevation.h"
#include "support/installation_tree.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

constexpr const char* PRODUCT_CODE = TEST_PRODUCT_CODE;

// The paths and the layout used below are inherited from InstallationTree. GoogleTest constructs a
// new fixture object for each test, so damage does not reach the next test, but rows within one
// test do share a tree.
class Installation : public ::testing::Test, protected InstallationTree {
 protected:
  // Runs the full check, which covers the executable as well. An empty result means that nothing
  // was thrown; an exception of another type escapes and fails the test.
  std::string identity_error() {
    try {
      read_installer_identity(layout);
    } catch (const InstallerIdentityError& error) {
      return error.code();
    }
    return "";
  }

  // Gives other entry points the same convention as identity_error(): the code of the failure, or
  // an empty string. What the callable returns is dropped.
  template <typename F>
  static std::string error_of(F&& f) {
    try {
      f();
    } catch (const InstallerIdentityError& error) {
      return error.code();
    }
    return "";
  }
};

TEST_F(Installation, ValidIdentityReadsWithCanonicalValues) {
  InstallerIdentity identity = read_installer_identity(layout);
  // The canonical form is lower case without braces, although the file must carry the braces: the
  // next test has this same code refused without them.
  EXPECT_EQ(identity.product_code, "6b1e9f3a-2c4d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(identity.upgrade_code, std::string(EXPECTED_UPGRADE_CODE));
  EXPECT_EQ(identity.product_version.text(), "1.4.2");
  EXPECT_EQ(identity.install_location, root);
  EXPECT_EQ(canonical_installed_executable(layout), executable);
  EXPECT_EQ(repair_availability(layout), "available");
}

// Each row changes one member of a valid document. Missing, empty, non-text and unknown members
// get a general code, while text with a wrong value gets the code of its member. A location is
// "invalid" when it is not a plain absolute path, and "noncanonical" when it is one but does not
// spell the install root, apart from one trailing separator.
TEST_F(Installation, IdentityFileContents) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* code;  // "" = accepted
  } cases[] = {
      {"lower-case codes", [](Json& j) { j["ProductCode"] = "{6b1e9f3a-2c4d-4e5f-8a9b-0c1d2e3f4a5b}";
                                         j["UpgradeCode"] = "{3f9c2a71-8d4e-4b6a-9e15-c07d2b48a6f3}"; }, ""},
      {"location with trailing separator", [&](Json& j) { j["InstallLocation"] = root.string() + "/"; }, ""},
      {"member missing", [](Json& j) { j.erase("UpgradeCode"); }, "installer_identity_missing"},
      {"empty value", [](Json& j) { j["ProductVersion"] = ""; }, "installer_identity_malformed"},
      {"value not text", [](Json& j) { j["ProductVersion"] = 1; }, "installer_identity_malformed"},
      {"unknown member", [](Json& j) { j["Extra"] = "x"; }, "installer_identity_malformed"},
      {"product code without braces", [](Json& j) { j["ProductCode"] = "6B1E9F3A-2C4D-4E5F-8A9B-0C1D2E3F4A5B"; },
       "product_code_invalid"},
      {"product code of zeros", [](Json& j) { j["ProductCode"] = "{00000000-0000-0000-0000-000000000000}"; },
       "product_code_invalid"},
      {"product code without hyphens", [](Json& j) { j["ProductCode"] = "{6B1E9F3A2C4D4E5F8A9B0C1D2E3F4A5B}"; },
       "product_code_invalid"},
      {"foreign upgrade code", [](Json& j) { j["UpgradeCode"] = "{6B1E9F3A-2C4D-4E5F-8A9B-0C1D2E3F4A5B}"; },
       "upgrade_code_invalid"},
      {"upgrade code not a GUID", [](Json& j) { j["UpgradeCode"] = "{3F9C2A71-8D4E-4B6A-9E15-C07D2B48A6FZ}"; },
       "upgrade_code_invalid"},
      {"two-part version", [](Json& j) { j["ProductVersion"] = "1.4"; }, "product_version_invalid"},
      {"version beyond limits", [](Json& j) { j["ProductVersion"] = "256.0.0"; }, "product_version_invalid"},
      {"backslash separators", [&](Json& j) { j["InstallLocation"] = "\\opt\\Quorvan AI Deskwright"; },
       "install_location_invalid"},
      {"surrounding blank", [&](Json& j) { j["InstallLocation"] = " " + root.string(); }, "install_location_invalid"},
      {"relative", [](Json& j) { j["InstallLocation"] = "opt/Quorvan AI Deskwright"; }, "install_location_invalid"},
      {"double leading separator", [&](Json& j) { j["InstallLocation"] = "/" + root.string(); },
       "install_location_invalid"},
      {"dot-dot component", [&](Json& j) { j["InstallLocation"] = root.string() + "/../Quorvan AI Deskwright"; },
       "install_location_noncanonical"},
      {"empty component", [&](Json& j) { j["InstallLocation"] = root.parent_path().string() + "//Quorvan AI Deskwright"; },
       "install_location_noncanonical"},
      {"another directory", [&](Json& j) { j["InstallLocation"] = (tmp.path() / "srv").string(); },
       "install_location_noncanonical"},
      {"other letter case", [&](Json& j) { j["InstallLocation"] = (root.parent_path() / "quorvan ai deskwright").string(); },
       "install_location_noncanonical"},
  };
  for (const auto& c : cases) {
    // Starting from a new valid document keeps the changes of earlier rows out. The tree itself is
    // untouched, so no rebuild() is needed.
    Json identity = valid_identity();
    c.change(identity);
    write_identity(identity);
    EXPECT_EQ(identity_error(), c.code) << c.name;
  }
}

// Covers text that fails as a whole. The repeated-key row also lacks three members, yet it is
// malformed and not missing, so the repetition outranks the absent members. The oversized row is
// one byte above the limit.
TEST_F(Installation, IdentityFileShape) {
  struct Case {
    const char* name;
    std::string text;
    const char* code;
  } cases[] = {
      {"not JSON", "ProductCode=x", "installer_identity_malformed"},
      {"array", "[]", "installer_identity_malformed"},
      {"repeated key", std::string("{\"ProductCode\":\"") + PRODUCT_CODE + "\",\"ProductCode\":\"" + PRODUCT_CODE + "\"}",
       "installer_identity_malformed"},
      {"too large", std::string(MAX_INSTALLER_IDENTITY_BYTES + 1, ' '), "installer_identity_malformed"},
  };
  for (const auto& c : cases) {
    write_identity(c.text);
    EXPECT_EQ(identity_error(), c.code) << c.name;
  }
  // A file that is absent gets the same code as a file that lacks a member.
  fs::remove(layout.identity_file);
  EXPECT_EQ(identity_error(), "installer_identity_missing");
}

// One write bit for group or others is enough: 0664 adds 020 on the file, 0757 adds 002 on its
// directory. The sticky bit in 01777 does not excuse a directory here, unlike above the install
// root in InstallTreeChecks. A second hard link is refused because the file could be changed
// through its other name.
TEST_F(Installation, IdentityFileProtection) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* code;
  } cases[] = {
      {"file writable by group", [&] { chmod(layout.identity_file, 0664); }, "installer_dacl_user_writable"},
      {"directory writable by others", [&] { chmod(layout.identity_file.parent_path(), 0757); },
       "installer_dacl_user_writable"},
      {"sticky directory above is still writable", [&] { chmod(tmp.path() / "etc", 01777); },
       "installer_dacl_user_writable"},
      {"file is a link",
       [&] {
         // The link leads to the unchanged valid file, so it is the link itself that is refused
         // and not what it points to.
         fs::rename(layout.identity_file, tmp.path() / "etc/real.json");
         fs::create_symlink(tmp.path() / "etc/real.json", layout.identity_file);
       },
       "installer_registry_permissions"},
      {"directory is a link",
       [&] {
         fs::rename(layout.identity_file.parent_path(), tmp.path() / "etc/real");
         fs::create_directory_symlink(tmp.path() / "etc/real", layout.identity_file.parent_path());
       },
       "installer_registry_permissions"},
      {"file has a second link",
       [&] { fs::create_hard_link(layout.identity_file, layout.identity_file.parent_path() / "copy.json"); },
       "installer_registry_permissions"},
  };
  for (const auto& c : cases) {
    // Modes, renames and links outlast a row, so without a new tree the next row could fail for
    // the previous reason.
    rebuild();
    c.change();
    EXPECT_EQ(identity_error(), c.code) << c.name;
    // The availability answer folds these different codes into a single word.
    EXPECT_EQ(repair_availability(layout), "reinstall_required") << c.name;
  }
}

TEST_F(Installation, OwnerMustBeTrusted) {
  // Giving a file away needs root. Without it the expected owner is shifted instead: if the files
  // belong to user 1000, the layout now asks for 1001 and the ownership no longer matches.
  if (::geteuid() == 0) {
    // Only the identity file changes hands.
    ASSERT_EQ(::chown(layout.identity_file.c_str(), 65534, 65534), 0);
  } else {
    layout.trusted_owner = layout.trusted_owner + 1;
  }
  EXPECT_EQ(identity_error(), "installer_owner_invalid");
  if (::geteuid() == 0) {
    // The identity file must go back to root first, or both calls below would already fail on it.
    // With only the executable foreign, the repair reading succeeds and the full reading fails.
    ASSERT_EQ(::chown(layout.identity_file.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(executable.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { read_repair_identity(layout); }), "") << "the executable is not looked at for repair";
    EXPECT_EQ(identity_error(), "installer_owner_invalid");
  }
}

// Each row is put to three entry points of different reach. Damage to the executable alone leaves
// the repair reading empty, because a repair must still be possible then; damage to the root or to
// a directory above it stops all three. A sticky ancestor is accepted, since the sticky bit keeps
// other users from renaming or removing entries they do not own.
TEST_F(Installation, InstallTreeChecks) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* repair_code;      // read_repair_identity
    const char* executable_code;  // read_installer_identity
    const char* canonical_code;   // canonical_installed_executable
  } cases[] = {
      {"executable with a second hard link", [&] { fs::create_hard_link(executable, root / "resources/copy"); }, "",
       "installed_executable_hard_link", "installed_executable_hard_link"},
      {"executable missing", [&] { fs::remove(executable); }, "", "installer_path_missing", "installer_path_missing"},
      {"executable is a directory",
       [&] {
         fs::remove(executable);
         fs::create_directory(executable);
         // The mode is set explicitly because the default follows the umask: with 002 the
         // directory would get 0775, and its group write bit could be reported in place of its
         // type.
         chmod(executable, 0755);
       },
       "", "installed_executable_not_regular", "installed_executable_not_regular"},
      {"executable writable by others", [&] { chmod(executable, 0757); }, "", "installer_dacl_user_writable",
       "installer_dacl_user_writable"},
      {"executable is a link",
       [&] {
         fs::rename(executable, root / "resources/real");
         fs::create_symlink(root / "resources/real", executable);
       },
       "", "installer_path_reparse", "installer_path_reparse"},
      {"install root writable by group", [&] { chmod(root, 0775); }, "installer_dacl_user_writable",
       "installer_dacl_user_writable", "installer_dacl_user_writable"},
      {"ancestor writable by others", [&] { chmod(tmp.path() / "opt", 0777); }, "installer_dacl_user_writable",
       "installer_dacl_user_writable", "installer_dacl_user_writable"},
      {"sticky ancestor writable by others", [&] { chmod(tmp.path() / "opt", 01777); }, "", "", ""},
      {"install root reached through a link",
       [&] {
         // The tree stays complete behind the link, so a check that merely resolved the path would
         // find nothing wrong.
         fs::rename(tmp.path() / "opt", tmp.path() / "real-opt");
         fs::create_directory_symlink(tmp.path() / "real-opt", tmp.path() / "opt");
       },
       "installer_path_reparse", "installer_path_reparse", "installer_path_reparse"},
      {"install root missing", [&] { fs::remove_all(root); }, "installer_path_missing", "installer_path_missing",
       "installer_path_missing"},
      {"install root is a file",
       [&] {
         // The same damage has two codes: the readers look at the root and find that it is no
         // directory, while the canonical lookup asks for an executable that cannot exist below a
         // file.
         fs::remove_all(root);
         tmp.write(root, "x");
         chmod(root, 0644);
       },
       "installed_root_missing", "installed_root_missing", "installer_path_missing"},
      {"ancestor is a file",
       [&] {
         fs::remove_all(tmp.path() / "opt");
         tmp.write(tmp.path() / "opt", "x");
         chmod(tmp.path() / "opt", 0644);
       },
       "installer_path_missing", "installer_path_missing", "installer_path_missing"},
  };
  for (const auto& c : cases) {
    rebuild();
    c.change();
    EXPECT_EQ(error_of([&] { read_repair_identity(layout); }), c.repair_code) << c.name;
    EXPECT_EQ(identity_error(), c.executable_code) << c.name;
    EXPECT_EQ(error_of([&] { canonical_installed_executable(layout); }), c.canonical_code) << c.name;
  }
}

// An identity handed in by a caller passes through the same rules as one read from the file. Each
// copy below differs from a valid identity in one field.
TEST_F(Installation, ValidateGivenIdentity) {
  InstallerIdentity identity = read_repair_identity(layout);
  EXPECT_EQ(validate_installer_identity(identity, layout).install_location, root);
  InstallerIdentity zero = identity;
  zero.product_code = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(error_of([&] { validate_repair_identity(zero, layout); }), "product_code_invalid");
  InstallerIdentity elsewhere = identity;
  elsewhere.install_location = tmp.path() / "srv";
  EXPECT_EQ(error_of([&] { validate_repair_identity(elsewhere, layout); }), "install_location_noncanonical");
  // This is a well-formed GUID, in fact the product code of the test, so it is refused for not
  // being the expected upgrade code.
  InstallerIdentity foreign = identity;
  foreign.upgrade_code = "6b1e9f3a-2c4d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(error_of([&] { validate_repair_identity(foreign, layout); }), "upgrade_code_invalid");
}

// Write access for group or others has its own code, and other deviations of the mode share the
// log code: 0750 shuts users out, 0711 on the state root lets them pass but not list, and 01755
// carries an extra sticky bit. Each failure also makes repair unavailable.
TEST_F(Installation, ProtectedLogRoot) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* code;
  } cases[] = {
      {"log root not readable by users", [&] { chmod(log_root, 0750); }, "installer_log_dacl"},
      {"log root writable by group", [&] { chmod(log_root, 0775); }, "installer_dacl_user_writable"},
      {"state root private", [&] { chmod(layout.machine_state_root(), 0711); }, "installer_log_dacl"},
      {"log root sticky", [&] { chmod(log_root, 01755); }, "installer_log_dacl"},
      {"log root is a file",
       [&] {
         fs::remove(log_root);
         tmp.write(log_root, "");
         // Without group or other write bits, the type of the entry is what decides.
         chmod(log_root, 0755);
       },
       "installer_log_not_directory"},
      {"log root is a link",
       [&] {
         fs::rename(log_root, tmp.path() / "logs");
         fs::create_directory_symlink(tmp.path() / "logs", log_root);
       },
       "installer_path_reparse"},
      {"log root missing", [&] { fs::remove(log_root); }, "installer_path_missing"},
  };
  for (const auto& c : cases) {
    rebuild();
    c.change();
    EXPECT_EQ(error_of([&] { new_repair_log_path(log_root, layout); }), c.code) << c.name;
    EXPECT_EQ(repair_availability(layout), "reinstall_required") << c.name;
  }
}

TEST_F(Installation, RepairLogNames) {
  fs::path path = new_repair_log_path(log_root, layout);
  EXPECT_EQ(path.parent_path(), log_root);
  std::string name = path.filename().string();
  // "repair-" has 7 characters, the UUID 36 and ".log" 4, so the name has 47 and the UUID starts
  // at index 7.
  ASSERT_EQ(name.size(), std::string("repair-").size() + 36 + 4);
  auto uuid = Uuid::parse(name.substr(7, 36));
  ASSERT_TRUE(uuid);
  EXPECT_EQ(name, "repair-" + uuid->text() + ".log");
  EXPECT_FALSE(fs::exists(path)) << "only the name is chosen";

  EXPECT_EQ(error_of([&] { new_repair_log_path(tmp.path() / "logs", layout); }), "installer_log_outside_root");

  // Drawn names that are taken (a dangling link counts) are skipped; 16 taken names end the search.
  std::vector<Uuid> drawn;
  // Seventeen names are drawn but only the first 16 are taken. A search that went on for one more
  // attempt would find the last one free and the test would notice.
  for (int i = 0; i < 17; ++i) drawn.push_back(Uuid::random());
  for (int i = 0; i < 16; ++i) {
    fs::path taken = log_root / ("repair-" + drawn[static_cast<std::size_t>(i)].text() + ".log");
    // fs::exists() follows links and reports false for this one, so the search has to look at the
    // entry itself.
    if (i == 3)
      fs::create_symlink(tmp.path() / "nowhere", taken);
    else
      tmp.write(taken, "");
  }
  std::size_t next = 0;
  UuidSource draw = [&] { return drawn[next++ % drawn.size()]; };
  EXPECT_EQ(error_of([&] { new_repair_log_path(log_root, layout, draw); }), "installer_log_exists");
  EXPECT_EQ(next, 16u);
  // With the sixth name free and the counter back at the start, draws 0 to 4 are skipped, the link
  // at 3 included, and draw 5 is returned.
  fs::remove(log_root / ("repair-" + drawn[5].text() + ".log"));
  next = 0;
  EXPECT_EQ(new_repair_log_path(log_root, layout, draw), log_root / ("repair-" + drawn[5].text() + ".log"));
}

TEST_F(Installation, PackageRepairLaunch) {
  // The literal is in two parts because a hex escape takes all the hex digits that follow it:
  // written as one, the E would become part of the escape.
  fs::path apt = tmp.write("usr/bin/apt-get", "\x7f" "ELF");
  auto process = std::make_shared<ScriptedProcess>(0);
  FakeLauncher launcher([&](const RecordedLaunch&) { return started_with(process); });
  InstallerActionResult result = request_msi_repair(std::nullopt, layout, launcher, apt);
  // The stand-in process ended with 0: the repair ran through.
  EXPECT_EQ(result.result_code, "completed");
  EXPECT_EQ(result.process_id, 4242);
  ASSERT_TRUE(result.log_path);
  EXPECT_EQ(result.log_path->parent_path(), log_root);
  ASSERT_EQ(launcher.launches.size(), 1u);
  const RecordedLaunch& launch = launcher.launches[0];
  EXPECT_EQ(launch.executable, apt);
  EXPECT_EQ(launch.working_directory, apt.parent_path());
  // Rebuilding the list from the returned path shows that the caller is told the same log file
  // that the tool was given. The checks after it pin single arguments, so a change in the builder
  // itself is noticed too.
  EXPECT_EQ(launch.arguments, package_repair_arguments(*result.log_path));
  EXPECT_EQ(launch.arguments.front(), "install");
  EXPECT_EQ(launch.arguments.back(), INSTALLED_PACKAGE_NAME);
  EXPECT_NE(std::find(launch.arguments.begin(), launch.arguments.end(), "--reinstall"), launch.arguments.end());
  EXPECT_NE(std::find(launch.arguments.begin(), launch.arguments.end(), "Dir::Log::Terminal=" + result.log_path->string()),
            launch.arguments.end());
}

// No outcome here reports a process id, even when the answer carried one: "started" with id 7 but
// no process object counts as a failed launch. The log path is still returned, and a thrown
// OsError passes its number on, here 13.
TEST_F(Installation, PackageRepairOutcomes) {
  fs::path apt = tmp.write("usr/bin/apt-get", "\x7f" "ELF");
  struct Case {
    const char* name;
    FakeLauncher::Answer answer;
    const char* code;
    std::optional<int> os_error;
  } cases[] = {
      {"prompt dismissed", [](const RecordedLaunch&) { ElevatedLaunchResult r; r.result_code = "cancelled"; return r; },
       "cancelled", std::nullopt},
      {"launcher fails", [](const RecordedLaunch&) -> ElevatedLaunchResult { throw OsError("no", 13); }, "launch_failed",
       13},
      {"started without a process",
       [](const RecordedLaunch&) { ElevatedLaunchResult r; r.result_code = "started"; r.process_id = 7; return r; },
       "launch_failed", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeLauncher launcher(c.answer);
    InstallerActionResult result = request_msi_repair(std::nullopt, layout, launcher, apt);
    EXPECT_EQ(result.result_code, c.code) << c.name;
    EXPECT_TRUE(result.log_path) << c.name;
    EXPECT_EQ(result.os_error, c.os_error) << c.name;
    EXPECT_FALSE(result.process_id) << c.name;
  }
}

TEST_F(Installation, PackageRepairNeedsTrustedIdentity) {
  fs::path apt = tmp.write("usr/bin/apt-get", "\x7f" "ELF");
  FakeLauncher launcher([](const RecordedLaunch&) { return started_with(std::make_shared<ScriptedProcess>(0)); });
  chmod(layout.identity_file, 0666);
  InstallerActionResult refused = request_msi_repair(std::nullopt, layout, launcher, apt);
  EXPECT_EQ(refused.result_code, "reinstall_required");
  // The refusal comes without a log path, so nothing suggests to the caller that a log was begun.
  EXPECT_FALSE(refused.log_path);
  EXPECT_FALSE(refused.process_id);
  // The identity file is readable and protected again, so the second refusal comes from the log
  // directory alone.
  chmod(layout.identity_file, 0644);
  chmod(log_root, 0700);
  EXPECT_EQ(request_msi_repair(std::nullopt, layout, launcher, apt).result_code, "reinstall_required");
  EXPECT_TRUE(launcher.launches.empty());

  // A given identity is validated, not trusted.
  chmod(log_root, 0755);
  InstallerIdentity identity = read_repair_identity(layout);
  identity.install_location = tmp.path() / "srv";
  EXPECT_EQ(request_msi_repair(identity, layout, launcher, apt).result_code, "reinstall_required");
  EXPECT_TRUE(launcher.launches.empty());
}

}  // namespace
}  // namespace quorvan
