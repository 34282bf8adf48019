/*
 * Pins down the wire contract of the service protocol: the closed action list, the handler table,
 * the field rules, the payload forms per action, and the decoding and encoding of whole requests.
 * Refusals surface as a ProtocolError, and protocol_error turns them into identifier text, so a
 * changed identifier fails a test even when the input is still refused. Many tests loop over a
 * table of cases, and inputs with several faults at once fix which check must come first.
 * Canonical payloads are compared as compact text, so member order and number spelling count as
 * well. The tests share just the constants and small builders and keep no mutable state, so they
 * can run in any order.
 */
#include "core/protocol/service_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/automation/printer_config_schema.h"

namespace quorvan {
namespace {

// Handed to the validating, decoding and encoding calls as the expected origin. One
// update_configuration case sends this same address with a trailing slash and expects a refusal,
// so changing the value here means changing that case too.
const std::string ORIGIN = "https://machine-center.quorvan.example";
// Must stay in lower-case hyphenated form, because it is also the text that the other accepted
// spellings are expected to canonicalise to.
const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Payloads are read from text instead of being built in code, so the spelling of a number survives
// into validation: a limit written 50.0 or 5e1 can be told apart from 50.
Json parse(std::string_view text) { return read_strict_json(text); }

// The ProtocolError identifier thrown by `call`, or "" when it did not throw.
std::string protocol_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProtocolError& error) {
    // Only ProtocolError is turned into text. An exception of another type passes through and
    // fails the running test, so it cannot be mistaken for a refusal.
    return error.identifier();
  }
  return "";
}

// The count is in units, not bytes. Repeating the two-byte letter "\xc3\xa9" 64 times gives 128
// bytes but 64 characters, which is how the length rules are shown to count characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Action and payload are pasted in without escaping, so a caller can pass a payload that is not an
// object or holds broken UTF-8. The members stand in wire order: version, request_id, action,
// payload.
std::string request_text(std::string_view action, std::string_view payload) {
  return R"({"version":1,"request_id":")" + ID + R"(","action":")" + std::string(action) + R"(","payload":)" +
         std::string(payload) + "}";
}

TEST(ServiceAction, ClosedOrderedListWithWireTexts) {
  // The order matters as well as the texts, since entry i is compared with SERVICE_ACTIONS[i]. A
  // new action has to be added here at the same position, and the literal 13 used elsewhere in
  // these tests has to be raised.
  const std::vector<std::string> texts = {
      "ping", "health", "read_configuration", "update_configuration", "read_machine_profile",
      "sync_machine_profile", "backup_address_book", "list_address_book_versions",
      "restore_address_book_version", "run_printer_configuration", "counter_status", "report_counters_now",
      "prepare_update"};
  // Asserted, not just expected, because the loop below indexes SERVICE_ACTIONS with positions
  // taken from texts and would run past its end if it were shorter.
  ASSERT_EQ(SERVICE_ACTIONS.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(action_text(SERVICE_ACTIONS[i]), texts[i]);
    EXPECT_EQ(parse_service_action(texts[i]), SERVICE_ACTIONS[i]);
  }
  // Matching is exact: neither a change of case nor a trailing blank is forgiven, and a miss gives
  // an empty optional, not an exception.
  EXPECT_EQ(parse_service_action("PING"), std::nullopt);
  EXPECT_EQ(parse_service_action("ping "), std::nullopt);
  // An enum can hold a number outside its list through a cast. With 13 actions, 13 is refused by
  // is_service_action, and action_text throws for such a value instead of returning some
  // placeholder.
  EXPECT_FALSE(is_service_action(static_cast<ServiceAction>(13)));
  EXPECT_EQ(protocol_error([] { action_text(static_cast<ServiceAction>(200)); }), "invalid_request");
}

// A handler that answers with its own action text, so lookups can be told apart.
ServiceHandler answering(std::string text) {
  // The text is captured by value because the handler outlives this call; a reference to the
  // parameter would dangle.
  return [text](const Json&, const Deadline&) { return Json(text); };
}

ServiceHandlerSet full_set() {
  // Designated initialisers must follow the declaration order of the struct. The last handler
  // returns its payload instead of a fixed text, which lets a test check that the payload reaches
  // the handler.
  return ServiceHandlerSet{
      .ping = answering("ping"),
      .health = answering("health"),
      .read_configuration = answering("read_configuration"),
      .update_configuration = answering("update_configuration"),
      .read_machine_profile = answering("read_machine_profile"),
      .sync_machine_profile = answering("sync_machine_profile"),
      .backup_address_book = answering("backup_address_book"),
      .list_address_book_versions = answering("list_address_book_versions"),
      .restore_address_book_version = answering("restore_address_book_version"),
      .run_printer_configuration = answering("run_printer_configuration"),
      .counter_status = answering("counter_status"),
      .report_counters_now = answering("report_counters_now"),
      .prepare_update = [](const Json& payload, const Deadline&) { return payload; },
  };
}

// A set that leaves out prepare_update must not compile.
template <typename H>
concept builds_without_prepare_update = requires(H h) {
  // The braces depend on H, so an ill-formed initialiser makes the concept false instead of
  // stopping compilation. That turns "does not compile" into something a static_assert can check.
  ServiceHandlerSet{.ping = h, .health = h, .read_configuration = h, .update_configuration = h,
                    .read_machine_profile = h, .sync_machine_profile = h, .backup_address_book = h,
                    .list_address_book_versions = h, .restore_address_book_version = h,
                    .run_printer_configuration = h, .counter_status = h, .report_counters_now = h};
};
// Counterpart of the concept above, differing just in the added prepare_update. Because this one
// must hold, a false result there comes from the left-out member and not from a misspelt or
// reordered field.
template <typename H>
concept builds_complete = requires(H h) {
  ServiceHandlerSet{.ping = h, .health = h, .read_configuration = h, .update_configuration = h,
                    .read_machine_profile = h, .sync_machine_profile = h, .backup_address_book = h,
                    .list_address_book_versions = h, .restore_address_book_version = h,
                    .run_printer_configuration = h, .counter_status = h, .report_counters_now = h,
                    .prepare_update = h};
};
static_assert(builds_complete<ServiceHandler>);
static_assert(!builds_without_prepare_update<ServiceHandler>);
// Without a default constructor, a member of this type that is left out of an aggregate
// initialiser is a compile error instead of a silently empty handler.
static_assert(!std::is_default_constructible_v<RequiredServiceHandler>);
static_assert(!std::is_constructible_v<RequiredServiceHandler, int>);
// A callable returning Json but taking no arguments is refused too, so a wrong signature is caught
// at compile time and not at the first call.
static_assert(!std::is_constructible_v<RequiredServiceHandler, std::function<Json()>>);

// Covers the ways into the table: iteration, subscript and at by action or by text, contains, and
// the map copy. Iteration has to follow SERVICE_ACTIONS, and the handler found must be the one
// that belongs to the action.
TEST(ServiceHandlers, ClosedTableIndexedByActionAndText) {
  ServiceHandlers table(full_set());
  Deadline deadline = Deadline::after(5);
  EXPECT_EQ(table.size(), 13u);
  std::size_t index = 0;
  for (const auto& [action, handler] : table) {
    EXPECT_EQ(action, SERVICE_ACTIONS[index]);
    // The prepare_update handler echoes its payload, so here it would return the empty object
    // instead of its action text. It is checked separately below with {"a":1}.
    if (action != ServiceAction::PREPARE_UPDATE) {
      EXPECT_EQ(handler(Json::object(), deadline), action_text(action));
    }
    ++index;
  }
  // Guards the loop itself: if iteration stopped early, the checks inside it would still pass for
  // the entries that were visited.
  EXPECT_EQ(index, 13u);
  EXPECT_EQ(table[ServiceAction::COUNTER_STATUS](Json::object(), deadline), "counter_status");
  EXPECT_EQ(table["health"](Json::object(), deadline), "health");
  EXPECT_EQ(table.at("prepare_update")(parse(R"({"a":1})"), deadline), parse(R"({"a":1})"));
  EXPECT_TRUE(table.contains("ping"));
  EXPECT_FALSE(table.contains("PING"));
  // Unknown keys make at throw std::out_of_range, not ProtocolError, for a text as well as for an
  // action value outside the list.
  EXPECT_THROW(table.at("shutdown"), std::out_of_range);
  EXPECT_THROW(table.at(static_cast<ServiceAction>(13)), std::out_of_range);
  auto map = table.as_map();
  EXPECT_EQ(map.size(), 13u);
  EXPECT_EQ(map.at(ServiceAction::RUN_PRINTER_CONFIGURATION)(Json::object(), deadline), "run_printer_configuration");
}

TEST(ServiceHandlers, EmptyHandlerIsRefusedNamingTheAction) {
  ServiceHandlerSet set = full_set();
  // An empty ServiceHandler has the right type, so the static assertions above cannot catch it.
  // The refusal has to come at run time, when the table is built and before a handler is called,
  // and the message must name the action at fault.
  set.counter_status = ServiceHandler();
  try {
    ServiceHandlers table(set);
    FAIL() << "empty handler accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "counter_status handler must be callable");
  }
}

// The cases fix three rules. The first character must be a letter or digit, in other scripts too;
// later ones may also be '.', '_', '-' or ':'; and the limit is inclusive and counted in
// characters. So "needs_setup_code" passes while "_a" fails, and 64 two-byte letters fit a limit
// of 64.
TEST(FieldRules, Identifier) {
  struct Case {
    std::string text;
    std::size_t max;
    bool valid;
  };
  std::vector<Case> cases = {
      {"a", 64, true},
      {"needs_setup_code", 64, true},
      {"v1.AAAAAAAAAGQ", 256, true},
      {"9-a.b_c:d", 64, true},
      {"\xc3\xa9t\xc3\xa9", 64, true},              // letters beyond ASCII
      {"\xd9\xa3" "x", 64, true},                   // Arabic-Indic digit first
      {repeat("x", 64), 64, true},
      {repeat("x", 65), 64, false},
      {repeat("\xc3\xa9", 64), 64, true},           // counted in characters
      {"", 64, false},
      {"-a", 64, false},
      {"_a", 64, false},
      {".a", 64, false},
      {"a b", 64, false},
      {"a/b", 64, false},
      {"a+b", 64, false},
      {"a=", 64, false},
      {"a\xe2\x80\x8b", 64, false},                 // zero-width space (Cf)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_identifier(c.text, c.max), c.valid);
  }
}

// Looser than an identifier, since slashes and inner blanks are allowed, but shapes that act as a
// path or URL are refused. Dots count only when they make up a whole segment between slashes or
// backslashes: "a..b" passes, while "a/.." and "a/./b" fail. A drive prefix, a leading separator,
// "://", blanks at either end, tabs and no-break spaces are refused too.
TEST(FieldRules, OpaqueIdentifier) {
  struct Case {
    std::string text;
    bool valid;
  };
  std::vector<Case> cases = {
      {"abc-123", true},
      {"profiles/42", true},
      {"a..b", true},
      {"x.y", true},
      {"Printer 1", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},
      {repeat("o", 64), true},
      {repeat("o", 65), false},
      {"", false},
      {"../etc", false},
      {"..\\etc", false},
      {"a/./b", false},
      {"a/..", false},
      {"a\\.\\b", false},
      {".", false},
      {"C:stuff", false},
      {"c:\\x", false},
      {"\\\\server\\share", false},
      {"/abs", false},
      {"\\abs", false},
      {"http://x", false},
      {"a://b", false},
      {" lead", false},
      {"trail ", false},
      {"tab\tin", false},
      {"nbsp\xc2\xa0in", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_opaque_identifier(c.text), c.valid);
  }
  // Called without a limit above, 64 characters pass and 65 fail. The explicit limit raises that
  // bound, and 128 characters pass at exactly 128.
  EXPECT_TRUE(is_opaque_identifier(repeat("o", 128), 128));
}

TEST(FieldRules, SetupCodeAndPrintableText) {
  EXPECT_TRUE(is_setup_code("012345"));
  // The last entry is six full-width digits, U+FF11 to U+FF16. They are digits in Unicode terms
  // and the count is right, yet they are refused, so a check based on Unicode digit classes would
  // break this test.
  for (std::string bad : {"12345", "1234567", "12345a", "", " 12345",
                          "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_setup_code(bad));
  }
  // Both bounds are inclusive, and a lone blank counts as printable text.
  EXPECT_TRUE(is_printable_text_within(" ", 1, 2));
  EXPECT_TRUE(is_printable_text_within("", 0, 2));
  EXPECT_FALSE(is_printable_text_within("", 1, 2));
  // The euro sign takes three bytes, so three of them are 9 bytes but 3 characters and just fit
  // the maximum; the fourth exceeds it.
  EXPECT_TRUE(is_printable_text_within(repeat("\xe2\x82\xac", 3), 1, 3));
  EXPECT_FALSE(is_printable_text_within(repeat("\xe2\x82\xac", 4), 1, 3));
  EXPECT_FALSE(is_printable_text_within("a\nb", 0, 10));
  // U+2028 is a line separator and is refused like "\n". The literal is split because a following
  // 'b' would otherwise be read as one more hex digit of the escape.
  EXPECT_FALSE(is_printable_text_within("a\xe2\x80\xa8" "b", 0, 10));
  // A byte that cannot occur in UTF-8 gives false, not an exception.
  EXPECT_FALSE(is_printable_text_within("\xff", 0, 10));
}

// Besides the accepted forms, the table fixes the order of checks within a payload. With
// printer_id "../7" and limit 0 the answer is invalid_identifier, so identifiers come before the
// limit; with an empty printer_name and a five-digit setup code it is invalid_result, so the name
// comes before the code.
TEST(ActionPayload, FormsAndRules) {
  struct Case {
    ServiceAction action;
    // A plain pointer, not a copy. The long payloads are therefore named strings declared before
    // the table, since c_str() of a temporary would dangle by the time the loop reads it.
    const char* payload;
    const char* expected;  // canonical payload, or a ProtocolError identifier
  };
  // One character over the limit for a printer name; name_256 below sits exactly on it.
  const std::string long_name = R"({"printer_name":")" + repeat("n", 257) + R"("})";
  // The repair form has a tighter name limit than the counter actions: 201 characters are refused
  // here, while counter_status takes 256.
  const std::string repair_long = R"({"repair":"print","printer_name":")" + repeat("p", 201) + R"("})";
  // These 256 letters are 512 bytes, so the case passes only if the limit counts characters.
  const std::string name_256 = R"({"printer_name":")" + repeat("\xc3\xa9", 256) + R"("})";
  // Canonical payloads have a fixed member order whatever the input order, and a whole
  // probe_timeout of 3 comes out as 3.0. Rules differ by form: an empty setup_code passes beside
  // printer_name but not in sync_machine_profile, and "a/b" is a valid version_id but not a valid
  // cursor. A limit must be an integer from 1 to 100, so 50.0, 5e1 and true fail. An unexpected
  // member gives invalid_counter_refresh for counter_status, and invalid_payload where the
  // configuration schema applies.
  std::vector<Case> cases = {
      {ServiceAction::PING, "{}", "{}"},
      {ServiceAction::PING, R"({"x":1})", "invalid_fields"},
      {ServiceAction::HEALTH, R"({"refresh":true})", "invalid_fields"},
      {ServiceAction::READ_CONFIGURATION, "{}", "{}"},
      {ServiceAction::READ_MACHINE_PROFILE, R"({"a":null})", "invalid_fields"},
      // counter status
      {ServiceAction::COUNTER_STATUS, "{}", "{}"},
      {ServiceAction::COUNTER_STATUS, R"({"refresh":true})", R"({"refresh":true})"},
      {ServiceAction::COUNTER_STATUS, R"({"printer_name":"HP","refresh":true})", R"({"refresh":true,"printer_name":"HP"})"},
      {ServiceAction::COUNTER_STATUS, R"({"refresh":false})", "invalid_counter_refresh"},
      {ServiceAction::COUNTER_STATUS, R"({"refresh":1})", "invalid_counter_refresh"},
      {ServiceAction::COUNTER_STATUS, R"({"other":1})", "invalid_counter_refresh"},
      {ServiceAction::COUNTER_STATUS, R"({"printer_name":"","refresh":true})", "invalid_result"},
      {ServiceAction::COUNTER_STATUS, R"({"printer_name":"x","other":true})", "invalid_counter_refresh"},
      {ServiceAction::COUNTER_STATUS, name_256.c_str(), name_256.c_str()},
      {ServiceAction::COUNTER_STATUS, long_name.c_str(), "invalid_result"},
      // report counters now
      {ServiceAction::REPORT_COUNTERS_NOW, "{}", "{}"},
      {ServiceAction::REPORT_COUNTERS_NOW, R"({"printer_name":"Office"})", R"({"printer_name":"Office"})"},
      {ServiceAction::REPORT_COUNTERS_NOW, R"({"printer_name":"a\nb"})", "invalid_result"},
      {ServiceAction::REPORT_COUNTERS_NOW, R"({"refresh":true})", "invalid_fields"},
      // sync machine profile
      {ServiceAction::SYNC_MACHINE_PROFILE, R"({"setup_code":"123456"})", R"({"setup_code":"123456"})"},
      {ServiceAction::SYNC_MACHINE_PROFILE, R"({"setup_code":"12345"})", "invalid_setup_code"},
      {ServiceAction::SYNC_MACHINE_PROFILE, R"({"setup_code":"1234567"})", "invalid_setup_code"},
      {ServiceAction::SYNC_MACHINE_PROFILE, R"({"setup_code":""})", "invalid_setup_code"},
      {ServiceAction::SYNC_MACHINE_PROFILE, R"({"setup_code":123456})", "invalid_setup_code"},
      {ServiceAction::SYNC_MACHINE_PROFILE, "{\"setup_code\":\"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\"}", "invalid_setup_code"},
      {ServiceAction::SYNC_MACHINE_PROFILE, "{}", "invalid_fields"},
      // address book, profile form
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"profile_id":"p-1","printer_id":"42"})", R"({"printer_id":"42","profile_id":"p-1"})"},
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"printer_id":"42"})", "invalid_fields"},
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"printer_id":42,"profile_id":"p"})", "invalid_identifier"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":null,"limit":1})", R"({"printer_id":"7","cursor":null,"limit":1})"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"limit":100,"cursor":"snap:abc","printer_id":"7"})", R"({"printer_id":"7","cursor":"snap:abc","limit":100})"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":null,"limit":0})", "invalid_limit"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":null,"limit":101})", "invalid_limit"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":null,"limit":50.0})", "invalid_limit"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":null,"limit":5e1})", "invalid_limit"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":null,"limit":true})", "invalid_limit"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":null,"limit":"5"})", "invalid_limit"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","cursor":"a/b","limit":5})", "invalid_identifier"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"../7","cursor":"a/b","limit":0})", "invalid_identifier"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_id":"7","limit":5})", "invalid_fields"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":"v-3"})", R"({"printer_id":"1","profile_id":"2","version_id":"v-3"})"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":"a/b"})", R"({"printer_id":"1","profile_id":"2","version_id":"a/b"})"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":"../v"})", "invalid_identifier"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":"a/./b"})", "invalid_identifier"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":"C:v"})", "invalid_identifier"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":"\\\\srv\\v"})", "invalid_identifier"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":"https://x/v"})", "invalid_identifier"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_id":"1","profile_id":"2","version_id":" v"})", "invalid_identifier"},
      // address book, installed-printer form (chosen by "printer_name" before anything else)
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"setup_code":"","printer_name":"Office"})", R"({"printer_name":"Office","setup_code":""})"},
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"printer_name":"Office","setup_code":"654321"})", R"({"printer_name":"Office","setup_code":"654321"})"},
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"printer_name":"Office","setup_code":"65432"})", "invalid_setup_code"},
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"printer_name":"Office","printer_id":"1"})", "invalid_fields"},
      {ServiceAction::BACKUP_ADDRESS_BOOK, R"({"printer_name":"","setup_code":"65432"})", "invalid_result"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_name":"Office","setup_code":"","cursor":"v1.AAAAAAAAAGQ"})", R"({"printer_name":"Office","setup_code":"","cursor":"v1.AAAAAAAAAGQ"})"},
      {ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, R"({"printer_name":"Office","setup_code":"","cursor":null,"limit":5})", "invalid_fields"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_name":"Office","setup_code":"","version_id":"9"})", R"({"printer_name":"Office","setup_code":"","version_id":"9"})"},
      {ServiceAction::RESTORE_ADDRESS_BOOK_VERSION, R"({"printer_name":"Office","setup_code":"","version_id":".."})", "invalid_identifier"},
      // printer configuration
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"printer_ip":"192.168.1.50","provision_mode":"vendor_tcpip","probe_timeout":3})",
       R"({"printer_ip":"192.168.1.50","provision_mode":"vendor_tcpip","probe_timeout":3.0})"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"printer_ip":"192.168.1.50"})", "invalid_payload"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"printer_ip":"192.168.1.50","provision_mode":"vendor_tcpip","shell":"x"})", "invalid_payload"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"printer_name":"Office","repair":"scan"})", R"({"repair":"scan","printer_name":"Office"})"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"repair":"reset-scan","printer_name":"Office"})", R"({"repair":"reset-scan","printer_name":"Office"})"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"repair":"format","printer_name":"Office"})", "invalid_payload"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"repair":"print"})", "invalid_fields"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, R"({"repair":"print","printer_ip":"192.168.1.50","provision_mode":"vendor_tcpip"})", "invalid_fields"},
      {ServiceAction::RUN_PRINTER_CONFIGURATION, repair_long.c_str(), "invalid_result"},
      {ServiceAction::UPDATE_CONFIGURATION, "{}", "{}"},
      {ServiceAction::UPDATE_CONFIGURATION, R"({"scan_password":null,"vendor":"Pantum"})", R"({"scan_password":null,"vendor":"Pantum"})"},
      {ServiceAction::UPDATE_CONFIGURATION, R"({"machine_center_base_url":"https://machine-center.quorvan.example/"})", "invalid_payload"},
      {ServiceAction::UPDATE_CONFIGURATION, R"({"repair":"print","printer_name":"Office"})", "invalid_payload"},
      // prepare update
      {ServiceAction::PREPARE_UPDATE, R"({"expected_version":"1.2.3"})", R"({"expected_version":"1.2.3"})"},
      {ServiceAction::PREPARE_UPDATE, R"({"expected_version":"1.02.3"})", "invalid_version"},
      {ServiceAction::PREPARE_UPDATE, R"({"expected_version":"1.2"})", "invalid_version"},
      {ServiceAction::PREPARE_UPDATE, R"({"expected_version":"256.0.0"})", "invalid_version"},
      {ServiceAction::PREPARE_UPDATE, R"({"expected_version":123})", "invalid_version"},
      {ServiceAction::PREPARE_UPDATE, R"({"version":"1.2.3"})", "invalid_fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(action_text(c.action)) + " " + c.payload);
    Json payload = parse(c.payload);
    std::string expected = c.expected;
    // The first character separates the two kinds of expectation, since canonical payloads start
    // with '{' and identifiers do not. An empty expectation would make front() undefined, so each
    // case needs a non-empty one.
    if (expected.front() == '{') {
      Json canonical = validate_action_payload(c.action, payload, ORIGIN);
      // Compared as text so that member order and number spelling are part of the check.
      EXPECT_EQ(write_compact_json(canonical), expected);
      // Encoding validates the payload again after decoding has already made it canonical, so
      // canonical output such as 3.0 must be accepted and left as it is.
      EXPECT_EQ(validate_action_payload(c.action, canonical, ORIGIN), canonical);  // idempotent
    } else {
      EXPECT_EQ(protocol_error([&] { validate_action_payload(c.action, payload, ORIGIN); }), expected);
    }
  }
}

TEST(ActionPayload, RefusesNonObjectsAndForeignActions) {
  EXPECT_EQ(protocol_error([] { validate_action_payload(ServiceAction::PING, Json::array(), ORIGIN); }), "invalid_payload");
  // nullptr becomes JSON null, which is no more an object than the array above. An action outside
  // the list is reported as invalid_payload here, although action_text answers invalid_request for
  // one.
  EXPECT_EQ(protocol_error([] { validate_action_payload(ServiceAction::PING, nullptr, ORIGIN); }), "invalid_payload");
  EXPECT_EQ(protocol_error([] { validate_action_payload(static_cast<ServiceAction>(77), Json::object(), ORIGIN); }),
            "invalid_payload");
}

TEST(ActionPayload, SchemaErrorIsWrappedWithItsCause) {
  try {
    // The vendor name is case-sensitive: "ricoh" is refused, while "Ricoh" is the listed spelling.
    validate_action_payload(ServiceAction::UPDATE_CONFIGURATION, parse(R"({"vendor":"ricoh"})"), ORIGIN);
    FAIL() << "accepted";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(error.identifier(), "invalid_payload");
    try {
      // Throws the stored cause if there is one. Without a cause it simply returns, and the FAIL
      // below it reports that the original message was lost.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const ConfigSchemaError& cause) {
      EXPECT_STREQ(cause.what(), "Vendor must be Ricoh, Canon, or Pantum.");
    }
  }
}

// Several inputs carry later faults as well, so the identifier shows which check ran first. The
// "version true" case also has a bad id, an unknown action and an array payload, yet must give
// unsupported_version; "id number" repeats this one step further on.
TEST(DecodeRequest, StepsInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* identifier;
  };
  const std::string ping = request_text("ping", "{}");
  // Some results are easy to get wrong. Empty input counts as a size error, and a second object
  // after the first is trailing_data, not invalid_json. Repeated members are refused at any depth
  // while reading, before the schema sees them. A request_id that is not text gives
  // invalid_request_id, but text that is not a UUID gives invalid_request.
  std::vector<Case> cases = {
      {"empty", "", "request_too_large"},
      {"leading blank", " " + ping, "invalid_json"},
      {"byte-order mark", "\xef\xbb\xbf" + ping, "invalid_json"},
      {"invalid utf-8", request_text("ping", "{\"a\xff\":1}"), "invalid_json"},
      {"syntax", "{\"version\":1,", "invalid_json"},
      {"second object", ping + "{}", "trailing_data"},
      {"repeated top-level member", R"({"version":1,"version":1,"request_id":")" + ID + R"(","action":"ping","payload":{}})", "invalid_json"},
      {"repeated member deep in payload", request_text("update_configuration", R"({"vendor":"Ricoh","x":{"a":1,"a":2}})"), "invalid_json"},
      {"array", "[]", "request_not_object"},
      {"string", "\"ping\"", "request_not_object"},
      {"missing member", R"({"version":1,"request_id":")" + ID + R"(","action":"ping"})", "invalid_fields"},
      {"extra member", R"({"version":1,"request_id":")" + ID + R"(","action":"ping","payload":{},"x":1})", "invalid_fields"},
      {"version true", R"({"version":true,"request_id":"bad","action":"nope","payload":[]})", "unsupported_version"},
      {"version 2", R"({"version":2,"request_id":")" + ID + R"(","action":"ping","payload":{}})", "unsupported_version"},
      {"version text", R"({"version":"1","request_id":")" + ID + R"(","action":"ping","payload":{}})", "unsupported_version"},
      {"id number", R"({"version":1,"request_id":5,"action":"nope","payload":[]})", "invalid_request_id"},
      {"id not a uuid", R"({"version":1,"request_id":"0f8fad5b","action":"ping","payload":{}})", "invalid_request"},
      {"unknown action", request_text("shutdown", "{}"), "invalid_request"},
      {"unknown action before bad payload", request_text("shutdown", "[]"), "invalid_request"},
      {"action not text", R"({"version":1,"request_id":")" + ID + R"(","action":1,"payload":{}})", "invalid_request"},
      {"payload not object", request_text("ping", "[]"), "invalid_payload"},
      {"payload schema", request_text("ping", R"({"x":1})"), "invalid_fields"},
      {"refresh false", request_text("counter_status", R"({"refresh":false})"), "invalid_counter_refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol_error([&] { decode_request(c.bytes, ORIGIN); }), c.identifier);
  }
}

TEST(DecodeRequest, AcceptsUsualIdFormsAndCanonicalises) {
  // The same id in five spellings: hyphenated, upper case, without hyphens, in braces and with the
  // urn:uuid: prefix.
  const std::vector<std::string> forms = {
      ID, "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    std::string bytes = R"({"version":1,"request_id":")" + form + R"(","action":"health","payload":{}})";
    ServiceRequest request = decode_request(bytes, ORIGIN);
    // Whatever spelling came in, text() gives the lower-case hyphenated form, so ids can be
    // compared as text afterwards.
    EXPECT_EQ(request.request_id.text(), ID);
    EXPECT_EQ(request.action, ServiceAction::HEALTH);
    EXPECT_EQ(request.version, 1);
  }
  // The version is a number equal to 1, however it is written.
  EXPECT_EQ(decode_request(R"({"version":1.0,"request_id":")" + ID + R"(","action":"ping","payload":{}})", ORIGIN).version, 1);
  // Near misses: one digit short, an underscore in place of a hyphen, a letter beyond 'f', an
  // opening brace without its partner, and a leading blank. The parser returns an empty optional
  // for them and does not throw.
  for (std::string bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165_70867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5bd9cb469fa16570867728950e",
                          " 0f8fad5bd9cb469fa16570867728950e"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Uuid::parse(bad).has_value());
  }
}

TEST(DecodeRequest, CanonicalisesPayloadAndAllowsTrailingWhiteSpace) {
  // White space after the object is accepted, unlike a blank before it, so a message ending in a
  // line break still decodes. The payload handed back is the canonical one, with probe_timeout 2
  // turned into 2.0.
  ServiceRequest request = decode_request(
      request_text("run_printer_configuration", R"({"printer_ip":"10.0.0.9","provision_mode":"ipp_everywhere","probe_timeout":2})") +
          "\r\n",
      ORIGIN);
  EXPECT_EQ(request.action, ServiceAction::RUN_PRINTER_CONFIGURATION);
  EXPECT_EQ(write_compact_json(request.payload),
            R"({"printer_ip":"10.0.0.9","provision_mode":"ipp_everywhere","probe_timeout":2.0})");
}

TEST(DecodeRequest, SizeCapBoundary) {
  std::string ping = request_text("ping", "{}");
  // Padding with blanks reaches the cap exactly while keeping the request valid, as trailing white
  // space is allowed. The next blank makes 65537 bytes and is refused, so the cap counts raw
  // bytes, padding included.
  std::string exact = ping + std::string(MAX_REQUEST_BYTES - ping.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(decode_request(exact, ORIGIN).action, ServiceAction::PING);
  EXPECT_EQ(protocol_error([&] { decode_request(exact + " ", ORIGIN); }), "request_too_large");
  // The cap is applied before parsing: oversized garbage is still "request_too_large".
  EXPECT_EQ(protocol_error([] { decode_request(std::string(70000, '['), ORIGIN); }), "request_too_large");
}

TEST(EncodeRequest, RoundTripInWireOrder) {
  // The version is not set here, so the expected bytes also fix its default at 1.
  ServiceRequest request;
  request.request_id = *Uuid::parse(ID);
  request.action = ServiceAction::LIST_ADDRESS_BOOK_VERSIONS;
  // Members are deliberately given out of wire order and the letter as an escape. Encoding must
  // reorder them to printer_id, cursor, limit and write the letter as plain UTF-8.
  request.payload = parse(R"({"limit":20,"cursor":null,"printer_id":"p\u00e9"})");
  std::string bytes = encode_request(request, ORIGIN);
  EXPECT_EQ(bytes, R"({"version":1,"request_id":")" + ID +
                       R"(","action":"list_address_book_versions","payload":{"printer_id":"pé","cursor":null,"limit":20}})");
  ServiceRequest decoded = decode_request(bytes, ORIGIN);
  EXPECT_EQ(decoded.request_id, request.request_id);
  EXPECT_EQ(decoded.action, request.action);
  // Encoding the decoded request must give the same bytes again, so neither direction adds or
  // drops anything.
  EXPECT_EQ(encode_request(decoded, ORIGIN), bytes);
}

// Each change is applied to a fresh request, so one case cannot affect the next. A payload that is
// not an object gives invalid_request when encoding, where decoding gives invalid_payload; faults
// inside an object keep the identifier from payload validation.
TEST(EncodeRequest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(ServiceRequest&)> change;
    const char* identifier;
  };
  std::vector<Case> cases = {
      {"version 2", [](ServiceRequest& r) { r.version = 2; }, "invalid_request"},
      {"foreign action", [](ServiceRequest& r) { r.action = static_cast<ServiceAction>(13); }, "invalid_request"},
      {"payload not object", [](ServiceRequest& r) { r.payload = Json::array(); }, "invalid_request"},
      {"payload schema", [](ServiceRequest& r) { r.payload = parse(R"({"x":1})"); }, "invalid_fields"},
      {"non-finite number", [](ServiceRequest& r) {
         r.action = ServiceAction::UPDATE_CONFIGURATION;
         r.payload = Json::object();
         // JSON text has no way to write infinity, so the value is placed in the tree directly.
         // The action is switched first because probe_timeout belongs to the configuration fields,
         // and the payload is reset so that it is the only member.
         r.payload["probe_timeout"] = std::numeric_limits<double>::infinity();
       }, "invalid_payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRequest request;
    request.request_id = Uuid::random();
    c.change(request);
    EXPECT_EQ(protocol_error([&] { encode_request(request, ORIGIN); }), c.identifier);
  }
}

TEST(CompactResultBytes, WritingRules) {
  // Member "b" comes before "a" and must stay there, as results keep their order and are not
  // sorted. The escaped letter comes out as UTF-8 bytes, while the quote, backslash and line break
  // stay escaped.
  Json value = parse(R"({"b":"\u00e9\"\\\n","a":[1,2.5,null,true]})");
  EXPECT_EQ(compact_result_bytes(value), "{\"b\":\"\xc3\xa9\\\"\\\\\\n\",\"a\":[1,2.5,null,true]}");
  Json nan = Json::object();
  nan["x"] = std::nan("");
  EXPECT_EQ(protocol_error([&] { compact_result_bytes(nan); }), "invalid_result");
  // A lone 0xC3 starts a two-byte sequence that never ends. Text that is not valid UTF-8 is
  // refused with the same identifier as a number JSON cannot express.
  EXPECT_EQ(protocol_error([] { compact_result_bytes(Json(std::string("\xc3"))); }), "invalid_result");
}

TEST(Uuid, RandomIsVersionFourAndRoundTrips) {
  Uuid a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  std::string text = a.text();
  EXPECT_EQ(text.size(), 36u);
  // Eight digits, a hyphen, four digits and a hyphen fill positions 0 to 13, so position 14 is the
  // first digit of the third group, which holds the UUID version.
  EXPECT_EQ(text[14], '4');
  EXPECT_EQ(Uuid::parse(text), a);
}

}  // namespace
}  // namespace quorvan
