/*
 * Turns the service's list of stored address-book versions into an ordered, selectable list.
 * Upload times are parsed by hand into UTC microseconds, which serve as sort keys and are not
 * shown. The ordering step drops entries without a usable id, and the selection class, the id
 * accessor and the button text work on what remains. Bad input leads to an empty optional, a
 * skipped entry or a fallback text instead of an exception.
 */
#include "ui/address_book_versions.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/unicode_text.h"

namespace quorvan {

namespace {

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  // On failure `pos` stays where it was, though `value` may already hold a partial number, so
  // callers must not use it then.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool take(std::string_view text, std::size_t& pos, char expected) {
  if (pos < text.size() && text[pos] == expected) {
    ++pos;
    return true;
  }
  return false;
}

// "HH[:MM[:SS[.ffffff]]]" with the basic (colon-less) forms as well; seconds into `seconds`,
// microseconds into `micros`.
bool parse_clock(std::string_view text, std::size_t& pos, std::int64_t& seconds, std::int64_t& micros) {
  int hour = 0, minute = 0, second = 0;
  if (!digits(text, pos, 2, hour)) return false;
  // The character after the hour fixes the form for the rest of the clock. In "12:3045" the colon
  // form is chosen, parsing stops after the minutes, and the leftover "45" makes the caller reject
  // the text.
  const bool colons = pos < text.size() && text[pos] == ':';
  if (colons ? take(text, pos, ':') : pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (!digits(text, pos, 2, minute)) return false;
    if (colons ? take(text, pos, ':') : pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (!digits(text, pos, 2, second)) return false;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        std::int64_t fraction = 0;
        int kept = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // Only six fraction digits count; further ones are read and dropped without rounding.
          // Shorter fractions are padded below, so ".5" becomes 5 and then 500000 microseconds.
          if (kept < 6) {
            fraction = fraction * 10 + (text[pos] - '0');
            ++kept;
          }
          ++pos;
        }
        if (pos == start) return false;
        while (kept++ < 6) fraction *= 10;
        micros = fraction;
      }
    }
  }
  // Hour 24 and leap second 60 are refused. The same limits apply to zone offsets, which are read
  // by this function too.
  if (hour > 23 || minute > 59 || second > 59) return false;
  seconds = hour * 3600 + minute * 60 + second;
  return true;
}

bool is_positive_whole(const Json& value) {
  // Unsigned numbers are tested first because is_number_integer() is true for them as well, and a
  // value above the signed 64-bit maximum would turn negative when read as std::int64_t.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0 &&
                                         value.get<std::uint64_t>() <= static_cast<std::uint64_t>(
                                             std::numeric_limits<std::int64_t>::max());
  if (value.is_number_integer()) return value.get<std::int64_t>() > 0;
  return false;
}

std::string text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

}  // namespace

std::optional<std::int64_t> address_book_upload_time(std::string_view raw) {
  const std::string trimmed = strip_unicode_space(raw);
  std::string_view text = trimmed;
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!digits(text, pos, 4, year)) return std::nullopt;
  // The first dash decides for both: "2024-01-05" and "20240105" pass, while "2024-0105" fails at
  // the second dash.
  const bool dashes = take(text, pos, '-');
  if (!digits(text, pos, 2, month)) return std::nullopt;
  if (dashes && !take(text, pos, '-')) return std::nullopt;
  if (!digits(text, pos, 2, day)) return std::nullopt;
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Catches days the month does not have, such as 30 February, which the range checks above let
  // through.
  if (!date.ok()) return std::nullopt;
  std::int64_t seconds = 0, micros = 0;
  // A date alone is accepted and counts as midnight UTC.
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return std::nullopt;
    ++pos;
    if (!parse_clock(text, pos, seconds, micros)) return std::nullopt;
    if (pos < text.size()) {
      if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
      } else if (text[pos] == '+' || text[pos] == '-') {
        // Local time minus offset gives UTC. For 01:00 with +02:00, seconds become 3600 - 7200 =
        // -3600, which the sum below carries into the previous day as 23:00.
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        std::int64_t offset = 0, offset_micros = 0;
        if (!parse_clock(text, pos, offset, offset_micros) || offset >= 86400) return std::nullopt;
        seconds -= sign * offset;
        micros -= sign * offset_micros;
      } else {
        return std::nullopt;
      }
    }
    if (pos != text.size()) return std::nullopt;
  }
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t total = (days * 86400 + seconds) * 1000000 + micros;
  // Converted to UTC the time must still lie within years 1 to 9999.
  const std::int64_t first = std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch().count() * 86400LL * 1000000;
  const std::int64_t after_last =
      std::chrono::sys_days(std::chrono::year(10000) / 1 / 1).time_since_epoch().count() * 86400LL * 1000000;
  if (total < first || total >= after_last) return std::nullopt;
  return total;
}

std::vector<Json> order_address_book_versions(const Json& items) {
  struct Keyed {
    Json version;
    std::optional<std::int64_t> time;
  };
  std::vector<Keyed> keyed;
  if (items.is_array()) {
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id == item.end() || !is_positive_whole(*id)) continue;
      // The time is parsed once per entry and kept beside it, so the sort does not parse text at
      // every comparison.
      keyed.push_back({item, address_book_upload_time(text_member(item, "uploaded_at"))});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Entries with a time go before those without. Two entries without a time compare as equal,
    // which keeps the ordering consistent and lets the stable sort preserve their received order.
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    return a.time.has_value() && *a.time > *b.time;
  });
  std::vector<Json> ordered;
  for (Keyed& item : keyed) ordered.push_back(std::move(item.version));
  return ordered;
}

// Throws if `id` is missing, so it is meant for entries that have passed through
// order_address_book_versions().
std::int64_t address_book_version_id(const Json& version) { return version.at("id").get<std::int64_t>(); }

AddressBookVersionSelection::AddressBookVersionSelection(const Json& items)
    : versions_(order_address_book_versions(items)) {
  // The front entry is the newest one with a readable time, or the first received if none has one.
  if (!versions_.empty()) selected_ = address_book_version_id(versions_.front());
}

bool AddressBookVersionSelection::select(std::int64_t id) {
  for (const Json& version : versions_) {
    if (address_book_version_id(version) == id) {
      selected_ = id;
      return true;
    }
  }
  return false;
}

// A missing, non-text or empty member gets the fallback wording. The time is shown as received, so
// even text the parser rejects still appears on the button.
std::string version_button_text(const Json& version, bool latest) {
  std::string name = text_member(version, "original_filename");
  if (name.empty()) name = "backup";
  std::string uploaded = text_member(version, "uploaded_at");
  if (uploaded.empty()) uploaded = "Upload time unavailable";
  return std::string(latest ? "Latest \u00B7 " : "") + name + "\n" + uploaded;
}

}  // namespace quorvan
