/*
 * Reads two pages from a printer over HTTP and turns them into one JSON health report. The
 * information page supplies Base64-encoded fields for the model, the toner levels and the status
 * codes; the language file supplies the message for each code. Both fetches draw on one deadline,
 * and parsing starts only when both pages are there. A bad model, toner level or status code
 * throws, whereas an unusable message entry is skipped and its code gets a generic message.
 */
#include "core/pantum/pantum_health.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <vector>
#include <re2/re2.h>

#include "core/snmp/printer_health.h"
#include "core/timeout_error.h"
#include "core/unicode_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// Each pair is the colour name in the report and the page field it is read from. The fields must
// also be in READ_FIELDS, or they would be missing after parsing and the reading would throw.
const char* const TONER_FIELDS[][2] = {
    {"cyan", "omTonerRemainBlue"},
    {"magenta", "omTonerRemainRed"},
    {"yellow", "omTonerRemainYellow"},
    {"black", "omTonerRemain"},
};
constexpr const char* READ_FIELDS[] = {"omProductName", "omTonerRemainBlue", "omTonerRemainRed",
                                       "omTonerRemainYellow", "omTonerRemain", "omPrinterStatus"};

// Strict Base64: the standard alphabet, length a multiple of four, padding only at the end.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two positions: at index 6 or 7 of an eight-character
      // text.
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock includes the padding in its count, as zero bytes. "TQ==" reports 3 bytes, and
  // taking off 2 leaves the single byte "M".
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

bool is_hex_code(std::string_view code) {
  // Ten characters are "0x" and eight digits, so an accepted code fits 32 bits. The prefix must
  // have a small x.
  if (code.size() != 10 || code.substr(0, 2) != "0x") return false;
  return std::all_of(code.begin() + 2, code.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower_ascii(std::string text) {
  // The cast matters because tolower has no defined result for negative char values, which bytes
  // above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string fetch_page(HttpSession& session, const std::string& ip_address, const char* path,
                       const Deadline& deadline) {
  double left = deadline.remaining();
  if (left <= 0.0) throw TimeoutError("Pantum status read timed out");
  HttpRequest request;
  request.url = "http://" + ip_address + path;
  // The socket timeout is cut to the time left, so that a page started late does not get its full
  // allowance.
  HttpResponse response = bounded_request(session, request, HttpTimeout(std::min(PANTUM_PAGE_SOCKET_TIMEOUT, left)),
                                          deadline, MAX_PANTUM_PAGE_BYTES);
  if (response.status != 200) throw PantumStatusError("Pantum status page is unavailable");
  return response.text();
}

}  // namespace

std::map<std::string, std::string> parse_pantum_status_fields(std::string_view page) {
  // Latin1 makes RE2 match byte by byte, so text elsewhere in the page need not be valid UTF-8.
  // The pattern is compiled once, on first use.
  static const re2::RE2 FIELD(
      R"(SN\.DATA\.([A-Za-z0-9_]+)[\t\n\v\f\r ]*=[\t\n\v\f\r ]*new[\t\n\v\f\r ]+OM\('([^']*)'\))", re2::RE2::Latin1);
  std::map<std::string, std::string> fields;
  re2::StringPiece rest(page.data(), page.size());
  std::string name, value;
  // Each match moves rest past itself, which is what ends the loop.
  while (re2::RE2::FindAndConsume(&rest, FIELD, &name, &value)) {
    // Fields that are not used are skipped before decoding, so a malformed one among them does not
    // fail the page.
    if (std::find_if(std::begin(READ_FIELDS), std::end(READ_FIELDS),
                     [&](const char* wanted) { return name == wanted; }) == std::end(READ_FIELDS))
      continue;
    auto decoded = decode_base64_strict(value);
    if (!decoded || !is_valid_utf8(*decoded)) throw ValueError("Invalid Pantum status field");
    // When a field occurs more than once, the last value stays.
    fields[name] = *decoded;
  }
  return fields;
}

std::map<std::string, std::string> parse_pantum_status_texts(std::string_view file) {
  std::map<std::string, std::string> texts;
  std::size_t at = 0;
  while ((at = file.find("['", at)) != std::string_view::npos) {
    std::size_t start = at + 2;
    std::size_t quote = file.find('\'', start);
    // Set before the checks so that every continue resumes just behind this opening and the loop
    // moves forward. Only a complete entry jumps further, past its closing bracket.
    at = start;
    if (quote == std::string_view::npos) break;
    std::string_view text = file.substr(start, quote - start);
    if (text.find_first_of("\r\n") != std::string_view::npos) continue;
    auto length = code_point_length(text);
    if (!length || *length < 1 || *length > 160) continue;
    std::size_t cursor = quote + 1;
    if (cursor >= file.size() || file[cursor] != ',') continue;
    ++cursor;
    while (cursor < file.size() && std::isspace(static_cast<unsigned char>(file[cursor]))) ++cursor;
    // Eleven characters are needed: ten for the code and one for the closing bracket.
    if (cursor + 11 > file.size()) continue;
    std::string_view code = file.substr(cursor, 10);
    if (!is_hex_code(code) || file[cursor + 10] != ']') continue;
    std::string value(text);
    if (strip_unicode_space(value).empty() || !is_printable_text(value)) continue;
    // Keys are stored in lower case and looked up the same way, so 0x1A and 0x1a name the same
    // code; a later duplicate replaces the earlier text.
    texts[lower_ascii(std::string(code))] = value;
    at = cursor + 11;
  }
  return texts;
}

Json pantum_health_from_pages(std::string_view info_page, std::string_view language_file) {
  auto fields = parse_pantum_status_fields(info_page);
  // A missing field becomes an empty string here and fails the model test below. The reference
  // stays valid although later lookups may insert, since std::map does not move its elements.
  const std::string& model = fields["omProductName"];
  auto length = code_point_length(model);
  if (upper_ascii(model).rfind("CM230", 0) != 0 || !length || *length > 128 || !is_printable_text(model))
    throw ValueError("Unsupported Pantum model");

  Json toner = Json::object();
  for (const auto& [colour, field] : TONER_FIELDS) {
    std::string value = fields[field];
    while (value.size() > 1 && value.front() == '0') value.erase(0, 1);
    if (value.empty() || value.size() > 3 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw ValueError("Invalid Pantum toner reading");
    int percent = std::stoi(value);
    if (percent > 100) throw ValueError("Invalid Pantum toner reading");
    toner[colour] = percent;
  }

  std::vector<std::string> codes;
  const std::string& status = fields["omPrinterStatus"];
  std::size_t start = 0;
  // Yields at least one code, and an empty piece is kept. An empty status or a trailing comma
  // therefore fails the format test below instead of passing as no codes.
  while (true) {
    std::size_t comma = status.find(',', start);
    codes.push_back(status.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (codes.size() > MAX_PANTUM_STATUS_CODES ||
      !std::all_of(codes.begin(), codes.end(), [](const std::string& code) { return is_hex_code(code); }))
    throw ValueError("Invalid Pantum printer status");

  auto texts = parse_pantum_status_texts(language_file);
  Json statuses = Json::array(), faults = Json::array();
  for (const auto& code : codes) {
    auto text = texts.find(lower_ascii(code));
    Json entry{{"code", code}, {"message", text != texts.end() ? text->second : "Status code " + code}};
    std::uint32_t value = static_cast<std::uint32_t>(std::stoul(code.substr(2), nullptr, 16));
    // The top hexadecimal digit decides: 0x20000001 shifts to 2 and is a fault, 0x10000001 shifts
    // to 1 and is not. The fault copy has to be made before the entry is moved into statuses.
    if ((value >> 28) >= 2) faults.push_back(entry);
    statuses.push_back(std::move(entry));
  }
  return Json{{"model", model}, {"toner_percent", toner}, {"statuses", statuses}, {"faults", faults}};
}

Json read_pantum_health(const std::string& ip_address, const std::optional<Deadline>& deadline,
                        HttpSession* session) {
  // Checked before the address is built into a URL, so no request goes out for an invalid one.
  if (!is_device_address(ip_address)) throw ValueError("Invalid printer address");
  // One budget covers both pages; the second gets only what the first left over.
  Deadline budget = deadline ? *deadline : Deadline::after(PANTUM_HEALTH_SECONDS);
  std::optional<HttpSession> own;
  if (!session) session = &own.emplace();
  // Closes the session on every way out, exceptions included, but only when it was created here; a
  // session passed in stays open for its owner. Being declared after own, it runs before own is
  // destroyed.
  struct Closer {
    std::optional<HttpSession>& own;
    ~Closer() {
      if (own) own->close();
    }
  } closer{own};
  std::string info = fetch_page(*session, ip_address, PANTUM_INFO_PATH, budget);
  std::string language = fetch_page(*session, ip_address, PANTUM_LANGUAGE_PATH, budget);
  return pantum_health_from_pages(info, language);
}

}  // namespace quorvan
