#pragma once

// Local wall-clock time: calendar date and time of day without a zone, as schedules and
// statuses use it, and the zones that map instants onto it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quorvan {

// A local wall-clock reading with microsecond precision.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;
using SystemTime = std::chrono::system_clock::time_point;

// "YYYY-MM-DD".
std::string local_date_text(LocalDateTime time);
// "YYYY-MM-DDTHH:MM:SS", followed by ".ffffff" when the microseconds are not zero.
std::string local_iso_text(LocalDateTime time);
// hour * 3600 + minute * 60 + second.
int second_of_day(LocalDateTime time);
// Builds a reading from its fields (no range checks beyond the calendar's own arithmetic).
LocalDateTime make_local_time(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                              int second = 0, int microsecond = 0);

// Maps instants to the wall-clock time of one zone. Abstract so tests can fix the zone.
class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // The zone's wall-clock time at `instant`.
  virtual LocalDateTime to_local(SystemTime instant) const = 0;
};

// The IANA zone `id` (for example "Europe/Berlin"); throws ValueError for an unknown id.
std::shared_ptr<const TimeZone> named_time_zone(std::string_view id);
// The system's zone (the TZ variable, else /etc/localtime).
std::shared_ptr<const TimeZone> system_time_zone();

}  // namespace quorvan
