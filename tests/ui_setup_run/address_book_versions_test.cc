/*
 * Checks how backup versions reported by the service are read, ordered, selected and labelled.
 * Upload times become microseconds since 1970 in UTC, which makes times with different offsets
 * comparable, and text that cannot be read becomes a missing time. Items without a usable id are
 * dropped before a selection can offer them.
 */
#include "ui/address_book_versions.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

TEST(UploadTime, ParsesIsoTimesAsUtc) {
  const std::int64_t march_first_ten = 1772359200LL * 1000000;  // 2026-03-01T10:00:00Z
  struct Row {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // Offsets are subtracted to reach UTC: 11:00 at +01:00 and 09:30 at -00:30 are both 10:00. A
  // time without an offset counts as UTC, and a bare date means midnight, 36000 seconds earlier.
  // The last two rows are valid as written, but in UTC they would fall before year 1 and after
  // year 9999, so they give no value.
  const std::vector<Row> rows = {
      {"2026-03-01T10:00:00Z", march_first_ten},
      {"  2026-03-01T10:00:00Z ", march_first_ten},
      {"2026-03-01T10:00:00", march_first_ten},
      {"2026-03-01T11:00:00+01:00", march_first_ten},
      {"2026-03-01T09:30:00-00:30", march_first_ten},
      {"2026-03-01 10:00:00+00:00", march_first_ten},
      {"2026-03-01T10:00:00.250Z", march_first_ten + 250000},
      {"2026-03-01T10:00Z", march_first_ten},
      {"2026-03-01", march_first_ten - 36000LL * 1000000},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-03-01T25:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00Q", std::nullopt},
      {"2026-03-01T10:00:00+25:00", std::nullopt},
      {"0001-01-01T00:00:00+01:00", std::nullopt},
      {"9999-12-31T23:59:59-01:00", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(address_book_upload_time(row.text), row.expected);
  }
}

// Reduces the versions to their ids so that an expected order can be written as a plain list.
std::vector<std::int64_t> ids(const std::vector<Json>& versions) {
  std::vector<std::int64_t> out;
  for (const Json& version : versions) out.push_back(address_book_version_id(version));
  return out;
}

TEST(OrderVersions, NewestFirstThenThoseWithoutATime) {
  // Version 3 was uploaded at 08:00 UTC on 2 March, 22 hours after versions 1 and 5. Unreadable
  // text ranks the same as an empty time.
  const Json items = Json::array({
      {{"id", 1}, {"uploaded_at", "2026-03-01T10:00:00Z"}},
      {{"id", 2}, {"uploaded_at", ""}},
      {{"id", 3}, {"uploaded_at", "2026-03-02T09:00:00+01:00"}},
      {{"id", 4}, {"uploaded_at", "not a time"}},
      {{"id", 5}, {"uploaded_at", "2026-03-01T10:00:00+00:00"}},
  });
  // 3 is newest; 1 and 5 are equal and keep the service's order; 2 and 4 have no time.
  EXPECT_EQ(ids(order_address_book_versions(items)), (std::vector<std::int64_t>{3, 1, 5, 2, 4}));
}

TEST(OrderVersions, KeepsOnlyPositiveWholeIds) {
  // Ids are not converted: the text "7", the boolean true and 2.5 are dropped rather than read as
  // 7, 1 and 2.
  const Json items = Json::array({
      {{"id", 0}},
      {{"id", "7"}},
      {{"id", true}},
      {{"id", -3}},
      {{"id", 2.5}},
      {{"uploaded_at", "2026-03-01T10:00:00Z"}},
      "not a mapping",
      {{"id", 9}},
  });
  EXPECT_EQ(ids(order_address_book_versions(items)), std::vector<std::int64_t>{9});
  EXPECT_TRUE(order_address_book_versions(Json::object()).empty());
}

TEST(VersionSelection, SelectsTheNewestAndOnlyListedIds) {
  AddressBookVersionSelection selection(Json::array({{{"id", 4}, {"uploaded_at", "2026-01-01T00:00:00Z"}},
                                                     {{"id", 8}, {"uploaded_at", "2026-02-01T00:00:00Z"}}}));
  EXPECT_EQ(selection.selected(), 8);
  EXPECT_TRUE(selection.select(4));
  EXPECT_EQ(selection.selected(), 4);
  // Refusing an id that is not listed leaves the earlier choice in place.
  EXPECT_FALSE(selection.select(5));
  EXPECT_EQ(selection.selected(), 4);

  AddressBookVersionSelection empty(Json::array());
  EXPECT_FALSE(empty.selected());
  EXPECT_FALSE(empty.select(1));
}

TEST(VersionButtons, LatestPrefixFileNameAndTime) {
  // The label repeats the upload time as received, with its offset, instead of converting it to
  // UTC.
  EXPECT_EQ(version_button_text({{"id", 1}, {"original_filename", "book.csv"}, {"uploaded_at", "2026-03-02T09:00:00+01:00"}}, true),
            "Latest \u00B7 book.csv\n2026-03-02T09:00:00+01:00");
  EXPECT_EQ(version_button_text({{"id", 2}}, false), "backup\nUpload time unavailable");
}

}  // namespace
}  // namespace quorvan
