/*
 * Converts instants to wall-clock readings through ICU zones and turns those readings into text or
 * seconds of the day. Conversions end in IcuTimeZone, which asks ICU for the offset at an instant
 * and adds it; the system zone puts off creating its IcuTimeZone until the first conversion. The
 * formatting functions work on a LocalDateTime alone and consult no zone.
 */
#include "core/local_time.h"

#include <cstdio>
#include <mutex>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "platform/icu_i18n.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

using namespace std::chrono;

struct Fields {
  year_month_day date;
  hh_mm_ss<microseconds> time;
};

// Rounding down keeps the time of day from going negative before 1970: one microsecond before the
// epoch splits into 1969-12-31 and 23:59:59.999999.
Fields split(LocalDateTime time) {
  auto day = floor<days>(time);
  return {year_month_day(day), hh_mm_ss<microseconds>(time - day)};
}

// An ICU zone; const ICU time zones may be queried from several threads.
class IcuTimeZone : public TimeZone {
 public:
  explicit IcuTimeZone(std::unique_ptr<icu::TimeZone> zone) : zone_(std::move(zone)) {}

  LocalDateTime to_local(SystemTime instant) const override {
    auto since_epoch = duration_cast<microseconds>(instant.time_since_epoch());
    // ICU takes milliseconds, so the finer part is dropped for the lookup only; the result below
    // is built from the full microseconds.
    UDate milliseconds = static_cast<UDate>(floor<std::chrono::milliseconds>(since_epoch).count());
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The false marks the time as UTC. The offsets come back in milliseconds and add up: a Berlin
    // summer gives 3600000 + 3600000, two hours.
    zone_->getOffset(milliseconds, false, raw, dst, status);
    // A failed lookup yields UTC instead of an exception.
    if (U_FAILURE(status)) raw = dst = 0;
    return LocalDateTime(since_epoch + std::chrono::milliseconds(static_cast<std::int64_t>(raw) + dst));
  }

 private:
  std::unique_ptr<icu::TimeZone> zone_;
};

// The system's zone, made on the first conversion: holding it (as every long-lived owner of a
// clock does) costs nothing until a local time is needed.
class SystemTimeZone : public TimeZone {
 public:
  LocalDateTime to_local(SystemTime instant) const override {
    // Threads that convert at the same time share one creation. If it throws, the flag stays unset
    // and the next conversion tries again.
    std::call_once(made_, [this] {
      zone_ = std::make_unique<IcuTimeZone>(
          std::unique_ptr<icu::TimeZone>(icu_i18n_library().create_default_time_zone()));
    });
    return zone_->to_local(instant);
  }

 private:
  mutable std::once_flag made_;
  mutable std::unique_ptr<IcuTimeZone> zone_;
};

}  // namespace

std::string local_date_text(LocalDateTime time) {
  year_month_day date = split(time).date;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string local_iso_text(LocalDateTime time) {
  hh_mm_ss<microseconds> clock = split(time).time;
  char text[64];
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d", local_date_text(time).c_str(),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string out = text;
  if (auto fraction = clock.subseconds().count(); fraction != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(fraction));
    out += text;
  }
  return out;
}

int second_of_day(LocalDateTime time) {
  hh_mm_ss<microseconds> clock = split(time).time;
  return static_cast<int>(clock.hours().count() * 3600 + clock.minutes().count() * 60 + clock.seconds().count());
}

// Time fields outside their range carry over: hour 25 on 1 May gives 01:00 on 2 May.
LocalDateTime make_local_time(int year, unsigned month, unsigned day, int hour, int minute, int second,
                              int microsecond) {
  local_days date{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)};
  return LocalDateTime(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(microsecond);
}

std::shared_ptr<const TimeZone> named_time_zone(std::string_view id) {
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
  std::unique_ptr<icu::TimeZone> zone(icu_i18n_library().create_time_zone(name));
  icu::UnicodeString found;
  // ICU answers an unrecognised id with a placeholder zone rather than null, so the null check
  // alone would accept it as GMT.
  if (!zone || zone->getID(found) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) throw ValueError("unknown time zone");
  return std::make_shared<IcuTimeZone>(std::move(zone));
}

std::shared_ptr<const TimeZone> system_time_zone() {
  static const std::shared_ptr<const TimeZone> zone = std::make_shared<SystemTimeZone>();
  return zone;
}

}  // namespace quorvan
