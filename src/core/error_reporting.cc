#include "core/error_reporting.h"

namespace quorvan {

// Placeholder until the event client lands: reporting is configured but sends nothing.
void initialize_error_reporting(const Settings&) {}

std::optional<std::string> report_scan_setup_failure(std::string_view, long) { return std::nullopt; }

std::optional<std::string> report_service_failure(std::exception_ptr, std::string_view, std::string_view,
                                                  std::string_view) {
  return std::nullopt;
}

}  // namespace quorvan
