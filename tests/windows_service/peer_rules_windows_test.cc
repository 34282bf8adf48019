// The pure rules of the Windows peer checks: which token pairs are one interactive logon, which
// SIDs are a person's account, which registered commands are exactly the expected one, and how
// paths compare.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ipc/peer_verification.h"
#include "platform/windows/peer_token.h"
#include "platform/windows/service_endpoint_windows.h"

namespace quorvan {
namespace {

// The facts of an acceptable interactive logon, apart from the kind, which the caller chooses.
// Each case below starts from these and changes only what it is about.
PeerToken token(TokenKind kind) {
  PeerToken facts;
  facts.sid = "S-1-5-21-1-2-3-1001";
  facts.session_id = 1;
  facts.authentication_low = 0x3e7ab;
  facts.authentication_high = 0;
  facts.kind = kind;
  facts.logon_type = LOGON_INTERACTIVE;
  return facts;
}

// One row of the token table. The change is a plain function pointer, so the lambdas in the table
// cannot capture anything. It receives the token of the peer's process and the token presented
// over the connection, in that order.
struct TokenCase {
  const char* name;
  void (*change)(PeerToken& process, PeerToken& presented);
  bool accepted;
};

TEST(WindowsTokenRule, OnlyOneInteractiveLogonInASessionAboveZeroIsAccepted) {
  // Rows that change both tokens alike keep the pair matching, so the new value itself must be
  // refused: logon type 5 on both sides fails although the sides agree. Rows that change one token
  // test the match, for example session 1 against session 2. The two kinds are the exception,
  // since the process needs a primary token and the presented one an impersonation token.
  const TokenCase cases[] = {
      {"same interactive logon", [](PeerToken&, PeerToken&) {}, true},
      {"unlock logon", [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = LOGON_UNLOCK; }, true},
      {"remote interactive logon",
       [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = LOGON_REMOTE_INTERACTIVE; }, true},
      {"network logon (3)", [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = 3; }, false},
      {"batch logon, a scheduled task (4)", [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = 4; }, false},
      {"service logon (5)", [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = LOGON_SERVICE; }, false},
      {"cached domain credentials (11)", [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = 11; }, false},
      {"system logon (0)", [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = 0; }, false},
      {"logon session unreadable", [](PeerToken& p, PeerToken& t) { p.logon_type = t.logon_type = std::nullopt; }, false},
      {"presented token from a service logon", [](PeerToken&, PeerToken& t) { t.logon_type = LOGON_SERVICE; }, false},
      {"session 0", [](PeerToken& p, PeerToken& t) { p.session_id = t.session_id = 0; }, false},
      {"another user presented", [](PeerToken&, PeerToken& t) { t.sid = "S-1-5-21-1-2-3-1002"; }, false},
      {"another session presented", [](PeerToken&, PeerToken& t) { t.session_id = 2; }, false},
      {"another logon session presented", [](PeerToken&, PeerToken& t) { t.authentication_low += 1; }, false},
      {"another logon session (high part)", [](PeerToken&, PeerToken& t) { t.authentication_high = 1; }, false},
      {"process token not primary", [](PeerToken& p, PeerToken&) { p.kind = TokenKind::impersonation; }, false},
      {"presented token not an impersonation token", [](PeerToken&, PeerToken& t) { t.kind = TokenKind::primary; }, false},
      {"no user", [](PeerToken& p, PeerToken& t) { p.sid = t.sid = ""; }, false},
  };
  for (const TokenCase& c : cases) {
    // A new pair for each row, so no change carries over to the next.
    PeerToken process = token(TokenKind::primary);
    PeerToken presented = token(TokenKind::impersonation);
    c.change(process, presented);
    EXPECT_EQ(tokens_are_same_interactive_session(process, presented), c.accepted) << c.name;
  }
}

TEST(WindowsTokenRule, LogonTypesHaveTheirNames) {
  EXPECT_EQ(logon_type_name(2), "interactive");
  EXPECT_EQ(logon_type_name(5), "service");
  EXPECT_EQ(logon_type_name(7), "unlock");
  EXPECT_EQ(logon_type_name(10), "remote_interactive");
  // A type without a name of its own keeps its number in the text, so a log line still tells which
  // one it was.
  EXPECT_EQ(logon_type_name(11), "other:11");
  // An unreadable logon type is kept apart from every numbered one.
  EXPECT_EQ(logon_type_name(std::nullopt), "unknown");
}

TEST(WindowsAccounts, OnlyPeoplesAccountsAreRegular) {
  // The id is the last number of an account's SID: S-1-5-21-11-22-33-1104 gives 1104. After the 21
  // there must be exactly three numbers and then the id, so one number fewer or more gives -1, as
  // does a last part that is empty or not all digits. LocalSystem is the special case with id 0.
  const struct {
    const char* sid;
    std::int64_t id;
    bool person;
  } cases[] = {
      {"S-1-5-18", 0, false},                        // LocalSystem
      {"S-1-5-19", -1, false},                       // LocalService
      {"S-1-5-20", -1, false},                       // NetworkService
      {"S-1-5-80-1-2-3-4-5", -1, false},             // a service's virtual account
      {"S-1-5-21-0-0-0-1000", 1000, true},           // Wine's user
      {"S-1-5-21-11-22-33-500", 500, true},          // the built-in Administrator
      {"S-1-5-21-11-22-33-501", 501, false},         // Guest
      {"S-1-5-21-11-22-33-1104", 1104, true},
      {"S-1-5-21-11-22-33", -1, false},              // a domain, not an account
      {"S-1-5-21-11-22-33-44-1000", -1, false},
      {"S-1-5-21-11-22-33-12x", -1, false},
      {"S-1-5-21-11-22-33-", -1, false},
      {"", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_id_of_sid(c.sid), c.id) << c.sid;
    // The second rule sees only the number, so it must refuse 0 and -1 as well as 501, which is a
    // well-formed account id but belongs to Guest.
    EXPECT_EQ(is_person_account(account_id_of_sid(c.sid)), c.person) << c.sid;
  }
}

TEST(WindowsServiceCommand, OnlyTheExactStandardQuotingSplitsIntoArguments) {
  // The blanks in this path are what make the quoting matter: without quotes, Windows could take
  // the part before the first blank for the program.
  const std::string exe = "C:\\Program Files\\Quorvan AI Deskwright\\Quorvan AI Deskwright.exe";
  const std::vector<std::string> expected = expected_service_command(exe);
  // An ASSERT, because every row compares with this list; if it were wrong, the rows expecting no
  // match would pass for no good reason.
  ASSERT_EQ(expected, (std::vector<std::string>{exe, "service-run"}));
  // Just one spelling matches: quotes around the path, which needs them, none around service-run,
  // which does not, and a single blank between. The comparison also respects letter case, so
  // service-RUN is another argument.
  const struct {
    std::string command;
    bool matches;
  } cases[] = {
      {"\"" + exe + "\" service-run", true},
      {exe + " service-run", false},                     // unquoted: another program could be run
      {"\"" + exe + "\"  service-run", false},           // two blanks
      {"\"" + exe + "\" service-run ", false},           // trailing blank
      {"\"" + exe + "\" \"service-run\"", false},        // quoted without need
      {"\"" + exe + "\" service-run --debug", false},    // extra arguments
      {"\"" + exe + "\" service-RUN", false},
      {"\"C:\\Other\\Quorvan AI Deskwright.exe\" service-run", false},
      {"\"" + exe + "\"", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A command that cannot be split and one that splits into other arguments both count as no
    // match here.
    EXPECT_EQ(registered_command_arguments(c.command) == expected, c.matches) << c.command;
  }
}

TEST(WindowsPathKey, ComparesAsWindowsComparesFileNames) {
  // Wide text, as the system hands paths over.
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
  } cases[] = {
      {L"C:\\Program Files\\Q\\App.exe", L"c:\\program files\\q\\APP.EXE", true},
      {L"C:\\Program Files\\Q\\App.exe", L"C:/Program Files/Q/App.exe", true},
      {L"C:\\Program Files\\Q\\App.exe", L"\\\\?\\C:\\Program Files\\Q\\App.exe", true},
      {L"C:\\Program Files\\Q\\", L"C:\\Program Files\\Q", true},
      {L"C:\\Program Files\\Q\\Stra\u00dfe.exe", L"C:\\Program Files\\Q\\STRASSE.exe", true},  // full case folding
      {L"C:\\Program Files\\Q\\App.exe", L"C:\\Program Files\\Q\\App.exe.", false},
      {L"C:\\Program Files\\Q\\App.exe", L"C:\\Program Files\\Q2\\App.exe", false},
      {L"C:\\Program Files\\Q\\App.exe", L"D:\\Program Files\\Q\\App.exe", false},
  };
  for (const auto& c : cases) {
    // Only the equality of the two keys is tested, not their text, which is printed just when a
    // row fails.
    EXPECT_EQ(path_key(std::filesystem::path(c.a)) == path_key(std::filesystem::path(c.b)), c.same)
        << path_key(std::filesystem::path(c.a)) << " vs " << path_key(std::filesystem::path(c.b));
  }
}

}  // namespace
}  // namespace quorvan
