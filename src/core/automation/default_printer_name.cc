/*
 * Builds a print-queue name from a model and a machine code, working on code points so that
 * neither the replacement nor the cut can split a UTF-8 sequence.
 */
#include "core/automation/default_printer_name.h"

#include "core/unicode_text.h"

namespace quorvan {
namespace {

constexpr std::size_t MAX_QUEUE_NAME_CHARACTERS = 200;

std::string clean_part(std::string_view text, const char* fallback) {
  std::u32string cleaned = decode_utf8(text);
  for (char32_t& c : cleaned) {
    bool forbidden = c == U'\\' || c == U',' || c == U'*' || c == U'?' || c == U'[' || c == U']';
    // Replacement comes before trimming, so a lone "?" becomes "-" and does not give way to the
    // fallback.
    if (forbidden || !is_printable_code_point(c)) c = U'-';
  }
  std::string result = strip_unicode_space(encode_utf8(cleaned));
  return result.empty() ? fallback : result;
}

}  // namespace

std::string default_printer_name(std::string_view model, std::string_view machine_code) {
  std::u32string name = decode_utf8("Quorvan " + clean_part(model, "Printer") + " - " +
                                    clean_part(machine_code, "Unassigned"));
  // Cutting comes before the trailing trim, because the cut itself can leave a space at the end.
  if (name.size() > MAX_QUEUE_NAME_CHARACTERS) name.resize(MAX_QUEUE_NAME_CHARACTERS);
  while (!name.empty() && is_unicode_space(name.back())) name.pop_back();
  return encode_utf8(name);
}

}  // namespace quorvan
