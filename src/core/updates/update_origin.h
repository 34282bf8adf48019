#pragma once

// The one origin that update files may come from. It is closed unless a protected switch enables
// the local test-harness origin and the host proves to be a disposable test guest; this build
// has neither, so every preparation stops here before any traffic.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/updates/update_errors.h"

namespace quorvan {

inline constexpr const char* HARNESS_KEY = "Software\\Quorvan\\AI Deskwright\\TestHarness";
inline constexpr const char* HARNESS_VALUE = "EnableLocalDownloadOrigin";
inline constexpr const char* ORIGIN_NOT_CONFIGURED_MESSAGE = "Internal download origin is not configured.";
inline constexpr const char* GUEST_REFUSED_MESSAGE = "test-origin switch is not allowed on this host";

// Reads a protected whole-number switch (key, value); nothing when it is absent, unprotected,
// of another type or unreadable.
using ProtectedSwitchReader = std::function<std::optional<std::uint64_t>(std::string_view key, std::string_view value)>;
// Confirms that the host is a disposable test guest, or throws UpdateOriginError.
using GuestProbe = std::function<void()>;

// The switch reader of this platform: Linux has no test-harness switch, so it answers nothing.
std::optional<std::uint64_t> read_protected_switch(std::string_view key, std::string_view value);
// The guest probe of this build: no attestation exists, so it always refuses with
// GUEST_REFUSED_MESSAGE.
void require_disposable_guest();

// LOCAL_HARNESS_ORIGIN (`harness_origin`, an https origin from the settings) when the switch is
// exactly 1 and the probe confirms the guest. Throws UpdateOriginError
// ORIGIN_NOT_CONFIGURED_MESSAGE when the switch is anything else or the setting is not an https
// origin, and the probe's error when it refuses.
std::string download_origin(const std::string& harness_origin, const ProtectedSwitchReader& reader = read_protected_switch,
                            const GuestProbe& probe = require_disposable_guest);

}  // namespace quorvan
