/*
 * Exercises the encoding and decoding of service responses and the validators that bring action
 * results into canonical form. The table tests build a valid document, apply one change and
 * compare the identifier of the thrown ProtocolError, so a wrong reason for refusal fails as
 * surely as no refusal. Where a result is accepted, its canonical form is compared as text or fed
 * back to show that validation leaves it unchanged. The projection tests turn stored data into
 * public form first and then pass it to the same validator. The paging tests chain pages through
 * their cursors and build a page that fills the byte cap exactly.
 */
#include "core/protocol/service_results.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvan {
namespace {

// Passed as the expected origin to the validators. profile() spells the same text out in its
// backend_base_url, and the comparison is exact down to a trailing slash, so the two have to
// change together.
const std::string ORIGIN = "https://machine-center.quorvan.example";
const std::string ID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// Lower-case form of the digest that several fixtures give in upper case. The profile and
// version-item tests use the pair to show folding to lower case, while the prepared-update test
// uses this form to show a refusal.
const std::string HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

Json parse(std::string_view text) { return read_strict_json(text); }

// Turns a call into a comparable string: the identifier if a ProtocolError was thrown, the empty
// string if the call returned. Tables can therefore list accepted and refused cases in one column.
// An exception of another type is not caught here and fails the running test.
std::string protocol_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProtocolError& error) {
    return error.identifier();
  }
  return "";
}

// The count is in units, not bytes. A unit may be one multi-byte UTF-8 character, which is how the
// tests tell character limits from byte limits: 512 units of a two-byte character give 1024 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Takes the base by value, so the caller's document stays as it was and calls can be nested to
// change several members. A member that already exists is replaced in place, which keeps the
// member order that the text comparisons depend on.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

// ------------------------------------------------------------------ responses

TEST(Response, EncodeWireOrderAndRoundTrip) {
  ServiceResponse ok = ServiceResponse::success(*Uuid::parse(ID), parse(R"({"pong":true})"));
  std::string bytes = encode_response(ok);
  // Compares the raw text because a round trip alone would still pass if the members changed
  // order. The order fixed here is version, request_id, ok, then result or error.
  EXPECT_EQ(bytes, R"({"version":1,"request_id":")" + ID + R"(","ok":true,"result":{"pong":true}})");
  ServiceResponse back = decode_response(bytes);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.request_id, ok.request_id);
  EXPECT_EQ(*back.result, *ok.result);
  EXPECT_FALSE(back.error);

  // The expected text joins code and message in without escaping, so these constants must not
  // contain characters that JSON has to escape, such as a quote or a backslash.
  for (const auto& error : {SERVICE_ERROR_BUSY, SERVICE_ERROR_RATE_LIMITED, SERVICE_ERROR_INVALID_REQUEST,
                            SERVICE_ERROR_ACTION_FAILED}) {
    SCOPED_TRACE(std::string(error.code));
    ServiceResponse failed = ServiceResponse::failure(*Uuid::parse(ID), error);
    std::string text = encode_response(failed);
    EXPECT_EQ(text, R"({"version":1,"request_id":")" + ID + R"(","ok":false,"error":{"code":")" +
                        std::string(error.code) + R"(","message":")" + std::string(error.message) + R"("}})");
    ServiceResponse decoded = decode_response(text);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ((*decoded.error)["code"], std::string(error.code));
  }
}

// Starts from a valid success response in each case and spoils it before encoding. It shows that
// the encoder checks the response itself and does not rely on the factory functions having built
// it.
TEST(Response, EncodeRefusals) {
  struct Case {
    const char* name;
    std::function<void(ServiceResponse&)> change;
    const char* identifier;
  };
  // An empty optional and an optional holding JSON null are different states, and the encoder
  // refuses both for a success. The identifiers also show which check speaks: a wrong shape gives
  // invalid_response, while message text and error code are reported under the identifiers of the
  // checks they go through. Infinity is refused because JSON has no way to write it. In the last
  // case the string alone is 65536 bytes, so the surrounding members push the response over the
  // cap.
  std::vector<Case> cases = {
      {"success without result", [](ServiceResponse& r) { r.result.reset(); }, "invalid_response"},
      {"success with null result", [](ServiceResponse& r) { r.result = Json(nullptr); }, "invalid_response"},
      {"success with error too", [](ServiceResponse& r) { r.error = error_object(SERVICE_ERROR_BUSY); }, "invalid_response"},
      {"failure without error", [](ServiceResponse& r) { r.ok = false; r.result.reset(); }, "invalid_response"},
      {"failure with result too", [](ServiceResponse& r) { r.ok = false; r.error = error_object(SERVICE_ERROR_BUSY); },
       "invalid_response"},
      {"version 2", [](ServiceResponse& r) { r.version = 2; }, "invalid_response"},
      {"message of 513", [](ServiceResponse& r) {
         // The result is cleared and ok set to false first, otherwise the response would already
         // be refused for its shape and the message length would not be reached.
         r.ok = false; r.result.reset(); r.error = parse(R"({"code":"busy","message":")" + repeat("m", 513) + R"("})");
       }, "invalid_address_book_item"},
      {"empty message", [](ServiceResponse& r) {
         r.ok = false; r.result.reset(); r.error = parse(R"({"code":"busy","message":""})");
       }, "invalid_address_book_item"},
      {"message with line break", [](ServiceResponse& r) {
         // Inside the raw string the backslash and n are a JSON escape, so parse() yields a
         // message with a real line feed in it.
         r.ok = false; r.result.reset(); r.error = parse(R"({"code":"busy","message":"a\nb"})");
       }, "invalid_address_book_item"},
      {"bad code", [](ServiceResponse& r) {
         r.ok = false; r.result.reset(); r.error = parse(R"({"code":"no way","message":"x"})");
       }, "invalid_identifier"},
      {"extra error member", [](ServiceResponse& r) {
         r.ok = false; r.result.reset(); r.error = parse(R"({"code":"busy","message":"x","detail":"y"})");
       }, "invalid_response"},
      {"non-finite result", [](ServiceResponse& r) { r.result = Json(std::numeric_limits<double>::infinity()); },
       "invalid_result"},
      {"too large", [](ServiceResponse& r) { r.result = Json(std::string(65536, 'x')); }, "response_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since the change edits the response in place and would otherwise
    // leak into the next case.
    ServiceResponse response = ServiceResponse::success(*Uuid::parse(ID), parse(R"({"pong":true})"));
    c.change(response);
    EXPECT_EQ(protocol_error([&] { encode_response(response); }), c.identifier);
  }
  // The counterpart to the 513 case: a message at the limit has to encode. It uses a two-byte
  // character, so the 512 characters take 1024 bytes and the test would fail if the limit were
  // counted in bytes.
  ServiceResponse message_512 = ServiceResponse::success(*Uuid::parse(ID), nullptr);
  message_512.ok = false;
  message_512.result.reset();
  message_512.error = parse(R"({"code":"busy","message":")" + repeat("\xc3\xa9", 512) + R"("})");
  EXPECT_NO_THROW(encode_response(message_512));
}

// Checks which error wins when input could fail in more than one way. Callers see just one
// identifier, so reordering the decoder's checks changes visible behaviour even if the same inputs
// are still refused.
TEST(Response, DecodeStepsInOrder) {
  // Ends with a comma, so a case adds the remaining members and the closing brace. The version and
  // id in it are valid, which lets the later checks be reached.
  const std::string head = R"({"version":1,"request_id":")" + ID + R"(",)";
  struct Case {
    const char* name;
    std::string bytes;
    const char* identifier;
  };
  // Some inputs are wrong twice on purpose. The 65537 blanks are not JSON either, yet the size is
  // reported, so length is checked before parsing. The version cases carry the id "x", which is no
  // UUID, yet report unsupported_version, so the version is checked before the id. An empty input
  // shares the identifier of an oversized one. True is not accepted as version 1, and the escaped
  // U+2028 in an error message counts as a line break.
  std::vector<Case> cases = {
      {"empty", "", "response_too_large"},
      {"too long", std::string(65537, ' '), "response_too_large"},
      {"leading blank", " {}", "invalid_json"},
      {"repeated key deep", head + R"("ok":true,"result":{"a":{"b":1,"b":1}}})", "invalid_json"},
      {"trailing object", head + R"("ok":true,"result":1}{})", "trailing_data"},
      {"array", "[1]", "response_not_object"},
      {"ok missing", head + R"("result":1})", "invalid_response"},
      {"ok not boolean", head + R"("ok":1,"result":1})", "invalid_response"},
      {"success without result", head + R"("ok":true})", "invalid_fields"},
      {"success with both", head + R"("ok":true,"result":1,"error":{"code":"busy","message":"x"}})", "invalid_fields"},
      {"failure with result", head + R"("ok":false,"result":1})", "invalid_fields"},
      {"version true", R"({"version":true,"request_id":"x","ok":true,"result":1})", "unsupported_version"},
      {"version 2", R"({"version":2,"request_id":"x","ok":true,"result":1})", "unsupported_version"},
      {"id number", R"({"version":1,"request_id":7,"ok":true,"result":1})", "invalid_request_id"},
      {"id not uuid", R"({"version":1,"request_id":"abc","ok":true,"result":1})", "invalid_request_id"},
      {"error message 513", head + R"("ok":false,"error":{"code":"busy","message":")" + repeat("m", 513) + R"("}})",
       "invalid_address_book_item"},
      {"error message empty", head + R"("ok":false,"error":{"code":"busy","message":""}})", "invalid_address_book_item"},
      {"error message line break", head + R"("ok":false,"error":{"code":"busy","message":"a\u2028b"}})",
       "invalid_address_book_item"},
      {"error not object", head + R"("ok":false,"error":"busy"})", "invalid_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol_error([&] { decode_response(c.bytes); }), c.identifier);
  }
  // The success result is not checked here.
  EXPECT_EQ(decode_response(head + R"("ok":true,"result":null})").result, Json(nullptr));
}

TEST(Response, SizeCapBoundary) {
  // Leaves out the closing brace and ends in the two quotes of an empty string, so that filler can
  // be put between them on the next line.
  std::string base = R"({"version":1,"request_id":")" + ID + R"(","ok":true,"result":"")";
  // Dropping the last quote and adding a quote and a brace at the end makes the total 65536. With
  // the 86 bytes of base, that is 85 kept, 65449 of filler and 2 to close.
  std::string exact = base.substr(0, base.size() - 1) + std::string(65536 - base.size() - 1, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(decode_response(exact).ok);
  // Encoding the decoded response again gives the same bytes, so the encoder also accepts exactly
  // 65536 and both directions share an inclusive cap.
  EXPECT_EQ(encode_response(decode_response(exact)), exact);
  // Removes the closing quote and brace, adds one more filler character and closes again, which
  // makes the text one byte longer and still valid JSON. The refusal can then come from the size
  // alone.
  std::string over = exact.substr(0, exact.size() - 2) + "x\"}";
  ASSERT_EQ(over.size(), 65537u);
  EXPECT_EQ(protocol_error([&] { decode_response(over); }), "response_too_large");
}

// ------------------------------------------------------------------ simple results

struct ResultCase {
  const char* name;
  ServiceAction action;
  std::string result;
  std::string expected;  // canonical JSON, or an identifier
};

// Picks the kind of check from the first character of the expected text: an opening brace means
// success with that canonical text, anything else is the identifier of the expected error. The
// expected text must not be empty, because front() needs at least one character.
void check_results(const std::vector<ResultCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json result = parse(c.result);
    if (c.expected.front() == '{') {
      Json canonical = validate_action_result(c.action, result, ORIGIN);
      EXPECT_EQ(write_compact_json(canonical), c.expected);
      // Validating the canonical form a second time must change nothing, so a result can pass
      // through the validator on both sides of a connection and still compare equal.
      EXPECT_EQ(validate_action_result(c.action, canonical, ORIGIN), canonical);  // idempotent
    } else {
      EXPECT_EQ(protocol_error([&] { validate_action_result(c.action, result, ORIGIN); }), c.expected);
    }
  }
}

// The accepted rows often list members in a different order from the expected text, which shows
// that the validator rebuilds the object in a fixed order instead of copying it. Rows with an
// extra member expect a refusal, not a silent drop.
TEST(ActionResult, SimpleActions) {
  using A = ServiceAction;
  // A raw string holding JSON, so backslashes are escaped once, for JSON only. The four before PC
  // decode to two, and the path value is \\PC\Scans.
  const std::string printer =
      R"({"success":true,"message":"Done","vendor":"Ricoh","brand":"RICOH","model":"IM C3000","smb_path":"\\\\PC\\Scans","details":{}})";
  const std::string printer_canonical = printer;
  // The value is JSON source, so a string needs its own quotes inside the raw string. Accepted
  // rows use the same call for input and expected text, which works because the base already has
  // its members in canonical order.
  const auto printer_with = [&](const char* key, const char* value) {
    return write_compact_json(with(parse(printer), key, parse(value)));
  };
  std::vector<ResultCase> cases = {
      {"pong", A::PING, R"({"pong":true})", R"({"pong":true})"},
      {"pong false", A::PING, R"({"pong":false})", "invalid_result"},
      {"pong extra", A::PING, R"({"pong":true,"x":1})", "invalid_result"},
      {"pong not object", A::PING, R"(true)", "invalid_result"},
      {"health", A::HEALTH, R"({"protocol_version":1,"service_state":"running"})",
       R"({"service_state":"running","protocol_version":1})"},
      {"health version true", A::HEALTH, R"({"service_state":"running","protocol_version":true})", "invalid_result"},
      {"health version 2", A::HEALTH, R"({"service_state":"running","protocol_version":2})", "invalid_result"},
      {"health empty state", A::HEALTH, R"({"service_state":"","protocol_version":1})", "invalid_result"},
      {"restore", A::RESTORE_ADDRESS_BOOK_VERSION, R"({"message":"Restored.","result_code":"restored"})",
       R"({"result_code":"restored","message":"Restored."})"},
      {"restore bad code", A::RESTORE_ADDRESS_BOOK_VERSION, R"({"result_code":"-x","message":"m"})", "invalid_identifier"},
      {"restore long message", A::RESTORE_ADDRESS_BOOK_VERSION,
       R"({"result_code":"ok","message":")" + repeat("m", 513) + R"("})", "invalid_result"},
      {"report", A::REPORT_COUNTERS_NOW, R"({"result_code":"sent","message":"Sent."})", R"({"result_code":"sent","message":"Sent."})"},
      {"report extra", A::REPORT_COUNTERS_NOW, R"({"result_code":"sent","message":"Sent.","x":1})", "invalid_result"},
      {"backup", A::BACKUP_ADDRESS_BOOK, R"({"original_filename":"book.csv","message":"Saved.","result_code":"saved"})",
       R"({"result_code":"saved","message":"Saved.","original_filename":"book.csv"})"},
      {"backup needs setup code", A::BACKUP_ADDRESS_BOOK, R"({"result_code":"needs_setup_code","message":"Enter it."})",
       R"({"result_code":"needs_setup_code","message":"Enter it."})"},
      {"backup path in name", A::BACKUP_ADDRESS_BOOK, R"({"result_code":"saved","message":"m","original_filename":"a/b.csv"})",
       "invalid_result"},
      {"backup dot-dot name", A::BACKUP_ADDRESS_BOOK, R"({"result_code":"saved","message":"m","original_filename":".."})",
       "invalid_result"},
      {"list needs setup code", A::LIST_ADDRESS_BOOK_VERSIONS, R"({"result_code":"needs_setup_code","message":"Enter it."})",
       R"({"result_code":"needs_setup_code","message":"Enter it."})"},
      {"list needs setup code extra", A::LIST_ADDRESS_BOOK_VERSIONS,
       R"({"result_code":"needs_setup_code","message":"m","items":[]})", "invalid_result"},
      {"printer", A::RUN_PRINTER_CONFIGURATION, printer, printer_canonical},
      {"printer empty smb path", A::RUN_PRINTER_CONFIGURATION, printer_with("smb_path", R"("")"), printer_with("smb_path", R"("")")},
      {"printer deep smb path", A::RUN_PRINTER_CONFIGURATION, printer_with("smb_path", R"("\\\\PC\\Scans\\Sub")"),
       printer_with("smb_path", R"("\\\\PC\\Scans\\Sub")")},
      {"printer forward slash", A::RUN_PRINTER_CONFIGURATION, printer_with("smb_path", R"("\\\\PC\\Scans/x")"), "invalid_result"},
      {"printer drive colon", A::RUN_PRINTER_CONFIGURATION, printer_with("smb_path", R"("\\\\PC\\C:")"), "invalid_result"},
      {"printer server only", A::RUN_PRINTER_CONFIGURATION, printer_with("smb_path", R"("\\\\PC")"), "invalid_result"},
      {"printer one backslash", A::RUN_PRINTER_CONFIGURATION, printer_with("smb_path", R"("\\PC\\Scans\\x")"), "invalid_result"},
      {"printer dot-dot part", A::RUN_PRINTER_CONFIGURATION, printer_with("smb_path", R"("\\\\PC\\..\\x")"), "invalid_result"},
      {"printer long smb path", A::RUN_PRINTER_CONFIGURATION,
       printer_with("smb_path", ("\"\\\\\\\\PC\\\\" + repeat("s", 253) + "\"").c_str()), "invalid_result"},
      {"printer success with details", A::RUN_PRINTER_CONFIGURATION,
       printer_with("details", R"({"result_code":"duplicate_address_book_name"})"), "invalid_result"},
      {"printer failure with duplicate details", A::RUN_PRINTER_CONFIGURATION,
       write_compact_json(with(with(parse(printer), "success", false), "details", parse(R"({"result_code":"duplicate_address_book_name"})"))),
       write_compact_json(with(with(parse(printer), "success", false), "details", parse(R"({"result_code":"duplicate_address_book_name"})")))},
      {"printer failure with other details", A::RUN_PRINTER_CONFIGURATION,
       write_compact_json(with(with(parse(printer), "success", false), "details", parse(R"({"result_code":"other"})"))),
       "invalid_result"},
      {"printer vendor lower case", A::RUN_PRINTER_CONFIGURATION, printer_with("vendor", R"("ricoh")"), "invalid_result"},
      {"printer empty message", A::RUN_PRINTER_CONFIGURATION, printer_with("message", R"("")"), "invalid_result"},
      {"printer missing member", A::RUN_PRINTER_CONFIGURATION, write_compact_json(without(parse(printer), "brand")), "invalid_result"},
      {"prepare not available", A::PREPARE_UPDATE, R"({"result_code":"not_available","message":"No update."})",
       R"({"result_code":"not_available","message":"No update."})"},
  };
  check_results(cases);
  // The cast makes an action value without using a named enumerator. Paired with an empty object,
  // it has to end in invalid_result instead of being passed through.
  EXPECT_EQ(protocol_error([] { validate_action_result(static_cast<ServiceAction>(40), Json::object(), ORIGIN); }),
            "invalid_result");
}

// ------------------------------------------------------------------ configuration

TEST(ActionResult, PublicConfiguration) {
  // The stored form holds a password next to public settings. The projection must replace the
  // secret members with has_ flags, and secrets that are not stored still get a flag, set to
  // false.
  Json stored = parse(R"({"printer_ip":"10.0.0.7","provision_mode":"vendor_tcpip","probe_timeout":5,)"
                      R"("scan_password":"secret","ricoh_admin_password":"","vendor":"Ricoh"})");
  Json projection = public_configuration(stored);
  Json canonical = validate_action_result(ServiceAction::READ_CONFIGURATION, projection, ORIGIN);
  // The timeout was stored as the integer 5 and comes out as 5.0, so the canonical form writes it
  // as a floating-point number whatever the input used.
  EXPECT_EQ(write_compact_json(canonical),
            R"({"printer_ip":"10.0.0.7","provision_mode":"vendor_tcpip","probe_timeout":5.0,"vendor":"Ricoh",)"
            R"("has_scan_password":true,"has_snmp_community":false,"has_canon_admin_password":false,)"
            R"("has_ricoh_admin_password":false,"has_pantum_admin_password":false,)"
            R"("has_machine_center_api_key":false,"has_machine_center_password":false})");
  // Reading and updating the configuration return the same shape, so the canonical result of one
  // must pass unchanged as the other.
  EXPECT_EQ(validate_action_result(ServiceAction::UPDATE_CONFIGURATION, canonical, ORIGIN), canonical);
  EXPECT_EQ(protocol_error([] { public_configuration(Json::array()); }), "invalid_configuration");

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  std::vector<Case> cases = {
      {"secret member", [](Json& r) { r["scan_password"] = "x"; }},
      {"unknown member", [](Json& r) { r["shell"] = "x"; }},
      {"unknown presence flag", [](Json& r) { r["has_vendor"] = true; }},
      {"missing presence flag", [](Json& r) { r.erase("has_snmp_community"); }},
      {"presence flag not boolean", [](Json& r) { r["has_scan_password"] = 1; }},
      {"public member fails schema", [](Json& r) { r["printer_ip"] = "8.8.8.8"; }},
      {"foreign origin", [](Json& r) { r["machine_center_base_url"] = "https://elsewhere.example"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change is made to the projection and not to the stored form, because projecting again
    // would remove or rebuild the spoiled member before the validator could see it.
    Json result = projection;
    c.change(result);
    EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::READ_CONFIGURATION, result, ORIGIN); }),
              "invalid_configuration");
  }
}

// ------------------------------------------------------------------ machine profile

Json profile() {
  return parse(R"({"schema_version":1,"machine_code":"MC-100","customer_name":"Acme","machine_model":"IM C3000",)"
               R"("serial_number":"S-1","ip_address":"192.168.10.20","location":"Floor 2","vendor":"Ricoh",)"
               R"("metadata":{},"fetched_at":"2026-01-01T00:00:00Z","backend_base_url":"https://machine-center.quorvan.example",)"
               R"("printer_id":17,"expires_at":"","address_book":{"uploaded_at":"2026-01-01","id":"ab-1",)"
               R"("sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08","size_bytes":1024,)"
               R"("original_filename":"","content_type":null}})");
}

TEST(MachineProfile, ResultRules) {
  // The canonical address_book starts with id, has a lower-case digest and leaves out the file
  // name and content type that had no value.
  Json canonical = validate_action_result(ServiceAction::READ_MACHINE_PROFILE, profile(), ORIGIN);
  EXPECT_EQ(write_compact_json(canonical["address_book"]),
            R"({"id":"ab-1","sha256":")" + HASH + R"(","size_bytes":1024,"uploaded_at":"2026-01-01"})");
  // Syncing and reading the profile share one result shape, so the canonical form passes here
  // without a change.
  EXPECT_EQ(validate_action_result(ServiceAction::SYNC_MACHINE_PROFILE, canonical, ORIGIN), canonical);
  // An empty object is a valid result and stays empty. Only a profile that has members must have
  // the full set, as the missing-member row below shows.
  EXPECT_EQ(validate_action_result(ServiceAction::READ_MACHINE_PROFILE, Json::object(), ORIGIN), Json::object());
  // A null address_book is kept as null rather than removed, so a reader finds the member in both
  // cases.
  EXPECT_EQ(validate_action_result(ServiceAction::READ_MACHINE_PROFILE, with(profile(), "address_book", nullptr), ORIGIN)["address_book"],
            Json(nullptr));

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
  };
  // Numeric members are strict about type: printer_id may be null, text or a positive integer, but
  // true does not pass as 1. The size cap is inclusive at 33554432 bytes, which is 32 MiB. The
  // backend URL differs from ORIGIN by one trailing slash and is refused, so the validator does
  // not normalise it. A download_url is refused here, whereas the service projection removes it.
  std::vector<Case> cases = {
      {"printer id null", [](Json& p) { p["printer_id"] = nullptr; }, true},
      {"printer id text", [](Json& p) { p["printer_id"] = "printer-9"; }, true},
      {"printer id zero", [](Json& p) { p["printer_id"] = 0; }, false},
      {"printer id path", [](Json& p) { p["printer_id"] = "../9"; }, false},
      {"printer id boolean", [](Json& p) { p["printer_id"] = true; }, false},
      {"empty ip", [](Json& p) { p["ip_address"] = ""; }, true},
      {"public ip", [](Json& p) { p["ip_address"] = "8.8.8.8"; }, false},
      {"vendor empty", [](Json& p) { p["vendor"] = ""; }, true},
      {"vendor other", [](Json& p) { p["vendor"] = "HP"; }, false},
      {"schema version 2", [](Json& p) { p["schema_version"] = 2; }, false},
      {"schema version true", [](Json& p) { p["schema_version"] = true; }, false},
      {"machine code with scheme", [](Json& p) { p["machine_code"] = "http://x"; }, false},
      {"customer name too long", [](Json& p) { p["customer_name"] = repeat("c", 129); }, false},
      {"serial of 64", [](Json& p) { p["serial_number"] = repeat("s", 64); }, true},
      {"serial of 65", [](Json& p) { p["serial_number"] = repeat("s", 65); }, false},
      {"non-empty metadata", [](Json& p) { p["metadata"] = parse(R"({"k":"v"})"); }, false},
      {"metadata not object", [](Json& p) { p["metadata"] = Json::array(); }, false},
      {"other backend", [](Json& p) { p["backend_base_url"] = "https://machine-center.quorvan.example/"; }, false},
      {"missing member", [](Json& p) { p.erase("location"); }, false},
      {"extra member", [](Json& p) { p["counter_token"] = "t"; }, false},
      {"book download url", [](Json& p) { p["address_book"]["download_url"] = "https://x/y"; }, false},
      {"book unknown member", [](Json& p) { p["address_book"]["extra"] = 1; }, false},
      {"book size zero", [](Json& p) { p["address_book"]["size_bytes"] = 0; }, false},
      {"book size at cap", [](Json& p) { p["address_book"]["size_bytes"] = 33554432; }, true},
      {"book size over cap", [](Json& p) { p["address_book"]["size_bytes"] = 33554433; }, false},
      {"book short hash", [](Json& p) { p["address_book"]["sha256"] = "abc"; }, false},
      {"book file name with slash", [](Json& p) { p["address_book"]["original_filename"] = "a/b"; }, false},
      {"book file name dot", [](Json& p) { p["address_book"]["original_filename"] = "."; }, false},
      {"book id empty text", [](Json& p) { p["address_book"]["id"] = ""; }, false},
      {"book id number", [](Json& p) { p["address_book"]["id"] = 5; }, true},
      {"book status too long", [](Json& p) { p["address_book"]["download_status"] = repeat("d", 513); }, false},
      {"book not object", [](Json& p) { p["address_book"] = "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = profile();
    c.change(p);
    // The refusals share one identifier, whether the fault lies in the profile itself or inside
    // address_book. A nested check must not let its own identifier through.
    EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::READ_MACHINE_PROFILE, p, ORIGIN); }),
              c.valid ? "" : "invalid_machine_profile");
  }
}

// The same stored document is refused when validated directly and accepted after projection. A
// service therefore has to call public_machine_profile before it sends the stored form.
TEST(MachineProfile, ServiceProjectionDropsPrivateMembers) {
  Json stored = profile();
  stored["metadata"] = parse(R"({"k":"v"})");
  stored["address_book"]["download_url"] = "https://machine-center.quorvan.example/files/1";
  stored["address_book"]["local_path"] = "/var/lib/x";
  stored["counter_token"] = "token";
  // Has no assertion of its own. The validation of the projection further down covers it, since an
  // extra member makes the validator throw.
  stored["ip_address_url"] = "http://192.168.10.20";
  EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::READ_MACHINE_PROFILE, stored, ORIGIN); }),
            "invalid_machine_profile");
  Json projection = public_machine_profile(stored, ORIGIN);
  EXPECT_EQ(projection["metadata"], Json::object());
  EXPECT_FALSE(projection["address_book"].contains("download_url"));
  EXPECT_FALSE(projection["address_book"].contains("local_path"));
  EXPECT_FALSE(projection.contains("counter_token"));
  // Equality here shows that the projection is already canonical, with nothing left for the
  // validator to drop, reorder or fold.
  EXPECT_EQ(validate_action_result(ServiceAction::READ_MACHINE_PROFILE, projection, ORIGIN), projection);
  // A stored profile with nothing but a private member projects to the empty object, which the
  // validator accepts as a result.
  EXPECT_EQ(public_machine_profile(parse(R"({"counter_token":"t"})"), ORIGIN), Json::object());
  EXPECT_EQ(protocol_error([] { public_machine_profile("x", ORIGIN); }), "invalid_machine_profile");
}

// ------------------------------------------------------------------ counter status

Json status() {
  return parse(R"({"service_state":"running","configured":true,"printer_ip":"10.0.0.3","model":"M","serial_number":"S",)"
               R"("machine_code":"C","reporting":true,"latest_counters":{"total":10,"color":4},"reading_at":"",)"
               R"("last_attempt_at":"","last_success_at":"","result_code":"","message":"","next_scheduled_report":""})");
}

TEST(CounterStatus, ResultRules) {
  Json canonical = validate_action_result(ServiceAction::COUNTER_STATUS, status(), ORIGIN);
  // The counters come back with color first although the fixture has total first, so their order
  // is fixed by the validator.
  EXPECT_EQ(write_compact_json(canonical["latest_counters"]), R"({"color":4,"total":10})");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* identifier;
  };
  // The expected identifier depends on the part at fault: invalid_counters for the counters,
  // invalid_printer_health for toner and faults, invalid_counter_status for the rest. Toner
  // accepts both 0 and 100, but an empty object is refused, while empty counters are fine. A
  // hexadecimal fault code takes digits of either case but not just four of them. A RICOH code
  // needs three numbers: ten digits pass in the first, eleven do not.
  std::vector<Case> cases = {
      {"empty counters", [](Json& s) { s["latest_counters"] = Json::object(); }, ""},
      {"negative total", [](Json& s) { s["latest_counters"]["total"] = -1; }, "invalid_counters"},
      {"boolean total", [](Json& s) { s["latest_counters"]["total"] = true; }, "invalid_counters"},
      {"fractional total", [](Json& s) { s["latest_counters"]["total"] = 1.5; }, "invalid_counters"},
      {"unknown counter", [](Json& s) { s["latest_counters"]["scan"] = 1; }, "invalid_counters"},
      {"migration review", [](Json& s) { s["service_state"] = "migration_review_required"; }, ""},
      {"other state", [](Json& s) { s["service_state"] = "stopped"; }, "invalid_counter_status"},
      {"configured not boolean", [](Json& s) { s["configured"] = 1; }, "invalid_counter_status"},
      {"public ip", [](Json& s) { s["printer_ip"] = "1.2.3.4"; }, "invalid_counter_status"},
      {"message of 513", [](Json& s) { s["message"] = repeat("m", 513); }, "invalid_counter_status"},
      {"missing member", [](Json& s) { s.erase("reading_at"); }, "invalid_counter_status"},
      {"extra member", [](Json& s) { s["extra"] = 1; }, "invalid_counter_status"},
      {"toner", [](Json& s) { s["toner_percent"] = parse(R"({"black":0,"cyan":100})"); }, ""},
      {"toner empty", [](Json& s) { s["toner_percent"] = Json::object(); }, "invalid_printer_health"},
      {"toner above 100", [](Json& s) { s["toner_percent"] = parse(R"({"black":101})"); }, "invalid_printer_health"},
      {"toner unknown colour", [](Json& s) { s["toner_percent"] = parse(R"({"red":1})"); }, "invalid_printer_health"},
      {"fault hex", [](Json& s) { s["device_faults"] = parse(R"([{"code":"0x0001aBcD","message":"Jam"}])"); }, ""},
      {"fault hex four digits", [](Json& s) { s["device_faults"] = parse(R"([{"code":"0x1234","message":"Jam"}])"); },
       "invalid_printer_health"},
      {"fault ricoh", [](Json& s) { s["device_faults"] = parse(R"([{"code":"RICOH-1234567890-12345-1","message":"Jam"}])"); }, ""},
      {"fault ricoh two numbers", [](Json& s) { s["device_faults"] = parse(R"([{"code":"RICOH-12-34","message":"Jam"}])"); },
       "invalid_printer_health"},
      {"fault ricoh long number", [](Json& s) { s["device_faults"] = parse(R"([{"code":"RICOH-12345678901-1-1","message":"Jam"}])"); },
       "invalid_printer_health"},
      {"fault message 161", [](Json& s) {
         s["device_faults"] = parse(R"([{"code":"0x00000001","message":")" + repeat("m", 161) + R"("}])");
       }, "invalid_printer_health"},
      {"seventeen faults", [](Json& s) {
         // The fixture has no device_faults member, so an empty array is created before entries
         // are pushed. The entries themselves are valid, which leaves their number as the reason
         // for the refusal.
         s["device_faults"] = Json::array();
         for (int i = 0; i < 17; ++i) s["device_faults"].push_back(parse(R"({"code":"0x00000001","message":"m"})"));
       }, "invalid_printer_health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = status();
    c.change(s);
    EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::COUNTER_STATUS, s, ORIGIN); }), c.identifier);
  }
}

// Unlike validate_action_result, validate_counter_status keeps members it does not know. It hands
// back the status with just latest_counters replaced by its canonical form, so it cannot stand in
// for the full check.
TEST(CounterStatus, ValidateCounterStatusReplacesOnlyCounters) {
  Json s = status();
  s["unrelated"] = "kept";
  Json out = validate_counter_status(s);
  EXPECT_EQ(out["unrelated"], "kept");
  EXPECT_EQ(write_compact_json(out["latest_counters"]), R"({"color":4,"total":10})");
  // Missing counters are a fault of the status, while counters with a bad value are a fault of the
  // counters, so the two have different identifiers.
  EXPECT_EQ(protocol_error([] { validate_counter_status(without(status(), "latest_counters")); }), "invalid_counter_status");
  EXPECT_EQ(protocol_error([] { validate_counter_status(with(status(), "latest_counters", parse(R"({"total":-1})"))); }),
            "invalid_counters");
  EXPECT_EQ(protocol_error([] { validate_counter_status(Json::array()); }), "invalid_counter_status");
}

// ------------------------------------------------------------------ prepared update

Json prepared() {
  return parse(R"({"result_code":"prepared","operation_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
               R"("product_code":"{6BA7B811-9DAD-11D1-80B4-00C04FD430C8}","version":"1.4.0","expires_at":"2026-12-14T06:00:00+00:00",)"
               R"("envelope_sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",)"
               R"("signature_sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",)"
               R"("manifest_sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",)"
               R"("msi_sha256":"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",)"
               R"("size_bytes":1048576,"volume_serial":0,"file_id":"0123456789abcdef0123456789abcdef","key_id":"release-2026.1",)"
               R"("protected_path":"C:\\ProgramData\\Quorvan AI Deskwright\\InstallerStaging\\op\\setup.msi","message":"Ready."})");
}

TEST(PreparedUpdate, Rules) {
  EXPECT_EQ(validate_action_result(ServiceAction::PREPARE_UPDATE, prepared(), ORIGIN), prepared());
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
  };
  // The expiry needs a date and a time. A space may replace the T, and seconds, fraction and
  // offset may be left out. The calendar is checked: 30 February fails, while 29 February 2028
  // passes because 2028 is a leap year. Text after a complete time is refused. A volume serial of
  // 0 is valid, a size of 0 is not. The last row shows that message is not checked for type in
  // this result.
  std::vector<Case> cases = {
      {"expires Z", [](Json& p) { p["expires_at"] = "2026-12-14T06:00:00Z"; }, true},
      {"expires fraction", [](Json& p) { p["expires_at"] = "2026-12-14 06:00:00.123456"; }, true},
      {"expires date only", [](Json& p) { p["expires_at"] = "2026-12-14"; }, false},
      {"expires bad day", [](Json& p) { p["expires_at"] = "2026-02-30T06:00:00"; }, false},
      {"expires leap day", [](Json& p) { p["expires_at"] = "2028-02-29T06:00"; }, true},
      {"expires junk after", [](Json& p) { p["expires_at"] = "2026-12-14T06:00:00Zx"; }, false},
      {"result code", [](Json& p) { p["result_code"] = "staged"; }, false},
      {"operation id", [](Json& p) { p["operation_id"] = "op-1"; }, false},
      {"version leading zero", [](Json& p) { p["version"] = "1.04.0"; }, false},
      {"lower-case digest", [](Json& p) { p["msi_sha256"] = HASH; }, false},
      {"size zero", [](Json& p) { p["size_bytes"] = 0; }, false},
      {"size boolean", [](Json& p) { p["size_bytes"] = true; }, false},
      {"volume serial negative", [](Json& p) { p["volume_serial"] = -1; }, false},
      {"upper-case file id", [](Json& p) { p["file_id"] = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"key id leading dot", [](Json& p) { p["key_id"] = ".k"; }, false},
      {"key id of 65", [](Json& p) { p["key_id"] = repeat("k", 65); }, false},
      {"path elsewhere", [](Json& p) { p["protected_path"] = "C:\\Windows\\Temp\\setup.msi"; }, false},
      {"extra member", [](Json& p) { p["extra"] = 1; }, false},
      {"message any value", [](Json& p) { p["message"] = 5; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json p = prepared();
    c.change(p);
    EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::PREPARE_UPDATE, p, ORIGIN); }),
              c.valid ? "" : "invalid_prepared_update");
  }
}

// ------------------------------------------------------------------ version items and paging

Json record(int id, const std::string& name = "book.csv") {
  Json r = Json::object();
  r["id"] = id;
  r["original_filename"] = name;
  r["uploaded_at"] = "2026-01-01T00:00:00Z";
  r["sha256"] = HASH;
  r["size_bytes"] = 100;
  r["active"] = false;
  return r;
}

// Ids start at 1 while array positions start at 0, so the record at position n has id n + 1. The
// paging tests use this to tell which record a page starts with.
Json records(int count, const std::string& name = "book.csv") {
  Json out = Json::array();
  for (int i = 1; i <= count; ++i) out.push_back(record(i, name));
  return out;
}

TEST(VersionItems, PublicProjection) {
  // Three differences from the public form are tidied up rather than refused: the digest is folded
  // to lower case, the active value 1 becomes true, and the unknown storage_path is dropped.
  Json r = record(3);
  r["sha256"] = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  r["active"] = 1;
  r["storage_path"] = "/srv/x";
  Json items = public_address_book_versions(Json::array({r}));
  EXPECT_EQ(write_compact_json(items),
            R"([{"id":3,"original_filename":"book.csv","uploaded_at":"2026-01-01T00:00:00Z","sha256":")" + HASH +
                R"(","size_bytes":100,"active":true}])");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
  };
  // The number 0 or 1 is accepted for active, but an id of true is not accepted as 1. The size cap
  // is 2147483648 bytes, or 2 GiB, so it differs from the 32 MiB cap of the profile's address
  // book, and 0 is allowed. The 255-character name takes 765 bytes and passes, while 256 ASCII
  // characters fail, so names are measured in characters. The non-hex digest keeps the right
  // length of 64 to isolate the digit check.
  std::vector<Case> cases = {
      {"active zero", [](Json& x) { x["active"] = 0; }, true},
      {"active two", [](Json& x) { x["active"] = 2; }, false},
      {"id zero", [](Json& x) { x["id"] = 0; }, false},
      {"id boolean", [](Json& x) { x["id"] = true; }, false},
      {"id text", [](Json& x) { x["id"] = "1"; }, false},
      {"size at cap", [](Json& x) { x["size_bytes"] = 2147483648LL; }, true},
      {"size over cap", [](Json& x) { x["size_bytes"] = 2147483649LL; }, false},
      {"size zero", [](Json& x) { x["size_bytes"] = 0; }, true},
      {"name of 255", [](Json& x) { x["original_filename"] = repeat("\xe2\x82\xac", 255); }, true},
      {"name of 256", [](Json& x) { x["original_filename"] = repeat("n", 256); }, false},
      {"empty upload time", [](Json& x) { x["uploaded_at"] = ""; }, false},
      {"hash of 63", [](Json& x) { x["sha256"] = HASH.substr(1); }, false},
      {"hash not hex", [](Json& x) { x["sha256"] = "g" + HASH.substr(1); }, false},
      {"missing member", [](Json& x) { x.erase("active"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json x = record(1);
    c.change(x);
    EXPECT_EQ(protocol_error([&] { public_address_book_versions(Json::array({x})); }),
              c.valid ? "" : "invalid_address_book_item");
  }
  EXPECT_EQ(protocol_error([] { public_address_book_versions(Json::object()); }), "invalid_address_book_item");
}

TEST(PageCursor, EncodingAndStrictDecoding) {
  // A cursor is "v1." followed by the index as eight big-endian bytes in URL-safe base64 without
  // padding. For 100 the last byte is 0x64, whose bits end up in the final characters G and Q.
  EXPECT_EQ(encode_page_cursor(100), "v1.AAAAAAAAAGQ");
  EXPECT_EQ(encode_page_cursor(0), "v1.AAAAAAAAAAA");
  for (std::uint64_t index : {0ULL, 1ULL, 100ULL, 250ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0123456789ABCDEFULL}) {
    std::string cursor = encode_page_cursor(index);
    // Three prefix characters and eleven for the 64 bits give 14 whatever the index. The page-size
    // arithmetic depends on this fixed length.
    EXPECT_EQ(cursor.size(), 14u);
    EXPECT_EQ(decode_page_cursor(cursor), index);
  }
  EXPECT_EQ(encode_page_cursor(0xFFFFFFFFFFFFFFFFULL), "v1.__________8");
  // Eleven base64 characters carry 66 bits for a 64-bit index, so the last two must be zero. Q
  // ends in zero bits and R does not, so the first entry is refused instead of being read as 100
  // too; the final 9 in place of 8 is the same case. The others use the standard alphabet's + and
  // /, padding, a missing character, or a wrong or absent prefix.
  for (std::string bad : {"v1.AAAAAAAAAGR", "v1.AAAAAAAAAG+", "v1.AAAAAAAA/GQ", "v1.AAAAAAAAAGQ=", "v1.AAAAAAAAAG",
                          "v2.AAAAAAAAAGQ", "V1.AAAAAAAAAGQ", "AAAAAAAAAAAGQ", "", "v1.__________9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(protocol_error([&] { decode_page_cursor(bad); }), "invalid_cursor");
  }
}

TEST(Paging, PagesOfSmallItems) {
  Json all = records(250);
  Json first = paginate_address_book_versions(all, std::nullopt, 100);
  EXPECT_EQ(first["items"].size(), 100u);
  // The cursor holds the zero-based position of the next record, not an id. After 100 records it
  // encodes 100, and the page that follows starts with id 101.
  EXPECT_EQ(first["next_cursor"], "v1.AAAAAAAAAGQ");
  Json second = paginate_address_book_versions(all, first["next_cursor"].get<std::string>(), 100);
  EXPECT_EQ(second["items"].size(), 100u);
  EXPECT_EQ(second["items"][0]["id"], 101);
  Json third = paginate_address_book_versions(all, second["next_cursor"].get<std::string>(), 100);
  EXPECT_EQ(third["items"].size(), 50u);
  EXPECT_EQ(third["items"][49]["id"], 250);
  EXPECT_TRUE(third["next_cursor"].is_null());
  for (const Json& page : {first, second, third})
    EXPECT_EQ(validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, page, ORIGIN), page);

  // A cursor equal to the number of records is valid and gives an empty last page. One position
  // further is refused, so a cursor that outlived a shrinking list produces an error.
  Json end = paginate_address_book_versions(all, encode_page_cursor(250), 10);
  EXPECT_EQ(write_compact_json(end), R"({"items":[],"next_cursor":null})");
  EXPECT_EQ(protocol_error([&] { paginate_address_book_versions(all, encode_page_cursor(251), 10); }), "invalid_cursor");
  EXPECT_EQ(protocol_error([&] { paginate_address_book_versions(all, std::string("v1.AAAAAAAAAG="), 10); }), "invalid_cursor");
  EXPECT_EQ(write_compact_json(paginate_address_book_versions(Json::array(), std::nullopt, 5)),
            R"({"items":[],"next_cursor":null})");
  // The limit is refused when out of range rather than clamped. A limit of 100 is used above and
  // works, while 101 does not.
  for (std::int64_t limit : {0, 101, -1}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(protocol_error([&] { paginate_address_book_versions(all, std::nullopt, limit); }), "invalid_limit");
  }
  EXPECT_EQ(protocol_error([] { paginate_address_book_versions(Json("text"), std::nullopt, 5); }),
            "invalid_address_book_page");
  EXPECT_EQ(protocol_error([] { paginate_address_book_versions(Json::object(), std::nullopt, 5); }),
            "invalid_address_book_page");
  Json broken = records(3);
  // A bad record in the source list keeps its own identifier, unlike a source that is not an
  // array, which is reported as a bad page.
  broken[1]["id"] = 0;
  EXPECT_EQ(protocol_error([&] { paginate_address_book_versions(broken, std::nullopt, 5); }), "invalid_address_book_item");
}

TEST(Paging, LongNonAsciiNamesFillAPageBySize) {
  // 255 three-byte characters: each item encodes to about 880 bytes, so 48 KiB holds ~55.
  Json all = records(120, repeat("\xe6\x97\xa5", 255));
  Json page = paginate_address_book_versions(all, std::nullopt, 100);
  std::size_t taken = page["items"].size();
  ASSERT_GT(taken, 0u);
  // With 120 records and a limit of 100, a shorter page proves that the byte cap ended it. It also
  // guarantees that all[taken] exists for the check below.
  ASSERT_LT(taken, 100u);
  EXPECT_LE(write_compact_json(page).size(), MAX_PAGED_RESULT_BYTES);
  // One more item would not have fitted.
  Json bigger = page;
  // The record has to go through the public projection first, so that its size is measured as the
  // paginator would write it. The old cursor can stay, since cursors for different positions have
  // the same length.
  bigger["items"].push_back(public_address_book_versions(Json::array({all[taken]}))[0]);
  EXPECT_GT(write_compact_json(bigger).size(), MAX_PAGED_RESULT_BYTES);
  EXPECT_EQ(page["next_cursor"], encode_page_cursor(taken));
  Json next = paginate_address_book_versions(all, page["next_cursor"].get<std::string>(), 100);
  // The next page starts with the very record that did not fit, so none is skipped or sent twice
  // at the size boundary.
  EXPECT_EQ(next["items"][0]["id"], static_cast<int>(taken) + 1);
  EXPECT_EQ(validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, page, ORIGIN), page);
}

// `n` bytes of printable text in at most n/4 + 3 characters.
std::string text_of_bytes(std::size_t n) { return repeat("\xf0\x9f\x93\x84", n / 4) + repeat("u", n % 4); }

TEST(Paging, PageFillsToExactlyTheCapCursorIncluded) {
  Json all = records(120, repeat("\xe6\x97\xa5", 255));
  Json page = paginate_address_book_versions(all, std::nullopt, 100);
  std::size_t taken = page["items"].size();
  // The subtraction is unsigned and depends on the page being no larger than the cap, which the
  // previous test checks.
  std::size_t gap = MAX_PAGED_RESULT_BYTES - write_compact_json(page).size();
  // Spread the gap over the taken items' upload times so the page is exactly at the cap.
  for (std::size_t i = 0; gap > 0; ++i) {
    ASSERT_LT(i, taken);
    // At most 160 bytes go into one record, so a gap of 400 is spread as 160, 160 and 80. That
    // adds no more than 42 characters to one upload time.
    std::size_t add = std::min<std::size_t>(gap, 160);
    // The padding goes into the source records and not into the finished page, so the paginator
    // has to work out the new size itself.
    all[i]["uploaded_at"] = all[i]["uploaded_at"].get<std::string>() + text_of_bytes(add);
    gap -= add;
  }
  Json full = paginate_address_book_versions(all, std::nullopt, 100);
  EXPECT_EQ(full["items"].size(), taken);
  // The page may be exactly as large as the cap, and the cursor's bytes count towards it. If the
  // paginator measured the items alone, the page would come out too large.
  EXPECT_EQ(write_compact_json(full).size(), MAX_PAGED_RESULT_BYTES);
  EXPECT_EQ(full["next_cursor"], encode_page_cursor(taken));
  // One byte more and the last item moves to the next page.
  all[taken - 1]["uploaded_at"] = all[taken - 1]["uploaded_at"].get<std::string>() + "u";
  Json shorter = paginate_address_book_versions(all, std::nullopt, 100);
  EXPECT_EQ(shorter["items"].size(), taken - 1);
  EXPECT_EQ(shorter["next_cursor"], encode_page_cursor(taken - 1));
  // The last page carries a null cursor, which is shorter: the same items fit there.
  Json tail = all;
  // Cuts the source down to the records of the full page, including the one with the extra byte.
  // With nothing after them the cursor is null, which takes 4 bytes instead of the 16 of a quoted
  // cursor. The 12 bytes saved outweigh the one that was too many, so the same records fit again.
  tail.erase(tail.begin() + static_cast<std::ptrdiff_t>(taken), tail.end());
  Json last = paginate_address_book_versions(tail, std::nullopt, 100);
  EXPECT_EQ(last["items"].size(), taken);
  EXPECT_TRUE(last["next_cursor"].is_null());
}

TEST(Paging, ResultPageRules) {
  Json huge = Json::object();
  huge["items"] = Json::array();
  // The number of items is allowed, but each name takes 1020 bytes, so the names alone exceed the
  // byte cap. The validator must enforce that cap itself, even for a page that the paginator did
  // not build.
  for (int i = 0; i < 100; ++i) huge["items"].push_back(record(i + 1, repeat("\xf0\x9f\x93\x84", 255)));
  huge["next_cursor"] = nullptr;
  EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, huge, ORIGIN); }),
            "invalid_address_book_page");
  Json too_many = Json::object();
  // These items are short and stay well under the byte cap, so the refusal comes from their
  // number, one more than the 100 allowed.
  too_many["items"] = records(101);
  too_many["next_cursor"] = nullptr;
  EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, too_many, ORIGIN); }),
            "invalid_address_book_page");
  Json bad_cursor = Json::object();
  bad_cursor["items"] = Json::array();
  // A text that is not even a valid identifier is reported as such by the page validator. The
  // invalid_cursor identifier belongs to decoding, which happens when the cursor is used to fetch
  // a page.
  bad_cursor["next_cursor"] = "a/b";
  EXPECT_EQ(protocol_error([&] { validate_action_result(ServiceAction::LIST_ADDRESS_BOOK_VERSIONS, bad_cursor, ORIGIN); }),
            "invalid_identifier");
}

}  // namespace
}  // namespace quorvan
