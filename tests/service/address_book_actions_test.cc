/*
 * Tests how address-book versions are served in pages, how a backup file is read within its
 * directory, and how a result is required to be an object. In the pager tests the backend listing
 * and the clock are plain fixture members, so a test changes either by assigning to it between
 * calls. A request without a cursor takes a new listing, and each later request hands back the
 * cursor of the page before it. Cursor refusals arrive as ProtocolError identifiers, while size
 * and path refusals arrive as RuntimeError messages.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "service/address_book_actions.h"
#include "core/machine_center/machine_profile.h"
#include "core/protocol/service_results.h"
#include "service_test_support.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;
using testing_support::ServiceStateTest;

// Pages built from these records go through validate_action_result, so the fields must stay
// acceptable to it. Only id 1 is active.
Json version_record(int id) {
  return Json{{"id", id},
              {"original_filename", "book-" + std::to_string(id) + ".udf"},
              {"uploaded_at", "2026-01-01T00:00:00Z"},
              {"sha256", std::string(64, 'a')},
              {"size_bytes", 10},
              {"active", id == 1}};
}

// Ids run from 1 upwards in listing order, so a test can tell from an id which position a page
// started at.
Json records(int count) {
  Json out = Json::array();
  for (int i = 1; i <= count; ++i) out.push_back(version_record(i));
  return out;
}

// Gives "" when nothing was thrown, so a missing refusal fails the caller's comparison. Exceptions
// of other types pass through and fail the test themselves.
std::string protocol_failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const ProtocolError& error) {
    return error.identifier();
  }
  return "";
}

class PagerTest : public ::testing::Test {
 protected:
  // Both lambdas read members declared further down, which are initialised after the pager, so
  // they must not run while it is being constructed.
  AddressBookVersionPager pager{[this](const std::string& printer_id, const Deadline&) {
                                  ++listings;
                                  last_printer = printer_id;
                                  return listing;
                                },
                                [this] { return now; }};
  Json listing = records(5);
  int listings = 0;
  std::string last_printer;
  double now = 1000;
  Deadline deadline = Deadline::after(10);
};

TEST_F(PagerTest, LaterPagesComeFromTheFrozenFirstListing) {
  Json first = pager.page("P1", std::nullopt, 2, deadline);
  ASSERT_TRUE(first["next_cursor"].is_string());
  std::string cursor = first["next_cursor"];
  EXPECT_TRUE(cursor.starts_with("s1."));
  // The prefix "s1." takes 3 characters and the token 24.
  EXPECT_EQ(cursor.size(), 27u);
  EXPECT_EQ(cursor.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(first["items"].size(), 2u);
  EXPECT_NO_THROW(validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, first, ""));

  listing = records(1);  // the backend changes; the snapshot does not
  Json second = pager.page("P1", cursor, 2, deadline);
  Json third = pager.page("P1", second["next_cursor"].get<std::string>(), 2, deadline);
  EXPECT_EQ(listings, 1);
  // Five records in pages of two split as 1-2, 3-4 and 5. The last page carries no cursor, and
  // handing it out also drops the snapshot.
  EXPECT_EQ(second["items"][0]["id"], 3);
  EXPECT_EQ(third["items"].size(), 1u);
  EXPECT_TRUE(third["next_cursor"].is_null());
  EXPECT_EQ(pager.snapshot_count(), 0u);
}

TEST_F(PagerTest, CursorsAreSingleUseExpireAndBelongToOnePrinter) {
  struct Case {
    const char* name;
    std::function<std::string(AddressBookVersionPager&, const std::string& cursor)> use;
  };
  const Case cases[] = {
      {"used twice",
       [this](AddressBookVersionPager& p, const std::string& cursor) {
         // This page holds records 3 and 4 with 5 still to come, so the second use is refused for
         // the reuse and not because the listing had run out.
         p.page("P1", cursor, 2, deadline);
         return protocol_failure([&] { p.page("P1", cursor, 2, deadline); });
       }},
      {"after 300 seconds",
       [this](AddressBookVersionPager& p, const std::string& cursor) {
         // Exactly 300 seconds is already too late.
         now += 300;
         return protocol_failure([&] { p.page("P1", cursor, 2, deadline); });
       }},
      {"for another printer",
       [this](AddressBookVersionPager& p, const std::string& cursor) {
         return protocol_failure([&] { p.page("P2", cursor, 2, deadline); });
       }},
      {"inner cursor", [this](AddressBookVersionPager& p, const std::string&) {
         return protocol_failure([&] { p.page("P1", encode_page_cursor(2), 2, deadline); });
       }},
      {"unknown token", [this](AddressBookVersionPager& p, const std::string&) {
         // Prefix and length match a real cursor, so only the lookup of the token can refuse it.
         return protocol_failure([&] { p.page("P1", "s1.AAAAAAAAAAAAAAAAAAAAAAAA", 2, deadline); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh cursor. The clock is not set back after the expiry case, which
    // does no harm because later cursors are issued at the later time.
    std::string cursor = pager.page("P1", std::nullopt, 2, deadline)["next_cursor"];
    EXPECT_EQ(c.use(pager, cursor), "invalid_cursor");
  }
  // Just inside the lifetime a cursor still works.
  std::string cursor = pager.page("P1", std::nullopt, 2, deadline)["next_cursor"];
  // The expiry case left the clock at 1300, so this cursor is issued at 1300 and used at 1599.9.
  now += 299.9;
  EXPECT_NO_THROW(pager.page("P1", cursor, 2, deadline));
}

TEST_F(PagerTest, ASeventeenthListingEvictsTheOldest) {
  std::vector<std::string> cursors;
  // One record per page leaves four of the five unread, so each listing keeps a snapshot. The
  // clock stands still, so the loss of the first cursor comes from the limit of 16 and not from
  // age.
  for (int i = 0; i < 17; ++i) cursors.push_back(pager.page("P1", std::nullopt, 1, deadline)["next_cursor"]);
  EXPECT_EQ(pager.snapshot_count(), 16u);
  EXPECT_EQ(protocol_failure([&] { pager.page("P1", cursors[0], 1, deadline); }), "invalid_cursor");
  EXPECT_NO_THROW(pager.page("P1", cursors[1], 1, deadline));
  EXPECT_NO_THROW(pager.page("P1", cursors[16], 1, deadline));
}

TEST_F(PagerTest, RefusesHistoriesOverAThousand) {
  // The limit is inclusive: 1001 records are refused and 1000 pass, on the same pager, which stays
  // usable after the refusal.
  listing = records(1001);
  try {
    pager.page("P1", std::nullopt, 10, deadline);
    FAIL() << "accepted";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Address-book version history is too large.");
  }
  listing = records(1000);
  EXPECT_EQ(pager.page("P1", std::nullopt, 100, deadline)["items"].size(), 100u);
}

TEST_F(PagerTest, APageNearTheSizeCapStillFitsWithItsLongerCursor) {
  listing = Json::array();
  for (int i = 1; i <= 300; ++i) {
    Json record = version_record(i);
    // A hundred such records hold 25,000 characters in names alone, so a page may come back with
    // fewer than the 100 asked for. The test therefore checks the order and total of the ids, not
    // the size of each page.
    record["original_filename"] = std::string(250, 'n');
    listing.push_back(record);
  }
  std::optional<std::string> cursor;
  int seen = 0;
  // The bound ends the test if the cursors never run out. Reaching 300 within 20 pages needs at
  // least 15 records a page on average.
  for (int pages = 0; pages < 20; ++pages) {
    Json page = pager.page("P1", cursor, 100, deadline);
    EXPECT_NO_THROW(validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, page, ""));
    for (const auto& item : page["items"]) EXPECT_EQ(item["id"], ++seen);
    if (page["next_cursor"].is_null()) break;
    cursor = page["next_cursor"].get<std::string>();
  }
  EXPECT_EQ(seen, 300);
}

class BoundedReadTest : public ServiceStateTest {};

TEST_F(BoundedReadTest, FilesMustStayInsideTheirDirectoryAndHaveASaneSize) {
  fs::path inside = root() / "dest";
  fs::create_directories(inside / "sub");
  std::ofstream(inside / "sub" / "book.udf") << "book";
  std::ofstream(inside / "empty.udf");
  std::ofstream(root() / "outside.udf") << "secret";
  // The two links differ only in where they lead: what counts is the resolved target, not the
  // place of the link itself.
  fs::create_symlink(root() / "outside.udf", inside / "link.udf");
  fs::create_symlink(inside / "sub" / "book.udf", inside / "inner-link.udf");

  EXPECT_EQ(read_bounded_service_file(inside / "sub" / "book.udf", inside), "book");
  EXPECT_EQ(read_bounded_service_file(inside / "inner-link.udf", inside), "book");
  // A missing file or root gives the same message as an escape, so the caller cannot tell them
  // apart. Only a file that was found inside the root gets as far as the size check.
  struct Case {
    const char* name;
    fs::path path;
    fs::path root;
    const char* message;
  };
  const Case cases[] = {
      {"link leaving the directory", inside / "link.udf", inside, "Address-book backup escaped the service destination."},
      {"dot-dot path", inside / ".." / "outside.udf", inside, "Address-book backup escaped the service destination."},
      {"missing file", inside / "nothing.udf", inside, "Address-book backup escaped the service destination."},
      {"missing root", inside / "sub" / "book.udf", root() / "none", "Address-book backup escaped the service destination."},
      {"the root itself", inside, inside, "Address-book backup escaped the service destination."},
      {"empty file", inside / "empty.udf", inside, "Address-book backup size is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_bounded_service_file(c.path, c.root);
      // ADD_FAILURE records the failure without leaving the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "read";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(MappingResult, OnlyObjectsPass) {
  EXPECT_EQ(mapping_result(Json{{"a", 1}}, "Counter report"), (Json{{"a", 1}}));
  try {
    // An array is valid JSON but still refused. The label given by the caller opens the message.
    mapping_result(Json::array(), "Machine profile load");
    FAIL() << "accepted";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Machine profile load returned an invalid result.");
  }
}

}  // namespace
}  // namespace quorvan
