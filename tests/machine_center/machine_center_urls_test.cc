/*
 * Checks the text rules around the client without any network: setup codes, base URLs, URL
 * resolution, file names and the cleaning of setup payloads. Each test is a table run row by row,
 * with the input or a name in the trace so that a failure points to its row. Functions that refuse
 * their input go through failure_of, which gives the message and status as a pair. The rest are
 * compared directly with the expected value.
 */
#include "core/machine_center/machine_center_urls.h"

#include <gtest/gtest.h>

#include "core/machine_center/setup_result_report.h"

namespace quorvan {
namespace {

// The message and status of the MachineCenterError `action` throws; "" when it succeeds.
template <class Action>
std::pair<std::string, std::optional<int>> failure_of(Action action) {
  // The unnamed namespace keeps this helper local, so a helper of the same name in another test
  // source does not clash when both are linked into one program.
  try {
    action();
    return {"", std::nullopt};
  } catch (const MachineCenterError& error) {
    return {error.user_message(), error.status_code()};
  }
}

TEST(SetupCode, SixDecimalDigits) {
  // Outer white space is ignored but a space inside is not. Length counts characters, not bytes:
  // the row of six two-byte characters is 12 bytes long and valid. The full-width literal is split
  // in two because a hex escape would otherwise swallow the digits after it.
  struct Case {
    const char* code;
    bool valid;
  } cases[] = {
      {"123456", true},       {"  123456 \t", true}, {"12345", false},  {"1234567", false},
      {"12345a", false},      {"", false},           {"12 456", false}, {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", true},
      {"\xEF\xBC\x91" "23456", true},  // a full-width digit is a decimal digit too
      {"12345\xC2\xB2", false},        // a superscript two is not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(validate_setup_code(c.code), c.valid);
  }
}

// Outer spaces and all trailing slashes are removed, but a path prefix stays. An input made only
// of slashes ends up empty and counts as missing. The scheme must be in lower case here, although
// a download URL may spell it in capitals.
TEST(BaseUrl, Normalisation) {
  struct Case {
    const char* input;
    const char* output;  // nullptr = refused
    const char* message;
  } cases[] = {
      {"  https://mc.test//  ", "https://mc.test", ""},
      {"http://mc.test/prefix/", "http://mc.test/prefix", ""},
      {"ftp://mc.test", nullptr, "Machine Center URL must start with http:// or https://."},
      {"HTTPS://mc.test", nullptr, "Machine Center URL must start with http:// or https://."},
      {"", nullptr, "Machine Center URL is required."},
      {" /// ", nullptr, "Machine Center URL is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Stays empty when the call throws, so it is compared only in rows that expect an output.
    std::string result;
    auto [message, status] = failure_of([&] { result = normalize_base_url(c.input); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(status, std::nullopt);
    if (c.output) {
      EXPECT_EQ(result, c.output);
    }
  }
}

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(UriReference, ResolvesAsTheStandardSays) {
  // The last path segment and the query are there to be replaced: "g" drops "d;p?q" and gives
  // /b/c/g, while "?y" keeps the path and changes only the query. Surplus ".." steps stop at the
  // root, so "../../../g" gives /g. Dots inside a query or fragment are left alone.
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char* reference;
    const char* target;
  } cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"", "http://a/b/c/d;p?q"},  {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},   {"..", "http://a/b/"},         {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},  {"../..", "http://a/"},        {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},   {"g.", "http://a/b/c/g."},     {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve_uri_reference(base, c.reference), c.target);
  }
}

// The base counts as a directory even without a final slash: "files/1" on /prefix gives
// /prefix/files/1, and "../files/1" gives /files/1. The origin comparison ignores case and treats
// an explicit default port as equal, yet the returned URL keeps the spelling it was given.
TEST(DownloadUrl, StaysOnTheConfiguredOrigin) {
  constexpr const char* MISSING = "Address-book download URL is missing.";
  constexpr const char* INVALID = "Address-book download URL is invalid.";
  constexpr const char* FOREIGN = "Address-book download URL must use the configured Machine Center origin.";
  // The message depends on how far the input gets. Blank text, backslashes and control characters
  // count as missing, and a port that is not a number or exceeds 65535 is invalid, in the base as
  // well. A well-formed URL with another host, scheme or port, user information or a non-empty
  // fragment is foreign.
  struct Case {
    const char* name;
    const char* base;
    const char* reference;
    const char* resolved;  // nullptr = refused with `message`
    const char* message;
  } cases[] = {
      {"absolute path", "https://mc.test/prefix", "/files/1?x=1", "https://mc.test/files/1?x=1", ""},
      {"relative path lands under the base", "https://mc.test/prefix", "files/1", "https://mc.test/prefix/files/1", ""},
      {"dot segments", "https://mc.test/prefix", "../files/1", "https://mc.test/files/1", ""},
      {"absolute same origin", "https://mc.test", "https://MC.test/f", "https://MC.test/f", ""},
      {"explicit 443 on https", "https://mc.test", "https://mc.test:443/f", "https://mc.test:443/f", ""},
      {"explicit 80 on http", "http://mc.test", "http://mc.test:80/f", "http://mc.test:80/f", ""},
      {"scheme case", "https://mc.test", "HTTPS://mc.test/f", "HTTPS://mc.test/f", ""},
      {"empty fragment", "https://mc.test", "/f#", "https://mc.test/f#", ""},
      {"surrounding spaces", "https://mc.test", "  /f  ", "https://mc.test/f", ""},
      {"other host", "https://mc.test", "https://evil.test/f", nullptr, FOREIGN},
      {"network path to other host", "https://mc.test", "//evil.test/f", nullptr, FOREIGN},
      {"user information", "https://mc.test", "https://user:pw@mc.test/f", nullptr, FOREIGN},
      {"empty user information", "https://mc.test", "https://@mc.test/f", nullptr, FOREIGN},
      {"fragment", "https://mc.test", "/f#part", nullptr, FOREIGN},
      {"other port", "https://mc.test", "https://mc.test:8443/f", nullptr, FOREIGN},
      {"other scheme", "https://mc.test", "http://mc.test/f", nullptr, FOREIGN},
      {"port 80 on https", "https://mc.test", "https://mc.test:80/f", nullptr, FOREIGN},
      {"non-network scheme", "https://mc.test", "file:///etc/passwd", nullptr, FOREIGN},
      {"backslash", "https://mc.test", "/files\\1", nullptr, MISSING},
      {"control character", "https://mc.test", "/files\n1", nullptr, MISSING},
      {"empty", "https://mc.test", "   ", nullptr, MISSING},
      {"port not numeric", "https://mc.test", "https://mc.test:abc/f", nullptr, INVALID},
      {"port too large", "https://mc.test", "https://mc.test:65536/f", nullptr, INVALID},
      {"base port not numeric", "https://mc.test:x", "/f", nullptr, INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string result;
    auto [message, status] = failure_of([&] { result = resolve_download_url(c.base, c.reference); });
    EXPECT_EQ(message, c.message);
    if (c.resolved) {
      EXPECT_EQ(result, c.resolved);
    } else {
      EXPECT_EQ(status, 422);
    }
  }
}

// Both slash kinds separate components and a leading drive such as "C:" is dropped, but a colon
// further in becomes an underscore. Each unsuitable character gives one underscore, so the
// two-byte letter in the "cher.csv" row leaves a single one. Outer dots and spaces are trimmed,
// and if nothing remains the fallback name is used.
TEST(StorageName, LastComponentOfSafeCharacters) {
  struct Case {
    const char* value;
    const char* name;
  } cases[] = {
      {"..\\..\\book.csv", "book.csv"},
      {"dir/sub/bo:ok?.csv", "bo_ok_.csv"},
      {" . ", "address_book.bin"},
      {"..", "address_book.bin"},
      {".", "address_book.bin"},
      {"", "address_book.bin"},
      {"C:book.csv", "book.csv"},
      {"C:\\Users\\x\\book.csv", "book.csv"},
      {"/etc/passwd", "passwd"},
      {"  .hidden file.csv.  ", "hidden file.csv"},
      {"B\xC3\xBC" "cher.csv", "B_cher.csv"},
      {"a\"b<c>|d*.csv", "a_b_c__d_.csv"},
      {"folder/", "address_book.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(safe_storage_name(c.value), c.name);
  }
  EXPECT_EQ(safe_storage_name("..", "fallback.csv"), "fallback.csv");
}

TEST(SetupPayload, CleanedOfSecrets) {
  // Holds 0 to 29, five more than a cleaned list may keep, so the expected result ends at 24.
  Json long_list = Json::array();
  for (int i = 0; i < 30; ++i) long_list.push_back(i);
  // Secret names match as part of a key and in any case, so "AccessTOKEN" and
  // "client_secret_value" both go, at nested levels too. An object or list inside a list becomes
  // text, but is cleaned first: the password is gone from the first step. A payload that is not an
  // object gives an empty one.
  struct Case {
    const char* name;
    Json payload;
    Json cleaned;
  } cases[] = {
      {"not an object", Json::array({1, 2}), Json::object()},
      {"text", Json("x"), Json::object()},
      {"secret names at any depth",
       {{"vendor", "Ricoh"},
        {"ricoh_admin_password", "pw"},
        {"Token", "t"},
        {"details", {{"client_secret_value", "s"}, {"AccessTOKEN", "t"}, {"kept", 1}}}},
       {{"vendor", "Ricoh"}, {"details", {{"kept", 1}}}}},
      {"scalars stay", {{"n", 1}, {"f", 1.5}, {"b", true}, {"z", nullptr}, {"s", "x"}},
       {{"n", 1}, {"f", 1.5}, {"b", true}, {"z", nullptr}, {"s", "x"}}},
      {"list cut to 25", {{"items", long_list}},
       {{"items", Json(std::vector<Json>(long_list.begin(), long_list.begin() + 25))}}},
      {"structures in lists become cleaned text",
       {{"steps", Json::array({Json{{"name", "a"}, {"password", "pw"}}, Json::array({1, 2}), "s"})}},
       {{"steps", Json::array({R"({"name":"a"})", "[1,2]", "s"})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the serialised form keeps the text "[1,2]" distinct from a nested list, because
    // the text appears in quotes.
    EXPECT_EQ(sanitize_setup_payload(c.payload).dump(), c.cleaned.dump());
  }
}

}  // namespace
}  // namespace quorvan
