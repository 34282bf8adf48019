/*
 * Turns a share path or its separate parts into a checked host, share and subfolder, and these
 * back into a UNC path. Both input forms fill the same fields and then pass the same checks, host
 * first, then share, then subfolder, so the first bad part decides the message. The host rule can
 * also be called alone; it treats four all-digit pieces as an IPv4 address and other text as a
 * host name.
 */
#include "core/device/smb_destination.h"

#include <vector>

#include "core/unicode_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

constexpr std::string_view FORBIDDEN_SHARE_CHARACTERS = "<>:\"|?*";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Empty pieces are kept and the result holds at least one: "a..b" gives "a", "", "b", and empty
// text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::string strip_characters(std::string_view text, std::string_view characters) {
  std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return "";
  std::size_t last = text.find_last_not_of(characters);
  return std::string(text.substr(first, last - first + 1));
}

bool holds_forbidden_character(std::string_view text) {
  return text.find_first_of(FORBIDDEN_SHARE_CHARACTERS) != std::string_view::npos;
}

bool is_dotted_quad(const std::vector<std::string>& pieces) {
  if (pieces.size() != 4) return false;
  for (const std::string& piece : pieces) {
    if (piece.empty()) return false;
    for (char c : piece)
      if (!is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string SmbDestination::unc_path() const {
  std::string path = "\\\\" + host + "\\" + share;
  if (!subfolder.empty()) path += "\\" + subfolder;
  return path;
}

bool validate_device_host(std::string_view host) {
  const std::string text = strip_unicode_space(host);
  auto length = code_point_length(text);
  if (!length || *length < 1 || *length > 253) return false;
  std::vector<std::string> pieces = split(text, '.');
  if (is_dotted_quad(pieces)) {
    for (const std::string& piece : pieces) {
      if (piece.size() > 1 && piece[0] == '0') return false;
      // The length test comes first so that std::stoi never sees a digit run too long for an int,
      // which would make it throw.
      if (piece.size() > 3 || std::stoi(piece) > 255) return false;
    }
    return true;
  }
  // The length check above guarantees that there is a first character.
  if (!is_ascii_alnum(text[0])) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '.' && c != '-') return false;
  return text.find("..") == std::string::npos;
}

SmbDestination parse_smb_path(std::string_view value, std::string_view host, std::string_view share,
                              std::string_view subfolder) {
  SmbDestination destination;
  const std::string trimmed = strip_unicode_space(value);
  if (!trimmed.empty()) {
    std::string path = trimmed;
    for (char& c : path)
      if (c == '/') c = '\\';
    std::vector<std::string> pieces;
    // Doubled separators vanish here: "//nas/scans//a/b" gives nas, scans, a and b, hence the
    // subfolder "a\b".
    for (std::string& piece : split(strip_characters(path, "\\"), '\\'))
      if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() < 2) throw ValueError("SMB path must include a server and share name.");
    destination.host = pieces[0];
    destination.share = pieces[1];
    for (std::size_t i = 2; i < pieces.size(); ++i) {
      if (i > 2) destination.subfolder += "\\";
      destination.subfolder += pieces[i];
    }
  } else {
    destination.host = strip_characters(strip_unicode_space(host), "\\/");
    destination.share = strip_characters(strip_unicode_space(share), "\\/");
    destination.subfolder = strip_characters(strip_unicode_space(subfolder), "\\/");
  }
  if (!validate_device_host(destination.host)) throw ValueError("SMB server name or IP address is invalid.");
  if (destination.share.empty() || holds_forbidden_character(destination.share))
    throw ValueError("SMB share name is invalid.");
  if (holds_forbidden_character(destination.subfolder)) throw ValueError("SMB subfolder contains invalid characters.");
  return destination;
}

}  // namespace quorvan
