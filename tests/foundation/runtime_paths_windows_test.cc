/*
 * Checks the same kind of directory roots on Windows, where drive letters, network shares and
 * non-ASCII names matter. Each table row gives an environment, a root function, an optional base
 * and the expected path or error message. Variables are read and written through the wide Windows
 * calls and converted to and from narrow text at that border. A scoped object isolates each row
 * from the machine's real environment.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/runtime_paths.h"
#include "platform/executable_image.h"
#include "platform/windows/wide_text.h"

namespace quorvan {
namespace {

using Root = std::filesystem::path (*)(const OptionalBase&);
using Environment = std::map<std::string, std::optional<std::string>>;

// These names are saved, cleared and restored; a row that sets any other variable would leave it
// changed.
const char* const VARIABLES[] = {"ProgramW6432", "ProgramData", "LOCALAPPDATA", "ProgramFiles"};

// Returns nullopt for a missing variable, so that restoring can remove it again instead of setting
// it to an empty string.
std::optional<std::string> read_variable(const std::string& name) {
  wchar_t buffer[4096];
  DWORD length = ::GetEnvironmentVariableW(widen(name).c_str(), buffer, 4096);
  // A length of 0 does not by itself mean unset, since a variable may be empty, so the error code
  // is looked at as well.
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  // The returned length leaves out the terminator, so the view covers just the text.
  return narrow(std::wstring_view(buffer, length));
}

// A null value deletes the variable. The temporary wide strings live until the call has returned,
// so passing their c_str() directly works.
void write_variable(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

// Sets the variables a case names (nullopt = unset), clears the others and restores all afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const Environment& values) {
    for (const char* name : VARIABLES) {
      // Each variable is saved before it is cleared; the row's own values follow only after the
      // whole list has been emptied.
      saved_[name] = read_variable(name);
      write_variable(name, std::nullopt);
    }
    for (const auto& [name, value] : values) write_variable(name, value);
  }
  ~ScopedEnvironment() {
    // Entries saved as nullopt delete the variable, which also removes those that only the row had
    // set.
    for (const auto& [name, value] : saved_) write_variable(name, value);
  }

 private:
  Environment saved_;
};

struct Case {
  const char* name;
  Environment environment;
  Root root;
  // When empty, the root function takes its base from the environment.
  OptionalBase base;
  // Narrow text in UTF-8, as the row with the non-ASCII user name shows.
  const char* expected;  // a path, or the error message
  bool fails;
};

// Unlike the POSIX defaults, an unset variable is an error here. A base must name both a drive or
// share and a full path from it: "\ProgramData" lacks the drive, "C:ProgramData" depends on that
// drive's current directory, and "\\server" lacks the share. "\\server\share\pd" and the "\\?\"
// form are accepted and kept as written. ProgramFiles alone does not give an install root.
TEST(RuntimePathsWindows, RootsFollowTheirBases) {
  const Environment program_data = {{"ProgramData", "C:\\ProgramData"}};
  const Environment local = {{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}};
  const Case cases[] = {
      {"service state", program_data, service_state_root, {}, "C:\\ProgramData\\Quorvan AI Deskwright\\Service", false},
      {"machine state", program_data, machine_state_root, {}, "C:\\ProgramData\\Quorvan AI Deskwright", false},
      {"shared state", program_data, shared_state_root, {}, "C:\\ProgramData\\Quorvan AI Deskwright\\Shared", false},
      {"installer staging", program_data, installer_staging_root, {},
       "C:\\ProgramData\\Quorvan AI Deskwright\\InstallerStaging", false},
      {"installer logs", program_data, installer_log_root, {}, "C:\\ProgramData\\Quorvan AI Deskwright\\InstallerLogs",
       false},
      {"UNC share base", {{"ProgramData", "\\\\server\\share\\pd"}}, machine_state_root, {},
       "\\\\server\\share\\pd\\Quorvan AI Deskwright", false},
      {"extended-length drive base", {{"ProgramData", "\\\\?\\C:\\ProgramData"}}, machine_state_root, {},
       "\\\\?\\C:\\ProgramData\\Quorvan AI Deskwright", false},
      {"UNC server without a share", {{"ProgramData", "\\\\server"}}, machine_state_root, {},
       "ProgramData is unavailable.", true},
      {"ProgramData unset: no default here", {}, service_state_root, {}, "ProgramData is unavailable.", true},
      {"ProgramData empty", {{"ProgramData", ""}}, shared_state_root, {}, "ProgramData is unavailable.", true},
      {"ProgramData relative", {{"ProgramData", "ProgramData"}}, machine_state_root, {}, "ProgramData is unavailable.",
       true},
      {"ProgramData rooted without a drive", {{"ProgramData", "\\ProgramData"}}, installer_log_root, {},
       "ProgramData is unavailable.", true},
      {"ProgramData drive-relative", {{"ProgramData", "C:ProgramData"}}, installer_staging_root, {},
       "ProgramData is unavailable.", true},
      {"install root from ProgramW6432", {{"ProgramW6432", "C:\\Program Files"}, {"ProgramFiles", "C:\\x86"}},
       install_root, {}, "C:\\Program Files\\Quorvan AI Deskwright", false},
      {"install root ignores the 32-bit variable", {{"ProgramFiles", "C:\\Program Files (x86)"}}, install_root, {},
       "ProgramW6432 is unavailable.", true},
      {"user logs", local, user_log_root, {}, "C:\\Users\\u\\AppData\\Local\\Quorvan AI Deskwright\\Logs", false},
      {"user state", local, user_state_root, {}, "C:\\Users\\u\\AppData\\Local\\Quorvan AI Deskwright\\User", false},
      {"update cache", local, update_cache_root, {}, "C:\\Users\\u\\AppData\\Local\\Quorvan AI Deskwright\\Cache",
       false},
      {"LOCALAPPDATA unset", program_data, user_log_root, {}, "LOCALAPPDATA is unavailable.", true},
      {"LOCALAPPDATA unset leaves machine roots", program_data, service_state_root, {},
       "C:\\ProgramData\\Quorvan AI Deskwright\\Service", false},
      {"explicit base wins", program_data, service_state_root, std::filesystem::path(L"D:\\data"),
       "D:\\data\\Quorvan AI Deskwright\\Service", false},
      {"explicit relative base", program_data, service_state_root, std::filesystem::path(L"data"),
       "ProgramData is unavailable.", true},
      {"non-ASCII base", {{"LOCALAPPDATA", "C:\\Users\\J\xc3\xb6rg\\AppData\\Local"}}, user_log_root, {},
       "C:\\Users\\J\xc3\xb6rg\\AppData\\Local\\Quorvan AI Deskwright\\Logs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass only, so the next row starts from the restored environment.
    ScopedEnvironment environment(c.environment);
    if (c.fails) {
      try {
        c.root(c.base);
        // Reached only when no error was thrown; an exception of another type is not caught here
        // and fails the test.
        ADD_FAILURE() << "no error";
      } catch (const RuntimePathError& error) {
        EXPECT_STREQ(error.what(), c.expected);
      }
    } else {
      // Goes through wide text because path::string() could lose characters outside the active
      // code page. Comparing text instead of paths also checks the separators, which a path
      // comparison would not tell apart.
      EXPECT_EQ(narrow(c.root(c.base).wstring()), c.expected);
    }
  }
}

// STREQ compares the characters; the plain form would compare pointers if the constant is a C
// string.
TEST(RuntimePathsWindows, ExecutableName) { EXPECT_STREQ(EXECUTABLE_FILE_NAME, "Quorvan AI Deskwright.exe"); }

}  // namespace
}  // namespace quorvan
