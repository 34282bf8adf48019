/*
 * Checks the string-level functions of the Pantum address book: encoding and decoding one entry,
 * naming the property that stores it, judging the answer to a save, and reading the entries out of
 * the device page. The inputs are built in memory, so no device or simulator takes part. The
 * helpers work in layers: entry_json makes one object, entries_json joins several with commas, and
 * page_with places their Base64 form inside the script text that the page parser searches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/pantum/pantum_address_book.h"

namespace quorvan {
namespace {

// Takes text that is already Base64. The script adds the square brackets around the decoded text,
// so callers encode bare objects joined by commas and not a JSON array.
std::string page_with(const std::string& encoded) {
  return "<script>var SN = {DATA:{}};\nSN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('" + encoded +
         "') + \"]\");\n</script>";
}

// Pastes both arguments in without JSON escaping, so they must hold no quotes or backslashes. The
// port and the record number are quoted on purpose, since the parser refuses numbers there.
std::string entry_json(const std::string& name, const std::string& record) {
  return R"({"name":")" + name + R"(","addr":"HOST","path":"/Share","port":"445","anony":"0","user":"scan",)" +
         R"("pswd":"pw","record_id":")" + record + R"("})";
}

// Gives entry i the name "E" plus i and the record number i. A count of 2 yields E0 with record
// "0", a comma, then E1 with record "1".
std::string entries_json(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "," : "") + entry_json("E" + std::to_string(i), std::to_string(i));
  return text;
}

TEST(PantumOmval, EncodesTheSevenValuesInOrder) {
  // Only five values are set here; the 445 and the 0 in the expected text are supplied by the code
  // under test.
  PantumEntryValues values;
  values.name = "Scan";
  values.addr = "HOST";
  values.path = "/ScanFolder";
  values.user = "scan";
  values.pswd = "pässword";
  std::string text = pantum_omval_text(values);
  EXPECT_EQ(text,
            "<omval#0>8<0><omval#1>Scan<1><omval#2>HOST<2><omval#3>/ScanFolder<3><omval#4>445<4><omval#5>0<5>"
            "<omval#6>scan<6><omval#7>pässword<7>");
  // The encoded form is plain Base64 over the same text, and decoding returns equal values, so the
  // two-byte "ä" has to survive both directions.
  EXPECT_EQ(decode_base64(encode_pantum_entry(values)), text);
  EXPECT_EQ(decode_pantum_omval_text(text), values);
  // Decoding must use up the whole text: one extra character after the last closing tag refuses
  // everything instead of being ignored.
  EXPECT_EQ(decode_pantum_omval_text(text + "x"), std::nullopt);
  EXPECT_EQ(decode_pantum_omval_text("<omval#0>7<0>"), std::nullopt);
}

TEST(PantumOmval, AuthorHeaderAndPropertyNames) {
  EXPECT_EQ(pantum_author_header("admin", "admin"), "YWRtaW46YWRtaW4=");
  // A colon inside the password is kept as it is, and "ä" goes in as its UTF-8 bytes.
  EXPECT_EQ(decode_base64(pantum_author_header("ädmin", "p:w")), "ädmin:p:w");
  // The flag puts a minus sign before the record number. The scan destination tests expect that
  // form when an existing entry is replaced and the plain form when one is added.
  EXPECT_EQ(pantum_property_name(3, false), "omSmbinfoList.3");
  EXPECT_EQ(pantum_property_name(17, true), "omSmbinfoList.-17");
}

TEST(PantumOmval, RecordNumbers) {
  // Digits only, from 0 to 255. Leading zeros are fine ("007" gives 7), while the 23-digit text
  // must be refused and not wrap round to a small number.
  struct Case {
    const char* text;
    std::optional<unsigned> expected;
  } cases[] = {
      {"0", 0u},        {"42", 42u},       {"255", 255u},  {"007", 7u},   {"256", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt}, {"1a", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pantum_record_number(c.text), c.expected) << "record " << c.text;
}

TEST(PantumSaveAnswer, AcknowledgementForms) {
  // Result must be the whole key and its value exactly zero, bare or in quotes. Opening and
  // closing quotes have to be of the same kind, and spaces or line breaks around the colon do no
  // harm. A zero followed by more characters, as in 01 or 0.5, is no acknowledgement.
  struct Case {
    const char* body;
    bool acknowledged;
  } cases[] = {
      {R"({"Result":"0"})", true},
      {R"({'Result': 0})", true},
      {"{\"Result\" :\n 0 }", true},
      {R"({"Result":0})", true},
      {R"({"Result":'0'})", true},
      {R"({"Error":"none","Result":"0","Data":""})", true},
      {R"({"Result":"1"})", false},
      {R"({"Result":01})", false},
      {R"({"Result":0.5})", false},
      {R"({"Result":"01"})", false},
      {R"({"Result":"0})", false},
      {R"({"Result':0})", false},
      {R"({Result:0})", false},
      {R"({"ErrResult":"0"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pantum_save_acknowledged(c.body), c.acknowledged) << c.body;
}

TEST(PantumAddressBookPage, ReadsEntries) {
  // The second entry carries two members the parser does not need, one of them a nested object, to
  // show that extras do not get an entry refused.
  std::string two = entry_json("Scan", "0") + R"(,{"name":"Ünïcode","addr":"10.0.0.5","path":"/S","port":"445",)" +
                    R"("anony":"0","user":"u","pswd":"p","record_id":"7","type":"smb","extra":{"x":1}})";
  auto entries = parse_pantum_address_book(page_with(encode_base64(two)));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (PantumAddressBookEntry{"Scan", "HOST", "/Share", "445", "0", "scan", "pw", "0"}));
  EXPECT_EQ(entries[1].name, "Ünïcode");
  EXPECT_EQ(entries[1].record_id, "7");

  // The spacing between the tokens may vary or be absent, and nothing is needed after the closing
  // quote and parenthesis. An assignment that does not fit must not end the search, as a later one
  // may be complete.
  struct Layout {
    const char* name;
    std::string page;
    std::size_t count;
  } layouts[] = {
      {"compact", "SN.DATA.omSmbinfoList=eval(\"[\"+DecodeBase64('" + encode_base64(entry_json("A", "0")) + "')+\"]\")", 1},
      {"spaced", "SN.DATA.omSmbinfoList \t=\n eval(  \"[\"\n+\tDecodeBase64('" + encode_base64(entry_json("A", "0")) + "')", 1},
      {"empty book", page_with(""), 0},
      {"first incomplete, second complete",
       "SN.DATA.omSmbinfoList = eval(x); SN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('" +
           encode_base64(entry_json("A", "0")) + "')",
       1},
      {"sixty entries", page_with(encode_base64(entries_json(60))), 60},
  };
  for (const auto& l : layouts) EXPECT_EQ(parse_pantum_address_book(l.page).size(), l.count) << l.name;
}

TEST(PantumAddressBookPage, RefusesWhatIsNotAnAddressBook) {
  std::string json_at_cap = entry_json("A", "0");
  // Trailing spaces are valid JSON, so this brings the text to exactly the cap without changing
  // its single entry.
  json_at_cap += std::string(MAX_PANTUM_ADDRESS_BOOK_BYTES - json_at_cap.size(), ' ');
  EXPECT_EQ(parse_pantum_address_book(page_with(encode_base64(json_at_cap))).size(), 1u);

  // Each page breaks one rule. In "two lists" the added brackets turn the text into [A],[B], which
  // is two arrays and not one. "Other variable" shows that a name merely starting with
  // omSmbinfoList does not count. The last two cases go one past a limit: 61 entries, where 60 are
  // read above, and one byte over the cap accepted above.
  struct Case {
    const char* name;
    std::string page;
  } cases[] = {
      {"no assignment", "<html>SN.DATA.omSmbinfoCount = new OM('MQ==');</html>"},
      {"other variable", "SN.DATA.omSmbinfoListX = eval(\"[\" + DecodeBase64('e30=')"},
      {"no closing quote", "SN.DATA.omSmbinfoList = eval(\"[\" + DecodeBase64('e30="},
      {"character outside Base64", page_with("e30*")},
      {"length not a multiple of four", page_with("e30")},
      {"padding inside", page_with("QQ==QQ==")},
      {"not UTF-8", page_with(encode_base64("\"\xff\""))},
      {"not JSON", page_with(encode_base64("{name:1}"))},
      {"two lists", page_with(encode_base64(entry_json("A", "0") + "],[" + entry_json("B", "1")))},
      {"element not an object", page_with(encode_base64(entry_json("A", "0") + ",1"))},
      {"missing member", page_with(encode_base64(R"({"name":"A","addr":"H","path":"/S","port":"445","anony":"0","user":"u","pswd":"p"})"))},
      {"number member", page_with(encode_base64(R"({"name":"A","addr":"H","path":"/S","port":445,"anony":"0","user":"u","pswd":"p","record_id":"0"})"))},
      {"null member", page_with(encode_base64(R"({"name":null,"addr":"H","path":"/S","port":"445","anony":"0","user":"u","pswd":"p","record_id":"0"})"))},
      {"sixty-one entries", page_with(encode_base64(entries_json(61)))},
      {"one byte over the cap", page_with(encode_base64(json_at_cap + " "))},
  };
  for (const auto& c : cases)
    EXPECT_THROW(parse_pantum_address_book(c.page), PantumAddressBookError) << c.name;
}

}  // namespace
}  // namespace quorvan
