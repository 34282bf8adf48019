/*
 * Bounds a CSV export and then cuts it into header lines and body. check_canon_csv_structure comes
 * first and scans the raw bytes by LF, stopping at the first broken limit, so that the copying and
 * parsing that follow work on bounded input. split_canon_csv then decodes the text and cuts it at
 * the wider set of Unicode line boundaries.
 */
#include "core/canon/canon_csv_structure.h"

#include "core/canon/ascii_text.h"
#include "core/canon/csv_records.h"
#include "core/unicode_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Length promised by the lead byte; 0 for a byte that cannot lead, such as a continuation byte or
// 0xC0. The bytes that follow are not looked at here, so drop_invalid_utf8 checks the whole
// sequence.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Length in bytes of the line boundary starting at `pos`, or 0.
std::size_t line_boundary(std::string_view text, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  // CR LF counts as one boundary of two bytes; otherwise it would yield an extra empty line.
  if (c == '\r') return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) return 1;
  std::string_view rest = text.substr(pos);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

}  // namespace

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = utf8_sequence_length(static_cast<unsigned char>(bytes[pos]));
    if (length == 1) {
      out += bytes[pos++];
    } else if (length && pos + length <= bytes.size() && is_valid_utf8(bytes.substr(pos, length))) {
      out.append(bytes.substr(pos, length));
      pos += length;
    } else {
      // Drops one byte, not the promised length, so text after a broken lead survives: of the
      // bytes E2 41, E2 goes and "A" stays.
      ++pos;
    }
  }
  return out;
}

void check_canon_csv_structure(std::string_view content) {
  if (content.size() > MAX_CANON_PARSEABLE_CSV_BYTES) throw ValueError(CANON_CSV_SIZE_MESSAGE);
  std::size_t lines = 0;
  std::size_t headers = 0;
  std::size_t rows = 0;
  bool in_body = false;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    end = end == std::string_view::npos ? content.size() : end + 1;
    std::string_view line = content.substr(pos, end - pos);
    bool first = pos == 0;
    pos = end;
    if (line.size() > MAX_CANON_CSV_LINE_BYTES) throw ValueError(CANON_CSV_LINE_MESSAGE);
    if (++lines > MAX_CANON_CSV_PHYSICAL_LINES) throw ValueError(CANON_CSV_ROWS_MESSAGE);
    if (first && line.starts_with(BOM)) line.remove_prefix(BOM.size());
    std::string_view trimmed = trim_ascii(line);
    if (in_body) {
      // Blank lines do not count as rows, but they have already counted towards the physical line
      // limit.
      if (!trimmed.empty() && ++rows > MAX_CANON_CSV_ROWS) throw ValueError(CANON_CSV_ROWS_MESSAGE);
      continue;
    }
    if (trimmed.empty()) continue;
    if (trimmed.starts_with(BOM)) trimmed.remove_prefix(BOM.size());
    if (trimmed.starts_with('#')) {
      if (++headers > MAX_CANON_CSV_HEADER_LINES) throw ValueError(CANON_CSV_HEADER_MESSAGE);
      continue;
    }
    // The column row.
    in_body = true;
    if (!is_valid_utf8(line)) throw ValueError(CANON_CSV_COLUMN_ROW_ENCODING_MESSAGE);
    if (read_csv_record(line).size() > MAX_CANON_CSV_COLUMNS) throw ValueError(CANON_CSV_COLUMNS_MESSAGE);
  }
}

// Header lines and body are copied out of the local decoded text, so the result does not refer to
// it.
CanonCsvParts split_canon_csv(std::string_view content) {
  std::string text = drop_invalid_utf8(content);
  std::string_view rest = text;
  if (rest.starts_with(BOM)) rest.remove_prefix(BOM.size());
  CanonCsvParts parts;
  bool in_body = false;
  auto take_line = [&](std::string_view line) {
    std::string trimmed = strip_unicode_space(line);
    if (trimmed.empty()) return;
    if (!in_body && trimmed.starts_with('#')) {
      if (ascii_lower(line).find("crypto ") == std::string::npos) parts.header_lines.emplace_back(line);
      return;
    }
    // LF goes in before a line, not after it, so the body ends without one. Once the body has
    // begun, a "#" line is data.
    if (in_body) parts.body += '\n';
    in_body = true;
    parts.body.append(line);
  };
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t boundary = line_boundary(rest, pos);
    if (!boundary) {
      ++pos;
      continue;
    }
    take_line(rest.substr(start, pos - start));
    pos += boundary;
    start = pos;
  }
  // The last line may lack a line end, in which case the loop has not handed it over.
  if (start < rest.size()) take_line(rest.substr(start));
  return parts;
}

}  // namespace quorvan
