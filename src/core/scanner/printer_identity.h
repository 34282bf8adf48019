#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* UNKNOWN_BRAND = "Unknown";
inline constexpr const char* UNKNOWN_MODEL = "Unknown Model";
inline constexpr std::uint16_t RAW_PRINT_PORT = 9100;
inline constexpr std::size_t MAX_DESCRIPTION_REPLY_BYTES = 2048;
inline constexpr std::size_t MAX_WEB_TITLE_BYTES = 4096;
// sysDescr.0 is asked for with this fixed request-id.
inline constexpr std::uint32_t DESCRIPTION_REQUEST_ID = 0x68FA3B16;

// Brand keywords in the order they are tried.
inline constexpr const char* BRAND_KEYWORDS[] = {
    "ricoh", "savin", "lanier", "nashuatec", "canon", "pantum", "xerox", "konica", "kyocera",
    "hp",    "brother", "epson", "lexmark", "sharp", "toshiba", "panasonic", "samsung", "dell"};

// A host found (or probed) by discovery. `label` ("{brand} {model} [{method}]") is set for hosts
// the printer check found; it travels as the record's "mac" member.
struct PrinterDevice {
  std::string ip;
  std::string brand = UNKNOWN_BRAND;
  std::string model = UNKNOWN_MODEL;
  std::string method = "none";  // "Port 9100", "SNMP", "HTTP" or "none"
  std::optional<std::string> label;

  Json to_json() const;
  bool operator==(const PrinterDevice&) const = default;
};

// The fixed 43-byte SNMPv1 GetRequest for sysDescr.0 with community "public".
std::string description_request();

// The first brand keyword found in the text (lower-cased), capitalised; Savin, Lanier and
// Nashuatec read as "Ricoh (Savin)" and so on. nullopt when none occurs.
std::optional<std::string> brand_from_text(const std::string& text);
// The first model-like word of the text (letters, optional separator and letter, 3-5 digits,
// suffix letters), nullopt when none.
std::optional<std::string> model_from_text(const std::string& text);

// True when a TCP connection to ip:port opens within the timeout.
bool tcp_port_open(const std::string& ip, std::uint16_t port, double timeout_seconds);
// The sysDescr reply as ASCII text (non-ASCII bytes dropped, framing included); "" on any error.
std::string read_snmp_description(const std::string& ip, double timeout_seconds);
// The trimmed text of the first <title> of http://ip/ or else https://ip/ (certificates not
// checked, redirects not followed, at most 4096 bytes read); "" when neither has one. Each
// request runs under the hard-deadline runner, bounded by the timeout and the deadline.
std::string read_web_title(const std::string& ip, double timeout_seconds,
                           const std::optional<Deadline>& deadline = std::nullopt);

// The printer check: a record when ip accepts port 9100 or its SNMP description names a known
// brand; brand and model from the description, else from the web title.
std::optional<PrinterDevice> identify_printer(const std::string& ip, double timeout = 1.5,
                                              const std::optional<Deadline>& deadline = std::nullopt);
// Runs the printer check and appends a found printer to `results` (under `lock` when given).
void check_copier(const std::string& ip, std::vector<PrinterDevice>& results, double timeout = 1.5,
                  const std::optional<Deadline>& deadline = std::nullopt, std::mutex* lock = nullptr);
// Always one record for ip: the printer check's, else brand and model from the web title
// (method "HTTP"), else unknown with method "none".
PrinterDevice probe_printer_identity(const std::string& ip, double timeout = 3.0,
                                     const std::optional<Deadline>& deadline = std::nullopt);

}  // namespace quorvan
