/*
 * Lets the configured download origin through only after the switch, the guest probe and the
 * origin check have each agreed. The default reader answers nothing, so a call with the defaults
 * ends at the switch and never reaches the probe.
 */
#include "core/updates/update_origin.h"

#include "core/automation/printer_config_schema.h"

namespace quorvan {

std::optional<std::uint64_t> read_protected_switch(std::string_view, std::string_view) {
  return std::nullopt;  // no test-harness switch exists on Linux
}

void require_disposable_guest() { throw UpdateOriginError(GUEST_REFUSED_MESSAGE); }

std::string download_origin(const std::string& harness_origin, const ProtectedSwitchReader& reader,
                            const GuestProbe& probe) {
  std::optional<std::uint64_t> value;
  try {
    value = reader(HARNESS_KEY, HARNESS_VALUE);
  } catch (const std::exception&) {
    value.reset();  // an unreadable switch is an absent one
  }
  // An empty optional also differs from 1, so an absent switch is refused like 0 or 2.
  if (value != 1u) throw UpdateOriginError(ORIGIN_NOT_CONFIGURED_MESSAGE);
  probe();
  if (!matches_allowed_origin(harness_origin, harness_origin)) throw UpdateOriginError(ORIGIN_NOT_CONFIGURED_MESSAGE);
  return harness_origin;
}

}  // namespace quorvan
