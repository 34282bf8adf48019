// System libraries loaded on first use: found by file name in the system library directory only,
// errors that name what is missing, and an executable whose start maps none of the heavy ones.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/icu_i18n.h"
#include "platform/shared_library.h"
#include "support/private_daemons.h"

namespace quorvan {
namespace {

TEST(SharedLibrary, LoadsBySonameOnceAndResolvesFunctions) {
  const SharedLibrary& c = load_system_library("libc.so.6");
  EXPECT_EQ(&c, &load_system_library("libc.so.6")) << "a second load returns the same library";
  EXPECT_EQ(c.name(), "libc.so.6");
  auto own_pid = c.function<pid_t (*)()>("getpid");
  ASSERT_NE(own_pid, nullptr);
  EXPECT_EQ(own_pid(), ::getpid());
}

TEST(SharedLibrary, RefusesWhatIsMissingOrNotAPlainName) {
  struct Case {
    const char* name;
    std::string soname;
    std::string message_part;  // the error names what is missing
  };
  const std::vector<Case> cases = {
      {"missing library", "libquorvan-no-such-library.so.1", "libquorvan-no-such-library.so.1"},
      {"path instead of a name", "/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
      {"relative path", "../libc.so.6", "../libc.so.6"},
      {"current directory", ".", "."},
      {"empty name", "", "file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_system_library(c.soname);
      ADD_FAILURE() << "loaded " << c.soname;
    } catch (const SharedLibraryError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }
  }
}

TEST(SharedLibrary, MissingFunctionNamesLibraryAndFunction) {
  const SharedLibrary& c = load_system_library("libc.so.6");
  try {
    c.address("quorvan_no_such_function");
    FAIL() << "resolved a function that does not exist";
  } catch (const SharedLibraryError& error) {
    std::string text = error.what();
    EXPECT_NE(text.find("libc.so.6"), std::string::npos) << text;
    EXPECT_NE(text.find("quorvan_no_such_function"), std::string::npos) << text;
  }
}

TEST(SharedLibrary, IcuI18nFunctionsResolveUnderTheirVersionedNames) {
  const IcuI18nLibrary& icu = icu_i18n_library();
  std::unique_ptr<icu::TimeZone> zone(icu.create_time_zone(icu::UnicodeString("Europe/Berlin")));
  ASSERT_TRUE(zone);
  icu::UnicodeString id;
  zone->getID(id);
  EXPECT_TRUE(id == icu::UnicodeString("Europe/Berlin"));
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* detector = icu.detector_open(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  icu.detector_close(detector);
}

// The start of every mode pays only for the libraries it links; the heavy ones come later.
TEST(SharedLibrary, ExecutableStartMapsNoneOfTheLibrariesLoadedOnUse) {
  CommandOutput traced = run_command(QUORVAN_BINARY_DIR "/quorvan-ai-deskwright", {"--version"},
                                     {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(traced.exit_code, 0) << traced.output;
  ASSERT_NE(traced.output.find("libc.so.6"), std::string::npos) << traced.output;
  for (const char* heavy : {"libcups", "libsmbclient", "libxml2", "libicui18n", "libQt6"})
    EXPECT_EQ(traced.output.find(heavy), std::string::npos) << heavy << " is mapped at start:\n" << traced.output;
}

}  // namespace
}  // namespace quorvan
