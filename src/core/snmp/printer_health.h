#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/snmp/snmp_ber.h"
#include "core/strict_json.h"

namespace quorvan {

inline constexpr const char* SUPPLIES_TABLE_OID = "1.3.6.1.2.1.43.11.1.1";
inline constexpr const char* ALERT_TABLE_OID = "1.3.6.1.2.1.43.18.1.1";
inline constexpr double HEALTH_WALK_SECONDS = 4.0;
inline constexpr int HEALTH_WALK_MAX_REQUESTS = 12;
inline constexpr double HEALTH_WALK_REQUEST_TIMEOUT = 0.7;
inline constexpr std::size_t MAX_HEALTH_FAULTS = 16;
inline constexpr std::size_t MAX_FAULT_MESSAGE_CHARACTERS = 160;

// Rows of walked table columns: each row's index ("1.7") with its column values, in the order
// the rows were first stored.
using TableRows = std::vector<std::pair<std::string, std::map<int, SnmpValue>>>;

struct ColumnWalkResult {
  TableRows rows;
  bool complete = false;  // every column reached its end
};

// Walks the given columns of a table with GETBULK rounds (at most 12 requests within 4 s and the
// deadline); indexes must be two decimal arcs.
ColumnWalkResult walk_table_columns(const std::string& ip_address, const std::string& community,
                                    const std::string& table_oid, const std::vector<int>& columns,
                                    const std::optional<Deadline>& deadline);

// Toner percent per colour ("cyan", "magenta", "yellow", "black") from the supplies columns
// 4 class, 6 description, 7 unit, 8 maximum, 9 level; the first supply of each colour wins.
std::vector<std::pair<std::string, int>> parse_toner(const TableRows& rows);
// Current faults ({code, message}) from the alert columns 2 severity, 6 location, 8 description.
Json parse_alerts(const TableRows& rows);

// True for an IPv4 address that is not globally reachable and is not loopback, link-local or
// 0.0.0.0: the addresses a device on this network can have.
bool is_device_address(const std::string& ip_address);

// Toner levels and faults of a Ricoh device from the standard Printer MIB tables. Throws
// ValueError "Invalid printer address" / "Invalid SNMP community" for bad arguments and
// TimeoutError "Ricoh health is unavailable" when neither table could be read.
Json read_ricoh_health(const std::string& ip_address, const std::string& community = "public",
                       const std::optional<Deadline>& deadline = std::nullopt);

}  // namespace quorvan
