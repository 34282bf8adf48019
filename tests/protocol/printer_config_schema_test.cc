/*
 * Checks the rules for printer settings: which payloads the validator accepts, which exact message
 * it raises otherwise, and how older job, service and counter records are turned into the current
 * form. The tests are mostly tables whose rows go through `schema_error`, which turns a refusal
 * into its message and an acceptance into an empty string, so one comparison covers both outcomes.
 * Canonical results are compared as compact JSON text, which makes key order and number form part
 * of the contract. Tests share no mutable state: the payload builders return fresh values, and
 * `ORIGIN` is a constant passed in as the allowed origin.
 */
#include "core/automation/printer_config_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvan {
namespace {

// Serves both as the allowed origin handed to the validators and as the matching value inside
// payloads, so the two sides cannot drift apart.
const std::string ORIGIN = "https://machine-center.quorvan.example";

Json parse(std::string_view text) { return read_strict_json(text); }

// Holds just the two fields a full payload must have. Tests add one field to it, so a refusal can
// be traced to that field and not to something missing.
Json minimal() { return parse(R"({"printer_ip":"192.168.1.50","provision_mode":"vendor_tcpip"})"); }

// `base` is taken by value, so the caller's object is untouched. A key that is already present is
// overwritten where it stands, while a new key goes to the end; a `printer_ip` row therefore
// replaces the valid address from `minimal()`.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

// Runs `call` and returns the ConfigSchemaError message, or "" when it did not throw.
std::string schema_error(const std::function<void()>& call) {
  // Only `ConfigSchemaError` is turned into text. Another exception type passes through and fails
  // the running test, so a refusal of the wrong kind cannot be mistaken for a matching message.
  try {
    call();
  } catch (const ConfigSchemaError& error) {
    return error.what();
  }
  return "";
}

// `times` counts units, not bytes. Repeating the two-byte "\xc3\xa9" 200 times gives 400 bytes but
// 200 characters, which lets the length rows tell the two ways of counting apart.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(PrinterConfigSchema, MinimalFullPayloadIsCanonical) {
  Json payload = minimal();
  // The second argument is the patch flag. False means a full payload, in which the required
  // fields must be present.
  Json canonical = validate_printer_payload(payload, false, ORIGIN);
  EXPECT_EQ(write_compact_json(canonical), write_compact_json(payload));
  EXPECT_EQ(validate_printer_payload(canonical, false, ORIGIN), canonical);  // idempotent
}

// Blank text, a null secret and the order of the keys come through unchanged; the one rewrite is
// the integer timeout 15, which becomes 15.0.
TEST(PrinterConfigSchema, KeepsInputOrderAndCanonicalisesProbeTimeout) {
  Json payload = parse(
      R"({"probe_timeout":15,"vendor":"Canon","printer_ip":"10.0.0.1","canon_backup":true,)"
      R"("provision_mode":"ipp_everywhere","scan_password":null,"canon_address_list":"   "})");
  Json canonical = validate_printer_payload(payload, false, ORIGIN);
  EXPECT_EQ(write_compact_json(canonical),
            R"({"probe_timeout":15.0,"vendor":"Canon","printer_ip":"10.0.0.1","canon_backup":true,)"
            R"("provision_mode":"ipp_everywhere","scan_password":null,"canon_address_list":"   "})");
  // JSON equality treats 15 and 15.0 as the same number, so the stored type is checked directly.
  EXPECT_TRUE(canonical["probe_timeout"].is_number_float());
}

// Fixes which message wins when a payload breaks several rules: object type first, then repeated
// keys, unknown keys, missing required fields and finally values in input order. Reordering the
// validator's checks would still refuse these payloads but change the message.
TEST(PrinterConfigSchema, StructuralChecksInOrder) {
  struct Case {
    const char* name;
    Json payload;
    bool patch;
    const char* message;
  };
  // The unknown key "shell" is put ahead of the repeated "vendor". Since the duplicate message is
  // still expected, the whole object must be searched for repeats before unknown keys are
  // reported.
  Json repeated = Json::object();
  // A hand-built object may hold a repeated key; the validator must still see it.
  auto& members = repeated.get_ref<Json::object_t&>();
  // Calling the underlying container's `emplace_back` skips the key lookup of the ordered map,
  // whose own insertion would ignore the second "vendor". Using the map's normal insertion here
  // would leave nothing repeated to detect.
  members.Container::emplace_back("shell", "x");
  members.Container::emplace_back("vendor", "Ricoh");
  members.Container::emplace_back("vendor", "Ricoh");
  std::vector<Case> cases = {
      {"array", Json::array(), false, "Configuration must be an object."},
      {"string", "printer", true, "Configuration must be an object."},
      {"null", nullptr, true, "Configuration must be an object."},
      {"repeated key before unknown key", repeated, true, "Duplicate configuration field."},
      {"forbidden key", with(minimal(), "shell", "rm"), false, "Configuration contains an unknown field."},
      {"unknown key before missing", parse(R"({"scan_username":"x"})"), false,
       "Configuration contains an unknown field."},
      {"unknown key before bad value", parse(R"({"printer_ip":"8.8.8.8","extra":1})"), true,
       "Configuration contains an unknown field."},
      {"missing provision mode", parse(R"({"printer_ip":"192.168.1.50"})"), false,
       "Configuration is missing a required field."},
      {"missing before bad value", parse(R"({"printer_ip":"8.8.8.8"})"), false,
       "Configuration is missing a required field."},
      {"first bad value wins", parse(R"({"vendor":"ricoh","printer_ip":"8.8.8.8"})"), true,
       "Vendor must be Ricoh, Canon, or Pantum."},
  };
  for (const auto& c : cases) {
    // Rows fail from the same source line, so the trace adds the row's name to the failure output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema_error([&] { validate_printer_payload(c.payload, c.patch, ORIGIN); }), c.message);
  }
  // Patch mode lifts the required-field check: an address without a provision mode passes, and an
  // empty patch stays an empty object.
  EXPECT_NO_THROW(validate_printer_payload(parse(R"({"printer_ip":"192.168.1.50"})"), true, ORIGIN));
  EXPECT_EQ(validate_printer_payload(Json::object(), true, ORIGIN), Json::object());
}

TEST(PrinterConfigSchema, FieldRules) {
  const char* ip = "Printer IP must be a private IPv4 address.";
  // Both ends of the range 0.5 to 15 are allowed, so 0.49 and 15.01 fall just outside. A boolean,
  // a numeric string and NaN are refused; NaN needs care because its ordered comparisons are
  // false, so a check written only as "below minimum or above maximum" would let it through.
  const char* probe = "Probe timeout is invalid.";
  // The value must equal the allowed origin character for character. A trailing slash or an
  // upper-case scheme is refused, even though a URL library might treat such forms as equivalent.
  const char* origin = "Machine Center origin is not allowed.";
  // Secrets are looser than other text: null, empty, blank and even the delete character are
  // accepted, up to 256 characters. Line feeds and tabs are still refused, as are values that are
  // neither strings nor null.
  const char* secret = "Secret has an invalid value.";
  // Length is counted in characters, so 200 two-byte letters fit while 201 plain ones do not.
  // Space at either end is refused, including the no-break space, and the text is never trimmed to
  // make it fit.
  const char* name = "Enter a printer name of 1\u2013200 characters without commas, backslashes, or wildcard characters.";
  struct Case {
    const char* key;
    Json value;
    const char* message;  // "" = accepted
  };
  // Some literals are split in two because a hex escape takes in as many hex digits as follow it:
  // joined up, "\xa0" and "b" would be read as one longer escape. The text fields also differ on
  // blanks: `machine_code` may be empty, `canon_address_list` may be empty or only spaces, and
  // `address_book_name` needs a visible character but keeps its outer spaces, as " a " shows.
  std::vector<Case> cases = {
      {"printer_ip", "10.0.0.0", ""},
      {"printer_ip", "172.31.255.255", ""},
      {"printer_ip", "192.168.255.255", ""},
      {"printer_ip", "172.16.0.1", ""},
      {"printer_ip", "172.15.0.1", ip},
      {"printer_ip", "172.32.0.1", ip},
      {"printer_ip", "127.0.0.1", ip},
      {"printer_ip", "169.254.1.1", ip},
      {"printer_ip", "010.0.0.1", ip},
      {"printer_ip", "10.0.0.01", ip},
      {"printer_ip", "8.8.8.8", ip},
      {"printer_ip", "192.168.1.50 ", ip},
      {"printer_ip", " 192.168.1.50", ip},
      {"printer_ip", "192.168.1.50:80", ip},
      {"printer_ip", "192.168.1", ip},
      {"printer_ip", "192.168.1.50.1", ip},
      {"printer_ip", "192.168.1.256", ip},
      {"printer_ip", "192.168..1", ip},
      {"printer_ip", "10.0.0.1000", ip},
      {"printer_ip", "::ffff:192.168.1.50", ip},
      {"printer_ip", "fd00::1", ip},
      {"printer_ip", "\xef\xbc\x91" "0.0.0.1", ip},  // full-width digit
      {"printer_ip", 3232235826, ip},
      {"provision_mode", "ipp_everywhere", ""},
      {"provision_mode", "IPP_EVERYWHERE", "Provision mode must be vendor_tcpip or ipp_everywhere."},
      {"provision_mode", nullptr, "Provision mode must be vendor_tcpip or ipp_everywhere."},
      {"vendor", "Pantum", ""},
      {"vendor", "ricoh", "Vendor must be Ricoh, Canon, or Pantum."},
      {"vendor", "Ricoh ", "Vendor must be Ricoh, Canon, or Pantum."},
      {"probe_timeout", 0.5, ""},
      {"probe_timeout", 15, ""},
      {"probe_timeout", 4, ""},
      {"probe_timeout", 0.49, probe},
      {"probe_timeout", 15.01, probe},
      {"probe_timeout", true, probe},
      {"probe_timeout", "4", probe},
      {"probe_timeout", std::nan(""), probe},
      {"canon_address_type", "SMB", ""},
      {"canon_address_type", "smb", "Canon address type must be SMB."},
      {"machine_center_base_url", ORIGIN, ""},
      {"machine_center_base_url", ORIGIN + "/", origin},
      {"machine_center_base_url", "https://other.example", origin},
      {"machine_center_base_url", "HTTPS://machine-center.quorvan.example", origin},
      {"machine_center_base_url", nullptr, origin},
      {"machine_code", "", ""},
      {"machine_code", repeat("x", 64), ""},
      {"machine_code", repeat("x", 65), "machine_code has an invalid value."},
      {"machine_code", "a\tb", "machine_code has an invalid value."},
      {"printer_name", "Office Printer", ""},
      {"printer_name", repeat("\xc3\xa9", 200), ""},
      {"printer_name", repeat("p", 201), name},
      {"printer_name", "", name},
      {"printer_name", " Office", name},
      {"printer_name", "Office ", name},
      {"printer_name", "Office\xc2\xa0", name},
      {"printer_name", "Office,2", name},
      {"printer_name", "Office\\2", name},
      {"printer_name", "Office*", name},
      {"printer_name", "Office?", name},
      {"printer_name", "Office[1]", name},
      {"printer_name", "Line\nbreak", name},
      {"printer_name", 5, name},
      {"address_book_name", repeat("a", 64), ""},
      {"address_book_name", repeat("\xe6\x97\xa5", 64), ""},
      {"address_book_name", repeat("a", 65), "address_book_name has an invalid value."},
      {"address_book_name", "   ", "address_book_name has an invalid value."},
      {"address_book_name", "", "address_book_name has an invalid value."},
      {"address_book_name", " a ", ""},
      {"canon_admin_username", "a\xc2\xa0" "b", "canon_admin_username has an invalid value."},
      {"ricoh_admin_username", "a\xe2\x80\xa8" "b", "ricoh_admin_username has an invalid value."},
      {"pantum_admin_username", "a\xe2\x80\x8b", "pantum_admin_username has an invalid value."},  // Cf
      {"machine_center_username", "\xee\x80\x80", "machine_center_username has an invalid value."},  // Co
      {"canon_address_list", "", ""},
      {"canon_address_list", "   ", ""},
      {"canon_address_list", repeat("l", 65), "canon_address_list has an invalid value."},
      {"canon_backup", false, ""},
      {"canon_backup", 1, "canon_backup must be a boolean."},
      {"report_counters", "true", "report_counters must be a boolean."},
      {"replace_duplicate", nullptr, "replace_duplicate must be a boolean."},
      {"force_add_duplicate", 0, "force_add_duplicate must be a boolean."},
      {"scan_password", nullptr, ""},
      {"scan_password", "", ""},
      {"scan_password", repeat("s", 256), ""},
      {"scan_password", repeat("\xc3\xa9", 256), ""},
      {"scan_password", "with\x7f" "delete", ""},
      {"scan_password", "\xc2\xa0 \xe2\x80\xa8", ""},
      {"scan_password", repeat("s", 257), secret},
      {"scan_password", "line\nfeed", secret},
      {"snmp_community", "tab\there", secret},
      {"machine_center_api_key", 12, secret},
      {"machine_center_password", false, secret},
  };
  for (const auto& c : cases) {
    // `dump()` throws on text that is not valid UTF-8, and this call sits outside `schema_error`.
    // A new row with broken UTF-8 would therefore end the test here and not reach the validator.
    // The NaN row is labelled null, because that is how NaN is dumped.
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    Json payload = with(minimal(), c.key, c.value);
    EXPECT_EQ(schema_error([&] { validate_printer_payload(payload, false, ORIGIN); }), c.message);
  }
}

// The same string is given as the allowed origin and as the payload's value, so the two always
// match. A refusal can then only come from checking the origin's own form: https, a host, an
// optional port from 1 to 65535, and no user info, path, query or fragment.
TEST(PrinterConfigSchema, AllowedOriginItselfMustBeAnHttpsOrigin) {
  struct Case {
    std::string origin;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"https://mc.example", true},
      {"https://mc.example:8443", true},
      {"https://mc.example:65535", true},
      {"https://[fd00::1]:443", true},
      {"http://mc.example", false},
      {"https://", false},
      {"https://mc.example/", false},
      {"https://mc.example/api", false},
      {"https://mc.example?x=1", false},
      {"https://mc.example#top", false},
      {"https://user@mc.example", false},
      {"https://user:pw@mc.example", false},
      {"https://mc.example:0", false},
      {"https://mc.example:65536", false},
      {"https://mc.example:port", false},
      {"https://mc.example:", false},
      {"https://:443", false},
      {"mc.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Json payload = with(minimal(), "machine_center_base_url", c.origin);
    EXPECT_EQ(schema_error([&] { validate_printer_payload(payload, false, c.origin); }),
              c.accepted ? "" : "Machine Center origin is not allowed.");
  }
}

// Called on its own, the name check raises `ValueError` and not the schema error that the payload
// validator raises for the same bad name. Callers that catch only `ConfigSchemaError` would miss
// it.
TEST(PrinterConfigSchema, ValidatePrinterNameRaisesPlainValueError) {
  EXPECT_EQ(validate_printer_name("Office"), "Office");
  try {
    validate_printer_name("a,b");
    // `FAIL()` records the failure and returns from the test; it does not throw, so the handlers
    // below do not see it.
    FAIL() << "no error";
  } catch (const ConfigSchemaError&) {
    // The narrower type is listed first because handlers are tried in order; a general
    // `ValueError` handler placed above it would take any error derived from that type and hide
    // the distinction.
    FAIL() << "must be a plain value error";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), PRINTER_NAME_MESSAGE);
  }
}

// Unlike the name check above, a bad mode raises the schema error even when the function is called
// directly.
TEST(PrinterConfigSchema, ValidateProvisionMode) {
  EXPECT_EQ(validate_provision_mode("vendor_tcpip"), PrinterProvisionMode::vendor_tcpip);
  EXPECT_EQ(validate_provision_mode("ipp_everywhere"), PrinterProvisionMode::ipp_everywhere);
  EXPECT_EQ(provision_mode_text(PrinterProvisionMode::ipp_everywhere), "ipp_everywhere");
  EXPECT_EQ(schema_error([] { validate_provision_mode("vendor"); }),
            "Provision mode must be vendor_tcpip or ipp_everywhere.");
}

// An absent key keeps the stored secret, null removes it and a string replaces it. The empty
// string counts as a replacement, so it must not be folded into either of the other two cases.
TEST(PrinterConfigSchema, SecretUpdate) {
  using Mode = SecretUpdate::Mode;
  struct Case {
    const char* name;
    Json payload;
    const char* field;
    SecretUpdate expected;
    const char* message;
  };
  // Two rows ask for a field that is not a secret. "password" is missing from its payload and is
  // still refused, so the field name is checked before absence is read as "preserve".
  std::vector<Case> cases = {
      {"absent preserves", Json::object(), "scan_password", {Mode::preserve, ""}, ""},
      {"null clears", parse(R"({"scan_password":null})"), "scan_password", {Mode::clear, ""}, ""},
      {"string replaces", parse(R"({"snmp_community":"public"})"), "snmp_community", {Mode::replace, "public"}, ""},
      {"empty string replaces", parse(R"({"scan_password":""})"), "scan_password", {Mode::replace, ""}, ""},
      {"not a secret key", parse(R"({"vendor":"Ricoh"})"), "vendor", {}, "Unknown secret field."},
      {"unknown key", Json::object(), "password", {}, "Unknown secret field."},
      {"line feed", parse(R"({"scan_password":"a\nb"})"), "scan_password", {}, "Secret has an invalid value."},
      {"number", parse(R"({"scan_password":1})"), "scan_password", {}, "Secret has an invalid value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty message marks a row that must throw. `expected` is then only a default filler
    // and is not compared.
    if (*c.message) {
      EXPECT_EQ(schema_error([&] { secret_update(c.payload, c.field); }), c.message);
    } else {
      EXPECT_EQ(secret_update(c.payload, c.field), c.expected);
    }
  }
}

// Known plain fields keep their input order, and the `has_` flags follow in a fixed order. A flag
// is true only for non-empty text: here "", null and absent keys all give false, while "public"
// and "k" give true. The unknown key "shell" is dropped without an error, unlike in validation.
TEST(PrinterConfigSchema, PublicProjectionNeverCarriesSecrets) {
  Json payload = parse(
      R"({"scan_password":"","vendor":"Ricoh","snmp_community":"public","printer_ip":"10.1.2.3",)"
      R"("ricoh_admin_password":null,"machine_center_api_key":"k","shell":"x"})");
  Json projection = public_printer_payload(payload);
  EXPECT_EQ(write_compact_json(projection),
            R"({"vendor":"Ricoh","printer_ip":"10.1.2.3","has_scan_password":false,)"
            R"("has_ricoh_admin_password":false,"has_canon_admin_password":false,)"
            R"("has_pantum_admin_password":false,"has_machine_center_password":false,)"
            R"("has_machine_center_api_key":true,"has_snmp_community":true})");
  // Checks the key names themselves, so a secret copied under its own name fails even if its flag
  // is right.
  for (std::string_view secret : SECRET_FIELDS) EXPECT_FALSE(projection.contains(std::string(secret)));
  // Input that is not an object does not throw; it yields just the seven flags.
  Json empty = public_printer_payload("not an object");
  EXPECT_EQ(empty.size(), 7u);
}

// Shows four treatments of old fields. "shell" and "scan_username" are dropped, the provision mode
// is forced to `vendor_tcpip` whatever the input said, an empty Ricoh user name becomes "admin" in
// place, and empty Machine Center fields disappear. Defaults for absent fields are added after the
// surviving input keys, and the timeout 6 becomes 6.0 as in normal validation.
TEST(LegacyJob, SanitisesIntoCanonicalFullPayload) {
  Json raw = parse(
      R"({"printer_ip":"192.168.0.9","provision_mode":"ipp_everywhere","shell":"cmd","scan_username":"scan",)"
      R"("ricoh_admin_username":"","machine_center_username":"","machine_center_base_url":"",)"
      R"("scan_password":"pw","probe_timeout":6})");
  Json job = sanitize_legacy_job(raw, ORIGIN);
  EXPECT_EQ(write_compact_json(job),
            R"({"printer_ip":"192.168.0.9","provision_mode":"vendor_tcpip","ricoh_admin_username":"admin",)"
            R"("scan_password":"pw","probe_timeout":6.0,"address_book_name":"ScanFolder","vendor":"Ricoh",)"
            R"("replace_duplicate":false,"force_add_duplicate":false,"canon_admin_username":"admin",)"
            R"("pantum_admin_username":"admin","canon_address_type":"SMB","canon_address_list":"",)"
            R"("canon_backup":true,"report_counters":false})");
}

// Dropping is limited to certain known old keys; another stranger such as "colour" refuses the
// job. A null secret, which means "clear" in a current payload, is an error here. An empty Pantum
// user name is refused too, although an empty Ricoh one is given a default.
TEST(LegacyJob, Refusals) {
  struct Case {
    const char* name;
    Json raw;
    const char* message;
  };
  std::vector<Case> cases = {
      {"not an object", Json::array(), "Legacy job must be an object."},
      {"unknown key", parse(R"({"printer_ip":"10.0.0.1","colour":"red"})"), "Legacy job contains an unknown field."},
      {"null secret", parse(R"({"printer_ip":"10.0.0.1","scan_password":null})"), "Legacy secret has an invalid value."},
      {"bad secret text", parse(R"({"printer_ip":"10.0.0.1","scan_password":"a\nb"})"), "Secret has an invalid value."},
      {"empty pantum username", parse(R"({"printer_ip":"10.0.0.1","pantum_admin_username":""})"),
       "pantum_admin_username has an invalid value."},
      {"missing address", parse(R"({"vendor":"Canon"})"), "Configuration is missing a required field."},
      {"public address", parse(R"({"printer_ip":"1.1.1.1"})"), "Printer IP must be a private IPv4 address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema_error([&] { sanitize_legacy_job(c.raw, ORIGIN); }), c.message);
  }
}

// Both flags go in as true and must come out false, so a converted document cannot start jobs
// until someone enables it. The interval 86400 is the largest accepted value and is kept as it is.
TEST(LegacyServiceConfig, SanitisedDocumentIsDisabled) {
  Json raw = parse(R"({"enabled":true,"run_on_start":true,"repeat_interval_seconds":86400,)"
                   R"("jobs":[{"printer_ip":"10.0.0.5","command":"x"},{"printer_ip":"172.20.1.1"}]})");
  Json out = sanitize_legacy_service_config(raw, ORIGIN);
  EXPECT_EQ(out["enabled"], false);
  EXPECT_EQ(out["run_on_start"], false);
  EXPECT_EQ(out["repeat_interval_seconds"], 86400);
  ASSERT_EQ(out["jobs"].size(), 2u);
  EXPECT_EQ(out["jobs"][0]["printer_ip"], "10.0.0.5");
  EXPECT_FALSE(out["jobs"][0].contains("command"));
  EXPECT_EQ(out["jobs"][1]["provision_mode"], "vendor_tcpip");

  // The interval is the one optional top-level key. When absent it is written as 0, ahead of the
  // job list.
  Json without_interval = sanitize_legacy_service_config(parse(R"({"enabled":false,"run_on_start":false,"jobs":[]})"), ORIGIN);
  EXPECT_EQ(write_compact_json(without_interval),
            R"({"enabled":false,"run_on_start":false,"repeat_interval_seconds":0,"jobs":[]})");
}

// Top-level keys are strict: an extra or missing one refuses the document, where a job would lose
// its "command" key quietly. The interval must be written as an integer, so 5.0 and 5e1 fail
// although their values are whole, and 86401 is one past the limit.
TEST(LegacyServiceConfig, Refusals) {
  Json jobs65 = Json::array();
  // Each of these jobs would be accepted alone, so the refusal can only come from their number.
  for (int i = 0; i < 65; ++i) jobs65.push_back(parse(R"({"printer_ip":"10.0.0.5"})"));
  Json too_many = parse(R"({"enabled":true,"run_on_start":true})");
  too_many["jobs"] = jobs65;
  struct Case {
    const char* name;
    Json raw;
    const char* message;
  };
  // In the last row a valid job stands before a bad one. The whole document is refused; bad jobs
  // are not skipped.
  std::vector<Case> cases = {
      {"not an object", Json::array(), "Legacy service configuration must be an object."},
      {"extra key", parse(R"({"enabled":true,"run_on_start":true,"jobs":[],"extra":1})"),
       "Legacy service configuration fields are invalid."},
      {"missing key", parse(R"({"enabled":true,"jobs":[]})"), "Legacy service configuration fields are invalid."},
      {"flag not boolean", parse(R"({"enabled":1,"run_on_start":true,"jobs":[]})"), "Legacy service flags are invalid."},
      {"interval above limit", parse(R"({"enabled":true,"run_on_start":true,"jobs":[],"repeat_interval_seconds":86401})"),
       "Legacy repeat interval is invalid."},
      {"interval negative", parse(R"({"enabled":true,"run_on_start":true,"jobs":[],"repeat_interval_seconds":-1})"),
       "Legacy repeat interval is invalid."},
      {"interval fraction", parse(R"({"enabled":true,"run_on_start":true,"jobs":[],"repeat_interval_seconds":5.0})"),
       "Legacy repeat interval is invalid."},
      {"interval exponent", parse(R"({"enabled":true,"run_on_start":true,"jobs":[],"repeat_interval_seconds":5e1})"),
       "Legacy repeat interval is invalid."},
      {"interval boolean", parse(R"({"enabled":true,"run_on_start":true,"jobs":[],"repeat_interval_seconds":true})"),
       "Legacy repeat interval is invalid."},
      {"jobs not a list", parse(R"({"enabled":true,"run_on_start":true,"jobs":{}})"), "Legacy jobs are invalid."},
      {"65 jobs", too_many, "Legacy jobs are invalid."},
      {"one bad job", parse(R"({"enabled":true,"run_on_start":true,"jobs":[{"printer_ip":"10.0.0.5"},3]})"),
       "Legacy job must be an object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schema_error([&] { sanitize_legacy_service_config(c.raw, ORIGIN); }), c.message);
  }
}

// Builds a valid target holding all ten required keys. They are inserted in a different order from
// the sanitised output, and `enabled` is true, so the next test can see both the reordering and
// the disabling.
Json legacy_target() {
  Json target = Json::object();
  target["model"] = "IM C3000";
  target["enabled"] = true;
  target["printer_ip"] = "192.168.4.20";
  target["machine_code"] = "M-1";
  target["serial_number"] = "S1";
  target["snmp_community"] = "public";
  target["machine_center_api_key"] = "key";
  target["machine_center_base_url"] = ORIGIN;
  target["machine_center_password"] = "";
  target["machine_center_username"] = "user";
  return target;
}

TEST(LegacyCounterTarget, SanitisedInFixedOrderAndDisabled) {
  Json out = sanitize_legacy_counter_target(legacy_target(), ORIGIN);
  // Expected text is joined around `ORIGIN`, whose `std::string` type makes the `+` operators work
  // between literals. Secrets keep their real values in this result, and the empty password stays
  // empty, so it is not a public projection.
  EXPECT_EQ(write_compact_json(out),
            R"({"printer_ip":"192.168.4.20","machine_code":"M-1","model":"IM C3000","serial_number":"S1",)"
            R"("machine_center_base_url":")" + ORIGIN + R"(","machine_center_username":"user","enabled":false,)"
            R"("machine_center_password":"","machine_center_api_key":"key","snmp_community":"public"})");
}

TEST(LegacyCounterTarget, Refusals) {
  struct Case {
    const char* name;
    // Edits a fresh valid target, leaving one broken field per row.
    std::function<void(Json&)> change;
    const char* message;
  };
  // An empty origin is refused here, while a legacy job simply drops one. The length limits show
  // in values one character too long: 129 for the model, 65 for the machine code and user name,
  // and 257 for the key.
  std::vector<Case> cases = {
      {"extra key", [](Json& t) { t["extra"] = 1; }, "Legacy counter target fields are invalid."},
      {"enabled not boolean", [](Json& t) { t["enabled"] = "yes"; }, "Legacy counter target flag is invalid."},
      {"public address", [](Json& t) { t["printer_ip"] = "8.8.4.4"; }, "Printer IP must be a private IPv4 address."},
      {"model too long", [](Json& t) { t["model"] = repeat("m", 129); }, "model has an invalid value."},
      {"serial control char", [](Json& t) { t["serial_number"] = "a\x01"; }, "serial_number has an invalid value."},
      {"machine code too long", [](Json& t) { t["machine_code"] = repeat("m", 65); }, "machine_code has an invalid value."},
      {"empty origin", [](Json& t) { t["machine_center_base_url"] = ""; }, "Machine Center origin is not allowed."},
      {"username too long", [](Json& t) { t["machine_center_username"] = repeat("u", 65); },
       "machine_center_username has an invalid value."},
      {"null community", [](Json& t) { t["snmp_community"] = nullptr; }, "Legacy secret has an invalid value."},
      {"long api key", [](Json& t) { t["machine_center_api_key"] = repeat("k", 257); }, "Secret has an invalid value."},
  };
  // Removes the keys one at a time. Together with the "extra key" row this shows that the key set
  // must match exactly, and that both kinds of mismatch give the same message.
  for (const char* key : {"model", "enabled", "printer_ip", "machine_code", "serial_number", "snmp_community",
                          "machine_center_api_key", "machine_center_base_url", "machine_center_password",
                          "machine_center_username"}) {
    SCOPED_TRACE(std::string("missing ") + key);
    // Rebuilt on each pass, because `erase` changes the object and a shared target would lose one
    // more key each time.
    Json target = legacy_target();
    target.erase(key);
    EXPECT_EQ(schema_error([&] { sanitize_legacy_counter_target(target, ORIGIN); }),
              "Legacy counter target fields are invalid.");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json target = legacy_target();
    c.change(target);
    EXPECT_EQ(schema_error([&] { sanitize_legacy_counter_target(target, ORIGIN); }), c.message);
  }
  EXPECT_EQ(schema_error([] { sanitize_legacy_counter_target(Json::array(), ORIGIN); }),
            "Legacy counter target must be an object.");
}

}  // namespace
}  // namespace quorvan
