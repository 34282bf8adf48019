// max_len: 65536
// Machine-center URL and name rules on arbitrary input: resolution either refuses or stays on the
// base origin, storage names are always safe single components, cleaned payloads hold no secret
// names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/machine_center/machine_center_urls.h"
#include "core/machine_center/setup_result_report.h"

namespace {

using namespace quorvan;

// Accepts a name built from ASCII letters, digits, dot, underscore, space and hyphen, so a name
// that passes can hold no path separator, control character or non-ASCII byte.
bool safe_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Needs the empty check above, because front() and back() are undefined on an empty string.
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ' || name.back() == '.') return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == ' ' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Searches member names at every depth of objects and arrays, never string values. The match is a
// lower-case substring, so "AccessToken" counts as well as "token".
bool holds_secret_name(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string lowered = key;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which bytes above 127 have where char is signed.
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* word : {"password", "secret", "token"})
        if (lowered.find(word) != std::string::npos) return true;
      if (holds_secret_name(member)) return true;
    }
  }
  if (value.is_array())
    for (const Json& item : value)
      if (holds_secret_name(item)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (!safe_name(safe_storage_name(input, "fallback.bin"))) std::abort();

  constexpr std::string_view BASE = "https://mc.test:8443/prefix";
  try {
    std::string resolved = resolve_download_url(BASE, input);
    // The result must name the base origin exactly (scheme and host in any case).
    std::string lowered = resolved;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view PREFIX = "https://mc.test:";
    if (!lowered.starts_with(PREFIX)) std::abort();
    // If nothing follows the digits, end is npos and the length computed on the next line is huge;
    // substr then cuts it to what remains, so the port is still read correctly.
    std::size_t end = lowered.find_first_not_of("0123456789", PREFIX.size());
    std::string port = lowered.substr(PREFIX.size(), end - PREFIX.size());
    // The empty and length checks come first because stoi would throw on no digits or on a number
    // too large for int. The comparison is numeric, so "08443" also passes.
    if (port.empty() || port.size() > 5 || std::stoi(port) != 8443) std::abort();
    // A port may only be followed by a path, query or fragment: "8443/a" passes, "8443a" aborts.
    if (end != std::string::npos && std::string_view("/?#").find(lowered[end]) == std::string_view::npos) std::abort();
  } catch (const MachineCenterError& error) {
    if (error.status_code() != 422) std::abort();
  }

  try {
    Json payload = read_strict_json(input, true);
    if (holds_secret_name(sanitize_setup_payload(payload))) std::abort();
  } catch (const JsonReadError&) {
  }
  return 0;
}
