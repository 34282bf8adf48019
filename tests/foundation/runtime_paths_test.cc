/*
 * Checks where the program's directories lie on a POSIX system, for machine-wide and per-user
 * roots alike. One table drives all root functions through a common pointer type: a case sets up
 * the environment, calls its function with an optional base and compares the resulting path or the
 * error message. The environment belongs to the whole process, so a scoped object clears it before
 * a case and puts it back afterwards.
 */
#include "core/runtime_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

namespace quorvan {
namespace {

using Root = std::filesystem::path (*)(const OptionalBase&);
using Environment = std::map<std::string, std::optional<std::string>>;

// A variable that a case sets must be listed here, because only listed names are cleared
// beforehand and restored afterwards.
const char* const VARIABLES[] = {"ProgramW6432", "ProgramData", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "ProgramFiles"};

// Sets the variables a case names (nullopt = unset) and restores the whole set afterwards.
class ScopedEnvironment {
 public:
  // Clears all the listed variables first, so a HOME or XDG_DATA_HOME from the developer's shell
  // cannot change a result.
  explicit ScopedEnvironment(const Environment& values) {
    for (const char* name : VARIABLES) {
      const char* old = std::getenv(name);
      // Copied before unsetenv, which may invalidate the pointer. An unset variable is kept as
      // nullopt, apart from an empty one.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    apply(values);
  }
  // saved_ has an entry for each listed name, so variables that were unset before become unset
  // again.
  ~ScopedEnvironment() { apply(saved_); }

 private:
  // Touches only the names in the map, which is why the constructor has to clear the others
  // itself. The final 1 makes setenv overwrite an existing value.
  static void apply(const Environment& values) {
    for (const auto& [name, value] : values) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  Environment saved_;
};

struct Case {
  const char* name;
  Environment environment;
  Root root;
  // Without a value the function consults the environment. An empty path is still an explicit base
  // and is refused, not treated as absent.
  OptionalBase base;
  const char* expected;  // a path, or the error message
  // Decides whether expected is read as a path or as an error message.
  bool fails;
};

// An explicit base comes first, then the variable, then a default. The default applies only when
// the variable is unset: no ProgramData gives /var/lib, while an empty or relative one is an
// error. LOCALAPPDATA falls back to XDG_DATA_HOME and then to .local/share under HOME, and a
// relative XDG_DATA_HOME is skipped without an error. The error names the variable even when the
// bad base was passed explicitly.
TEST(RuntimePaths, RootsFollowTheirBases) {
  const Environment home_only = {{"HOME", "/home/u"}};
  const Case cases[] = {
      {"service state from ProgramData", {{"ProgramData", "/srv/pd"}}, service_state_root, {},
       "/srv/pd/Quorvan AI Deskwright/Service", false},
      {"machine state from ProgramData", {{"ProgramData", "/srv/pd"}}, machine_state_root, {},
       "/srv/pd/Quorvan AI Deskwright", false},
      {"shared state", {{"ProgramData", "/srv/pd"}}, shared_state_root, {}, "/srv/pd/Quorvan AI Deskwright/Shared", false},
      {"installer staging", {{"ProgramData", "/srv/pd"}}, installer_staging_root, {},
       "/srv/pd/Quorvan AI Deskwright/InstallerStaging", false},
      {"installer logs", {{"ProgramData", "/srv/pd"}}, installer_log_root, {},
       "/srv/pd/Quorvan AI Deskwright/InstallerLogs", false},
      {"ProgramData unset", {}, service_state_root, {}, "/var/lib/Quorvan AI Deskwright/Service", false},
      {"ProgramData empty", {{"ProgramData", ""}}, service_state_root, {}, "ProgramData is unavailable.", true},
      {"ProgramData empty, shared", {{"ProgramData", ""}}, shared_state_root, {}, "ProgramData is unavailable.", true},
      {"ProgramData relative", {{"ProgramData", "var/lib"}}, machine_state_root, {}, "ProgramData is unavailable.", true},
      {"ProgramData relative, staging", {{"ProgramData", "./x"}}, installer_staging_root, {},
       "ProgramData is unavailable.", true},
      {"ProgramData relative, installer logs", {{"ProgramData", "x"}}, installer_log_root, {},
       "ProgramData is unavailable.", true},
      {"install root from ProgramW6432", {{"ProgramW6432", "/srv/pf"}, {"ProgramFiles", "/srv/pf32"}}, install_root, {},
       "/srv/pf/Quorvan AI Deskwright", false},
      {"install root ignores the 32-bit variable", {{"ProgramFiles", "/srv/pf32"}}, install_root, {},
       "/opt/Quorvan AI Deskwright", false},
      {"ProgramW6432 relative", {{"ProgramW6432", "pf"}}, install_root, {}, "ProgramW6432 is unavailable.", true},
      {"user logs from LOCALAPPDATA", {{"LOCALAPPDATA", "/home/u/AppData"}}, user_log_root, {},
       "/home/u/AppData/Quorvan AI Deskwright/Logs", false},
      {"user state", {{"LOCALAPPDATA", "/home/u/AppData"}}, user_state_root, {},
       "/home/u/AppData/Quorvan AI Deskwright/User", false},
      {"update cache", {{"LOCALAPPDATA", "/home/u/AppData"}}, update_cache_root, {},
       "/home/u/AppData/Quorvan AI Deskwright/Cache", false},
      {"LOCALAPPDATA unset: XDG data home", {{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}}, user_log_root, {},
       "/x/share/Quorvan AI Deskwright/Logs", false},
      {"LOCALAPPDATA unset: home", home_only, user_log_root, {}, "/home/u/.local/share/Quorvan AI Deskwright/Logs", false},
      {"relative XDG data home is ignored", {{"XDG_DATA_HOME", "share"}, {"HOME", "/home/u"}}, user_state_root, {},
       "/home/u/.local/share/Quorvan AI Deskwright/User", false},
      {"no per-user base at all", {}, user_log_root, {}, "LOCALAPPDATA is unavailable.", true},
      {"no per-user base leaves machine roots alone", {}, shared_state_root, {}, "/var/lib/Quorvan AI Deskwright/Shared",
       false},
      {"LOCALAPPDATA empty", {{"LOCALAPPDATA", ""}, {"HOME", "/home/u"}}, update_cache_root, {},
       "LOCALAPPDATA is unavailable.", true},
      {"LOCALAPPDATA relative", {{"LOCALAPPDATA", "AppData"}, {"HOME", "/home/u"}}, user_state_root, {},
       "LOCALAPPDATA is unavailable.", true},
      {"explicit base wins over the environment", {{"ProgramData", "relative"}}, service_state_root,
       std::filesystem::path("/base"), "/base/Quorvan AI Deskwright/Service", false},
      {"explicit relative base names its variable", {{"ProgramData", "/srv/pd"}}, service_state_root,
       std::filesystem::path("base"), "ProgramData is unavailable.", true},
      {"explicit empty base", {}, install_root, std::filesystem::path(), "ProgramW6432 is unavailable.", true},
      {"explicit relative per-user base", home_only, user_log_root, std::filesystem::path("logs"),
       "LOCALAPPDATA is unavailable.", true},
  };
  for (const auto& c : cases) {
    // Created anew in each pass, so its destructor restores the environment before the next case,
    // also after the continue.
    ScopedEnvironment environment(c.environment);
    if (!c.fails) {
      EXPECT_EQ(c.root(c.base), std::filesystem::path(c.expected)) << c.name;
      continue;
    }
    try {
      c.root(c.base);
      // Reached only when the function returned a path where an error was due.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RuntimePathError& error) {
      EXPECT_STREQ(error.what(), c.expected) << c.name;
    }
  }
}

TEST(RuntimePaths, ErrorBelongsToTheRuntimeFamilyAndNothingIsCached) {
  // The test later overwrites ProgramData directly; this object still restores it, as the name is
  // in VARIABLES.
  ScopedEnvironment environment(Environment{{"ProgramData", "relative"}});
  // Caught here by its base type, which callers may rely on.
  EXPECT_THROW(service_state_root(), RuntimeError);
  ::setenv("ProgramData", "/fixed", 1);
  // The second call must see the new value, so the variable has to be read on each call and an
  // earlier failure must not stick.
  EXPECT_EQ(service_state_root(), std::filesystem::path("/fixed/Quorvan AI Deskwright/Service"));
}

}  // namespace
}  // namespace quorvan
