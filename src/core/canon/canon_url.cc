/*
 * Parses and resolves URLs with libcurl's URL API. Resolving turns a reference into an absolute
 * address and reports failure as nullopt. Taking the origin is the strict step: it throws unless
 * the scheme is HTTP or HTTPS, a host is present and there are no credentials. A resolved address
 * may carry another scheme, which only the origin step refuses.
 */
#include "core/canon/canon_url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "core/canon/ascii_text.h"
#include "core/canon/canon_errors.h"

namespace quorvan {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

UrlHandle new_url() { return UrlHandle(curl_url(), &curl_url_cleanup); }

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

constexpr unsigned PARSE_FLAGS = CURLU_NON_SUPPORT_SCHEME;

}  // namespace

CanonOrigin canon_url_origin(std::string_view url) {
  std::string text(trim_ascii(url));
  // Checked by hand because PARSE_FLAGS lets libcurl accept schemes it does not support; text
  // without a colon counts as an empty scheme and is refused.
  std::size_t colon = text.find(':');
  std::string scheme = ascii_lower(colon == std::string::npos ? std::string() : text.substr(0, colon));
  if (scheme != "http" && scheme != "https") throw CanonOriginError("Canon request URL scheme is not permitted.");
  UrlHandle handle = new_url();
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), PARSE_FLAGS);
  if (code == CURLUE_NO_HOST) throw CanonOriginError("Canon request URL host is missing.");
  if (code != CURLUE_OK) throw CanonOriginError("Canon request URL is invalid.");
  if (part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD))
    throw CanonOriginError("Canon request URL credentials are not permitted.");
  std::optional<std::string> host = part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) throw CanonOriginError("Canon request URL host is missing.");
  CanonOrigin origin{scheme, ascii_lower(*host), scheme == "https" ? 443 : 80};
  if (std::optional<std::string> port = part(handle.get(), CURLUPART_PORT)) {
    int value = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error != std::errc() || end != port->data() + port->size() || value < 0 || value > 65535)
      throw CanonOriginError("Canon request URL is invalid.");
    origin.port = value;
  }
  return origin;
}

std::optional<std::string> resolve_canon_url(std::string_view base, std::string_view reference) {
  UrlHandle handle = new_url();
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(base).c_str(), PARSE_FLAGS) != CURLUE_OK)
    return std::nullopt;
  std::string target(trim_ascii(reference));
  // Setting a URL on a handle that already holds one resolves it against that one; an empty
  // reference is skipped, so the base itself comes back.
  if (!target.empty() &&
      curl_url_set(handle.get(), CURLUPART_URL, target.c_str(), PARSE_FLAGS | CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  return part(handle.get(), CURLUPART_URL);
}

}  // namespace quorvan
