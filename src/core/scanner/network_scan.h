#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/scanner/printer_identity.h"

namespace quorvan {

inline constexpr std::size_t MAX_HOSTS_IN_FLIGHT = 64;

// This computer's IPv4 address on the default route (found by routing a UDP socket towards a
// public address; nothing is sent), or nullopt with an error line in the log.
std::optional<std::string> get_local_ip();

// Checks every host of `ip_range` (or of this computer's /24 when it is empty), at most 64 at
// once on threads named "printer-scan-N", each step bounded by `timeout` seconds, and answers
// the printers found, sorted by address. Logs progress; an unreadable range or no own address
// logs an error line and answers nothing.
std::vector<PrinterDevice> scan_network_for_printers(const std::string& ip_range = "",
                                                     double timeout = 1.5);

}  // namespace quorvan
