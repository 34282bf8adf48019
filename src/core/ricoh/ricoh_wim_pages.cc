/*
 * Turns the text of the device's pages, script answers and headers into values, and builds the
 * log-in fields, without touching the network or the disk. The form and input look-ups walk the
 * tag list from scan_html_tags(), which has lower-case names and decoded attribute values. Array
 * answers go through LiteralReader or the loose JSON reader and are then checked item by item.
 * Nothing is remembered between calls except constant tables and compiled patterns, so the
 * functions can be called in any order. A missing item gives an empty optional, an empty string or
 * false, whereas a malformed entry list throws ValueError.
 */
#include "core/ricoh/ricoh_wim_pages.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <re2/re2.h>

#include "core/json_nesting.h"
#include "core/unicode_text.h"

namespace quorvan {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast is needed because std::tolower is undefined for negative values, and bytes above 0x7F
  // are negative where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Empty text is refused explicitly, since std::all_of is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A prefix that would run past the end is a mismatch; testing that first keeps the indexing below
// within bounds.
bool istarts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  if (at + prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Finds the first match at or after from, ignoring ASCII case, or npos. To look for the next
// match, callers pass the last position plus one.
std::size_t ifind(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at)
    if (istarts_with(text, at, needle)) return at;
  return std::string_view::npos;
}

// Surrogates and values above 0x10FFFF have no valid UTF-8 form, and zero would put a NUL into the
// text, so all of these become U+FFFD.
void append_code_point(std::string& out, unsigned long code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  out += encode_utf8(std::u32string(1, static_cast<char32_t>(code)));
}

}  // namespace

// Names are stored in lower case, so wanted must be lower case too. The first of several equal
// names wins. The pointer belongs to the tag and is valid only as long as the tag's attributes are
// left alone.
const HtmlAttribute* HtmlTag::attribute(std::string_view wanted) const {
  for (const auto& a : attributes)
    if (a.name == wanted) return &a;
  return nullptr;
}

// Works in one pass and does not decode its own output, so "&amp;lt;" gives "&lt;" and not "<". A
// reference that is unknown, malformed or not closed stays as written: the ampersand is copied and
// reading goes on at the next character.
std::string decode_html_entities(std::string_view text) {
  static const std::pair<const char*, const char*> named[] = {
      {"amp", "&"},  {"lt", "<"},   {"gt", ">"},       {"quot", "\""},   {"apos", "'"},
      {"nbsp", "\xC2\xA0"}, {"copy", "\xC2\xA9"}, {"reg", "\xC2\xAE"}, {"yen", "\xC2\xA5"}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t semicolon = text.find(';', i + 1);
    // The semicolon must be within 12 characters, which allows names of up to 11. This keeps a
    // stray ampersand from pairing with a semicolon much later in the text.
    if (semicolon != std::string_view::npos && semicolon - i <= 12) {
      std::string_view name = text.substr(i + 1, semicolon - i - 1);
      if (name.size() > 1 && name[0] == '#') {
        bool hex = name[1] == 'x' || name[1] == 'X';
        std::string_view digits = name.substr(hex ? 2 : 1);
        unsigned long code = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        // The whole of the digits must be consumed: "&#x41;" gives 65, the letter A, while
        // "&#65x;" stops at the x and stays as text. A number too large for the type is also left
        // as text.
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
          append_code_point(out, code);
          i = semicolon + 1;
          continue;
        }
      } else {
        bool done = false;
        for (const auto& [key, value] : named)
          if (name == key) {
            out += value;
            i = semicolon + 1;
            done = true;
            break;
          }
        if (done) continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Lists the tags in document order in one forward pass, with begin at the opening bracket and end
// just past the closing one. Broken markup does not stop it, because each branch moves i forward.
std::vector<HtmlTag> scan_html_tags(std::string_view html) {
  std::vector<HtmlTag> tags;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // Comments are skipped whole so that tags inside them are not reported. One that is never
    // closed takes the rest of the page.
    if (html.compare(i, 4, "<!--") == 0) {
      std::size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    std::size_t p = i + 1;
    bool closing = p < html.size() && html[p] == '/';
    if (closing) ++p;
    std::size_t name_start = p;
    while (p < html.size() && (std::isalnum(static_cast<unsigned char>(html[p])) || html[p] == '-' || html[p] == ':'))
      ++p;
    if (p == name_start || !std::isalpha(static_cast<unsigned char>(html[name_start]))) {
      // Not a tag ("<!DOCTYPE", "< 5", "<?xml"): skip to its end or treat as text.
      std::size_t close = (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?')) ? html.find('>', i) : i;
      // Where close was left at i, the scan resumes one character later, so "< 5 <b>" still yields
      // the b tag.
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    HtmlTag tag;
    tag.name = ascii_lower(html.substr(name_start, p - name_start));
    tag.closing = closing;
    tag.begin = i;
    // Slashes count as separators between attributes, so the one in "<br/>" does not become an
    // attribute.
    for (;;) {
      while (p < html.size() && (is_space(html[p]) || html[p] == '/')) ++p;
      if (p >= html.size() || html[p] == '>') break;
      std::size_t attr_start = p;
      while (p < html.size() && !is_space(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      // Only an equals sign with no name before it gets here. Stepping over it keeps the loop from
      // standing still.
      if (p == attr_start) {
        ++p;
        continue;
      }
      HtmlAttribute attribute;
      attribute.name = ascii_lower(html.substr(attr_start, p - attr_start));
      // q looks ahead past white space for an equals sign while p stays at the end of the name. If
      // there is none, the attribute is stored without a value and the scan continues from p.
      std::size_t q = p;
      while (q < html.size() && is_space(html[q])) ++q;
      if (q < html.size() && html[q] == '=') {
        ++q;
        while (q < html.size() && is_space(html[q])) ++q;
        attribute.has_value = true;
        if (q < html.size() && (html[q] == '"' || html[q] == '\'')) {
          char quote = html[q];
          std::size_t close = html.find(quote, q + 1);
          // A quote that is never closed takes the rest of the page as its value.
          if (close == std::string_view::npos) close = html.size();
          attribute.value = decode_html_entities(html.substr(q + 1, close - q - 1));
          // Kept because find_wim_token() and find_entry_index_input() accept quoted values only.
          attribute.quote = quote;
          p = std::min(close + 1, html.size());
        } else {
          // A bare value ends at white space or the closing bracket, so the slashes in value=/a/b
          // belong to it.
          std::size_t v = q;
          while (v < html.size() && !is_space(html[v]) && html[v] != '>') ++v;
          attribute.value = decode_html_entities(html.substr(q, v - q));
          p = v;
        }
      }
      tag.attributes.push_back(std::move(attribute));
    }
    // p is at the closing bracket or at the end of the page; the minimum keeps end inside the text
    // for a tag that is cut off.
    tag.end = std::min(p + 1, html.size());
    i = tag.end;
    // This flag and the end tag must be worked out before tag is moved into the list, because its
    // name cannot be relied on afterwards.
    bool raw_text = !closing && (tag.name == "script" || tag.name == "style");
    std::string end_tag = "</" + tag.name;
    tags.push_back(std::move(tag));
    if (raw_text) {
      // Script and style text may contain brackets that would be mistaken for tags. The scan
      // resumes at the end tag itself, which is then listed as a closing tag.
      std::size_t close = ifind(html, end_tag, i);
      i = close == std::string_view::npos ? html.size() : close;
    }
  }
  return tags;
}

// Looks for a tag with name wimToken and a quoted value of digits. A tag that has its name before
// its value is returned at once, while one in the reverse order is only a fallback. With
// value="12" name="wimToken" followed by name="wimToken" value="34", the result is 34.
std::optional<std::string> find_wim_token(std::string_view html) {
  std::optional<std::string> value_first;
  for (const HtmlTag& tag : scan_html_tags(html)) {
    if (tag.closing) continue;
    // The attribute count serves as the mark for not found, since no index can reach it.
    std::size_t name_at = tag.attributes.size(), value_at = tag.attributes.size();
    for (std::size_t k = 0; k < tag.attributes.size(); ++k) {
      const auto& a = tag.attributes[k];
      if (a.name == "name" && a.value == "wimToken" && name_at == tag.attributes.size()) name_at = k;
      if (a.name == "value" && a.quote != 0 && all_digits(a.value) && value_at == tag.attributes.size()) value_at = k;
    }
    if (name_at == tag.attributes.size() || value_at == tag.attributes.size()) continue;
    if (name_at < value_at) return tag.attributes[value_at].value;
    if (!value_first) value_first = tag.attributes[value_at].value;
  }
  return value_first;
}

// Returns the first matching value exactly as written, leading zeros included. Both attributes
// must be in double quotes; a tag with single quotes is passed over.
std::optional<std::string> find_entry_index_input(std::string_view html) {
  for (const HtmlTag& tag : scan_html_tags(html)) {
    if (tag.closing) continue;
    const HtmlAttribute* name = tag.attribute("name");
    const HtmlAttribute* value = tag.attribute("value");
    if (name && value && name->quote == '"' && value->quote == '"' && name->value == "entryIndexIn" &&
        all_digits(value->value))
      return value->value;
  }
  return std::nullopt;
}

// Pads with zeros on the left to five characters, so "42" becomes "00042". Longer text is returned
// unchanged.
std::string pad_entry_index(std::string_view index) {
  std::string out(index);
  if (out.size() < 5) out.insert(0, 5 - out.size(), '0');
  return out;
}

// Takes the five digits that follow each marker and returns the highest number plus one: 00007 and
// 00012 give "00013". Shorter runs of digits are ignored.
std::string next_free_entry_index(std::string_view html) {
  long largest = -1;
  static constexpr std::string_view marker = "entryIndex";
  // The first digit at or after a position, remembered so that many markers before the same
  // digit (or before none) cost one scan, not one each.
  std::size_t next_digit = 0;
  bool scanned = false;
  for (std::size_t at = html.find(marker); at != std::string_view::npos; at = html.find(marker, at + 1)) {
    std::size_t start = at + marker.size();
    // The remembered position still holds while it is not before start, so a new search is needed
    // only once a marker lies beyond it.
    if (!scanned || next_digit < start) {
      next_digit = html.find_first_of("0123456789", start);
      if (next_digit == std::string_view::npos) next_digit = html.size();
      scanned = true;
    }
    std::size_t p = next_digit;
    std::size_t digits = 0;
    while (p + digits < html.size() && digits < 5 && html[p + digits] >= '0' && html[p + digits] <= '9') ++digits;
    // std::stol reads base 10 here, so leading zeros do not mean octal and "00012" is 12.
    if (digits == 5) largest = std::max(largest, std::stol(std::string(html.substr(p, 5))));
  }
  // A page without any index is taken as an empty address book.
  if (largest < 0) return "00001";
  return pad_entry_index(std::to_string(largest + 1));
}

// ---- array literals ---------------------------------------------------------------------------

namespace {

// Recursive reader for array text that JSON would refuse, such as strings in single quotes. pos_
// is the only state that changes: each read method starts at the first character of its value and
// leaves pos_ just after it. Since pos_ is not reset, one reader serves one document. Errors end
// in fail(), which throws ValueError.
class LiteralReader {
 public:
  LiteralReader(std::string_view text, bool keywords) : text_(text), keywords_(keywords) {}

  // The outermost value must be an array, and only white space may follow it.
  Json read_document() {
    skip_space();
    if (peek() != '[') fail();
    Json value = read_value(0);
    skip_space();
    if (pos_ != text_.size()) fail();
    return value;
  }

 private:
  [[noreturn]] void fail() const { throw ValueError("not an array literal"); }
  // Gives NUL at the end of the text. That matches none of the characters tested for, so callers
  // need no bounds check of their own.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  void expect(char c) {
    skip_space();
    if (peek() != c) fail();
    ++pos_;
  }

  Json read_value(int depth) {
    // The outer array is at depth 0 and a value at depth 65 is refused, which keeps deeply nested
    // input from exhausting the call stack.
    if (depth > 64) fail();
    skip_space();
    char c = peek();
    if (c == '[') {
      ++pos_;
      Json array = Json::array();
      skip_space();
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      for (;;) {
        // A comma must be followed by another value, so "[1,]" fails when the bracket is read as
        // one.
        array.push_back(read_value(depth + 1));
        skip_space();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        expect(']');
        return array;
      }
    }
    if (c == '{') {
      ++pos_;
      Json object = Json::object();
      skip_space();
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      for (;;) {
        skip_space();
        if (peek() != '"' && peek() != '\'') fail();
        std::string key = read_string();
        expect(':');
        // If a key is repeated, the later value replaces the earlier one.
        object[key] = read_value(depth + 1);
        skip_space();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        expect('}');
        return object;
      }
    }
    if (c == '"' || c == '\'') return read_string();
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    // These words are refused when keywords_ is off. What follows a word is not checked here: in
    // "[trueX]" the X fails later, being neither a comma nor a bracket.
    for (auto [word, value] : {std::pair<std::string_view, Json>{"true", true}, {"false", false}, {"null", nullptr}}) {
      if (text_.substr(pos_, word.size()) == word) {
        if (!keywords_) fail();
        pos_ += word.size();
        return value;
      }
    }
    fail();
  }

  // Starts on the opening quote, and only the same character closes the string, so the other kind
  // may appear inside it unescaped.
  std::string read_string() {
    char quote = text_[pos_++];
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail();
      char c = text_[pos_++];
      if (c == quote) return out;
      // The cast matters where char is signed: without it the bytes of UTF-8 text would compare as
      // below 0x20 and be refused.
      if (static_cast<unsigned char>(c) < 0x20) fail();
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) fail();
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned long code = read_hex4();
          // Joins two escapes into one character: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600. A high half followed by an escape that is not a low half yields one U+FFFD
          // for both. A half that stands alone is replaced in append_code_point().
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            unsigned long low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF)
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            else
              code = 0xFFFD;
          }
          append_code_point(out, code);
          break;
        }
        default: fail();
      }
    }
  }

  unsigned long read_hex4() {
    if (pos_ + 4 > text_.size()) fail();
    unsigned long code = 0;
    auto [end, error] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, code, 16);
    // All four characters must be hexadecimal digits; "12G4" stops at the G and fails.
    if (error != std::errc() || end != text_.data() + pos_ + 4) fail();
    pos_ += 4;
    return code;
  }

  // Requires a digit after the sign, the point and the exponent. Leading zeros are allowed, unlike
  // in JSON, so 007 reads as 7.
  Json read_number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) fail();
    while (peek() >= '0' && peek() <= '9') ++pos_;
    bool fraction = false;
    if (peek() == '.') {
      fraction = true;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail();
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      fraction = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail();
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    std::string number(text_.substr(start, pos_ - start));
    // Whole numbers are kept as integers so that they print without a decimal point. One that does
    // not fit, such as 9223372036854775808, falls through and is read as a double.
    if (!fraction) {
      long long value = 0;
      auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error == std::errc()) return value;
    }
    try {
      // A number outside the range of double makes std::stod throw, which is reported like any
      // other malformed input.
      return std::stod(number);
    } catch (const std::out_of_range&) {
      fail();
    }
  }

  std::string_view text_;
  bool keywords_;
  std::size_t pos_ = 0;
};

// Text of a scalar as the device meant it: strings as they are, numbers in decimal.
std::optional<std::string> scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  if (value.is_number_float()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  // Arrays and objects have no scalar text, so read_entry_list() skips a row that holds one as its
  // index or name.
  return std::nullopt;
}

// Accepts [14] and [14.0], since the comparison is made on doubles, but not ["14"] or [14, 0].
bool is_array_of_14(const Json& value) {
  return value.is_array() && value.size() == 1 && value[0].is_number() && !value[0].is_boolean() &&
         value[0].get<double>() == 14.0;
}

}  // namespace

Json read_array_literal(std::string_view text, bool keywords) { return LiteralReader(text, keywords).read_document(); }

// If the body opens with a block comment, everything before the first square bracket is dropped.
// Items 2 and 3 of a row are the index and the name, so [[1, 0, "00007", "Scan"]] gives 00007 and
// Scan. A row that is not an array or has fewer than four items is skipped, while malformed text
// throws ValueError.
std::vector<WimListEntry> read_entry_list(std::string_view body) {
  std::string_view text = trim(body);
  if (text.starts_with("/*")) {
    std::size_t bracket = text.find('[');
    if (bracket == std::string_view::npos) throw ValueError("no array in the entry list");
    text = text.substr(bracket);
  }
  Json rows = read_array_literal(text, true);
  std::vector<WimListEntry> entries;
  for (const Json& row : rows) {
    if (!row.is_array() || row.size() < 4) continue;
    auto index = scalar_text(row[2]);
    auto name = scalar_text(row[3]);
    if (index && name) entries.push_back({*index, *name});
  }
  return entries;
}

// An answer that cannot be parsed counts as not accepted, so callers need no error handling for
// it.
bool is_step_accepted(std::string_view body) {
  try {
    return is_array_of_14(read_loose_json(trim(body)));
  } catch (const std::exception&) {
    return false;
  }
}

// Accepts either the plain array of 14 or a first row that describes the entry just written. The
// text is tried as loose JSON first and then as an array literal without keywords; if both fail,
// the answer is no.
bool is_confirmation_accepted(std::string_view body, std::string_view entry_index, std::string_view entry_name) {
  Json answer;
  try {
    answer = read_loose_json(trim(body));
  } catch (const std::exception&) {
    try {
      answer = read_array_literal(trim(body), false);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (is_array_of_14(answer)) return true;
  if (!answer.is_array() || answer.empty()) return false;
  const Json& row = answer[0];
  if (!row.is_array() || row.size() < 4) return false;
  // Limits the index to a string or a number, for which scalar_text() always has a result. The
  // dereference below depends on this.
  if (!row[2].is_string() && !(row[2].is_number() && !row[2].is_boolean())) return false;
  if (!row[3].is_string()) return false;
  // Both indexes are padded before they are compared, so the number 7 matches "00007". Names are
  // compared without regard to case.
  return pad_entry_index(*scalar_text(row[2])) == pad_entry_index(entry_index) &&
         case_fold(row[3].get<std::string>()) == case_fold(entry_name);
}

// Returns one value per requested name, in the order of names. A field that is missing or has no
// value gives an empty string, and the last of several equal inputs wins.
std::vector<std::string> input_values(std::string_view html, const std::vector<std::string>& names) {
  std::vector<std::string> values(names.size());
  for (const HtmlTag& tag : scan_html_tags(html)) {
    if (tag.closing || tag.name != "input") continue;
    const HtmlAttribute* name = tag.attribute("name");
    if (!name) continue;
    for (std::size_t k = 0; k < names.size(); ++k)
      if (name->value == names[k]) {
        const HtmlAttribute* value = tag.attribute("value");
        values[k] = value ? value->value : "";
      }
  }
  return values;
}

// All three fields must match, ignoring case. A field missing from the page reads as empty and so
// fails against any expected text that is not empty.
bool is_saved_destination(std::string_view html, std::string_view entry_name, std::string_view smb_path,
                          std::string_view username) {
  auto values = input_values(html, {"entryNameIn", "folderPathNameIn", "folderAuthUserNameIn"});
  return case_fold(values[0]) == case_fold(entry_name) && case_fold(values[1]) == case_fold(smb_path) &&
         case_fold(values[2]) == case_fold(username);
}

// Collects the input fields of the first form with this name, much as a browser would submit them.
// An empty list means the form has no such fields, while an empty optional means there is no such
// form; the restore relies on the difference.
std::optional<HttpFields> page_form_fields(std::string_view html, std::string_view form_name) {
  std::vector<HtmlTag> tags = scan_html_tags(html);
  std::string wanted = ascii_lower(form_name);
  for (std::size_t k = 0; k < tags.size(); ++k) {
    const HtmlTag& form = tags[k];
    if (form.closing || form.name != "form") continue;
    const HtmlAttribute* name = form.attribute("name");
    if (!name || ascii_lower(name->value) != wanted) continue;
    HttpFields fields;
    for (std::size_t j = k + 1; j < tags.size(); ++j) {
      const HtmlTag& tag = tags[j];
      // Any form tag ends the search, opening or closing, so a form that is never closed does not
      // take fields from the next one.
      if (tag.name == "form") break;
      if (tag.closing || tag.name != "input") continue;
      const HtmlAttribute* field = tag.attribute("name");
      if (!field || field->value.empty()) continue;
      const HtmlAttribute* type_attribute = tag.attribute("type");
      // HTML treats an input without a type as a text field.
      std::string type = type_attribute ? ascii_lower(type_attribute->value) : "text";
      if (type == "file" || type == "submit" || type == "button") continue;
      // The presence of the attribute counts, whatever its value; boxes that are not checked are
      // not submitted.
      if ((type == "checkbox" || type == "radio") && !tag.attribute("checked")) continue;
      const HtmlAttribute* value = tag.attribute("value");
      std::string text = value ? value->value : "";
      // A repeated name keeps its first position but takes the later value, so each name occurs
      // once in the result.
      auto existing = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == field->value; });
      if (existing != fields.end())
        existing->second = text;
      else
        fields.emplace_back(field->value, text);
    }
    return fields;
  }
  return std::nullopt;
}

// Finds a downloadfile call, in any case, that has a single quoted argument, and returns what
// follows the last slash. The argument "/tmp/ab.udf" gives "ab.udf". Occurrences of another shape,
// such as a function definition with an unquoted parameter, are passed over.
std::optional<std::string> find_download_file_name(std::string_view html) {
  static constexpr std::string_view call = "downloadfile";
  for (std::size_t at = ifind(html, call, 0); at != std::string_view::npos; at = ifind(html, call, at + 1)) {
    std::size_t p = at + call.size();
    while (p < html.size() && is_space(html[p])) ++p;
    if (p >= html.size() || html[p] != '(') continue;
    ++p;
    while (p < html.size() && is_space(html[p])) ++p;
    if (p >= html.size() || (html[p] != '\'' && html[p] != '"')) continue;
    char quote = html[p];
    std::size_t close = html.find(quote, p + 1);
    if (close == std::string_view::npos) continue;
    std::string_view argument = html.substr(p + 1, close - p - 1);
    std::size_t q = close + 1;
    while (q < html.size() && is_space(html[q])) ++q;
    if (q >= html.size() || html[q] != ')') continue;
    std::size_t slash = argument.rfind('/');
    std::string_view name = slash == std::string_view::npos ? argument : argument.substr(slash + 1);
    // An argument that is empty or ends in a slash leaves no name, so a fixed one is used.
    return name.empty() ? std::string("address_book.udf") : std::string(name);
  }
  return std::nullopt;
}

// Takes the value up to a quote or semicolon and keeps the part after the last slash:
// filename="out/ab.udf" gives "ab.udf". Nothing is returned if only white space is left. The
// pattern is compiled once, and Latin1 lets it match headers that are not valid UTF-8.
std::optional<std::string> content_disposition_filename(std::string_view header) {
  static const re2::RE2 pattern(R"re((?i)filename[\t\n\v\f\r ]*=[\t\n\v\f\r ]*"?([^";]+)"?)re", re2::RE2::Latin1);
  std::string name;
  if (!re2::RE2::PartialMatch(re2::StringPiece(header.data(), header.size()), pattern, &name)) return std::nullopt;
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Cuts at the last slash of either kind and replaces control characters with underscores. With at
// most 200 bytes here, the 22-byte prefix and ".tmp" bring the longest temporary name to 226
// bytes, below the usual limit of 255.
std::string safe_device_file_name(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '_' : c);
  if (out.size() > 200) out.resize(200);
  // The names "." and ".." stand for directories and could not be created as files.
  if (out.empty() || out == "." || out == "..") out = "address_book.udf";
  return out;
}

// Works in two passes. The first puts a space in place of each tag and drops script and style
// content; the second reduces each run of white space to one space. "Failed<br>to  restore"
// becomes "Failed to restore".
std::string visible_page_text(std::string_view html) {
  std::string spaced;
  spaced.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t open = html.find('<', i);
    if (open == std::string_view::npos) {
      spaced.append(html.substr(i));
      break;
    }
    spaced.append(html.substr(i, open - i));
    std::size_t close = html.find('>', open);
    // A bracket that is never closed is not a tag, so the rest is kept as text.
    if (close == std::string_view::npos) {
      spaced.append(html.substr(open));
      break;
    }
    std::string_view tag = html.substr(open, close - open + 1);
    spaced.push_back(' ');
    i = close + 1;
    for (std::string_view raw : {"script", "style"}) {
      // The character after the name must not be a letter or digit, so a tag such as "scripted" is
      // not taken for a script. The size test makes reading that character valid.
      if (istarts_with(tag, 1, raw) && tag.size() > raw.size() + 1 &&
          !std::isalnum(static_cast<unsigned char>(tag[raw.size() + 1]))) {
        std::size_t end = ifind(html, std::string("</") + std::string(raw), i);
        // Without an end tag, the rest of the page is treated as script or style and dropped.
        if (end == std::string_view::npos) {
          i = html.size();
        } else {
          std::size_t end_close = html.find('>', end);
          i = end_close == std::string_view::npos ? html.size() : end_close + 1;
        }
        break;
      }
    }
  }
  std::string out;
  bool pending_space = false;
  for (char c : spaced) {
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    // A space is written only when another visible character follows it, so the result neither
    // begins nor ends with one.
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> find_restore_failure(std::string_view visible_text) {
  // Visible page text has its white space collapsed to single spaces.
  static const re2::RE2 pattern(R"((?i)failed\s+to\s+restore\s+(?:the\s+)?address\s+book\.?)", re2::RE2::Latin1);
  re2::StringPiece match;
  if (!pattern.Match(re2::StringPiece(visible_text.data(), visible_text.size()), 0, visible_text.size(),
                     re2::RE2::UNANCHORED, &match, 1))
    return std::nullopt;
  std::string sentence(match.data(), match.size());
  // The pattern cannot match empty text, so the first character exists. It is raised because the
  // sentence is shown to the user as an error message.
  sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  return sentence;
}

std::string base64_encode(std::string_view bytes) {
  // Each group of three bytes, full or not, takes four characters, so 5 bytes need 8.
  // EVP_EncodeBlock also writes a NUL after them, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// User name and password are sent in Base64, so "admin" goes out as "YWRtaW4=". The two fields
// ending in _work are sent along empty.
HttpFields wim_login_fields(std::string_view token, std::string_view user, std::string_view password) {
  return {{"wimToken", std::string(token)}, {"userid_work", ""},   {"userid", base64_encode(user)},
          {"password_work", ""},            {"password", base64_encode(password)}, {"open", ""}};
}

// Judges a log-in by whether the answer leads back to the log-in form. A redirect is checked by
// its target and a 200 answer by its text, since a refusal can also arrive with status 200. Any
// other status counts as refused.
bool is_wim_login_accepted(const HttpResponse& response, std::string_view origin) {
  auto mentions_form = [](const std::string& text) {
    std::string folded = case_fold(text);
    return folded.find("authform") != std::string::npos || folded.find("login.cgi") != std::string::npos;
  };
  if (response.status == 302) {
    auto target = same_origin_redirect_url(response, origin);
    return target && !mentions_form(*target);
  }
  if (response.status == 200) return !mentions_form(response.text());
  return false;
}

}  // namespace quorvan
