/*
 * Pins how secrets are blanked out: one helper masks a single optional string, and the other walks
 * a JSON object and masks the values whose key names a secret. The cases fix the mask's text and
 * how far that walk descends.
 */
#include "utils/security.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

using Json = nlohmann::ordered_json;

TEST(Masking, MaskSecretNeverRevealsTheLength) {
  struct Case {
    std::optional<std::string> value;
    const char* expected;
  } cases[] = {
      {std::nullopt, ""}, {"", ""}, {"x", "********"}, {"a much longer secret than eight", "********"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.value), c.expected) << c.value.value_or("<none>");
}

TEST(Masking, MaskMappingMasksSecretKeysAtAnyObjectDepthButNotInLists) {
  Json input = Json::parse(R"({
    "password": "hunter2",
    "pin": null,
    "name": "front desk",
    "nested": {"token": "abc", "host": "192.168.77.10", "deeper": {"ClientSecret": 42}},
    "entries": [{"password": "in a list"}],
    "Scan_PWD": "",
    "mapping": "a key holding pin is masked too",
    "Passwd": false,
    "count": 3
  })");
  // Matching ignores case and accepts part of a key, so ClientSecret and Passwd both match. Under
  // such a key null becomes "", while false and 42 get the full eight-star mask.
  Json expected = Json::parse(R"({
    "password": "********",
    "pin": "",
    "name": "front desk",
    "nested": {"token": "********", "host": "192.168.77.10", "deeper": {"ClientSecret": "********"}},
    "entries": [{"password": "in a list"}],
    "Scan_PWD": "",
    "mapping": "********",
    "Passwd": "********",
    "count": 3
  })");
  Json masked = mask_mapping(input);
  EXPECT_EQ(masked, expected) << masked.dump();
  // The input is left as it was.
  EXPECT_EQ(input["password"], "hunter2");
}

}  // namespace
}  // namespace quorvan
