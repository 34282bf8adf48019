#pragma once

// Bounds on a Canon CSV export before it is parsed, and its split into header comment lines and
// the body (column row and data rows).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

inline constexpr std::size_t MAX_CANON_PARSEABLE_CSV_BYTES = 2097152;
inline constexpr std::size_t MAX_CANON_CSV_LINE_BYTES = 65536;  // one physical line with its LF
inline constexpr std::size_t MAX_CANON_CSV_HEADER_LINES = 128;
inline constexpr std::size_t MAX_CANON_CSV_COLUMNS = 128;
inline constexpr std::size_t MAX_CANON_CSV_ROWS = 5000;
inline constexpr std::size_t MAX_CANON_CSV_PHYSICAL_LINES =
    MAX_CANON_CSV_ROWS + MAX_CANON_CSV_HEADER_LINES + 2;

inline constexpr const char* CANON_CSV_SIZE_MESSAGE = "Canon CSV exceeds the parseable size limit.";
inline constexpr const char* CANON_CSV_LINE_MESSAGE = "Canon CSV line exceeds the line length limit.";
inline constexpr const char* CANON_CSV_ROWS_MESSAGE = "Canon CSV exceeds the row limit.";
inline constexpr const char* CANON_CSV_HEADER_MESSAGE = "Canon CSV exceeds the header limit.";
inline constexpr const char* CANON_CSV_COLUMNS_MESSAGE = "Canon CSV exceeds the column limit.";
inline constexpr const char* CANON_CSV_COLUMN_ROW_ENCODING_MESSAGE = "Canon CSV column row is not valid UTF-8.";

// Throws ValueError with one of the messages above when the bytes break a limit or the column
// row is not UTF-8. Physical lines end after LF.
void check_canon_csv_structure(std::string_view content);

struct CanonCsvParts {
  std::vector<std::string> header_lines;  // "#" comment lines before the body, without line ends
  std::string body;                       // non-blank body lines joined by LF (no final LF)
};

// Splits decoded text (leading BOM removed, invalid UTF-8 dropped) at every Unicode line
// boundary. Before the body, blank lines are dropped and "#" lines are header lines, except those
// containing "crypto " in any case, which are dropped; blank lines inside the body are dropped.
CanonCsvParts split_canon_csv(std::string_view content);

// UTF-8 with every byte that does not start a valid sequence dropped.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace quorvan
