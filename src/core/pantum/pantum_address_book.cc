/*
 * Translates between the address-book texts of the device and plain structs, without doing any
 * input or output. Reading goes from the page to its Base64 text, then to decoded JSON members and
 * entries, with a PantumAddressBookError at the first step that fails. Writing lays seven values
 * out as numbered tags and encodes them; the decoder reverses the tag layout and has to agree with
 * it on order and count. The page search and the check of the save answer share a small cursor
 * that matches text piece by piece.
 */
#include "core/pantum/pantum_address_book.h"

#include "core/base64.h"
#include "core/strict_json.h"
#include "core/unicode_text.h"

namespace quorvan {
namespace {

constexpr std::string_view BOOK_MARKER = "SN.DATA.omSmbinfoList";
constexpr std::string_view PROPERTY_PREFIX = "omSmbinfoList.";
constexpr int VALUE_COUNT = 7;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the page that matches the address-book assignment piece by piece.
struct Cursor {
  // The position never passes the end of the text, because take advances only after a full match;
  // substr would throw beyond the end.
  std::string_view text;
  std::size_t at;

  void skip_space() {
    while (at < text.size() && is_space(text[at])) ++at;
  }
  bool take(std::string_view literal) {
    // A mismatch leaves the position alone, so a caller can try another literal at the same place.
    if (text.substr(at, literal.size()) != literal) return false;
    at += literal.size();
    return true;
  }
};

// The Base64 text of the first complete address-book assignment in the page.
std::optional<std::string_view> find_book_base64(std::string_view page) {
  // A marker that is not followed by the full assignment is skipped, and the search resumes one
  // character further on.
  for (std::size_t found = page.find(BOOK_MARKER); found != std::string_view::npos;
       found = page.find(BOOK_MARKER, found + 1)) {
    Cursor cursor{page, found + BOOK_MARKER.size()};
    cursor.skip_space();
    if (!cursor.take("=")) continue;
    cursor.skip_space();
    if (!cursor.take("eval(")) continue;
    cursor.skip_space();
    if (!cursor.take("\"[\"")) continue;
    cursor.skip_space();
    if (!cursor.take("+")) continue;
    cursor.skip_space();
    if (!cursor.take("DecodeBase64('")) continue;
    std::size_t start = cursor.at;
    while (cursor.at < page.size() && is_base64_char(page[cursor.at])) ++cursor.at;
    // Taken before the closing quote is consumed. An empty run is allowed and gives an empty text,
    // not a missing book.
    std::size_t end = cursor.at;
    if (!cursor.take("')")) continue;
    // The result is a view into page and is valid only as long as the page text is.
    return page.substr(start, end - start);
  }
  return std::nullopt;
}

// Refuses a missing member and one of another type alike, so a numeric port such as 445 without
// quotes throws. Members that are not asked for are ignored.
std::string member_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    throw PantumAddressBookError("Pantum address book entry lacks a text member");
  return found->get<std::string>();
}

}  // namespace

bool holds_values(const PantumAddressBookEntry& entry, const PantumEntryValues& values) {
  // The record_id is left out of the comparison, so the same destination matches under whatever
  // record number it is stored.
  return entry.name == values.name && entry.addr == values.addr && entry.path == values.path &&
         entry.port == values.port && entry.anony == values.anony && entry.user == values.user &&
         entry.pswd == values.pswd;
}

std::string pantum_author_header(std::string_view admin_username, std::string_view admin_password) {
  std::string credentials(admin_username);
  credentials += ':';
  credentials += admin_password;
  return encode_base64(credentials);
}

std::vector<PantumAddressBookEntry> parse_pantum_address_book(std::string_view page) {
  auto encoded = find_book_base64(page);
  if (!encoded) throw PantumAddressBookError("Pantum address book not found in the page");
  auto decoded = decode_base64(*encoded);
  if (!decoded) throw PantumAddressBookError("Pantum address book is not valid Base64");
  // The limit applies to the decoded bytes, not to the longer Base64 text.
  if (decoded->size() > MAX_PANTUM_ADDRESS_BOOK_BYTES) throw PantumAddressBookError("Pantum address book is too large");
  if (!is_valid_utf8(*decoded)) throw PantumAddressBookError("Pantum address book is not UTF-8");
  Json book;
  try {
    // The page adds the opening bracket outside the encoded text, so the decoded part is only the
    // list's members, as in {...},{...}. Wrapping it restores the list, and an empty text becomes
    // [].
    book = read_strict_json("[" + *decoded + "]", /*allow_repeated_keys=*/true);
  } catch (const JsonReadError&) {
    throw PantumAddressBookError("Pantum address book is not a JSON list");
  }
  if (book.size() > PANTUM_ADDRESS_BOOK_CAPACITY)
    throw PantumAddressBookError("Pantum address book holds too many entries");
  std::vector<PantumAddressBookEntry> entries;
  entries.reserve(book.size());
  for (const Json& item : book) {
    if (!item.is_object()) throw PantumAddressBookError("Pantum address book entry is not an object");
    // Positional initialisation: the order here must follow the member order of
    // PantumAddressBookEntry. All are strings, so a swap would still compile.
    entries.push_back({member_text(item, "name"), member_text(item, "addr"), member_text(item, "path"),
                       member_text(item, "port"), member_text(item, "anony"), member_text(item, "user"),
                       member_text(item, "pswd"), member_text(item, "record_id")});
  }
  return entries;
}

std::string pantum_omval_text(const PantumEntryValues& values) {
  // This order fixes the tag numbers 1 to 7, and decode_pantum_omval_text assigns them back in the
  // same order.
  const std::string* ordered[VALUE_COUNT] = {&values.name, &values.addr,  &values.path, &values.port,
                                             &values.anony, &values.user, &values.pswd};
  // Item 0 holds the number of items including itself, hence 7 + 1 = 8. A name "scan" then follows
  // as <omval#1>scan<1>.
  std::string text = "<omval#0>" + std::to_string(VALUE_COUNT + 1) + "<0>";
  for (int i = 1; i <= VALUE_COUNT; ++i) {
    std::string position = std::to_string(i);
    text += "<omval#" + position + ">" + *ordered[i - 1] + "<" + position + ">";
  }
  return text;
}

std::string encode_pantum_entry(const PantumEntryValues& values) { return encode_base64(pantum_omval_text(values)); }

std::optional<PantumEntryValues> decode_pantum_omval_text(std::string_view text) {
  std::string head = "<omval#0>" + std::to_string(VALUE_COUNT + 1) + "<0>";
  // substr shortens at the end of the text, so input that is too short compares unequal instead of
  // throwing.
  if (text.substr(0, head.size()) != head) return std::nullopt;
  std::size_t at = head.size();
  std::string found[VALUE_COUNT];
  for (int i = 1; i <= VALUE_COUNT; ++i) {
    std::string position = std::to_string(i);
    std::string open = "<omval#" + position + ">", close = "<" + position + ">";
    if (text.substr(at, open.size()) != open) return std::nullopt;
    at += open.size();
    // The value runs up to the first closing tag with its own number; an empty value gives end
    // equal to at.
    std::size_t end = text.find(close, at);
    if (end == std::string_view::npos) return std::nullopt;
    found[i - 1] = std::string(text.substr(at, end - at));
    at = end + close.size();
  }
  // Anything after the seventh closing tag makes the text invalid.
  if (at != text.size()) return std::nullopt;
  return PantumEntryValues{found[0], found[1], found[2], found[3], found[4], found[5], found[6]};
}

std::string pantum_property_name(unsigned record, bool replacing) {
  return std::string(PROPERTY_PREFIX) + (replacing ? "-" : "") + std::to_string(record);
}

std::optional<unsigned> parse_pantum_record_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value from overflowing: it is at most 255 * 10 + 9 = 2559
    // before the test. "256" fails at its third digit, while "007" gives 7.
    if (value > MAX_PANTUM_RECORD_NUMBER) return std::nullopt;
  }
  return value;
}

bool is_pantum_save_acknowledged(std::string_view body) {
  constexpr std::string_view KEY = "Result";
  for (std::size_t found = body.find(KEY); found != std::string_view::npos; found = body.find(KEY, found + 1)) {
    // Without a character before it the word cannot be quoted, and the lookup at found - 1 would
    // be out of range.
    if (found == 0) continue;
    char quote = body[found - 1];
    if (quote != '"' && quote != '\'') continue;
    Cursor cursor{body, found + KEY.size()};
    // The closing quote must be the same character as the opening one. Each mismatch moves on to
    // the next occurrence of the word instead of ending the search.
    if (!cursor.take(std::string_view(&quote, 1))) continue;
    cursor.skip_space();
    if (!cursor.take(":")) continue;
    cursor.skip_space();
    // The quoted forms are tried first; a failed take consumes nothing, so the bare 0 is then
    // tried at the same position.
    if (cursor.take("\"0\"") || cursor.take("'0'")) return true;
    if (!cursor.take("0")) continue;
    if (cursor.at == body.size()) return true;
    char next = body[cursor.at];
    // A bare 0 counts only if the number ends there: 0} is accepted, while 01, 0.5 and 0x1 are
    // not.
    bool continues = is_digit(next) || next == '.' || next == '_' || (next >= 'A' && next <= 'Z') ||
                     (next >= 'a' && next <= 'z');
    if (!continues) return true;
  }
  return false;
}

}  // namespace quorvan
