/*
 * Checks both directions of the exchange with the embedded scripts: which requests
 * validate_script_request lets through, how encode_script_request turns them into bytes, and which
 * answers parse_script_result accepts. No script is started; requests and answers are literals or
 * JSON built in place. Most checks are table driven, with a row name put into the failure trace
 * and refusals compared by their exact message. Limits are tested on both sides, with the largest
 * accepted value next to the first refused one.
 */
#include "core/provisioning/script_contract.h"

#include <gtest/gtest.h>

#include <string>

#include "core/provisioning/driver_allowlists.h"
#include "core/automation/printer_config_schema.h"
#include "core/provisioning/script_error.h"

namespace quorvan {
namespace {

// One request with its expected outcome. The request is kept as JSON text so that a row can also
// hold shapes that are not objects or lack an operation.
struct RequestCase {
  const char* name;
  EmbeddedScript script;
  const char* request;
  const char* error;  // nullptr: accepted
};

// The same message stands for nearly every refused request, so a row shows that a request is
// refused but not which check refused it. The printer name rows are the exception.
constexpr const char* INVALID = "Invalid embedded script request.";

TEST(ScriptContract, RequestsInsideTheTableAreAcceptedAndAllOthersRefused) {
  // The rows below keep pointers into this string, so it has to outlive the table.
  const std::string name_message(PRINTER_NAME_MESSAGE);
  const RequestCase cases[] = {
      {"list drivers", EmbeddedScript::PRINTING, R"({"operation":"ListDrivers"})", nullptr},
      {"list drivers extra key", EmbeddedScript::PRINTING, R"({"operation":"ListDrivers","x":1})", INVALID},
      {"list drivers on the share script", EmbeddedScript::SETUP_SCAN_SHARE, R"({"operation":"ListDrivers"})", INVALID},
      {"unknown operation", EmbeddedScript::PRINTING, R"({"operation":"DeletePrinter"})", INVALID},
      {"operation not text", EmbeddedScript::PRINTING, R"({"operation":1})", INVALID},
      {"no operation", EmbeddedScript::PRINTING, R"({})", INVALID},
      {"not an object", EmbeddedScript::PRINTING, R"(["ListDrivers"])", INVALID},
      {"vendor queue", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"192.168.1.20","driver_name":"Canon UFR II"})", nullptr},
      {"vendor queue with name", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"10.0.0.5","driver_name":"Pantum CM230DN Series","printer_name":"Office"})",
       nullptr},
      {"vendor queue driver differs in case", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"192.168.1.20","driver_name":"canon ufr ii"})", INVALID},
      {"vendor queue with the IPP class driver", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"192.168.1.20","driver_name":"Microsoft IPP Class Driver"})",
       INVALID},
      {"vendor queue public address", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"8.8.8.8","driver_name":"Canon UFR II"})", INVALID},
      {"vendor queue host with port", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"192.168.1.20:9100","driver_name":"Canon UFR II"})", INVALID},
      {"vendor queue missing driver", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"192.168.1.20"})", INVALID},
      {"printer name with comma wins over other faults", EmbeddedScript::PRINTING,
       R"({"operation":"Nope","printer_name":"a,b"})", name_message.c_str()},
      {"printer name with leading space", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureVendorTcpIpPrinter","printer_host":"192.168.1.20","driver_name":"Canon UFR II","printer_name":" x"})",
       name_message.c_str()},
      {"printer name on an operation without one", EmbeddedScript::PRINTING,
       R"({"operation":"ListDrivers","printer_name":"Office"})", INVALID},
      {"ipp queue", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureIppPrinter","ipp_uri":"ipp://172.16.4.2:631/ipp/print","driver_name":"Microsoft IPP Class Driver"})",
       nullptr},
      {"ipp queue port 632", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureIppPrinter","ipp_uri":"ipp://172.16.4.2:632/ipp/print","driver_name":"Microsoft IPP Class Driver"})",
       INVALID},
      {"ipp queue trailing slash", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureIppPrinter","ipp_uri":"ipp://172.16.4.2:631/ipp/print/","driver_name":"Microsoft IPP Class Driver"})",
       INVALID},
      {"ipp queue public address", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureIppPrinter","ipp_uri":"ipp://172.32.0.1:631/ipp/print","driver_name":"Microsoft IPP Class Driver"})",
       INVALID},
      {"ipp queue ipps scheme", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureIppPrinter","ipp_uri":"ipps://172.16.4.2:631/ipp/print","driver_name":"Microsoft IPP Class Driver"})",
       INVALID},
      {"ipp queue vendor driver", EmbeddedScript::PRINTING,
       R"({"operation":"EnsureIppPrinter","ipp_uri":"ipp://172.16.4.2:631/ipp/print","driver_name":"Canon UFR II"})", INVALID},
      {"network profile", EmbeddedScript::SETUP_SCAN_NETWORK,
       R"({"operation":"EnsureScanNetworkProfile","printer_host":"192.168.77.20"})", nullptr},
      {"firewall", EmbeddedScript::SETUP_SCAN_NETWORK, R"({"operation":"EnsureScanFirewall","printer_host":"192.168.77.20"})",
       nullptr},
      {"firewall loopback host", EmbeddedScript::SETUP_SCAN_NETWORK,
       R"({"operation":"EnsureScanFirewall","printer_host":"127.0.0.1"})", INVALID},
      {"scan share", EmbeddedScript::SETUP_SCAN_SHARE, R"({"operation":"SetupScanShare","password":"S3cret!x"})", nullptr},
      {"scan share non-ASCII password", EmbeddedScript::SETUP_SCAN_SHARE,
       R"({"operation":"SetupScanShare","password":"pässwörd😀"})", nullptr},
      {"scan share empty password", EmbeddedScript::SETUP_SCAN_SHARE, R"({"operation":"SetupScanShare","password":""})",
       INVALID},
      {"scan share password with line feed", EmbeddedScript::SETUP_SCAN_SHARE,
       R"({"operation":"SetupScanShare","password":"a\nb"})", INVALID},
      {"scan share password not text", EmbeddedScript::SETUP_SCAN_SHARE, R"({"operation":"SetupScanShare","password":12})",
       INVALID},
      {"scan share asks for a folder", EmbeddedScript::SETUP_SCAN_SHARE,
       R"({"operation":"SetupScanShare","password":"x","scan_folder":"/etc"})", INVALID},
      {"ricoh installer", EmbeddedScript::INSTALL_UNIVERSAL_DRIVER, R"({"operation":"InstallRicohUniversalDriver"})", nullptr},
      {"pantum installer", EmbeddedScript::INSTALL_PANTUM_DRIVER, R"({"operation":"InstallPantumCM230Driver"})", nullptr},
      {"pantum installer on the ricoh script", EmbeddedScript::INSTALL_UNIVERSAL_DRIVER,
       R"({"operation":"InstallPantumCM230Driver"})", INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = Json::parse(c.request);
    if (!c.error) {
      // An accepted request yields its operation name, which a caller can pass on to
      // parse_script_result.
      EXPECT_EQ(validate_script_request(c.script, request), request["operation"].get<std::string>());
      continue;
    }
    try {
      validate_script_request(c.script, request);
      // ADD_FAILURE records the failure without leaving the function, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const WindowsScriptError& error) {
      // Wrapping the text in std::string makes this compare characters; two const char pointers
      // would be compared by address.
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

// The limit is 256 characters of UTF-8 text, not 256 bytes.
TEST(ScriptContract, PasswordLengthCountsCharacters) {
  Json request = {{"operation", "SetupScanShare"}, {"password", std::string(256 * 2, '\0')}};
  std::string two_byte;
  // Each é takes two bytes, so this builds 512 bytes but 256 characters, which must pass. A check
  // on size() with the same limit would refuse it.
  for (int i = 0; i < 256; ++i) two_byte += "\xc3\xa9";  // é
  request["password"] = two_byte;
  EXPECT_NO_THROW(validate_script_request(EmbeddedScript::SETUP_SCAN_SHARE, request));
  // One ASCII letter more gives 513 bytes and 257 characters, the first length that is refused.
  request["password"] = two_byte + "a";
  EXPECT_THROW(validate_script_request(EmbeddedScript::SETUP_SCAN_SHARE, request), WindowsScriptError);
}

TEST(ScriptContract, EncodingIsCompactAsciiInTheGivenOrder) {
  Json request = Json::object();
  request["operation"] = "SetupScanShare";
  request["password"] = "p\xc3\xa4ss \xf0\x9f\x98\x80";  // ä and U+1F600
  EXPECT_EQ(encode_script_request(request),
            R"({"operation":"SetupScanShare","password":"p\u00e4ss \ud83d\ude00"})");
}

// Covers values that JSON cannot express, text that is not UTF-8, and requests above the size
// limit, which has its own message.
TEST(ScriptContract, EncodingRefusesWhatCannotTravel) {
  struct Case {
    const char* name;
    Json payload;
    const char* error;
  };
  Json exactly_at_limit = {{"operation", "ListDrivers"}, {"pad", ""}};
  // The encoded size with an empty pad is the fixed cost of the request:
  // {"operation":"ListDrivers","pad":""} is 36 bytes. Measuring it keeps the test right if the
  // encoding of the frame changes.
  std::size_t overhead = encode_script_request(exactly_at_limit).size();
  // Each x encodes to one byte, so the pad fills the request to exactly MAX_SCRIPT_REQUEST_BYTES.
  exactly_at_limit["pad"] = std::string(MAX_SCRIPT_REQUEST_BYTES - overhead, 'x');
  Json one_over = exactly_at_limit;
  one_over["pad"] = std::string(MAX_SCRIPT_REQUEST_BYTES - overhead + 1, 'x');
  // Each escaped character counts six bytes on the wire.
  Json escaped_over = {{"operation", "ListDrivers"}, {"pad", std::string(MAX_SCRIPT_REQUEST_BYTES / 6 + 10, '\x01')}};
  const Case cases[] = {
      {"NaN", {{"operation", "ListDrivers"}, {"n", std::nan("")}}, INVALID},
      {"infinity nested", {{"operation", "ListDrivers"}, {"n", Json::array({1, HUGE_VAL})}}, INVALID},
      {"invalid UTF-8", {{"operation", "SetupScanShare"}, {"password", "\xff\xfe"}}, INVALID},
      {"one byte over", one_over, "Script request is too large."},
      {"escapes push it over", escaped_over, "Script request is too large."},
  };
  // The limit is inclusive: a request of exactly this size still encodes.
  EXPECT_EQ(encode_script_request(exactly_at_limit).size(), MAX_SCRIPT_REQUEST_BYTES);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      encode_script_request(c.payload);
      ADD_FAILURE() << "encoded";
    } catch (const WindowsScriptError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

// One script answer for a given operation. The operation is part of the row because the permitted
// payload and result codes depend on it.
struct ResultCase {
  const char* name;
  const char* operation;
  std::string output;
  bool valid;
  // The defaults let refused rows stop after valid; the loop does not read success or code for
  // them.
  bool success = false;
  const char* code = "";
};

TEST(ScriptContract, ResultsOutsideTheContractAreRefused) {
  // Success goes only with "ok", and failure never does. A failure carries an empty payload except
  // for the SetupScanShare diagnostic, whose os_error must be an integer: 4294967295 (2^32 - 1)
  // passes, while 4294967296, -1, true and 5.0 do not. Installer codes belong to their operation,
  // so driver_install_failed is refused for the Pantum installer. In the raw literals
  // "\\\\host\\ScanFolder" is JSON for \\host\ScanFolder, and the refused "\\host\\ScanFolder"
  // decodes to a single leading backslash.
  const ResultCase cases[] = {
      {"drivers", "ListDrivers", R"({"success":true,"result_code":"ok","payload":{"drivers":["Canon UFR II"]}})", true, true,
       "ok"},
      {"surrounding white space", "ListDrivers", " \r\n{\"success\":true,\"result_code\":\"ok\",\"payload\":{\"drivers\":[]}}\r\n",
       true, true, "ok"},
      {"drivers not a list", "ListDrivers", R"({"success":true,"result_code":"ok","payload":{"drivers":"x"}})", false},
      {"empty driver name", "ListDrivers", R"({"success":true,"result_code":"ok","payload":{"drivers":[""]}})", false},
      {"driver name with tab", "ListDrivers", R"({"success":true,"result_code":"ok","payload":{"drivers":["a\tb"]}})", false},
      {"drivers plus extra", "ListDrivers", R"({"success":true,"result_code":"ok","payload":{"drivers":[],"x":1}})", false},
      {"success with timeout", "ListDrivers", R"({"success":true,"result_code":"timeout","payload":{}})", false},
      {"failure with ok", "ListDrivers", R"({"success":false,"result_code":"ok","payload":{}})", false},
      {"extra key", "ListDrivers", R"({"success":false,"result_code":"os_error","payload":{},"detail":"x"})", false},
      {"missing payload", "ListDrivers", R"({"success":false,"result_code":"os_error"})", false},
      {"success as text", "ListDrivers", R"({"success":"false","result_code":"os_error","payload":{}})", false},
      {"repeated key", "ListDrivers", R"({"success":false,"success":false,"result_code":"os_error","payload":{}})", false},
      {"two documents", "ListDrivers", R"({"success":false,"result_code":"os_error","payload":{}}{})", false},
      {"NaN", "ListDrivers", R"({"success":false,"result_code":"os_error","payload":{"x":NaN}})", false},
      {"not JSON", "ListDrivers", "done", false},
      {"empty", "ListDrivers", "", false},
      {"failure", "EnsureIppPrinter", R"({"success":false,"result_code":"invalid_request","payload":{}})", true, false,
       "invalid_request"},
      {"failure with payload", "EnsureIppPrinter", R"({"success":false,"result_code":"os_error","payload":{"a":1}})", false},
      {"installer code on the wrong operation", "InstallPantumCM230Driver",
       R"({"success":false,"result_code":"driver_install_failed","payload":{}})", false},
      {"installer code", "InstallRicohUniversalDriver",
       R"({"success":false,"result_code":"driver_integrity_failed","payload":{}})", true, false, "driver_integrity_failed"},
      {"unknown code", "InstallRicohUniversalDriver", R"({"success":false,"result_code":"driver_required","payload":{}})",
       false},
      {"share", "SetupScanShare",
       R"({"success":true,"result_code":"ok","payload":{"username":"scan","smb_path":"\\\\host\\ScanFolder"}})", true, true,
       "ok"},
      {"share other user", "SetupScanShare",
       R"({"success":true,"result_code":"ok","payload":{"username":"root","smb_path":"\\\\host\\ScanFolder"}})", false},
      {"share path without host prefix", "SetupScanShare",
       R"({"success":true,"result_code":"ok","payload":{"username":"scan","smb_path":"\\host\\ScanFolder"}})", false},
      {"share path other share", "SetupScanShare",
       R"({"success":true,"result_code":"ok","payload":{"username":"QuorvanScan","smb_path":"\\\\host\\C$"}})", false},
      {"share diagnostic", "SetupScanShare",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"account_password","os_error":1326}})", true, false,
       "os_error"},
      {"share diagnostic top value", "SetupScanShare",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"share_create","os_error":4294967295}})", true, false,
       "os_error"},
      {"share diagnostic above range", "SetupScanShare",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"share_create","os_error":4294967296}})", false},
      {"share diagnostic negative", "SetupScanShare",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"share_create","os_error":-1}})", false},
      {"share diagnostic boolean", "SetupScanShare",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"share_create","os_error":true}})", false},
      {"share diagnostic fraction", "SetupScanShare",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"share_create","os_error":5.0}})", false},
      {"share diagnostic other stage", "SetupScanShare",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"other","os_error":5}})", false},
      {"diagnostic on another operation", "ListDrivers",
       R"({"success":false,"result_code":"os_error","payload":{"stage":"initialize","os_error":5}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.valid) {
      try {
        parse_script_result(c.operation, c.output);
        ADD_FAILURE() << "accepted";
      } catch (const WindowsScriptError& error) {
        // Every broken answer gives this one message, whatever is wrong with it, so nothing from
        // the script's output appears in the error.
        EXPECT_STREQ(error.what(), "Embedded script returned an invalid result.");
      }
      continue;
    }
    ScriptResult result = parse_script_result(c.operation, c.output);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.result_code, c.code);
    // Finds the start of the object behind any leading white space. In the row that begins with a
    // space, CR and LF this is index 3; in the other accepted rows it is 0.
    std::size_t begin = c.output.find('{');
    // The expected payload is parsed afresh from the row's own text, which shows that the payload
    // is handed over unchanged.
    EXPECT_EQ(result.payload, Json::parse(c.output.substr(begin))["payload"]);
  }
}

// The cap bounds the number of entries; 256 are accepted and 257 are not.
TEST(ScriptContract, ListOfDriversIsCappedAt256) {
  Json names = Json::array();
  // The numbers make the names distinct and non-empty, so the count is the only thing that can
  // decide the outcome.
  for (int i = 0; i < 256; ++i) names.push_back("driver " + std::to_string(i));
  Json answer = {{"success", true}, {"result_code", "ok"}, {"payload", {{"drivers", names}}}};
  EXPECT_EQ(parse_script_result("ListDrivers", answer.dump()).payload["drivers"].size(), 256u);
  // Adds the 257th name to an answer that was just accepted, so nothing else differs between the
  // two calls.
  answer["payload"]["drivers"].push_back("one more");
  EXPECT_THROW(parse_script_result("ListDrivers", answer.dump()), WindowsScriptError);
}

// The loops show that every listed name is allowed. They cannot show that nothing else is, so a
// few names outside the lists follow.
TEST(ScriptContract, VendorAllowlistIsTheUnionOfTheThreeLists) {
  for (auto name : RICOH_DRIVER_NAMES) EXPECT_TRUE(is_allowed_vendor_driver_name(name)) << name;
  for (auto name : CANON_DRIVER_NAMES) EXPECT_TRUE(is_allowed_vendor_driver_name(name)) << name;
  for (auto name : PANTUM_DRIVER_NAMES) EXPECT_TRUE(is_allowed_vendor_driver_name(name)) << name;
  // The IPP class driver belongs to EnsureIppPrinter and is not a vendor driver. The other names
  // show that matching is exact: different case, a trailing space and an empty name all fail.
  for (auto name : {"Microsoft IPP Class Driver", "RICOH PCL6 UNIVERSALDRIVER", "Canon UFR II ", ""})
    EXPECT_FALSE(is_allowed_vendor_driver_name(name)) << name;
}

}  // namespace
}  // namespace quorvan
