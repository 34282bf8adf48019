/*
 * Tests how Canon address book files are checked, extended and searched: the entry's own
 * validation, the CSV update, the limits on CSV structure, the name lookup and the LDIF append.
 * Many tests compare the complete output text, so a change in column order, quoting or line ends
 * shows up. They share one valid SMB entry, which a test alters where needed, and a helper that
 * turns a ValueError into its message, where empty text means nothing was refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/canon/canon_address_book_entry.h"
#include "core/canon/canon_csv_address_book.h"
#include "core/canon/canon_csv_structure.h"
#include "core/canon/canon_ldif_address_book.h"
#include "core/canon/csv_records.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The UTF-8 byte order mark. Updated CSV files are expected to start with it even when the input
// had none.
const std::string BOM = "\xEF\xBB\xBF";

std::string fixture(const std::string& name) {
  // Binary mode keeps line ends and the byte order mark as stored. A file that cannot be opened
  // gives an empty string, so the failure shows in the test's own checks.
  std::ifstream in(std::string(QUORVAN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

CanonAddressBookEntry scan_entry(const std::string& name = "ScanFolder") {
  CanonAddressBookEntry entry;
  entry.display_name = name;
  // Without the C++ escapes this is \\PC-01\ScanFolder\in: host PC-01, share ScanFolder, subfolder
  // in. The expected rows and records below are built from these parts.
  entry.smb_path = "\\\\PC-01\\ScanFolder\\in";
  entry.username = "scan";
  entry.password = "s3cret";
  return entry;
}

// Splits at LF only, so a carriage return would stay in the line. A final LF adds no empty line at
// the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Column name -> value of the data row whose cn is `name`.
std::map<std::string, std::string> row_named(const std::string& csv, const std::string& name) {
  // The first record of the body holds the column names, so data rows start at 1. Without a match
  // the map is empty, and lookups in it then compare as "".
  CanonCsvParts parts = split_canon_csv(csv);
  std::vector<CsvRecord> records = read_csv_records(parts.body);
  for (std::size_t i = 1; i < records.size(); ++i) {
    std::map<std::string, std::string> row;
    // Stops at the shorter of the two, so cells missing from a short row have no entry in the map.
    for (std::size_t c = 0; c < records[0].size() && c < records[i].size(); ++c) row[records[0][c]] = records[i][c];
    if (row["cn"] == name) return row;
  }
  return {};
}

// Catches ValueError only; another exception type escapes and fails the test instead of passing as
// a message.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

// ---- entry ------------------------------------------------------------------------------------

TEST(CanonAddressBookEntry, ValidationRefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    std::function<void(CanonAddressBookEntry&)> change;
    std::string error;  // empty: valid
  };
  // Each case changes a fresh valid entry. Host and share may replace the path, the destination
  // type is accepted in different letter cases, and an unsupported one is quoted back as it was
  // given.
  const std::vector<Case> cases = {
      {"smb path", [](CanonAddressBookEntry&) {}, ""},
      {"smb parts", [](CanonAddressBookEntry& e) { e.smb_path = ""; e.smb_host = "PC-01"; e.smb_share = "Scans"; }, ""},
      {"blank name", [](CanonAddressBookEntry& e) { e.display_name = "  "; }, "Display name is required."},
      {"smb without share", [](CanonAddressBookEntry& e) { e.smb_path = "\\\\PC-01"; },
       "SMB path must include a server and share name."},
      {"email ok", [](CanonAddressBookEntry& e) { e.destination_type = "Email"; e.email = "a@b.test"; }, ""},
      {"email missing", [](CanonAddressBookEntry& e) { e.destination_type = "email"; },
       "Email address is required for Email destinations."},
      {"fax missing", [](CanonAddressBookEntry& e) { e.destination_type = "FAX"; },
       "Fax number is required for Fax destinations."},
      {"other type", [](CanonAddressBookEntry& e) { e.destination_type = "Ftp"; }, "Unsupported Canon destination type: Ftp"},
  };
  for (const auto& c : cases) {
    CanonAddressBookEntry entry = scan_entry();
    c.change(entry);
    EXPECT_EQ(error_of([&] { entry.validate(); }), c.error) << c.name;
  }
}

TEST(CanonAddressBookEntry, LogFormMasksThePasswordOnly) {
  CanonAddressBookEntry entry = scan_entry();
  entry.port = 445;
  Json form = entry.log_form();
  EXPECT_EQ(form["password"], "********");
  EXPECT_EQ(form["username"], "scan");
  EXPECT_EQ(form["port"], 445);
  // The exact count makes a field that is added to or dropped from the log form show up here.
  EXPECT_EQ(form.size(), 14u);
  EXPECT_EQ(form.begin().key(), "display_name");
  // An empty password stays empty instead of being masked, so a log still tells whether one was
  // set.
  entry.password.clear();
  EXPECT_EQ(entry.log_form()["password"], "");
}

// ---- CSV update -------------------------------------------------------------------------------

TEST(CanonCsvUpdate, AppendsAfterTheHighestIndexAndKeepsTheLayout) {
  std::string out = update_canon_csv_address_book(fixture("imagerunner_list.csv"), scan_entry());
  ASSERT_TRUE(out.starts_with(BOM));
  std::vector<std::string> lines = lines_of(out.substr(BOM.size()));
  // Two comment lines, an empty line, the column row, two existing entries and the new one make
  // seven.
  ASSERT_EQ(lines.size(), 7u) << out;
  EXPECT_EQ(lines[0], "# Canon imageRUNNER ADVANCE address list export");
  EXPECT_EQ(lines[1], "# Version: 1.2");
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(lines[3].starts_with("objectclass,cn,cnread,"));
  EXPECT_TRUE(lines[4].starts_with("email,Reception,"));
  EXPECT_TRUE(lines[5].starts_with("remotefilesystem,Archive,"));
  // Output lines end in LF alone.
  EXPECT_EQ(out.find('\r'), std::string::npos);

  auto row = row_named(out, "ScanFolder");
  // One past the highest index in the exported list.
  EXPECT_EQ(row["indxid"], "206");
  EXPECT_EQ(row["objectclass"], "remotefilesystem");
  EXPECT_EQ(row["cnread"], "ScanFolder");
  EXPECT_EQ(row["url"], "PC-01");
  // The host goes to `url`, while share and subfolder are joined in `path`.
  EXPECT_EQ(row["path"], "ScanFolder\\in");
  EXPECT_EQ(row["protocol"], "smb");
  EXPECT_EQ(row["username"], "scan");
  EXPECT_EQ(row["pwd"], "s3cret");
  EXPECT_EQ(row["subdbid"], "1");
  EXPECT_EQ(row["enablepartial"], "off");
  EXPECT_EQ(row["accesscode"], "0");
  EXPECT_EQ(row["cnreadlang"], "en");
  EXPECT_EQ(row["mailaddress"], "");
  // A time-based (version 1) UUID.
  EXPECT_TRUE(std::regex_match(row["uuid"], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << row["uuid"];
}

TEST(CanonCsvUpdate, HeaderOnlyExportGetsTheDefaultColumnsAndIndex201) {
  // The Crypto line is dropped, CRLF becomes LF, and an empty line is put between the comments and
  // the default column row. With no rows to count from, the first index is 201.
  std::string out = update_canon_csv_address_book("\xEF\xBB\xBF# Address Book\r\n# Crypto Type: none\r\n", scan_entry());
  EXPECT_EQ(out, BOM +
                     "# Address Book\n\n"
                     "objectclass,cn,cnread,cnshort,subdbid,url,path,protocol,username,pwd,indxid\n"
                     "remotefilesystem,ScanFolder,ScanFolder,,1,PC-01,ScanFolder\\in,smb,scan,s3cret,201\n");
}

TEST(CanonCsvUpdate, CryptoHeaderLinesAreDroppedInAnyCase) {
  // "#CRYPTO mode on" goes although it has capitals and no space after the #. The next line stays
  // because a colon, not a space, follows the word. The only column is cn, so the new row is just
  // the name.
  std::string out = update_canon_csv_address_book("# keep me\n#CRYPTO mode on\n# crypto: no space kept\ncn\n", scan_entry());
  EXPECT_EQ(out, BOM + "# keep me\n# crypto: no space kept\n\ncn\nScanFolder\n");
}

TEST(CanonCsvUpdate, QuotesOnlyWhereNeeded) {
  // The second cell's value is say "hi", with its quotes doubled in the file. In the new row only
  // the name contains a comma, so only the name is quoted.
  std::string in = "cn,username,indxid\n\"Smith, J\",\"say \"\"hi\"\"\",201\n";
  std::string out = update_canon_csv_address_book(in, scan_entry("Scans, Floor 2"));
  EXPECT_EQ(out, BOM + "cn,username,indxid\n\"Smith, J\",\"say \"\"hi\"\"\",201\n\"Scans, Floor 2\",scan,202\n");
}

TEST(CanonCsvUpdate, NonNumericAndShortRowsAreKept) {
  // "abc" is not a number and 0199 lies below the starting range, so the new row gets 201, not
  // 200. The short row is padded to three cells, the long one loses its fourth, and the spaces
  // around 0199 survive.
  std::string in = "cn,indxid,pwd\nA,abc\nB, 0199 ,x,extra\n";
  std::string out = update_canon_csv_address_book(in, scan_entry());
  EXPECT_EQ(out, BOM + "cn,indxid,pwd\nA,abc,\nB, 0199 ,x\nScanFolder,201,s3cret\n");
}

TEST(CanonCsvUpdate, DuplicateNameInAnyNameColumnIsRefusedWithoutOverwrite) {
  // The cn cell is empty; the match comes from the Name column and ignores letter case.
  std::string in = "cn,Name,indxid\n,scanfolder,201\n";
  EXPECT_EQ(error_of([&] { update_canon_csv_address_book(in, scan_entry()); }),
            "Canon address book entry 'ScanFolder' already exists.");
}

TEST(CanonCsvUpdate, OverwriteReplacesEveryDuplicateKeepingItsIdentity) {
  // Two rows match the name in different letter case. The first has an index, a UUID, an access
  // code and a language to keep; the second has none of them.
  std::string in =
      "cn,url,path,pwd,indxid,uuid,accesscode,cnreadlang\n"
      "SCANFOLDER,old,oldshare,oldpw,207,11111111-2222-1333-8444-555555555555,1234,ja\n"
      "Other,x,y,z,208,,,\n"
      "scanfolder,old2,s,p,,,,\n";
  std::string out = update_canon_csv_address_book(in, scan_entry(), true);
  std::vector<std::string> lines = lines_of(out.substr(BOM.size()));
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[1], "ScanFolder,PC-01,ScanFolder\\in,s3cret,207,11111111-2222-1333-8444-555555555555,1234,ja");
  EXPECT_EQ(lines[2], "Other,x,y,z,208,,,");
  // The missing index stays empty, while access code and language get 0 and en. The two checks
  // leave the UUID column between them open.
  EXPECT_THAT(lines[3], ::testing::StartsWith("ScanFolder,PC-01,ScanFolder\\in,s3cret,,"));
  EXPECT_THAT(lines[3], ::testing::EndsWith(",0,en"));
}

TEST(CanonCsvUpdate, KnownColumnsOfOtherLayoutsAreFilled) {
  CanonAddressBookEntry entry = scan_entry();
  entry.domain = "OFFICE";
  entry.port = 445;
  // Here the names are spelled with capitals and spaces. Folder Path takes the full network path,
  // unlike `path` in the other layout, and the unknown column stays empty.
  std::string in = "Name,Type,Host Name,Share,Folder Path,User Name,Domain,Port,Unknown\n";
  std::string out = update_canon_csv_address_book(in, entry);
  EXPECT_EQ(out, BOM + in + "ScanFolder,SMB,PC-01,ScanFolder,\\\\PC-01\\ScanFolder\\in,scan,OFFICE,445,\n");
}

TEST(CanonCsvUpdate, NonSmbEntriesLeaveTheFolderColumnsEmpty) {
  CanonAddressBookEntry entry;
  entry.display_name = "Sales";
  entry.destination_type = "email";
  entry.email = "sales@example.test";
  // The layout has url, path and protocol columns, but an email entry has no folder to put in
  // them.
  std::string out = update_canon_csv_address_book("objectclass,cn,mailaddress,url,path,protocol\n", entry);
  EXPECT_EQ(out, BOM + "objectclass,cn,mailaddress,url,path,protocol\nemail,Sales,sales@example.test,,,\n");
}

TEST(CanonCsvUpdate, BadSmbPathIsRefused) {
  CanonAddressBookEntry entry = scan_entry();
  // The colon makes the share name invalid, so nothing is written.
  entry.smb_path = "\\\\PC-01\\Sc:ans";
  EXPECT_EQ(error_of([&] { update_canon_csv_address_book("cn\n", entry); }), "SMB share name is invalid.");
}

// ---- structure limits -------------------------------------------------------------------------

std::string rows(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "r\n";
  return out;
}

std::string header_lines(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "# h\n";
  return out;
}

std::string columns(std::size_t count) {
  std::string out;
  // The comma goes before each name but the first: 3 columns give "c,c,c".
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",c" : "c");
  return out + "\n";
}

TEST(CanonCsvStructure, LimitsHoldAtTheirExactBoundaries) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: accepted
  };
  // The line feed counts toward the limit: one byte less than the limit plus LF is just allowed,
  // and the full limit plus LF is one byte too many.
  std::string line_at_limit = "cn\n" + std::string(MAX_CANON_CSV_LINE_BYTES - 1, 'a') + "\n";
  std::string line_over = "cn\n" + std::string(MAX_CANON_CSV_LINE_BYTES, 'a') + "\n";
  std::string size_base = "cn\n";
  // Fills up to exactly the size limit, so the "file over limit" case exceeds it by a single byte.
  std::string file_at_limit = size_base + std::string(MAX_CANON_PARSEABLE_CSV_BYTES - size_base.size(), 'a');
  // Limits are tested on both sides: 5000 rows pass and 5001 do not, likewise 128 and 129 for
  // comment lines and for columns. The physical lines case has 128 + 3 + 1 + 5000 = 5132 lines and
  // is refused although its row count alone would pass. Invalid UTF-8 is refused in the column row
  // but accepted in comments and data rows.
  const std::vector<Case> cases = {
      {"rows at limit", "cn\n" + rows(5000), ""},
      {"rows over limit", "cn\n" + rows(5001), CANON_CSV_ROWS_MESSAGE},
      {"blank lines are not rows", "cn\n" + rows(5000) + "\n \n", ""},
      {"headers at limit", header_lines(128) + "cn\n", ""},
      {"headers over limit", header_lines(129) + "cn\n", CANON_CSV_HEADER_MESSAGE},
      {"BOM before the header", BOM + header_lines(129) + "cn\n", CANON_CSV_HEADER_MESSAGE},
      {"columns at limit", columns(128), ""},
      {"columns over limit", columns(129), CANON_CSV_COLUMNS_MESSAGE},
      {"quoted commas are one column", "\"" + std::string(200, ',') + "\"\n", ""},
      {"line at limit", line_at_limit, ""},
      {"line over limit", line_over, CANON_CSV_LINE_MESSAGE},
      {"last line without LF over limit", "cn\n" + std::string(MAX_CANON_CSV_LINE_BYTES + 1, 'a'), CANON_CSV_LINE_MESSAGE},
      {"physical lines over limit", header_lines(128) + std::string(3, '\n') + "cn\n" + rows(5000),
       CANON_CSV_ROWS_MESSAGE},
      {"file over limit", file_at_limit + "a", CANON_CSV_SIZE_MESSAGE},
      {"column row not UTF-8", "# fine \xff\ncn,\xff\xfe\n", CANON_CSV_COLUMN_ROW_ENCODING_MESSAGE},
      {"invalid bytes in rows", "cn\nab\xff\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { check_canon_csv_structure(c.content); }), c.error) << c.name;
  // The content passes the size check, but its second line alone is far beyond the line limit.
  EXPECT_EQ(error_of([&] { check_canon_csv_structure(file_at_limit); }), CANON_CSV_LINE_MESSAGE)
      << "one long line is refused for its length, not its size";
}

TEST(CanonCsvStructure, UpdateAndContainsRefuseBeforeParsing) {
  // One row over the limit. Both functions must give the structure message, which shows that they
  // run the check themselves.
  std::string too_many = "cn\n" + rows(5001);
  EXPECT_EQ(error_of([&] { update_canon_csv_address_book(too_many, scan_entry()); }), CANON_CSV_ROWS_MESSAGE);
  EXPECT_EQ(error_of([&] { canon_csv_contains_entry(too_many, "r"); }), CANON_CSV_ROWS_MESSAGE);
}

TEST(CanonCsvStructure, SplitKeepsHeadersAndJoinsTheBody) {
  // CRLF, a lone CR, a vertical tab and U+2028 all end a line here, and the invalid byte \xff is
  // dropped, so the last row becomes "a,b" and "z". The literals are split because a hex escape
  // would otherwise take in the following c or b as another digit.
  CanonCsvParts parts = split_canon_csv(BOM + "\n# one\r\n\r\n# Crypto x\r#two\x0b" "cn,x\r\n\r\na,\xff" "b\xe2\x80\xa8z\n");
  EXPECT_THAT(parts.header_lines, ElementsAre("# one", "#two"));
  EXPECT_EQ(parts.body, "cn,x\na,b\nz");
}

// ---- contains ---------------------------------------------------------------------------------

TEST(CanonCsvContains, MatchesTrimmedNamesInAnyCase) {
  std::string csv = fixture("imagerunner_list.csv");
  struct Case {
    const char* wanted;
    bool found;
  };
  // The whole name must match after trimming: "Arch" is only a part of "Archive", and blank input
  // finds nothing.
  const std::vector<Case> cases = {{"Archive", true}, {"  archive ", true}, {"ARCHIVE", true},
                                   {"Arch", false},   {"", false},          {"   ", false}};
  for (const auto& c : cases) EXPECT_EQ(canon_csv_contains_entry(csv, c.wanted), c.found) << c.wanted;
  // The cn cell is empty, so the match comes from Destination Name, with the stored trailing space
  // ignored.
  EXPECT_TRUE(canon_csv_contains_entry("Destination Name,cn\nSales ,\n", "sales"));
  EXPECT_FALSE(canon_csv_contains_entry("# only a header\n", "sales"));
}

// ---- LDIF -------------------------------------------------------------------------------------

TEST(CanonLdifAppend, OneEmptyLineSeparatesTheNewRecord) {
  // The record expected for scan_entry; its password has no line here.
  const std::string record =
      "dn: cn=ScanFolder,ou=addressbook\n"
      "objectClass: top\n"
      "objectClass: canonAddressBookEntry\n"
      "cn: ScanFolder\n"
      "destinationType: SMB\n"
      "smbHost: PC-01\n"
      "smbShare: ScanFolder\n"
      "smbSubfolder: in\n"
      "uid: scan\n";
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  // However the content ends, trailing white space is cut and exactly one empty line precedes the
  // record. Empty content therefore yields a single leading line feed.
  const std::vector<Case> cases = {
      {"two line feeds", "dn: cn=A,ou=addressbook\ncn: A\n\n", "dn: cn=A,ou=addressbook\ncn: A\n\n" + record},
      {"no line feed", "dn: cn=A,ou=addressbook\ncn: A", "dn: cn=A,ou=addressbook\ncn: A\n\n" + record},
      {"trailing spaces", "cn: A\r\n \t\n", "cn: A\n\n" + record},
      {"empty", "", "\n" + record},
  };
  for (const auto& c : cases) EXPECT_EQ(append_canon_ldif_address_book(c.content, scan_entry()), c.expected) << c.name;
}

TEST(CanonLdifAppend, NonSmbEntriesHaveNoFolderLinesAndNoPasswordIsWritten) {
  CanonAddressBookEntry entry;
  entry.display_name = "Fax Desk";
  entry.destination_type = "fax";
  entry.fax_number = "0123";
  entry.password = "never";
  std::string out = append_canon_ldif_address_book("", entry);
  // Neither the fax number nor the password appears, and there are no smb lines.
  EXPECT_EQ(out, "\ndn: cn=Fax Desk,ou=addressbook\nobjectClass: top\nobjectClass: canonAddressBookEntry\ncn: Fax "
                 "Desk\ndestinationType: FAX\n");
  EXPECT_EQ(append_canon_ldif_address_book("", scan_entry()).find("s3cret"), std::string::npos);
}

TEST(CanonLdifAppend, ValuesCannotBreakOutOfTheirLineOrName) {
  // A line break in a value would start a new attribute line, so it is refused and not escaped.
  EXPECT_EQ(error_of([&] { append_canon_ldif_address_book("", scan_entry("A\ncn: injected")); }),
            "Canon LDIF values cannot contain line breaks.");
  CanonAddressBookEntry entry = scan_entry();
  entry.username = "scan\r\nuserPassword: x";
  EXPECT_EQ(error_of([&] { append_canon_ldif_address_book("", entry); }), "Canon LDIF values cannot contain line breaks.");
  std::string out = append_canon_ldif_address_book("", scan_entry("Scans, Floor+2"));
  // Comma and plus separate parts of a distinguished name, so they are escaped in the dn line; the
  // cn line carries the plain value.
  EXPECT_THAT(out, HasSubstr("dn: cn=Scans\\, Floor\\+2,ou=addressbook\n"));
  EXPECT_THAT(out, HasSubstr("\ncn: Scans, Floor+2\n"));
}

}  // namespace
}  // namespace quorvan
