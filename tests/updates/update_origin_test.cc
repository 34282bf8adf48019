/*
 * Checks when a download may use the harness origin: the protected switch must read 1, the guest
 * probe must return without throwing, and the origin must be https with no path. The switch reader
 * and the probe are passed in as functions, so the first test fakes them, the second uses the real
 * ones, and the third goes through the preparation functions themselves. Refusals are told apart
 * by their message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/updates/update_origin.h"
#include "core/updates/update_preparation.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

constexpr const char* HARNESS = "https://updates.harness.test";

// Folds both outcomes into one string for the table. Other exception types pass through and fail
// the test, so a reader that throws must already have been turned into an UpdateOriginError.
std::string origin_or_error(const ProtectedSwitchReader& reader, const GuestProbe& probe,
                            const std::string& harness = HARNESS) {
  try {
    return download_origin(harness, reader, probe);
  } catch (const UpdateOriginError& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(UpdateOrigin, SwitchAndGuestDecide) {
  // The fake reader answers only for the exact key and value name. Asking for anything else looks
  // like an absent switch, so the attested guest case also proves that the right names are read.
  auto value = [](std::optional<std::uint64_t> v) {
    return [v](std::string_view key, std::string_view name) -> std::optional<std::uint64_t> {
      if (key != HARNESS_KEY || name != HARNESS_VALUE) return std::nullopt;
      return v;
    };
  };
  // A probe accepts by returning and refuses by throwing.
  auto accepting = [] {};
  const std::string not_configured = std::string("error: ") + ORIGIN_NOT_CONFIGURED_MESSAGE;
  struct Case {
    const char* name;
    ProtectedSwitchReader reader;
    GuestProbe probe;
    std::string harness;
    std::string expected;
  } cases[] = {
      {"absent", value(std::nullopt), accepting, HARNESS, not_configured},
      {"zero", value(0), accepting, HARNESS, not_configured},
      {"two", value(2), accepting, HARNESS, not_configured},
      {"unreadable", [](auto, auto) -> std::optional<std::uint64_t> { throw std::runtime_error("denied"); },
       accepting, HARNESS, not_configured},
      {"one, shipped probe", value(1), require_disposable_guest, HARNESS,
       std::string("error: ") + GUEST_REFUSED_MESSAGE},
      {"one, attested guest", value(1), accepting, HARNESS, HARNESS},
      {"one, no origin set", value(1), accepting, "", not_configured},
      {"one, plain http origin", value(1), accepting, "http://updates.harness.test", not_configured},
      {"one, origin with a path", value(1), accepting, "https://updates.harness.test/x", not_configured},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_or_error(c.reader, c.probe, c.harness), c.expected) << c.name;
}

TEST(UpdateOrigin, ThisPlatformHasNoSwitch) {
  EXPECT_EQ(read_protected_switch(HARNESS_KEY, HARNESS_VALUE), std::nullopt);
  EXPECT_THROW(require_disposable_guest(), UpdateOriginError);
  // Both functions refuse here; the message shows that the switch's refusal is the one reported.
  EXPECT_EQ(origin_or_error(read_protected_switch, require_disposable_guest),
            std::string("error: ") + ORIGIN_NOT_CONFIGURED_MESSAGE);
}

TEST(UpdateOrigin, EveryPreparationStopsBeforeAnyTraffic) {
  QUORVAN_REQUIRE_PRIVATE_NETWORK("192.168.77.60/24");  // nothing could leave even if it tried
  TempDir dir;
  Settings settings;
  settings.update_test_harness_origin = "https://192.168.77.61";  // even with an origin configured
  UpdateSource source = update_source_from_settings(settings);
  try {
    prepare_internal_update_from_network("1.5.0", ProductVersion::parse("1.4.0"), dir.path() / "staging", source,
                                         Deadline::after(5));
    FAIL() << "preparation did not fail";
  } catch (const UpdateOriginError& error) {
    EXPECT_STREQ(error.what(), ORIGIN_NOT_CONFIGURED_MESSAGE);
  }
  // The refusal must come before the staging directory is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "staging"));

  try {
    // Takes no UpdateSource, so this covers the source that the function sets up from the settings
    // itself.
    prepare_installed_update("1.5.0", settings, Deadline::after(5));
    FAIL() << "the service's preparation did not fail";
  } catch (const UpdateOriginError& error) {
    EXPECT_STREQ(error.what(), ORIGIN_NOT_CONFIGURED_MESSAGE);
  }
}

}  // namespace
}  // namespace quorvan
