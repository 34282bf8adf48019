/*
 * Checks how the settings loader turns one JSON file, plus a secrets.json in the same directory,
 * into a settings value, and which files it refuses. Each test builds real files in its own
 * temporary directory, then either reads the loaded members or compares the error text obtained
 * through load_error. The owner check is switched off except in the last test, so the others can
 * run without root. File modes matter even then, because a file that holds a secret is refused
 * when other users can read it.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Turns the outcome of a load into a value that a table can compare: nullopt for success,
// otherwise the message. An exception of another type is not caught here and fails the calling
// test.
std::optional<std::string> load_error(const fs::path& path, bool check_owner) {
  try {
    load_settings(path, check_owner);
    return std::nullopt;
  } catch (const SettingsError& error) {
    return std::string(error.what());
  }
}

TEST(Settings, MissingFileGivesTheDefaults) {
  TempDir dir;
  Settings loaded = load_settings(dir.path() / "settings.json", false);
  Settings defaults;
  EXPECT_EQ(loaded.machine_center_origin, defaults.machine_center_origin);
  EXPECT_EQ(loaded.error_reporting_dsn, "");
  EXPECT_EQ(loaded.fallback_scan_password, "");
  // A missing parent directory counts as a missing file and is no error either.
  EXPECT_EQ(load_settings(dir.path() / "missing-dir" / "settings.json", false).machine_center_ca_bundle, "");
}

TEST(Settings, ReadsEveryMember) {
  TempDir dir;
  auto file = dir.write("settings.json", R"({"machine_center_origin":"https://mc.test","machine_center_ca_bundle":"/etc/ca.pem",
"error_reporting_dsn":"https://0123456789abcdef0123456789abcdef@errors.test/1","update_test_harness_origin":"https://u.test",
"fallback_scan_password":"s3cret"})");
  // The file holds fallback_scan_password, so it has to be closed to other users. With mode 0644
  // this load would be refused, as the table in RefusesBadFiles shows.
  fs::permissions(file, fs::perms(0600));
  Settings loaded = load_settings(file, false);
  EXPECT_EQ(loaded.machine_center_origin, "https://mc.test");
  EXPECT_EQ(loaded.machine_center_ca_bundle, "/etc/ca.pem");
  EXPECT_EQ(loaded.error_reporting_dsn, "https://0123456789abcdef0123456789abcdef@errors.test/1");
  EXPECT_EQ(loaded.update_test_harness_origin, "https://u.test");
  EXPECT_EQ(loaded.fallback_scan_password, "s3cret");
}

// The oversized case puts MAX_SETTINGS_BYTES letters inside 28 bytes of JSON, so the file is 28
// bytes over the cap. An unknown member's name appears in the message when it is printable; the
// name with an escaped control character is left out.
TEST(Settings, RefusesBadFiles) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    const char* error;
  } cases[] = {
      {"unknown member", R"({"machine_center_origin":"https://mc.test","colour":"red"})", 0644,
       "Settings file has an unknown member: colour"},
      {"unknown member with an unprintable name", "{\"a\\u0007b\":\"x\"}", 0644, "Settings file has an unknown member."},
      {"non-string value", R"({"error_reporting_dsn":42})", 0644, "Settings member error_reporting_dsn must be a string."},
      {"null value", R"({"machine_center_origin":null})", 0644, "Settings member machine_center_origin must be a string."},
      {"not an object", R"(["https://mc.test"])", 0644, "Settings file must hold a JSON object."},
      {"repeated member", R"({"error_reporting_dsn":"","error_reporting_dsn":""})", 0644, "Settings file is not valid JSON."},
      {"not JSON", "machine_center_origin=x", 0644, "Settings file is not valid JSON."},
      {"empty file", "", 0644, "Settings file is not valid JSON."},
      {"too large", "{\"machine_center_origin\":\"" + std::string(MAX_SETTINGS_BYTES, 'a') + "\"}", 0644,
       "Settings file is too large."},
      {"secret in a world-readable file", R"({"fallback_scan_password":"s3cret"})", 0644,
       "Settings file holds a secret and must not be readable by other users."},
      {"secret in a group-readable file", R"({"fallback_scan_password":"s3cret"})", 0640,
       nullptr},  // decided by the group below
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.write("settings.json", c.content);
    // The mode is set explicitly after writing, so the umask of the test run has no influence on
    // the outcome.
    fs::permissions(file, fs::perms(c.mode));
    // A null error marks the 0640 case, whose outcome depends on the file's group. Group 0 may
    // read a secret, another group may not, and which group a new file gets depends on where and
    // by whom the test is run, so it is read back with stat.
    if (!c.error) {
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      auto error = load_error(file, false);
      if (info.st_gid == 0) EXPECT_EQ(error, std::nullopt) << c.name;
      else EXPECT_EQ(error, "Settings file holds a secret and must not be readable by other users.") << c.name;
      continue;
    }
    EXPECT_EQ(load_error(file, false), std::string(c.error)) << c.name;
  }
  // The path itself must be a regular file. The link is refused although its target is a valid,
  // empty settings object, so the loader does not follow it.
  TempDir dir;
  fs::create_directory(dir.path() / "settings.json");
  EXPECT_EQ(load_error(dir.path() / "settings.json", false), "Settings file is not a regular file.");
  auto target = dir.write("real.json", "{}");
  fs::create_symlink(target, dir.path() / "link.json");
  EXPECT_EQ(load_error(dir.path() / "link.json", false), "Settings file is not a regular file.");
  EXPECT_EQ(load_error(dir.path() / "secret-free.json", false), std::nullopt);
}

// The secrets live beside the settings in a file of root's alone, so the settings file itself
// holds none and every user may read it.
TEST(Settings, SecretsComeFromTheirOwnPrivateFile) {
  // This is the refusal for a secrets file whose mode lets the group or others read it. It applies
  // even though these loads pass false for the owner check.
  const char* closed = "Secrets file must be owned by root and readable only by root.";
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    const char* error;
    const char* password;
  } cases[] = {
      {"private file", R"({"fallback_scan_password":"4711"})", 0600, nullptr, "4711"},
      {"empty password keeps the settings' own", R"({"fallback_scan_password":""})", 0600, nullptr, "from settings"},
      {"no members", "{}", 0600, nullptr, "from settings"},
      {"group-readable", R"({"fallback_scan_password":"4711"})", 0640, closed, nullptr},
      {"world-readable", R"({"fallback_scan_password":"4711"})", 0604, closed, nullptr},
      {"unknown member", R"({"fallback_scan_password":"4711","admin_password":"x"})", 0600,
       "Secrets file has an unknown member.", nullptr},
      {"non-string value", R"({"fallback_scan_password":4711})", 0600,
       "Secrets member fallback_scan_password must be a string.", nullptr},
      {"repeated member", R"({"fallback_scan_password":"1","fallback_scan_password":"2"})", 0600,
       "Secrets file is not valid JSON.", nullptr},
      {"not an object", R"(["4711"])", 0600, "Secrets file must hold a JSON object.", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The settings file carries a password of its own, so a case can tell an override ("4711")
    // from a value left alone ("from settings").
    auto settings = dir.write("settings.json", R"({"fallback_scan_password":"from settings"})");
    // Without this mode the settings file would be refused for its own secret, and the cases would
    // not show what the secrets file does.
    fs::permissions(settings, fs::perms(0600));
    // The loader is given just the settings path and finds secrets.json beside it, so the name and
    // the directory used here matter.
    fs::permissions(dir.write("secrets.json", c.content), fs::perms(c.mode));
    if (c.error) {
      EXPECT_EQ(load_error(settings, false), std::string(c.error)) << c.name;
      continue;
    }
    EXPECT_EQ(load_settings(settings, false).fallback_scan_password, c.password) << c.name;
  }
  // From here on the settings file holds no secret, so its mode needs no change. The link's target
  // is a valid 0600 file, which leaves the link itself as the reason for the refusal.
  TempDir dir;
  auto settings = dir.write("settings.json", R"({"machine_center_origin":"https://mc.test"})");
  auto target = dir.write("elsewhere.json", R"({"fallback_scan_password":"4711"})");
  fs::permissions(target, fs::perms(0600));
  fs::create_symlink(target, dir.path() / "secrets.json");
  EXPECT_EQ(load_error(settings, false), "Secrets file is not a regular file.");
  // With the link gone there is no secrets file at all. That is not an error: the password stays
  // empty and the settings still load.
  fs::remove(dir.path() / "secrets.json");
  Settings without = load_settings(settings, false);
  EXPECT_EQ(without.fallback_scan_password, "");
  EXPECT_EQ(without.machine_center_origin, "https://mc.test");
}

TEST(Settings, OwnerAndModeAreChecked) {
  // Giving a file to user 1234 needs root. Under CI the lack of root is a failure, so the checks
  // cannot drop out unnoticed there; elsewhere the test is skipped.
  if (::geteuid() != 0) {
    if (running_in_ci()) FAIL() << "owner checks need root under CI";
    GTEST_SKIP() << "owner checks need root to create root- and user-owned files";
  }
  const char* denied = "Settings file must be owned by root and writable only by root.";
  struct Case {
    const char* name;
    unsigned file_mode;
    uid_t owner;
    unsigned directory_mode;
    const char* error;
  } cases[] = {
      {"root-owned and closed", 0644, 0, 0755, nullptr},
      {"group-writable", 0664, 0, 0755, denied},
      {"world-writable", 0646, 0, 0755, denied},
      {"owned by a user", 0644, 1234, 0755, denied},
      {"directory writable by others", 0644, 0, 0777, denied},
      {"sticky directory writable by others", 0644, 0, 01777, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The settings file sits in a subdirectory so that the directory's mode can be varied without
    // touching the temporary directory around it.
    fs::create_directory(dir.path() / "etc");
    auto file = dir.write("etc/settings.json", "{}");
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    fs::permissions(file, fs::perms(c.file_mode));
    // Write access to a directory lets a user replace the files in it, so 0777 is refused even for
    // a closed root-owned file. With the sticky bit (01777) other users cannot remove or rename
    // root's file, and the load succeeds.
    fs::permissions(dir.path() / "etc", fs::perms(c.directory_mode));
    auto error = load_error(file, true);
    if (c.error) EXPECT_EQ(error, std::string(c.error)) << c.name;
    else EXPECT_EQ(error, std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quorvan
