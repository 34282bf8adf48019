/*
 * Turns outside text into values the machine-center client can use: a checked setup code, a
 * trimmed base URL, an absolute download URL and a plain local file name. The URL functions share
 * one route: split_uri breaks text into UriParts, resolve_uri_reference combines two of them, and
 * recompose writes the result back. resolve_download_url then splits that result again and
 * compares its origin_of with that of the base. No state is kept between calls, and refused URLs
 * surface as MachineCenterError.
 */
#include "core/machine_center/machine_center_urls.h"

#include <unicode/uchar.h>

#include <optional>

#include "core/unicode_text.h"

namespace quorvan {
namespace {

constexpr const char* URL_MISSING = "Address-book download URL is missing.";
constexpr const char* URL_INVALID = "Address-book download URL is invalid.";
constexpr const char* URL_FOREIGN = "Address-book download URL must use the configured Machine Center origin.";

// The five components of a URI reference; each may be undefined (different from empty).
struct UriParts {
  // An undefined component and an empty one recompose differently: "/p?" keeps its "?" because
  // query is set to "", while "/p" has no query at all.
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits as the regular expression of RFC 3986 appendix B does.
UriParts split_uri(std::string_view text) {
  UriParts parts;
  // The colon ends a scheme only when it comes before "/", "?" and "#", so "a/b:c" stays a path. A
  // leading colon is not a scheme either.
  std::size_t colon = text.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && text[colon] == ':') {
    parts.scheme = std::string(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    std::size_t end = text.find_first_of("/?#");
    parts.authority = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  // The fragment must be cut before the query: in "p#a?b" the "?" belongs to the fragment "a?b",
  // and there is no query.
  std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  parts.path = std::string(text);
  return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string input) {
  // Segments move from input to output one at a time, and ".." removes the last one moved.
  // "/a/b/../c" fills output with "/a/b", drops "/b" at "/../c", and ends as "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // Both forms leave a leading "/" in input. With output already empty the erase does nothing,
      // so surplus ".." segments cannot climb above the root.
      input = input.size() == 3 ? std::string("/") : input.substr(3);
      std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // A leading "/" is taken together with its segment. Searching from 0 would find that same
      // slash, move nothing, and the loop would not end.
      std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

std::string recompose(const UriParts& parts) {
  std::string text;
  if (parts.scheme) text += *parts.scheme + ":";
  if (parts.authority) text += "//" + *parts.authority;
  text += parts.path;
  if (parts.query) text += "?" + *parts.query;
  if (parts.fragment) text += "#" + *parts.fragment;
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool has_user_info = false;
};

// Scheme, host and effective port of an absolute URL; nullopt when the port does not parse.
std::optional<Origin> origin_of(const UriParts& parts) {
  Origin origin;
  origin.scheme = ascii_lower(parts.scheme.value_or(""));
  std::string authority = parts.authority.value_or("");
  // User information ends at the last "@", so the host is whatever follows it; its presence is
  // recorded for the caller to judge.
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    origin.has_user_info = true;
    authority.erase(0, at + 1);
  }
  std::string port;
  // An IPv6 literal contains colons itself, so the port is sought only after "]": "[::1]:8080"
  // gives host "[::1]" and port 8080.
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
    origin.host = ascii_lower(authority.substr(0, close + 1));
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      authority.erase(colon);
    }
    origin.host = ascii_lower(authority);
  }
  if (port.empty()) {
    origin.port = origin.scheme == "https" ? 443 : 80;
  } else {
    // Five digits reach at most 99999, so the sum below cannot overflow before the range check.
    if (port.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    origin.port = value;
  }
  return origin;
}

bool is_storage_character(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ' ' || c == '-';
}

}  // namespace

// Length is counted in code points rather than bytes, and a decimal digit of any script counts,
// not just 0-9.
bool validate_setup_code(std::string_view code) {
  std::u32string digits = decode_utf8(strip_unicode_space(code));
  if (digits.size() != 6) return false;
  for (char32_t c : digits)
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return false;
  return true;
}

std::string normalize_base_url(std::string_view url) {
  std::string text = strip_unicode_space(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) throw MachineCenterError("Machine Center URL is required.");
  if (!text.starts_with("http://") && !text.starts_with("https://"))
    throw MachineCenterError("Machine Center URL must start with http:// or https://.");
  return text;
}

std::string resolve_uri_reference(std::string_view base_text, std::string_view reference) {
  UriParts base = split_uri(base_text);
  UriParts ref = split_uri(reference);
  UriParts target;
  // A reference with its own scheme ignores the base entirely; one starting with "//" takes only
  // the scheme from it.
  if (ref.scheme) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
  } else {
    if (ref.authority) {
      target.authority = ref.authority;
      target.path = remove_dot_segments(ref.path);
      target.query = ref.query;
    } else {
      // With no path of its own, the reference keeps the base path, and also the base query unless
      // it brings one, even an empty "?".
      if (ref.path.empty()) {
        target.path = base.path;
        target.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path.starts_with("/")) {
          target.path = remove_dot_segments(ref.path);
        } else {
          std::string merged;
          if (base.authority && base.path.empty()) {
            merged = "/" + ref.path;
          } else {
            // The base's last segment is replaced, not extended: "/a/b" with "c" merges to "/a/c".
            std::size_t slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
          }
          target.path = remove_dot_segments(merged);
        }
        target.query = ref.query;
      }
      target.authority = base.authority;
    }
    target.scheme = base.scheme;
  }
  target.fragment = ref.fragment;
  return recompose(target);
}

std::string resolve_download_url(std::string_view base_url, std::string_view reference) {
  std::string text = strip_unicode_space(reference);
  // Some URL parsers read a backslash as a slash, which could make them see another host than the
  // one compared below.
  if (text.empty() || text.find('\\') != std::string::npos) throw MachineCenterError(URL_MISSING, 422);
  // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fall below 32.
  for (unsigned char c : text)
    if (c < 32) throw MachineCenterError(URL_MISSING, 422);
  std::string base = std::string(base_url) + "/";
  std::string resolved = resolve_uri_reference(base, text);
  UriParts base_parts = split_uri(base);
  UriParts parts = split_uri(resolved);
  std::optional<Origin> base_origin = origin_of(base_parts);
  std::optional<Origin> origin = origin_of(parts);
  if (!base_origin || !origin) throw MachineCenterError(URL_INVALID, 422);
  // The resolved URL is tested, so relative, "//host" and absolute references obey one rule. The
  // authority test catches forms such as "https:x", which have a scheme but no host. An empty
  // fragment passes.
  if (origin->has_user_info || (parts.fragment && !parts.fragment->empty()) || !parts.authority ||
      origin->scheme != base_origin->scheme || origin->host != base_origin->host || origin->port != base_origin->port)
    throw MachineCenterError(URL_FOREIGN, 422);
  return resolved;
}

std::string safe_storage_name(std::string_view value, std::string_view fallback) {
  std::string_view rest = value;
  // A drive prefix need not be followed by a separator, so it is dropped on its own: "C:book.csv"
  // becomes "book.csv".
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')))
    rest.remove_prefix(2);
  std::size_t separator = rest.find_last_of("/\\");
  if (separator != std::string_view::npos) rest.remove_prefix(separator + 1);
  std::string component = strip_unicode_space(rest);
  std::string cleaned;
  std::u32string points = decode_utf8(component);
  // When decoding yields nothing although bytes exist, each disallowed byte becomes its own "_".
  // Otherwise the unit is a code point, so "Zürich.csv" becomes "Z_rich.csv".
  if (points.empty() && !component.empty()) {
    for (char c : component) cleaned += is_storage_character(static_cast<unsigned char>(c)) ? c : '_';
  } else {
    for (char32_t c : points) cleaned += is_storage_character(c) ? static_cast<char>(c) : '_';
  }
  // Names made only of dots and spaces, such as "..", end here, so the result cannot refer to a
  // directory above. The fallback is returned as given, without cleaning.
  std::size_t first = cleaned.find_first_not_of(" .");
  if (first == std::string::npos) return std::string(fallback);
  std::size_t last = cleaned.find_last_not_of(" .");
  return cleaned.substr(first, last - first + 1);
}

}  // namespace quorvan
