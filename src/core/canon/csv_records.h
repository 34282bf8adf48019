#pragma once

// Standard comma-separated records: fields split at commas, a field in double quotes may hold
// commas, line feeds and doubled quotes. Pure functions over text.

#include <string>
#include <string_view>
#include <vector>

namespace quorvan {

using CsvRecord = std::vector<std::string>;

// Reads every record of `text`. Records end at LF (a CR directly before it is dropped); an empty
// line gives an empty record. Inside quotes a doubled quote is one quote and line ends belong to
// the field; text after a closing quote is kept as it stands; an unterminated quote runs to the end.
std::vector<CsvRecord> read_csv_records(std::string_view text);

// Reads `line` as one record (line ends are field text).
CsvRecord read_csv_record(std::string_view line);

// Writes one record ended by LF. A field is quoted only when it holds a comma, a double quote, CR
// or LF, or when the record would otherwise read back as a "#" comment line or a blank line (a
// first field starting with "#", a lone blank field).
std::string write_csv_record(const CsvRecord& record);

}  // namespace quorvan
