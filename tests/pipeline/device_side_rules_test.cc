/*
 * Checks the small text rules a setup job relies on: picking a vendor, naming a print queue,
 * judging hosts and addresses, splitting an SMB path, and turning a JSON object into a
 * PrinterAutomationConfig. The functions are called with plain values and judged by what they
 * return or throw, so no device or network is involved. Most tests walk a table whose rows hold an
 * input next to its expected output, and the text streamed into a check tells which row failed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/automation/default_printer_name.h"
#include "core/automation/printer_automation_config.h"
#include "core/automation/printer_config_schema.h"
#include "core/automation/printer_vendor.h"
#include "core/automation/setup_window_checks.h"
#include "core/device/smb_destination.h"

namespace quorvan {
namespace {

// The rows pin down the fallback order. "Brother" is not a known vendor, so "Pantum CM230"
// decides; with "Brother" and "Unknown" neither text helps and RICOH remains. The last row shows
// that outer spaces and letter case do not matter.
TEST(ResolveVendor, SelectedTextThenDetectedBrandThenRicoh) {
  struct Case {
    const char* selected;
    const char* detected;
    PrinterVendor expected;
  };
  const Case cases[] = {
      {"Canon", "RICOH MP C3004", PrinterVendor::CANON},  // the user's text comes first here
      {"", "Canon iR-ADV", PrinterVendor::CANON},
      {"Brother", "Pantum CM230", PrinterVendor::PANTUM},
      {"Brother", "Unknown", PrinterVendor::RICOH},
      {"", "", PrinterVendor::RICOH},
      {"  pantum ", "Unknown", PrinterVendor::PANTUM},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_vendor(c.selected, c.detected), c.expected) << c.selected << " / " << c.detected;
}

TEST(DefaultPrinterName, CleansEachPartAndFallsBack) {
  struct Case {
    std::string model;
    std::string code;
    std::string expected;
  };
  // A part is trimmed first, and one that is then blank becomes "Printer" or "Unassigned". In the
  // rest, unsuitable characters are replaced one for one, so "A,1" gives "A-1". Replacement goes
  // by whole characters, not bytes: the two-byte and the three-byte character of the last row give
  // a single "-" each, and neither is trimmed away as a space.
  const Case cases[] = {
      {"MP C3004", "A,1", "Quorvan MP C3004 - A-1"},
      {"", "", "Quorvan Printer - Unassigned"},
      {"  ***  ", " ", "Quorvan --- - Unassigned"},
      {"IM\tC300[x]", "K?\\9", "Quorvan IM-C300-x- - K--9"},
      {"\xC2\xA0", "\xE2\x80\xA8", "Quorvan - - -"},  // no-break space and line separator are not printable
  };
  for (const Case& c : cases) {
    std::string name = default_printer_name(c.model, c.code);
    EXPECT_EQ(name, c.expected) << c.model << " / " << c.code;
    // The two functions have to agree: whatever default_printer_name lets through must also
    // satisfy validate_printer_name.
    EXPECT_NO_THROW(validate_printer_name(Json(name))) << name;
  }
}

TEST(DefaultPrinterName, LongModelIsCutTo200CharactersWithoutTrailingSpace) {
  // The prefix takes 8 characters, and the model's 191 letters and one space bring the total to
  // exactly 200. The cut drops "X" together with the whole machine code, then the space left at
  // the end goes too, so 199 characters remain.
  std::string model(191, 'M');
  model += " X";  // the cut falls right after the space
  std::string name = default_printer_name(model, "C1");
  EXPECT_EQ(name, "Quorvan " + std::string(191, 'M'));
  EXPECT_NO_THROW(validate_printer_name(Json(name)));
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";  // é counts as one character
  // The limit counts characters while size() counts bytes: 200 - 8 = 192 letters of two bytes
  // each, plus the 8-byte prefix, give 392. A cut by bytes would give 200.
  EXPECT_EQ(default_printer_name(wide, "C1").size(), (200 - 8) * 2 + 8);
}

TEST(ValidateDeviceHost, AcceptsAddressesAndHostNames) {
  struct Case {
    const char* host;
    bool valid;
  };
  const Case cases[] = {
      {"192.168.1.20", true},   {"0.0.0.0", true},        {"255.255.255.255", true},
      {"1.2.3.04", false},      {"1.2.3.256", false},     {"1.2.3.0400", false},
      {"a..b", false},          {"printer-1.local", true}, {"  PC01  ", true},
      {"-printer", false},      {".printer", false},      {"pc_01", false},
      {"", false},              {"   ", false},           {"1.2.3", true},
      {"h\xC3\xA9te", false},   {"1.2.3.4.5", true},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_device_host(c.host), c.valid) << "'" << c.host << "'";
  // 253 characters is the longest host accepted. This text is one label without a dot, so a single
  // label has no shorter limit of its own here.
  EXPECT_TRUE(validate_device_host(std::string(253, 'a')));
  EXPECT_FALSE(validate_device_host(std::string(254, 'a')));
}

TEST(ParseSmbPath, SplitsTextOrTakesParts) {
  struct Case {
    const char* name;
    std::string value, host, share, subfolder;
    SmbDestination expected;
    std::string unc;
  };
  // A value with text in it is split on its own; in the last row it is blank, so the three
  // separate parts are used. Slashes of both kinds act as separators, and a run of them counts as
  // one: the doubled backslash between "a" and "b" becomes single, and the trailing one goes.
  const Case cases[] = {
      {"forward slashes", "//HOST/Scans/in", "", "", "", {"HOST", "Scans", "in"}, "\\\\HOST\\Scans\\in"},
      {"backslashes, deep", "  \\\\pc01\\Scans\\a\\\\b\\ ", "", "", "", {"pc01", "Scans", "a\\b"}, "\\\\pc01\\Scans\\a\\b"},
      {"no subfolder", "\\\\192.168.1.5\\ScanFolder", "", "", "", {"192.168.1.5", "ScanFolder", ""},
       "\\\\192.168.1.5\\ScanFolder"},
      {"parts trimmed", "  ", " \\\\PC01/ ", " /Scans\\ ", " in/ ", {"PC01", "Scans", "in"}, "\\\\PC01\\Scans\\in"},
  };
  for (const Case& c : cases) {
    SmbDestination parsed = parse_smb_path(c.value, c.host, c.share, c.subfolder);
    EXPECT_EQ(parsed, c.expected) << c.name;
    // Building the path back must give the cleaned form, and an empty subfolder must not leave a
    // trailing backslash, as the third row shows.
    EXPECT_EQ(parsed.unc_path(), c.unc) << c.name;
  }
}

TEST(ParseSmbPath, RefusesWithFixedMessages) {
  struct Case {
    std::string value, host, share, subfolder;
    const char* message;
  };
  // The first failed check supplies the message. A value that names only a server stops at the
  // first text. With all four fields empty both server and share are missing, yet the server
  // message appears, because the server is judged before the share.
  const Case cases[] = {
      {"\\\\HOST", "", "", "", "SMB path must include a server and share name."},
      {"HOST", "", "", "", "SMB path must include a server and share name."},
      {"", "", "", "", "SMB server name or IP address is invalid."},
      {"\\\\a..b\\Scans", "", "", "", "SMB server name or IP address is invalid."},
      {"\\\\1.2.3.04\\Scans", "", "", "", "SMB server name or IP address is invalid."},
      {"\\\\HOST\\Sc:ans", "", "", "", "SMB share name is invalid."},
      {"", "HOST", "  ", "", "SMB share name is invalid."},
      {"\\\\HOST\\Scans\\in|out", "", "", "", "SMB subfolder contains invalid characters."},
      {"", "HOST", "Scans", "a*b", "SMB subfolder contains invalid characters."},
  };
  for (const Case& c : cases) {
    try {
      parse_smb_path(c.value, c.host, c.share, c.subfolder);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the test, so the
      // remaining rows still run.
      ADD_FAILURE() << "accepted " << c.value << c.host << c.share << c.subfolder;
    } catch (const ValueError& error) {
      // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare their
      // addresses.
      EXPECT_STREQ(error.what(), c.message) << c.value << c.host << c.share << c.subfolder;
    }
  }
}

TEST(SetupWindowChecks, BrandAddressAndEntryName) {
  EXPECT_TRUE(is_unknown_brand(""));
  EXPECT_TRUE(is_unknown_brand("  UNKNOWN "));
  EXPECT_FALSE(is_unknown_brand("Ricoh"));

  const std::string ip_message = "Enter a valid printer IP address, for example 192.168.1.100.";
  // Unlike validate_device_host, this check refuses host names, and with them the three-part
  // "192.168.1", but it does take IPv6 text.
  for (const char* good : {"192.168.1.100", " 10.0.0.1 ", "fe80::1", "::1"})
    EXPECT_EQ(validate_printer_ip(good), InputCheck(true, "")) << good;
  for (const char* bad : {"", "192.168.1", "192.168.1.256", "printer.local", "192.168.01.1"})
    EXPECT_EQ(validate_printer_ip(bad), InputCheck(false, ip_message)) << bad;

  EXPECT_EQ(validate_address_book_name("  "), InputCheck(false, "Enter the address book name to save on the Ricoh printer."));
  EXPECT_EQ(validate_address_book_name(std::string(32, 'n')), InputCheck(true, ""));
  // The limit applies after trimming: 34 characters go in and 32 are counted.
  EXPECT_EQ(validate_address_book_name(" " + std::string(32, 'n') + " "), InputCheck(true, ""));
  EXPECT_EQ(validate_address_book_name(std::string(33, 'n')),
            InputCheck(false, "Use an address book name of 32 characters or fewer."));

  EXPECT_EQ(format_setup_summary("ScanFolder", "192.168.1.5", "\\\\PC\\ScanFolder"),
            "Entry: ScanFolder\nPrinter IP: 192.168.1.5\nSMB path: \\\\PC\\ScanFolder\nScan user: scan");
}

TEST(ConfigFromMapping, MinimalPayloadTakesEveryDefault) {
  // These two keys are the required ones; RefusesWithSchemaErrors shows that dropping either is an
  // error.
  PrinterAutomationConfig config =
      config_from_mapping(Json{{"printer_ip", "192.168.1.50"}, {"provision_mode", "ipp_everywhere"}});
  EXPECT_EQ(config.printer_ip, "192.168.1.50");
  EXPECT_EQ(config.provision_mode, PrinterProvisionMode::ipp_everywhere);
  EXPECT_EQ(config.address_book_name, "ScanFolder");
  EXPECT_EQ(config.vendor, "Ricoh");
  EXPECT_EQ(config.probe_timeout, 4.0);
  EXPECT_EQ(config.ricoh_admin_username, "admin");
  EXPECT_EQ(config.canon_admin_username, "admin");
  EXPECT_EQ(config.pantum_admin_username, "admin");
  EXPECT_EQ(config.canon_address_type, "SMB");
  EXPECT_TRUE(config.canon_backup);
  EXPECT_FALSE(config.replace_duplicate);
  EXPECT_FALSE(config.force_add_duplicate);
  EXPECT_FALSE(config.report_counters);
  EXPECT_EQ(config.scan_password, "");
  EXPECT_EQ(config.printer_name, "");
}

TEST(ConfigFromMapping, TrimsTextKeepsPasswordsAndFillsEmptyNames) {
  // Names are trimmed, and one that is then blank gets its default. Passwords skip both steps,
  // because a space may belong to them, and null turns into an empty password. The probe_timeout
  // of 2 shows that an integer is accepted for a field that holds a double.
  Json payload = {{"printer_ip", " 192.168.1.50 "},  {"provision_mode", "vendor_tcpip"},
                  {"address_book_name", "   "},      {"vendor", " Canon "},
                  {"ricoh_admin_username", ""},      {"canon_admin_username", " root "},
                  {"pantum_admin_username", " "},    {"canon_address_type", ""},
                  {"canon_address_list", " List 3 "}, {"machine_code", " M-1 "},
                  {"printer_name", " Front desk "},  {"scan_password", " pass word "},
                  {"ricoh_admin_password", nullptr}, {"canon_admin_password", " c "},
                  {"snmp_community", "public"},      {"probe_timeout", 2},
                  {"replace_duplicate", true},       {"canon_backup", false},
                  {"machine_center_api_key", nullptr}};
  PrinterAutomationConfig config = config_from_mapping(payload);
  EXPECT_EQ(config.printer_ip, "192.168.1.50");
  EXPECT_EQ(config.address_book_name, "ScanFolder");
  EXPECT_EQ(config.vendor, "Canon");
  EXPECT_EQ(config.ricoh_admin_username, "admin");
  EXPECT_EQ(config.canon_admin_username, "root");
  EXPECT_EQ(config.pantum_admin_username, "admin");
  EXPECT_EQ(config.canon_address_type, "SMB");
  EXPECT_EQ(config.canon_address_list, "List 3");
  EXPECT_EQ(config.machine_code, "M-1");
  EXPECT_EQ(config.printer_name, "Front desk");
  EXPECT_EQ(config.scan_password, " pass word ");
  EXPECT_EQ(config.ricoh_admin_password, "");
  EXPECT_EQ(config.canon_admin_password, " c ");
  EXPECT_EQ(config.machine_center_api_key, "");
  EXPECT_EQ(config.probe_timeout, 2.0);
  EXPECT_TRUE(config.replace_duplicate);
  EXPECT_FALSE(config.canon_backup);
}

TEST(ConfigFromMapping, RefusesWithSchemaErrors) {
  const Json base = {{"printer_ip", "192.168.1.50"}, {"provision_mode", "vendor_tcpip"}};
  // Changes a copy of base, so a row built with it differs from a valid payload in a single key.
  auto with = [&](const char* key, Json value) {
    Json payload = base;
    payload[key] = std::move(value);
    return payload;
  };
  struct Case {
    const char* name;
    Json payload;
    const char* message;
  };
  // Values are not converted: the texts "4" and "true" are refused where a number and a boolean
  // belong. Type errors name the field but do not repeat its value, so a mistyped password stays
  // out of the message.
  const Case cases[] = {
      {"not an object", Json::array({1}), "Configuration must be an object."},
      {"unknown key", with("shell", "x"), "Configuration contains an unknown field."},
      {"no provision mode", Json{{"printer_ip", "192.168.1.50"}}, "Configuration is missing a required field."},
      {"no address", Json{{"provision_mode", "vendor_tcpip"}}, "Configuration is missing a required field."},
      {"bad mode", with("provision_mode", "wsd"), "Provision mode must be vendor_tcpip or ipp_everywhere."},
      {"number as text", with("machine_code", 5), "machine_code has an invalid value."},
      {"text as number", with("probe_timeout", "4"), "probe_timeout has an invalid value."},
      {"text as boolean", with("canon_backup", "true"), "canon_backup must be a boolean."},
      {"number as secret", with("scan_password", 1234), "scan_password has an invalid value."},
  };
  for (const Case& c : cases) {
    try {
      config_from_mapping(c.payload);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const ConfigSchemaError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvan
