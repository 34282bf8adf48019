/*
 * Pins the exact texts, sizes, colours and choices that the setup window's helper functions
 * produce. Most tests walk a table of inputs and expected results, and print the case name or
 * input on failure so the broken row can be found. Profile tests start from sample_profile() and
 * alter one part at a time. The tests need no controller or harness, and only the scan destination
 * test touches process-wide state, the USERNAME and USER variables.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "setup_gate_fakes.h"
#include "ui/device_picker_model.h"
#include "ui/setup_window_chat_style.h"
#include "ui/setup_window_scan_settings.h"
#include "ui/setup_window_sizing.h"
#include "ui/setup_window_texts.h"

namespace quorvan {
namespace {

// The limit includes the three dots: 40 characters clipped to 38 keep 35. Length is counted in
// characters, not bytes, so five two-byte letters fit a limit of 5, while six become two letters
// and the dots.
TEST(SetupGateTextsTest, ClippingKeepsWhatFitsAndCountsCharacters) {
  struct Case {
    const char* name;
    std::string value;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"fits exactly", std::string(38, 'a'), 38, std::string(38, 'a')},
      {"40 characters to 38", std::string(40, 'c'), 38, std::string(35, 'c') + "..."},
      {"empty", "", 28, ""},
      {"multi-byte characters count once", "\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"multi-byte clipped on a character boundary", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_text(c.value, c.limit), c.expected) << c.name;
}

// The summary clips the name to 38 characters and the machine code to 28: the 38-character code
// keeps "MACHINE-" and 17 nines, 25 in all, plus the dots.
TEST(SetupGateTextsTest, ProfilePanelTexts) {
  Json profile = sample_profile();
  profile["customer_name"] = std::string(40, 'C');
  profile["machine_code"] = "MACHINE-" + std::string(30, '9');
  EXPECT_EQ(machine_summary_text(profile), "Customer / Name: " + std::string(35, 'C') + "...\nMachine code: MACHINE-" +
                                               std::string(17, '9') + "...\nIP: 192.168.50.20");
  EXPECT_EQ(machine_details_text(profile), "Model: IM C3000\nSerial: S123\nLocation: 2nd floor\nVendor: Ricoh");
  EXPECT_EQ(profile_details_text(profile), "Model: IM C3000\nSerial: S123\nLocation: 2nd floor\nVendor: Ricoh");

  // Missing fields separate the two detail texts, which match for a full profile:
  // machine_details_text() fills each gap with "Not provided", while profile_details_text() drops
  // the line. The padded serial shows that values are trimmed.
  Json sparse = {{"machine_code", "MC-1"}, {"backend_base_url", "https://center.quorvan.test"},
                 {"serial_number", " S9 "}, {"address_book", nullptr}};
  EXPECT_EQ(machine_summary_text(sparse),
            "Customer / Name: Not provided\nMachine code: MC-1\nIP: Enter the printer IP address below");
  EXPECT_EQ(machine_details_text(sparse),
            "Model: Not provided\nSerial: S9\nLocation: Not provided\nVendor: Not provided");
  EXPECT_EQ(profile_details_text(sparse), "Serial: S9");
}

// Anything but an object counts as no book, including a list. An empty object is still a book, and
// its missing name and status get default words. The name alone is clipped to 30, so 31 letters
// become 27 and the dots.
TEST(SetupGateTextsTest, AddressBookStatus) {
  struct Case {
    const char* name;
    Json book;
    std::string expected;
  } cases[] = {
      {"null", nullptr, "Address book: none provided"},
      {"a list", Json::array(), "Address book: none provided"},
      {"defaults", Json::object(), "Address book: address book - metadata loaded"},
      {"named", {{"original_filename", "book.csv"}, {"download_status", "downloaded"}},
       "Address book: book.csv - downloaded"},
      {"long name clipped to 30", {{"original_filename", std::string(31, 'b')}},
       "Address book: " + std::string(27, 'b') + "... - metadata loaded"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one book from leaking into the next.
    Json profile = sample_profile();
    profile["address_book"] = c.book;
    EXPECT_EQ(address_book_status_text(profile), c.expected) << c.name;
  }
  // A profile without the key reads the same as one holding null.
  EXPECT_EQ(address_book_status_text(Json::object()), "Address book: none provided");
}

// The id may be a positive whole number or text made of digits with a value above zero, so "42"
// passes while "000", 2.5 and true fail. A good id is not enough: printer_id and machine_code must
// be present and not blank, though printer_id may be a number.
TEST(SetupGateTextsTest, SavedAddressBookNeedsAPositiveIdAndTheProfileIdentity) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool available;
  } cases[] = {
      {"numeric id", [](Json&) {}, true},
      {"digit text id", [](Json& p) { p["address_book"]["id"] = "42"; }, true},
      {"version id when id is absent",
       [](Json& p) {
         p["address_book"].erase("id");
         p["address_book"]["version_id"] = 9;
       },
       true},
      {"zero", [](Json& p) { p["address_book"]["id"] = 0; }, false},
      {"negative", [](Json& p) { p["address_book"]["id"] = -3; }, false},
      {"boolean", [](Json& p) { p["address_book"]["id"] = true; }, false},
      {"fraction", [](Json& p) { p["address_book"]["id"] = 2.5; }, false},
      {"opaque text", [](Json& p) { p["address_book"]["id"] = "v-7"; }, false},
      {"zero text", [](Json& p) { p["address_book"]["id"] = "000"; }, false},
      {"no book", [](Json& p) { p["address_book"] = nullptr; }, false},
      {"blank printer id", [](Json& p) { p["printer_id"] = "  "; }, false},
      {"no printer id", [](Json& p) { p.erase("printer_id"); }, false},
      {"numeric printer id", [](Json& p) { p["printer_id"] = 12; }, true},
      {"blank machine code", [](Json& p) { p["machine_code"] = " "; }, false},
  };
  for (const Case& c : cases) {
    // Changes erase or overwrite keys, so each case needs its own profile.
    Json profile = sample_profile();
    c.change(profile);
    EXPECT_EQ(has_saved_address_book(profile), c.available) << c.name;
  }
  // The numeric id 7 comes back as text.
  EXPECT_EQ(saved_address_book_version(sample_profile()), "7");
}

// Lookup goes USERNAME, then USER, then a fallback, and blank values are skipped. The variables
// belong to the whole process, so the test puts back the values it found.
TEST(SetupGateTextsTest, ScanDestinationNameComesFromTheEnvironment) {
  // Copied into strings because the buffer getenv() returns may change once setenv() runs.
  std::string saved_username = std::getenv("USERNAME") ? std::getenv("USERNAME") : "";
  std::string saved_user = std::getenv("USER") ? std::getenv("USER") : "";
  ::setenv("USERNAME", "  ", 1);
  ::setenv("USER", " bob ", 1);
  // A USERNAME of spaces counts as missing, and the USER value is trimmed.
  EXPECT_EQ(default_scan_destination_name(), "bob");
  ::setenv("USERNAME", "carol", 1);
  // USER still holds " bob " here, so this proves that USERNAME wins.
  EXPECT_EQ(default_scan_destination_name(), "carol");
  ::unsetenv("USERNAME");
  ::unsetenv("USER");
  // Only checked for being non-empty, since the login name depends on the account running the
  // test.
  EXPECT_FALSE(default_scan_destination_name().empty()) << "the login name, else ScanFolder";
  if (!saved_username.empty()) ::setenv("USERNAME", saved_username.c_str(), 1);
  if (!saved_user.empty()) ::setenv("USER", saved_user.c_str(), 1);
}

// The two vendor functions treat strangers differently: normalize_vendor() turns Canon into Ricoh,
// while supported_vendor_of() returns an empty string, so only the latter can tell that a brand is
// unsupported.
TEST(SetupGateTextsTest, VendorsAndMessageRouting) {
  EXPECT_EQ(normalize_vendor("Pantum"), "Pantum");
  EXPECT_EQ(normalize_vendor("Canon"), "Ricoh");
  EXPECT_EQ(normalize_vendor(""), "Ricoh");
  EXPECT_EQ(supported_vendor_of("Ricoh (Savin)"), "Ricoh");
  EXPECT_EQ(supported_vendor_of("pantum"), "Pantum");
  EXPECT_EQ(supported_vendor_of("Canon"), "");
  // The "ERROR: " prefix goes only when the message kind is "error"; the same prefix under "warn"
  // stays.
  EXPECT_EQ(status_text_of_message("ERROR: Share failed", "error"), "Share failed");
  EXPECT_EQ(status_text_of_message("ERROR: kept", "warn"), "ERROR: kept");
  // Status text is cut at 80 characters with no dots, unlike clip_text().
  EXPECT_EQ(status_text_of_message(std::string(100, 'x'), "info"), std::string(80, 'x'));
  // The opening prompt gets its own footer wording, while "Ready" passes through unchanged.
  EXPECT_EQ(footer_text_for_status("Enter your setup code to get started."), "Ready for setup");
  EXPECT_EQ(footer_text_for_status("Ready"), "Ready");
}

// The usable area is the screen less 60 pixels of width and 120 of height. A 700-high screen
// leaves 580, below the preferred 700 but above the minimum 520. On 400 by 500 only 340 by 380
// remains, so the minimum shrinks too and never exceeds the window itself.
TEST(SetupGateSizingTest, WindowSizeIsClampedToTheUsableScreen) {
  struct Case {
    const char* name;
    PixelSize screen;
    WindowSizing expected;
  } cases[] = {
      {"large screen", {1920, 1080}, {{640, 700}, {420, 520}}},
      {"short screen", {1366, 700}, {{640, 580}, {420, 520}}},
      {"tiny screen", {400, 500}, {{340, 380}, {340, 380}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clamp_window_size(SIMPLE_PREFERRED_SIZE, SIMPLE_MINIMUM_SIZE, c.screen), c.expected) << c.name;
  // Width keeps its preferred 960 because 1024 less 60 is 964; height drops to 768 less 120, which
  // is 648.
  EXPECT_EQ(clamp_window_size(ADVANCED_PREFERRED_SIZE, ADVANCED_MINIMUM_SIZE, {1024, 768}),
            (WindowSizing{{960, 648}, {720, 480}}));
}

// Rows sit on both sides of each boundary: regular from 500 up, compact from 340 to 499, stacked
// below 340.
TEST(SetupGateSizingTest, StepHeaderFormFollowsTheContainerWidth) {
  struct Case {
    int width;
    StepHeaderForm form;
  } cases[] = {{640, StepHeaderForm::regular}, {500, StepHeaderForm::regular}, {499, StepHeaderForm::compact},
               {340, StepHeaderForm::compact}, {339, StepHeaderForm::stacked}, {330, StepHeaderForm::stacked}};
  for (const Case& c : cases) EXPECT_EQ(step_header_form(c.width), c.form) << c.width;
  EXPECT_EQ(step_header_metrics(StepHeaderForm::compact).circle, 24);
  EXPECT_TRUE(step_header_metrics(StepHeaderForm::stacked).labels_below);
  EXPECT_EQ(step_header_metrics(StepHeaderForm::regular).side_margin, 38);
  // A width of 400 loses 44 pixels at this margin. The same cut would leave 46 of 90, so the lower
  // bound of 60 applies.
  EXPECT_EQ(label_wrap_length(400, 20), 356);
  EXPECT_EQ(label_wrap_length(90, 20), 60);
}

// Timeouts are held between 0.3 and 10 seconds, so "0.1" is raised and "25" lowered, and text that
// gives no usable number falls back to 1.5. The "nan" row matters because a NaN compares false
// against both bounds and would slip through a plain clamp.
TEST(SetupGateScanSettingsTest, TimeoutAndRangeTexts) {
  struct Case {
    const char* text;
    double seconds;
  } timeouts[] = {{"0.1", 0.3}, {"25", 10.0}, {"abc", 1.5}, {" 2.5 ", 2.5}, {"", 1.5}, {"1.5s", 1.5}, {"nan", 1.5}};
  for (const auto& c : timeouts) EXPECT_DOUBLE_EQ(advanced_scan_timeout(c.text), c.seconds) << c.text;
  // The placeholder is sitting in the entry as ordinary text, so it has to count as no range, just
  // like blanks.
  EXPECT_EQ(advanced_scan_range(SCAN_RANGE_PLACEHOLDER), std::nullopt);
  EXPECT_EQ(advanced_scan_range("  "), std::nullopt);
  EXPECT_EQ(advanced_scan_range(" 192.168.1.0/24 "), "192.168.1.0/24");
  // The last part of the address is replaced by 1-254; with no address there is no hint.
  EXPECT_EQ(detected_range_hint("10.1.2.3"), "Auto: 10.1.2.1-254");
  EXPECT_EQ(detected_range_hint(std::nullopt), std::nullopt);
  EXPECT_EQ(format_scan_timeout(1.5), "1.5");
  // Whole seconds lose their decimal part.
  EXPECT_EQ(format_scan_timeout(10.0), "10");
}

// An empty or "Unknown" brand asks for verification instead of being refused, as the scan may not
// have identified the printer. Colour is chosen separately from support: refused brands keep their
// own colours, and Pantum shares the accent blue with unidentified ones.
TEST(DevicePickerModelTest, SupportColoursAndPreselection) {
  struct Case {
    const char* brand;
    DeviceSupport support;
    const char* colour;
  } cases[] = {
      {"Ricoh", DeviceSupport::supported, "#00A0E9"},
      {"Ricoh (Savin)", DeviceSupport::supported, "#00A0E9"},
      {"Pantum", DeviceSupport::supported, setup_colours::ACCENT_BLUE},
      {"", DeviceSupport::needs_verification, setup_colours::ACCENT_BLUE},
      {"Unknown", DeviceSupport::needs_verification, setup_colours::ACCENT_BLUE},
      {"Konica Minolta", DeviceSupport::not_supported, "#E2001A"},
      {"HP", DeviceSupport::not_supported, "#00ADEF"},
      {"Epson", DeviceSupport::not_supported, "#003087"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_support(c.brand), c.support) << c.brand;
    // Compares the characters, since comparing two const char pointers with EXPECT_EQ would
    // compare addresses.
    EXPECT_STREQ(brand_colour(c.brand), c.colour) << c.brand;
  }
  EXPECT_STREQ(device_support_text(DeviceSupport::needs_verification), "Needs brand verification");

  // Devices differ only in brand, so nothing else can sway the preselection.
  auto at = [](std::string brand) { return PrinterDevice{"192.168.1.5", std::move(brand), "M", "SNMP", std::nullopt}; };
  // The first supported device wins, so Pantum at index 1 beats Ricoh at index 2. With none
  // supported the first entry is taken, and an empty list gives nullopt, not 0.
  EXPECT_EQ(preselected_device({at("Canon"), at("Pantum"), at("Ricoh")}), 1u);
  EXPECT_EQ(preselected_device({at("Canon"), at("Xerox")}), 0u);
  EXPECT_EQ(preselected_device({}), std::nullopt);
  EXPECT_EQ(device_picker_count_line(3), "3 device(s) found - Ricoh and Pantum devices are supported:");
}

}  // namespace
}  // namespace quorvan

namespace quorvan {
namespace {

// The last row of each table is a word the styles do not know: "shout" gets the info bubble and
// "paused" the idle step, so unexpected text still draws something.
TEST(SetupGateChatStyleTest, BubbleKindsAndStepStates) {
  struct Bubble {
    const char* kind;
    const char* icon;
    const char* colour;
    const char* background;
  } bubbles[] = {
      {"info", "\U0001F916", setup_colours::TEXT_PRIMARY, "#1A2030"},
      {"success", "\u2705", setup_colours::ACCENT_GREEN, "#0D2318"},
      {"error", "\u274C", setup_colours::ACCENT_RED, "#2A0D0D"},
      {"warn", "\u26A0\uFE0F", setup_colours::ACCENT_ORANGE, "#2A1A00"},
      {"step", "\u2699\uFE0F", setup_colours::ACCENT_BLUE, "#0D1A2A"},
      {"debug", "\U0001F41B", setup_colours::ACCENT_PURPLE, "#1A1030"},
      {"shout", "\U0001F916", setup_colours::TEXT_PRIMARY, "#1A2030"},
  };
  for (const auto& b : bubbles) {
    BubbleStyle style = bubble_style(b.kind);
    EXPECT_STREQ(style.icon, b.icon) << b.kind;
    EXPECT_STREQ(style.colour, b.colour) << b.kind;
    EXPECT_STREQ(style.background, b.background) << b.kind;
  }
  struct Step {
    const char* state;
    const char* dot;
    const char* dot_colour;
  } steps[] = {{"idle", "\u25CB", setup_colours::BORDER_COL},
               {"active", "\u25CF", setup_colours::ACCENT_BLUE},
               {"done", "\u2713", setup_colours::ACCENT_GREEN},
               {"error", "\u2715", setup_colours::ACCENT_RED},
               {"paused", "\u25CB", setup_colours::BORDER_COL}};
  for (const auto& s : steps) {
    // Goes through the text parser as well, so a row fails if either the parsing or the style is
    // wrong.
    StepStyle style = step_style(step_state_from_text(s.state));
    EXPECT_STREQ(style.dot, s.dot) << s.state;
    EXPECT_STREQ(style.dot_colour, s.dot_colour) << s.state;
  }
  // A width of 500 loses 100 pixels. The same cut would leave 50 of 150, so the lower bound of 80
  // applies.
  EXPECT_EQ(bubble_wrap_width(500), 400);
  EXPECT_EQ(bubble_wrap_width(150), 80);
}

}  // namespace
}  // namespace quorvan
