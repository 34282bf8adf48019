/*
 * Turns the raw bytes of an HTTP body into UTF-8 text. The charset comes from the Content-Type
 * header, else from the media type, else from ICU's detector, and the chosen name goes into one
 * ICU conversion. A missing or unusable choice leads to a second conversion as UTF-8, so an
 * unknown charset name does not surface as an error.
 */
#include "core/device/http_text.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "platform/icu_i18n.h"

namespace quorvan {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Converts with ICU's substituting callback; nullopt when the converter is unknown.
std::optional<std::string> convert(std::string_view body, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || !converter) return std::nullopt;
  // Closes the converter on each return path below, including that of a failed conversion.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> owned(converter, &ucnv_close);
  // Substitute U+FFFD rather than the code page's own control character.
  static const UChar replacement[] = {0xFFFD};
  ucnv_setSubstString(converter, replacement, 1, &status);
  status = U_ZERO_ERROR;
  icu::UnicodeString text(body.data(), static_cast<int32_t>(body.size()), converter, status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::string> detect_charset(std::string_view body) {
  const IcuI18nLibrary& icu = icu_i18n_library();
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* detector = icu.detector_open(&status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UCharsetDetector, decltype(icu.detector_close)> owned(detector, icu.detector_close);
  // Detection looks at no more than the first 65536 bytes; a longer body is judged by that prefix,
  // though the conversion later covers all of it.
  icu.detector_set_text(detector, body.data(), static_cast<int32_t>(std::min<std::size_t>(body.size(), 65536)),
                        &status);
  const UCharsetMatch* match = icu.detector_detect(detector, &status);
  if (U_FAILURE(status) || !match) return std::nullopt;
  const char* name = icu.match_name(match, &status);
  if (U_FAILURE(status) || !name) return std::nullopt;
  // Copied out before `owned` closes the detector, since the match lives only as long as the
  // detector does.
  return std::string(name);
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    std::size_t next = rest.find(';');
    std::string_view parameter = trim(rest.substr(0, next));
    std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && ascii_lower(trim(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim(parameter.substr(equals + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      // An empty value, bare or quoted, does not count, so the loop moves on to a later parameter.
      if (!value.empty()) return std::string(value);
    }
    // `next` counts from the start of `rest`, one past the semicolon: in "a/b; x=1; charset=utf-8"
    // the first semicolon is at 3 and `next` is 4, so the search goes on from 8.
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

std::string decode_http_text(std::string_view body, std::string_view content_type) {
  if (body.empty()) return "";
  std::string media = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  std::optional<std::string> charset = content_type_charset(content_type);
  if (!charset) {
    // Tested before json, so text/json without a charset is read as ISO-8859-1.
    if (media.starts_with("text/"))
      charset = "ISO-8859-1";
    else if (media.find("json") != std::string::npos)
      charset = "UTF-8";
    else
      charset = detect_charset(body);
  }
  if (charset)
    if (auto text = convert(body, *charset)) return *text;
  return convert(body, "UTF-8").value_or(std::string());
}

}  // namespace quorvan
