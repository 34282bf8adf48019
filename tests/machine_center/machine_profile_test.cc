/*
 * Exercises the stored machine profile from validation and building through saving, loading and
 * the choice of the base URL. Most cases start from valid_profile() and change one member, so a
 * refusal can be traced to that member. The storage tests give each case its own temporary
 * directory and either save through save_machine_profile or, where the content must be bad, write
 * machine_profile.json directly. Saving is strict and throws, while loading answers an empty
 * object for whatever it cannot use. The base URL test also changes a process-wide environment
 * variable and clears it after each case.
 */
#include "core/machine_center/machine_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "core/timeout_error.h"
#include "support/environment_variable.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Equal members regardless of order.
bool same_members(const Json& a, const Json& b) { return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump()); }

// Baseline that passes validation. Each call builds a new object, so a test can alter its copy
// freely. The null address book is valid, as is an object in its place.
Json valid_profile() {
  return Json{{"schema_version", 1},
              {"machine_code", "M-01"},
              {"backend_base_url", "https://mc.test"},
              {"metadata", Json::object()},
              {"address_book", nullptr}};
}

// Both entry points are held to the same table: validate_machine_profile answers a pair,
// ensure_valid_machine_profile returns the profile or throws with the same reason.
TEST(MachineProfileCheck, FirstFailureWins) {
  struct Case {
    const char* name;
    Json profile;
    const char* reason;  // "" = valid
  };
  // Works on a fresh baseline each time, so no case sees the change of another.
  auto with = [](const char* key, Json value) {
    Json profile = valid_profile();
    profile[key] = std::move(value);
    return profile;
  };
  auto without = [](const char* key) {
    Json profile = valid_profile();
    profile.erase(key);
    return profile;
  };
  // The empty object lacks both required members and must name machine_code, which fixes the order
  // of those two checks. A missing schema version is accepted, but a present one must be the
  // number 1: the text "1" is refused, and its message shows the 1 without quotes.
  Case cases[] = {
      {"complete", valid_profile(), ""},
      {"no schema version", without("schema_version"), ""},
      {"metadata null", with("metadata", nullptr), ""},
      {"no metadata", without("metadata"), ""},
      {"address book object", with("address_book", Json{{"id", 3}}), ""},
      {"array", Json::array({1}), "Saved machine profile is not a JSON object."},
      {"text", Json("x"), "Saved machine profile is not a JSON object."},
      {"machine code missing", without("machine_code"), "Saved machine profile is missing machine_code."},
      {"machine code spaces", with("machine_code", "   "), "Saved machine profile is missing machine_code."},
      {"machine code null", with("machine_code", nullptr), "Saved machine profile is missing machine_code."},
      {"base url empty", with("backend_base_url", ""), "Saved machine profile is missing backend_base_url."},
      {"both missing names machine code first", Json::object(), "Saved machine profile is missing machine_code."},
      {"metadata list", with("metadata", Json::array()), "Saved machine profile metadata is invalid."},
      {"metadata text", with("metadata", "x"), "Saved machine profile metadata is invalid."},
      {"address book list", with("address_book", Json::array()),
       "Saved machine profile address-book metadata is invalid."},
      {"schema 2", with("schema_version", 2), "Saved machine profile schema 2 is not supported."},
      {"schema text", with("schema_version", "1"), "Saved machine profile schema 1 is not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reason doubles as the verdict: it is empty exactly when the profile is valid.
    auto [valid, reason] = validate_machine_profile(c.profile);
    EXPECT_EQ(valid, std::string(c.reason).empty());
    EXPECT_EQ(reason, c.reason);
    if (valid) {
      EXPECT_EQ(ensure_valid_machine_profile(c.profile), c.profile);
    } else {
      // Only MachineProfileError is caught, so any other exception type leaves the test body and
      // fails the test.
      try {
        ensure_valid_machine_profile(c.profile);
        ADD_FAILURE() << "accepted";
      } catch (const MachineProfileError& error) {
        EXPECT_STREQ(error.what(), c.reason);
      }
    }
  }
}

TEST(MachineProfileBuild, CopiesTheBootstrap) {
  // Mixes good members with wrong types (a numeric serial number, a metadata list), members that
  // must not be carried over, and a missing location.
  Json bootstrap = {{"machine_code", "M-01"},
                    {"customer_name", "Acme"},
                    {"machine_model", "IM C3000"},
                    {"serial_number", 12345},  // not text: reads as ""
                    {"ip_address", "192.168.77.20"},
                    {"vendor", "Ricoh"},
                    {"metadata", Json::array()},
                    {"printer_id", 42},
                    {"expires_at", "2030-01-01T00:00:00Z"},
                    {"counter_token", "secret-token"},
                    {"ip_address_url", "/x"},
                    {"address_book", {{"id", 7}, {"sha256", "ab"}}}};
  // The path and the message are not members of the bootstrap; they are merged into address_book
  // as local_path and download_status.
  Json profile = build_machine_profile(bootstrap, "https://mc.test", fs::path("/data/book.csv"),
                                       std::string("book.csv saved."));
  EXPECT_EQ(profile["schema_version"], 1);
  EXPECT_EQ(profile["machine_code"], "M-01");
  EXPECT_EQ(profile["customer_name"], "Acme");
  // A text member of the wrong type and an absent one both end as "", while unusable metadata
  // becomes an empty object.
  EXPECT_EQ(profile["serial_number"], "");
  EXPECT_EQ(profile["location"], "");
  EXPECT_EQ(profile["metadata"], Json::object());
  EXPECT_EQ(profile["printer_id"], 42);
  EXPECT_EQ(profile["backend_base_url"], "https://mc.test");
  EXPECT_EQ(profile["address_book"],
            (Json{{"id", 7}, {"sha256", "ab"}, {"local_path", "/data/book.csv"}, {"download_status", "book.csv saved."}}));
  // The builder picks named members instead of copying the whole bootstrap, so the counter token
  // stays out of the profile. ip_address_url shows that names are matched whole and not by their
  // beginning.
  EXPECT_FALSE(profile.contains("counter_token"));
  EXPECT_FALSE(profile.contains("ip_address_url"));
  // The time must carry the offset +00:00, so a trailing Z would not match. The fraction is either
  // absent or exactly six digits.
  EXPECT_TRUE(std::regex_match(profile["fetched_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  // The exact key list catches a member added by accident, which the single checks above would
  // miss. Sorting makes the comparison independent of the order in which the builder inserts.
  std::vector<std::string> keys;
  for (const auto& item : profile.items()) keys.push_back(item.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"address_book", "backend_base_url", "customer_name", "expires_at",
                                            "fetched_at", "ip_address", "location", "machine_code", "machine_model",
                                            "metadata", "printer_id", "schema_version", "serial_number", "vendor"}));

  // The smallest useful bootstrap: without a path and message the address book stays null, and a
  // list as printer_id is dropped to null. The result must still pass validation.
  Json bare = build_machine_profile({{"machine_code", "M"}, {"printer_id", Json::array()}}, "https://mc.test");
  EXPECT_TRUE(bare["address_book"].is_null());
  EXPECT_TRUE(bare["printer_id"].is_null());
  EXPECT_TRUE(validate_machine_profile(bare).first);
}

// Turns a machine code into one directory name. Characters such as ':' and '/' become '_', then
// dots and blanks at the ends go, while inner ones stay, as in the IP address. If nothing is left,
// as with " . .. ", the name is unknown_machine. The two UTF-8 bytes of the umlaut give a single
// underscore, so replacement does not go byte by byte.
TEST(MachineProfileLayout, MachineKeys) {
  TempDir dir;
  struct Case {
    const char* key;
    const char* directory;
  } cases[] = {
      {"M:01/x", "M_01_x"},
      {" . .. ", "unknown_machine"},
      {"", "unknown_machine"},
      {"192.168.77.20", "192.168.77.20"},
      {"..hidden..", "hidden"},
      {"Käse", "K_se"},
      {"a b-c_d", "a b-c_d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(machine_address_book_dir(c.key, dir.path()), dir.path() / "address_books" / c.directory);
  }
  EXPECT_EQ(profile_path(dir.path()), dir.path() / "machine_profile.json");
}

TEST(MachineProfileStore, SavesSortedEscapedAndReadsBack) {
  TempDir dir;
  Json profile = valid_profile();
  profile["customer_name"] = "Caf\xC3\xA9 M\xC3\xBCller";
  fs::path written = save_machine_profile(profile, dir.path());
  EXPECT_EQ(written, dir.path() / "machine_profile.json");
  std::string text = read_file_capped(written, 1 << 20);
  EXPECT_NE(text.find("Caf\\u00e9 M\\u00fcller"), std::string::npos) << text;
  EXPECT_EQ(text.find('\xC3'), std::string::npos);
  // These 20 characters show both the two-space indent and the sorting: address_book comes first
  // in the file although the baseline inserts schema_version first.
  EXPECT_EQ(text.substr(0, 20), "{\n  \"address_book\": ");
  EXPECT_NE(text.back(), '\n');
  // Compared without regard to order, because the file is sorted and the profile in memory need
  // not be.
  EXPECT_TRUE(same_members(load_machine_profile(dir.path()), profile));
  EXPECT_FALSE(fs::exists(dir.path() / "machine_profile.json.tmp"));
}

TEST(MachineProfileStore, RefusesInvalidProfileAndKeepsOldFile) {
  TempDir dir;
  save_machine_profile(valid_profile(), dir.path());
  Json bad = valid_profile();
  // A blank code counts as missing, so the save has to throw before it touches the existing file.
  bad["machine_code"] = " ";
  EXPECT_THROW(save_machine_profile(bad, dir.path()), MachineProfileError);
  EXPECT_EQ(load_machine_profile(dir.path())["machine_code"], "M-01");
}

// Replaces an existing profile under a deadline that runs out at a chosen check. Whatever the
// moment, the directory must hold one complete profile, old or new, and no temporary file.
TEST(MachineProfileStore, DeadlineChecks) {
  struct Case {
    const char* name;
    int checks_before_expiry;  // how many deadline checks still see time left
    bool saved;
  } cases[] = {
      {"expired before the write", 0, false},
      {"expires during the write", 1, false},
      {"time enough", 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Json old_profile = valid_profile();
    save_machine_profile(old_profile, dir.path());
    Json new_profile = valid_profile();
    new_profile["machine_code"] = "M-02";
    // Shared ownership keeps one count even if the callable is copied, and keeps it alive as long
    // as any copy.
    auto checks = std::make_shared<int>(0);
    int limit = c.checks_before_expiry;
    // The callback answers true once time is up, and counts its own calls. With limit 0 the first
    // call compares 0 >= 0 and expires at once; with limit 1 the first call passes (0 >= 1 is
    // false) and the second expires; 1000 is meant to be out of reach of one save.
    Deadline deadline = Deadline::after(60, nullptr, [checks, limit] { return (*checks)++ >= limit; });
    if (c.saved) {
      save_machine_profile(new_profile, dir.path(), deadline);
    } else {
      try {
        save_machine_profile(new_profile, dir.path(), deadline);
        ADD_FAILURE() << "saved";
      } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "Machine profile update timed out.");
      }
    }
    EXPECT_EQ(load_machine_profile(dir.path())["machine_code"], c.saved ? "M-02" : "M-01");
    EXPECT_FALSE(fs::exists(dir.path() / "machine_profile.json.tmp"));
  }
}

// A profile that is damaged, too large or not a file must read as an empty object, so callers need
// no error handling. Validation is opt-in: the same blank machine code loads without it and is
// dropped with it.
TEST(MachineProfileStore, LoadingNeverFails) {
  struct Case {
    const char* name;
    std::string content;
    bool validate;
    bool loads;
  } cases[] = {
      {"array", "[1,2]", false, false},
      {"invalid UTF-8", "{\"machine_code\":\"\xFF\"}", false, false},
      {"truncated object", "{\"machine_code\":\"M", false, false},
      {"empty file", "", false, false},
      {"invalid profile unvalidated", R"({"machine_code":" ","extra":1})", false, true},
      {"invalid profile validated", R"({"machine_code":" ","extra":1})", true, false},
      {"valid profile validated, leading blank", R"( {"machine_code":"M","backend_base_url":"https://x","x":1})",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("machine_profile.json", c.content);
    Json loaded = load_machine_profile(dir.path(), c.validate);
    EXPECT_TRUE(loaded.is_object());
    // Every case that should load has at least one member, so an empty result can only mean that
    // the content was refused.
    EXPECT_EQ(loaded.empty(), !c.loads);
  }
  TempDir empty;
  EXPECT_EQ(load_machine_profile(empty.path()), Json::object());
  TempDir huge;
  // This is well-formed JSON, 19 bytes over the maximum once the text around the filler is
  // counted, so only its size can be the reason for refusal.
  huge.write("machine_profile.json", "{\"machine_code\":\"" + std::string(MAX_PROFILE_FILE_BYTES, 'a') + "\"}");
  EXPECT_EQ(load_machine_profile(huge.path()), Json::object());
  TempDir directory;
  // A directory under the file's name exists but cannot be read as a file, which must also give
  // the empty object.
  fs::create_directories(directory.path() / "machine_profile.json");
  EXPECT_EQ(load_machine_profile(directory.path()), Json::object());
}

// The order of choice is environment, saved profile, default. Blanks around the chosen value are
// trimmed, and a value of blanks only counts as not set.
TEST(MachineProfileStore, BaseUrlChoice) {
  struct Case {
    const char* name;
    const char* environment;  // nullptr = unset
    const char* saved;        // nullptr = no profile
    const char* expected;
  } cases[] = {
      {"environment wins", "  https://env.test  ", "https://saved.test", "https://env.test"},
      {"blank environment ignored", "   ", "https://saved.test", "https://saved.test"},
      {"saved profile", nullptr, " https://saved.test ", "https://saved.test"},
      {"default", nullptr, nullptr, "https://default.test"},
      {"invalid saved profile ignored", nullptr, "", "https://default.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // An empty string is not a null pointer, so the last case does write a profile, one that fails
    // validation. It is written directly because save_machine_profile would refuse it.
    if (c.saved) {
      Json profile = valid_profile();
      profile["backend_base_url"] = c.saved;
      dir.write("machine_profile.json", profile.dump());
    }
    set_environment_variable(MACHINE_CENTER_BASE_URL_ENV,
                             c.environment ? std::optional<std::string>(c.environment) : std::nullopt);
    EXPECT_EQ(machine_center_base_url(" https://default.test ", dir.path()), c.expected);
    // The variable belongs to the whole process; left set, it would win over the profile in later
    // cases and tests.
    set_environment_variable(MACHINE_CENTER_BASE_URL_ENV, std::nullopt);
  }
}

}  // namespace
}  // namespace quorvan
