/*
 * Runs the text-parsing helpers for the printer's web pages against fixed strings and compares
 * their results, with no connection to a device. Most suites are tables: a case struct holds the
 * input and the expected answer, one TEST_P body makes the call, and the case name becomes the
 * test's suffix. The checks cover the session token, address book entries, replies to steps and
 * confirmations, form fields, file names and the login answer. Some bodies chain two helpers, so
 * those cases fix how the pair works together.
 */
#include "core/ricoh/ricoh_wim_pages.h"

#include <gtest/gtest.h>

namespace quorvan {
namespace {

// Shared by the token and entry index suites. An empty expected means the helper must find
// nothing. The name must be unique within its suite and hold only letters, digits and underscores,
// because GoogleTest builds the test name from it.
struct TextRule {
  const char* name;
  std::string input;
  std::optional<std::string> expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Failure messages then show the case name instead of a dump of the struct.
void PrintTo(const TextRule& c, std::ostream* out) { *out << c.name; }

class WimTokenTest : public testing::TestWithParam<TextRule> {};
TEST_P(WimTokenTest, Finds) { EXPECT_EQ(find_wim_token(GetParam().input), GetParam().expected); }
// The value must be quoted and made of digits. A tag with name before value wins wherever it
// stands: in NameFirstWinsOverEarlierValueFirst the text holds 111 first, yet 222 is returned. The
// reverse attribute order is used only when no such tag exists, as with 333. A tag inside a script
// block does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, WimTokenTest,
    testing::Values(
        TextRule{"NameFirstDoubleQuotes", R"(<input type="hidden" name="wimToken" value="12345">)", "12345"},
        TextRule{"NameFirstSingleQuotes", R"(<input name='wimToken' value='987'>)", "987"},
        TextRule{"NameFirstWinsOverEarlierValueFirst",
                 R"(<input value="111" name="wimToken"><p>x</p><input name="wimToken" value="222">)", "222"},
        TextRule{"ValueFirstWhenNoOther", R"(<input value="333" type="hidden" name="wimToken">)", "333"},
        TextRule{"UnquotedValueIgnored", R"(<input name="wimToken" value=444>)", std::nullopt},
        TextRule{"NonDigitsIgnored", R"(<input name="wimToken" value="12a"><input name="wimToken" value="">)", std::nullopt},
        TextRule{"OtherNameIgnored", R"(<input name="wimTokenX" value="55">)", std::nullopt},
        TextRule{"InsideScriptIgnored", R"(<script>x='<input name="wimToken" value="66">'</script>)", std::nullopt},
        TextRule{"None", "<html><body>no token</body></html>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class EntryIndexTest : public testing::TestWithParam<TextRule> {};
TEST_P(EntryIndexTest, PicksInputElseNextFree) {
  // The argument of value_or is evaluated before the call, so the counting helper runs on every
  // case, even when the input field already gives the index.
  std::string index = find_entry_index_input(GetParam().input).value_or(next_free_entry_index(GetParam().input));
  // Dereferences the expected value without a check, so each case of this suite must set one; the
  // no-match answer of the counter is the first index, not an empty optional.
  EXPECT_EQ(index, *GetParam().expected);
}
// InputWins returns 00042 although 00099 also appears, since the field's own value is taken as it
// stands. With single quotes the field is not recognised, but its number still counts: the largest
// of 00042 and 00007 plus one gives 00043. Counting reads five digits, so 000123 is read as 00012
// and gives 00013, while 123 is too short and is passed over. Five digits is the least width, not
// a limit: 99999 becomes 100000.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryIndexTest,
    testing::Values(
        TextRule{"InputWins", R"(<input type="hidden" name="entryIndexIn" value="00042"> entryIndex: 00099)", "00042"},
        TextRule{"SingleQuotedInputOnlyCounted", R"(<input name='entryIndexIn' value='00042'> entryIndex="00007")", "00043"},
        TextRule{"LargestPlusOne", R"(<tr data-entryIndex="00003"></tr><tr data-entryIndex="00012"></tr>)", "00013"},
        TextRule{"NoneGivesFirst", "<table></table>", "00001"},
        TextRule{"ShortNumbersIgnored", "entryIndex=123", "00001"},
        TextRule{"LargestGivesSixDigits", "entryIndex: 99999", "100000"},
        TextRule{"LongNumberTakesFirstFive", "entryIndex 000123", "00013"}),
    [](const auto& info) { return std::string(info.param.name); });

// The readable flag separates two results that both have no rows: "[]" is a valid empty list,
// while an error page must throw.
struct ListCase {
  const char* name;
  std::string body;
  std::vector<std::pair<std::string, std::string>> rows;  // empty + readable=false: unreadable
  bool readable = true;
};
void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class EntryListTest : public testing::TestWithParam<ListCase> {};
TEST_P(EntryListTest, Reads) {
  const ListCase& c = GetParam();
  if (!c.readable) {
    EXPECT_THROW(read_entry_list(c.body), ValueError);
    return;
  }
  // Copies the two compared members into pairs so that one vector comparison checks the count, the
  // order and the content of the rows.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& entry : read_entry_list(c.body)) rows.emplace_back(entry.index, entry.name);
  EXPECT_EQ(rows, c.rows);
}
// In a row, the third element is the index and the fourth the name; a row with three elements is
// skipped without failing the list. A numeric index turns into plain text, so 7 gives "7" and not
// "00007". Lower-case true and null are accepted between single-quoted strings, but the same words
// inside a string stay untouched. Anything after the closing bracket, a missing bracket or 200
// nested lists makes the whole body unreadable.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryListTest,
    testing::Values(
        ListCase{"CommentSingleQuotesKeywords", "  /* list */\n[[1,true,'00003','Office',null],[2,false,'00007','scanFOLDER']]\n",
                 {{"00003", "Office"}, {"00007", "scanFOLDER"}}},
        ListCase{"KeywordTextInsideStringsKept", R"([[1,'true','00001','null, false']])", {{"00001", "null, false"}}},
        ListCase{"EscapedQuotes", R"([[1,2,'00002','O\'Brien "x"']])", {{"00002", "O'Brien \"x\""}}},
        ListCase{"NumericIndexAndShortRowsSkipped", "[[1,2,7,'A'],[1,2,3]]", {{"7", "A"}}},
        ListCase{"Empty", "[]", {}},
        ListCase{"Html", "<html>error</html>", {}, false},
        ListCase{"PythonLiteralRefused", "[[1,True,'00001','A']]", {}, false},
        ListCase{"TrailingGarbage", "[[1,2,'00001','A']] x", {}, false},
        ListCase{"Unterminated", "[[1,2,'00001','A'", {}, false},
        ListCase{"TooDeep", std::string(200, '[') + std::string(200, ']'), {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The second argument decides whether true and null may appear in the literal. It does not widen
// the outer shape: an object is refused even with the flag set.
TEST(ArrayLiteral, KeywordsOnlyWhenAllowed) {
  EXPECT_EQ(read_array_literal("[true,null]", true), Json::parse("[true,null]"));
  EXPECT_THROW(read_array_literal("[true]", false), ValueError);
  EXPECT_THROW(read_array_literal("{\"a\":1}", true), ValueError);
}

// Serves both the step suite and the confirmation suite, which judge the same kind of body by
// different rules.
struct AnswerCase {
  const char* name;
  std::string body;
  bool accepted;
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class StepAnswerTest : public testing::TestWithParam<AnswerCase> {};
TEST_P(StepAnswerTest, Judges) { EXPECT_EQ(is_step_accepted(GetParam().body), GetParam().accepted); }
// Only a list with the single number 14 passes, with a trailing newline tolerated. The text "14",
// a second element or markup around the list all fail, so a search for the digits would not be
// enough.
INSTANTIATE_TEST_SUITE_P(Cases, StepAnswerTest,
                         testing::Values(AnswerCase{"Fourteen", "[14]", true},
                                         AnswerCase{"FourteenWithNewline", "[14]\n", true},
                                         AnswerCase{"Fifteen", "[15]", false},
                                         AnswerCase{"TwoNumbers", "[14,14]", false},
                                         AnswerCase{"Text", "[\"14\"]", false},
                                         AnswerCase{"Html", "<html>[14]</html>", false},
                                         AnswerCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Index "00007", entry name "ScanFolder".
class ConfirmationTest : public testing::TestWithParam<AnswerCase> {};
TEST_P(ConfirmationTest, Judges) {
  EXPECT_EQ(is_confirmation_accepted(GetParam().body, "00007", "ScanFolder"), GetParam().accepted);
}
// Two forms pass: the plain [14], or a row whose third element is the index and whose fourth is
// the name. The index is compared after padding, so the number 7 and the text '7' both equal
// 00007, and the name is compared without regard to case. Unlike the entry list, a single-quoted
// row containing true is refused here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfirmationTest,
    testing::Values(AnswerCase{"Fourteen", "[14]", true},
                    AnswerCase{"NumberIndexOtherCase", R"([[1,"x",7,"SCANFOLDER"]])", true},
                    AnswerCase{"TextIndexSingleQuotes", "[[1,'x','00007','scanfolder']]", true},
                    AnswerCase{"ShortTextIndexPadded", "[['1','x','7','ScanFolder','more']]", true},
                    AnswerCase{"OtherIndex", R"([[1,"x",8,"ScanFolder"]])", false},
                    AnswerCase{"OtherName", R"([[1,"x",7,"Scan"]])", false},
                    AnswerCase{"NameNotText", R"([[1,"x",7,7]])", false},
                    AnswerCase{"RowTooShort", R"([[1,7,"ScanFolder"]])", false},
                    AnswerCase{"EmptyList", "[]", false},
                    AnswerCase{"KeywordsInQuotedLiteralRefused", "[[true,'x','00007','ScanFolder']]", false},
                    AnswerCase{"LiteralWithoutJsonKeywords", "[[None,'x','00007','ScanFolder']]", false},
                    AnswerCase{"Fifteen", "[15]", false},
                    AnswerCase{"Html", "<html></html>", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The page text may be split over adjacent raw strings, which the compiler joins into one page.
struct ReadBackCase {
  const char* name;
  std::string page;
  bool matches;
};
void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.name; }

// Requested: entry "ScanFolder", path "\\PC-01\ScanFolder", user "scanuser".
class ReadBackTest : public testing::TestWithParam<ReadBackCase> {};
TEST_P(ReadBackTest, Compares) {
  // The doubled backslashes are C++ escapes; the pages in the table use raw strings and show the
  // same path with its real backslashes.
  EXPECT_EQ(is_saved_destination(GetParam().page, "ScanFolder", "\\\\PC-01\\ScanFolder", "scanuser"), GetParam().matches);
}
// The entry name, path and user must all match, ignoring case, and a field that is absent counts
// as a mismatch. Character references are decoded before the comparison: &#70; is F, and both
// &#92; and &#x5c; are a backslash. When a name occurs twice the later value counts, so "Old"
// followed by "ScanFolder" matches. Attributes on a div are not read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBackTest,
    testing::Values(
        ReadBackCase{"Exact",
                     R"(<input name="entryNameIn" value="ScanFolder"><input name="folderPathNameIn" value="\\PC-01\ScanFolder">)"
                     R"(<input name="folderAuthUserNameIn" value="scanuser">)",
                     true},
        ReadBackCase{"PathDiffersInCase",
                     R"(<INPUT NAME="entryNameIn" VALUE="scanfolder"><input name="folderPathNameIn" value="\\pc-01\scanfolder">)"
                     R"(<input name="folderAuthUserNameIn" value="SCANUSER">)",
                     true},
        ReadBackCase{"EntitiesDecoded",
                     R"(<input name="entryNameIn" value="Scan&#70;older"><input name="folderPathNameIn" value="&#92;&#92;PC-01&#x5c;ScanFolder">)"
                     R"(<input name="folderAuthUserNameIn" value='scanuser'>)",
                     true},
        ReadBackCase{"LastOneCounts",
                     R"(<input name="entryNameIn" value="Old"><input name="entryNameIn" value="ScanFolder">)"
                     R"(<input name="folderPathNameIn" value="\\PC-01\ScanFolder"><input name="folderAuthUserNameIn" value="scanuser">)",
                     true},
        ReadBackCase{"OtherPath",
                     R"(<input name="entryNameIn" value="ScanFolder"><input name="folderPathNameIn" value="\\PC-02\ScanFolder">)"
                     R"(<input name="folderAuthUserNameIn" value="scanuser">)",
                     false},
        ReadBackCase{"MissingUser",
                     R"(<input name="entryNameIn" value="ScanFolder"><input name="folderPathNameIn" value="\\PC-01\ScanFolder">)",
                     false},
        ReadBackCase{"NotInputTags",
                     R"(<div name="entryNameIn" value="ScanFolder"></div><input name="folderPathNameIn" value="\\PC-01\ScanFolder">)"
                     R"(<input name="folderAuthUserNameIn" value="scanuser">)",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WimPages, MainformFieldsFollowBrowserRules) {
  std::string page = R"(<form name="other"><input name="x" value="1"></form>
    <FORM NAME="MainForm" method="post">
      <input type="hidden" name="wimToken" value="123">
      <input name="plain">
      <input type="CHECKBOX" name="on" value="1" checked>
      <input type="checkbox" name="off" value="1">
      <input type="radio" name="pick" value="a">
      <input type="radio" name="pick" value="b" checked>
      <input type="file" name="restoreFile"><input type="submit" name="go" value="Go"><input type="button" name="b" value="B">
      <input type="hidden" name="wimToken" value="456">
      <input value="no name">
    </form><input name="after" value="x">)";
  // The form is asked for in lower case while the page says MainForm, so the lookup must ignore
  // case.
  auto fields = page_form_fields(page, "mainform");
  ASSERT_TRUE(fields.has_value());
  // The repeated wimToken yields one entry with the later value, 456. A field without a value is
  // sent empty, while unchecked boxes, file inputs, buttons and nameless inputs are left out, as
  // are the fields before and after this form.
  EXPECT_EQ(*fields, (HttpFields{{"wimToken", "456"}, {"plain", ""}, {"on", "1"}, {"pick", "b"}}));
  // A missing form gives an empty optional, which a caller can tell apart from a form that has no
  // fields.
  EXPECT_FALSE(page_form_fields(page, "missing").has_value());
}

TEST(WimPages, DownloadControlAndDispositionNames) {
  EXPECT_EQ(find_download_file_name("onclick=\"javascript:downloadFile( '/var/abook/backup/abook.udf' );\""), "abook.udf");
  EXPECT_EQ(find_download_file_name("DownloadFile(\"book.udf\")"), "book.udf");
  // Nothing follows the last slash, so the fixed default name is returned instead of an empty one.
  EXPECT_EQ(find_download_file_name("DownloadFile('/dir/')"), "address_book.udf");
  // The argument is a variable and not a quoted string, so there is no name to read and the
  // default is not used either.
  EXPECT_EQ(find_download_file_name("DownloadFile(name)"), std::nullopt);
  EXPECT_EQ(find_download_file_name("<p>nothing</p>"), std::nullopt);
  EXPECT_EQ(content_disposition_filename("attachment; filename=\"dir/ab.udf\""), "ab.udf");
  // The parameter name is matched without regard to case, and an unquoted value ends at the
  // semicolon.
  EXPECT_EQ(content_disposition_filename("attachment; FILENAME=ab2.udf; size=3"), "ab2.udf");
  EXPECT_EQ(content_disposition_filename("inline"), std::nullopt);
}

// Both kinds of slash separate folders and only the last part is kept. If that part is "..", the
// default name takes its place.
TEST(WimPages, DeviceFileNamesCannotLeaveTheFolder) {
  EXPECT_EQ(safe_device_file_name("..\\..\\evil.udf"), "evil.udf");
  EXPECT_EQ(safe_device_file_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(safe_device_file_name(".."), "address_book.udf");
  // The length of 5 is needed: without it the string would end at the embedded null and the test
  // would miss that character. The newline and the null each become an underscore.
  EXPECT_EQ(safe_device_file_name(std::string("a\nb\0c", 5)), "a_b_c");
  EXPECT_EQ(safe_device_file_name(std::string(300, 'n')).size(), 200u);
}

struct FailureCase {
  const char* name;
  std::string page;
  std::optional<std::string> sentence;
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class RestoreFailureTest : public testing::TestWithParam<FailureCase> {};
TEST_P(RestoreFailureTest, FindsSentenceInVisibleText) {
  // The search runs on the visible text, so markup, script and style content must already be gone
  // when the sentence is looked for.
  EXPECT_EQ(find_restore_failure(visible_page_text(GetParam().page)), GetParam().sentence);
}
// The word "the" and the final stop are optional, and runs of whitespace shrink to one space,
// which lets a sentence split by tags still match. The page's own wording is returned with its
// first letter in upper case: "failed to" comes back as "Failed to", while "FAILED to" keeps its
// capitals.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreFailureTest,
    testing::Values(
        FailureCase{"FullSentence", "<p>Error:</p><p>Failed to restore the address book.</p>",
                    "Failed to restore the address book."},
        FailureCase{"LowerCaseWithoutTheOrStop", "<b>failed to restore address book</b> now", "Failed to restore address book"},
        FailureCase{"SplitByTagsAndLines", "<p>FAILED to\n<span>restore</span>   the address\tbook.</p>",
                    "FAILED to restore the address book."},
        FailureCase{"OnlyInScript", "<script>var m='Failed to restore the address book.';</script><p>Done.</p>", std::nullopt},
        FailureCase{"OnlyInStyle", "<STYLE>p:after{content:'failed to restore address book'}</STYLE>ok", std::nullopt},
        FailureCase{"Success", "<p>Restore completed.</p>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WimPages, Base64AndLoginFields) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("admin"), "YWRtaW4=");
  // Bytes above 0x7F must be handled as unsigned: C3 A9 FF splits into the six-bit values 48, 58,
  // 39 and 63, which are w, 6, n and /.
  EXPECT_EQ(base64_encode("\xC3\xA9\xFF"), "w6n/");
  // User name and password are Base64-encoded first and URL-encoded afterwards, so the padding
  // sign of YWRtaW4= arrives as %3D. The token is sent as it is, and the empty fields still appear
  // in the body.
  EXPECT_EQ(form_urlencode(wim_login_fields("42", "admin", "p\xC3\xA4ss")),
            "wimToken=42&userid_work=&userid=YWRtaW4%3D&password_work=&password=cMOkc3M%3D&open=");
}

// A null location stands for an answer without that header, which differs from an empty one.
struct LoginCase {
  const char* name;
  long status;
  const char* location;
  std::string body;
  bool accepted;
};
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginJudgeTest : public testing::TestWithParam<LoginCase> {};
TEST_P(LoginJudgeTest, Judges) {
  HttpResponse response;
  response.status = GetParam().status;
  response.url = "http://192.168.77.10/web/guest/en/websys/webArch/login.cgi";
  // Guards the null pointer, from which no header text could be built.
  if (GetParam().location) response.headers.emplace_back("Location", GetParam().location);
  response.headers.emplace_back("Content-Type", "text/html");
  response.body = GetParam().body;
  EXPECT_EQ(is_wim_login_accepted(response, "http://192.168.77.10"), GetParam().accepted);
}
// A redirect passes only if it stays on the device's host and does not lead back to the login form
// or login.cgi; the form's name is recognised in any case and with a query behind it. A 200 page
// passes when it does not contain the form, and a 500 fails even with an empty body.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginJudgeTest,
    testing::Values(LoginCase{"RedirectToMainFrame", 302, "/web/guest/en/websys/webArch/mainFrame.cgi", "", true},
                    LoginCase{"RedirectBackToForm", 302, "/web/guest/en/websys/webArch/AUTHFORM.cgi?x=1", "", false},
                    LoginCase{"RedirectToLoginCgi", 302, "login.cgi", "", false},
                    LoginCase{"RedirectToOtherHost", 302, "http://192.168.77.99/mainFrame.cgi", "", false},
                    LoginCase{"PageWithoutForm", 200, nullptr, "<html>Welcome</html>", true},
                    LoginCase{"PageWithForm", 200, nullptr, "<form action='authForm.cgi'>", false},
                    LoginCase{"ServerError", 500, nullptr, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvan
