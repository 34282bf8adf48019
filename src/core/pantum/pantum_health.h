#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/device/bounded_http.h"
#include "core/deadline.h"
#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* PANTUM_INFO_PATH = "/shtml/omDB.shtml?INFO";
inline constexpr const char* PANTUM_LANGUAGE_PATH = "/Data/en-US_lang.dat";
inline constexpr std::uint64_t MAX_PANTUM_PAGE_BYTES = 131072;
inline constexpr double PANTUM_HEALTH_SECONDS = 8.0;
inline constexpr double PANTUM_PAGE_SOCKET_TIMEOUT = 4.0;
inline constexpr std::size_t MAX_PANTUM_STATUS_CODES = 16;

// A status page was answered with something other than 200.
class PantumStatusError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The status fields (SN.DATA.name = new OM('Base64')) of the INFO page, decoded; a later field
// replaces an earlier one. Throws ValueError "Invalid Pantum status field" for a field whose
// Base64 or UTF-8 is invalid.
std::map<std::string, std::string> parse_pantum_status_fields(std::string_view page);
// Status texts of the language file (['text', 0xHHHHHHHH] pairs) by lower-cased code; blank or
// unprintable texts are left out and a later pair replaces an earlier one.
std::map<std::string, std::string> parse_pantum_status_texts(std::string_view language_file);
// The health record from the two pages: model, toner_percent, statuses and faults. Throws
// ValueError for an unsupported model or an invalid toner or status field.
Json pantum_health_from_pages(std::string_view info_page, std::string_view language_file);

// Reads the CM230's status page and English language file over HTTP within the deadline (8 s
// when none). Throws ValueError "Invalid printer address", TimeoutError "Pantum status read timed
// out", PantumStatusError "Pantum status page is unavailable", the HTTP layer's errors, and
// the value errors of pantum_health_from_pages.
Json read_pantum_health(const std::string& ip_address, const std::optional<Deadline>& deadline = std::nullopt,
                        HttpSession* session = nullptr);

}  // namespace quorvan
