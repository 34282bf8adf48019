#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace quorvan {

// Configures the process-wide error-reporting client (Sentry event protocol). Called once per
// process, first. With no DSN configured nothing is ever sent.
void initialize_error_reporting(const Settings& settings);

// Sends a scan setup failure event; the event id, or nullopt when nothing was sent. Never throws.
std::optional<std::string> report_scan_setup_failure(std::string_view stage, long os_error);

// Sends the failure chain of a service operation (types, OS codes and locations only, never
// message text); the event id, or nullopt when nothing was sent. Never throws.
std::optional<std::string> report_service_failure(std::exception_ptr failure, std::string_view action,
                                                  std::string_view stage, std::string_view request_id);

}  // namespace quorvan
