/*
 * Turns the counter service's JSON status into display text and button states. Status fields are
 * read through small helpers that check presence and type, so malformed members become a dash, an
 * empty string or a default. status_view_model combines those helpers, taking the service state
 * and the configured flag as the basis for its message and buttons. It leaves both timestamps as
 * trimmed source text; status_time_text separately parses one and words it relative to the current
 * day. counter_metric finds a number and metric_text groups its digits.
 */
#include "ui/status_view_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

using namespace std::chrono;

// The table is also the list of known codes for is_counter_result_code, so adding a row changes
// both recognition and labelling.
constexpr std::pair<std::string_view, std::string_view> RESULT_LABELS[] = {
    {"never", "Not Reported"},
    {"success", "Success"},
    {"printer_unreachable", "Printer Unreachable"},
    {"report_rejected", "Report Rejected"},
    {"not_configured", "Not Configured"},
    {"disabled", "Disabled"},
    {"already_running", "Already Running"},
    {"invalid_request", "Invalid Request"},
    {"cancelled", "Cancelled"},
    {"unavailable", "Unavailable"},
};

// The pointer refers into status itself, so it is valid only while that object lives unchanged.
// Null covers both a non-object and an absent key.
const Json* member(const Json& status, std::string_view key) {
  if (!status.is_object()) return nullptr;
  auto it = status.find(std::string(key));
  return it == status.end() ? nullptr : &*it;
}

bool is_true(const Json& status, std::string_view key) {
  const Json* value = member(status, key);
  return value && value->is_boolean() && value->get<bool>();
}

// The trimmed text of a member, or "—" when it is empty or not text.
std::string text_or_dash(const Json& status, std::string_view key) {
  const Json* value = member(status, key);
  if (!value || !value->is_string()) return std::string(NO_VALUE_TEXT);
  std::string trimmed = strip_unicode_space(value->get_ref<const std::string&>());
  return trimmed.empty() ? std::string(NO_VALUE_TEXT) : trimmed;
}

std::string trimmed_text(const Json& status, std::string_view key) {
  const Json* value = member(status, key);
  if (!value || !value->is_string()) return "";
  return strip_unicode_space(value->get_ref<const std::string&>());
}

// A whole number >= 0 (booleans and fractions are not).
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // The bound is checked before the cast, since a value above INT64_MAX has no int64_t form.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return n;
  }
  return std::nullopt;
}

std::string toner_text(const Json& status) {
  static constexpr std::string_view COLOURS[] = {"cyan", "magenta", "yellow", "black"};
  const Json* toner = member(status, "toner_percent");
  if (!toner || !toner->is_object() || toner->empty()) return std::string(NO_VALUE_TEXT);
  // The whole object is vetted before any text is built: one unknown colour, or one value outside
  // 0 to 100, turns the entire line into a dash.
  for (auto it = toner->begin(); it != toner->end(); ++it) {
    if (std::find(std::begin(COLOURS), std::end(COLOURS), it.key()) == std::end(COLOURS))
      return std::string(NO_VALUE_TEXT);
    auto percent = whole_number(it.value());
    if (!percent || *percent > 100) return std::string(NO_VALUE_TEXT);
  }
  std::string out;
  // Walking COLOURS rather than the object fixes the order, so {"black": 40, "cyan": 75} reads
  // "Cyan: 75% · Black: 40%".
  for (std::string_view colour : COLOURS) {
    auto it = toner->find(std::string(colour));
    if (it == toner->end()) continue;
    if (!out.empty()) out += " · ";
    std::string name(colour);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    out += name + ": " + std::to_string(it->get<std::int64_t>()) + "%";
  }
  return out;
}

std::string faults_text(const Json& status) {
  const Json* faults = member(status, "device_faults");
  if (!faults || !faults->is_array()) return std::string(NO_VALUE_TEXT);
  if (faults->empty()) return "None reported";
  std::string out;
  for (const Json& fault : *faults) {
    std::string message;
    if (fault.is_object()) message = trimmed_text(fault, "message");
    else if (fault.is_string()) message = strip_unicode_space(fault.get_ref<const std::string&>());
    // An entry without usable text is skipped; if every one is, the result is a dash and not "None
    // reported", because the list was not empty.
    if (message.empty()) continue;
    if (!out.empty()) out += " · ";
    out += message;
  }
  return out.empty() ? std::string(NO_VALUE_TEXT) : out;
}

// Parses n decimal digits at `at`; false when they are not all digits.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& value) {
  // The length test comes first so that no read passes the end of text.
  if (at + n > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// A wall clock reading plus its UTC offset. Without an offset, the reading counts as already being
// in the display zone.
struct ParsedTime {
  local_seconds wall;
  std::optional<minutes> offset;  // set for a zoned time
};

// ISO 8601 "YYYY-MM-DD[(T| )HH:MM[:SS[.fraction]]][Z|±HH:MM|±HHMM]".
std::optional<ParsedTime> parse_iso_time(std::string_view text) {
  int year, month, day;
  // The year is read first, then the length test guards the fixed indexes that follow.
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day))
    return std::nullopt;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates such as 30 February, which pass the digit checks.
  if (!date.ok()) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  std::size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, minute))
      return std::nullopt;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, second)) return std::nullopt;
      at += 3;
      if (at < text.size() && text[at] == '.') {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // A dot needs at least one digit after it; the fraction is then dropped, as the result has
        // whole seconds.
        if (end == at + 1) return std::nullopt;
        at = end;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  ParsedTime parsed{local_days(date) + hours(hour) + minutes(minute) + seconds(second), std::nullopt};
  if (at == text.size()) return parsed;
  std::string_view zone = text.substr(at);
  if (zone == "Z") {
    parsed.offset = minutes(0);
    return parsed;
  }
  // zone is non-empty here because the end-of-text case has already returned.
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  int zone_hours, zone_minutes;
  if (zone.size() == 6 && zone[3] == ':') {
    if (!digits(zone, 1, 2, zone_hours) || !digits(zone, 4, 2, zone_minutes)) return std::nullopt;
  } else if (zone.size() == 5) {
    if (!digits(zone, 1, 2, zone_hours) || !digits(zone, 3, 2, zone_minutes)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (zone_hours > 23 || zone_minutes > 59) return std::nullopt;
  minutes offset = hours(zone_hours) + minutes(zone_minutes);
  // The sign covers hours and minutes together: "-05:30" becomes -330 minutes.
  parsed.offset = zone[0] == '-' ? -offset : offset;
  return parsed;
}

}  // namespace

std::string counter_service_state(const Json& status) {
  const Json* state = member(status, "service_state");
  if (state && state->is_string()) {
    const auto& text = state->get_ref<const std::string&>();
    if (text == "running" || text == "stopped") return text;
  }
  return "unavailable";
}

bool is_counter_result_code(std::string_view code) {
  return std::any_of(std::begin(RESULT_LABELS), std::end(RESULT_LABELS),
                     [&](const auto& entry) { return entry.first == code; });
}

std::string counter_result_label(const Json& code) {
  if (!code.is_string()) return std::string(NO_VALUE_TEXT);
  for (const auto& [known, label] : RESULT_LABELS)
    if (known == code.get_ref<const std::string&>()) return std::string(label);
  // An unlisted code in text form gets this label, unlike a missing or non-text one, which gets
  // the dash.
  return "Unavailable";
}

CounterStatusView status_view_model(const Json& raw) {
  static const Json EMPTY = Json::object();
  const Json& status = raw.is_object() ? raw : EMPTY;
  CounterStatusView view;
  std::string state = counter_service_state(status);
  bool running = state == "running";
  bool stopped = state == "stopped";
  bool configured = is_true(status, "configured");
  view.service_text = running ? "Running" : stopped ? "Stopped" : "Unavailable";
  view.model_text = text_or_dash(status, "model");
  view.serial_text = text_or_dash(status, "serial_number");
  view.reading_text = text_or_dash(status, "reading_at");
  view.next_text = text_or_dash(status, "next_scheduled_report");
  const Json* code = member(status, "result_code");
  // An absent code is passed as a JSON null, which counter_result_label shows as a dash.
  view.result_text = counter_result_label(code ? *code : Json());
  // The branches test the service state before the configured flag, so the status's own message is
  // used just when the service is running and configured.
  if (stopped) {
    view.message_text = "The Quorvan counter service is stopped. Start Service to continue.";
  } else if (!running) {
    view.message_text = "Counter service status is unavailable. Try Refresh or Start Service.";
  } else if (!configured) {
    view.message_text = "Enter this printer’s setup code on the Setup tab to enable counter reporting.";
  } else {
    view.message_text = trimmed_text(status, "message");
    if (view.message_text.empty()) view.message_text = "Counter reporting is ready.";
  }
  view.toner_text = toner_text(status);
  view.faults_text = faults_text(status);
  // Needs a running, configured service whose reporting flag is not true; an absent or non-boolean
  // flag counts as not true.
  view.report_enabled = running && configured && !is_true(status, "reporting");
  view.start_visible = !running;
  return view;
}

std::optional<std::int64_t> counter_metric(const Json& counters, CounterMetric metric) {
  static const std::vector<std::string> TOTAL = {"total", "total_pages", "page_count"};
  static const std::vector<std::string> BLACK_AND_WHITE = {"black_and_white", "black_white_total", "bw_total"};
  static const std::vector<std::string> COLOR = {"color", "color_total"};
  if (!counters.is_object()) return std::nullopt;
  const auto& keys = metric == CounterMetric::total             ? TOTAL
                     : metric == CounterMetric::black_and_white ? BLACK_AND_WHITE
                                                                : COLOR;
  for (const auto& key : keys) {
    auto it = counters.find(key);
    if (it == counters.end()) continue;
    // A key that holds something unusable does not end the search: with "total": null and
    // "total_pages": 12, the result is 12.
    if (auto value = whole_number(*it)) return value;
  }
  return std::nullopt;
}

std::string metric_text(std::optional<std::int64_t> value) {
  if (!value) return std::string(NO_VALUE_TEXT);
  std::string digits = std::to_string(*value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the count of digits left is a multiple of three: for 1234567 that is
    // before indexes 1 and 4, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string status_time_text(std::string_view text, SystemTime now, const TimeZone& zone) {
  auto parsed = parse_iso_time(text);
  // Text that does not parse is shown as it came.
  if (!parsed) return std::string(text);
  local_seconds wall = parsed->wall;
  if (parsed->offset) {
    // Subtracting the offset gives UTC, so 10:00 at +02:00 is 08:00 UTC, which the next step moves
    // into the display zone.
    sys_seconds instant{(parsed->wall - *parsed->offset).time_since_epoch()};
    wall = floor<seconds>(zone.to_local(instant));
  }
  local_days day = floor<days>(wall);
  // Both days are calendar days in the same zone, so 23:59 seen at 00:01 is "Yesterday" though two
  // minutes have passed.
  local_days today = floor<days>(zone.to_local(now));
  std::string day_text;
  auto difference = (day - today).count();
  if (difference == 0) {
    day_text = "Today";
  } else if (difference == -1) {
    day_text = "Yesterday";
  } else if (difference == 1) {
    day_text = "Tomorrow";
  } else {
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    year_month_day date{day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02u %s %04d", static_cast<unsigned>(date.day()),
                  MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
    day_text = buffer;
  }
  // Subtracting the day's midnight leaves the time of day; the clock text cuts the seconds and
  // does not round them.
  hh_mm_ss time{wall - day};
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()));
  return day_text + ", " + clock;
}

Json public_counter_status(const Json& status) {
  Json out = Json::object();
  if (!status.is_object()) return out;
  // Copying by an allow list means a new status key stays out of the result until it is added to
  // COUNTER_STATUS_PUBLIC_KEYS.
  for (auto it = status.begin(); it != status.end(); ++it)
    if (std::find(COUNTER_STATUS_PUBLIC_KEYS.begin(), COUNTER_STATUS_PUBLIC_KEYS.end(), it.key()) !=
        COUNTER_STATUS_PUBLIC_KEYS.end())
      out[it.key()] = it.value();
  return out;
}

}  // namespace quorvan
