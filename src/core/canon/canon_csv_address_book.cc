/*
 * Adds one entry to the text of a CSV address-book export, or replaces the rows of its name, and
 * answers whether a name is taken. Both public functions take the same path:
 * check_canon_csv_structure rejects raw bytes over the limits, split_canon_csv separates header
 * lines from the body, and read_table turns the body into rows as wide as the column row. Rows are
 * matched by the name that CsvTable::row_name finds. The updated export is written anew from the
 * table, so the input's own quoting is not carried over.
 */
#include "core/canon/canon_csv_address_book.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/canon/ascii_text.h"
#include "core/canon/canon_csv_structure.h"
#include "core/canon/canon_duplicate_entry_error.h"
#include "core/canon/canon_entry_columns.h"
#include "core/canon/csv_records.h"
#include "core/unicode_text.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

// Order is priority: row_name takes the first of these columns that exists and is non-empty in the
// row.
constexpr std::array<std::string_view, 6> ROW_NAME_COLUMNS = {"cn",   "display_name",     "name",
                                                              "Name", "Destination Name", "Name/Address"};
constexpr std::array<std::string_view, 4> KEPT_ON_OVERWRITE = {"indxid", "uuid", "accesscode", "cnreadlang"};

struct CsvTable {
  std::vector<std::string> columns;
  std::vector<CsvRecord> rows;  // each exactly columns.size() fields

  std::optional<std::size_t> column(std::string_view name) const {
    auto it = std::find(columns.begin(), columns.end(), name);
    if (it == columns.end()) return std::nullopt;
    return static_cast<std::size_t>(it - columns.begin());
  }

  std::string row_name(const CsvRecord& row) const {
    for (std::string_view name : ROW_NAME_COLUMNS)
      if (auto index = column(name); index && !row[*index].empty()) return row[*index];
    return {};
  }
};

CsvTable read_table(const std::string& body) {
  CsvTable table;
  std::vector<CsvRecord> records = read_csv_records(body);
  if (records.empty()) {
    table.columns = CANON_DEFAULT_CSV_COLUMNS;
    return table;
  }
  table.columns = std::move(records.front());
  for (std::size_t i = 1; i < records.size(); ++i) {
    CsvRecord row = std::move(records[i]);
    // Short rows gain empty fields and surplus fields are cut, which lets later code index a row
    // by a column's position.
    row.resize(table.columns.size());
    table.rows.push_back(std::move(row));
  }
  return table;
}

// A decimal integer (optional sign, surrounding spaces allowed) as its digits without leading
// zeros; nullopt when the text is not one or is negative.
std::optional<std::string> non_negative_integer(std::string_view text) {
  text = trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return std::string(text);
}

// Needs digits without leading zeros, as non_negative_integer returns them: then the longer number
// is the larger, so "99" is below "201", and equal lengths compare digit by digit.
bool decimal_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Works on text, so a long indxid cannot overflow. The carry runs from the right: "299" becomes
// "300", while "999" turns into "000" and gets a "1" in front.
std::string decimal_plus_one(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

}  // namespace

std::string update_canon_csv_address_book(std::string_view content, const CanonAddressBookEntry& entry,
                                          bool overwrite) {
  check_canon_csv_structure(content);
  CanonCsvParts parts = split_canon_csv(content);
  CsvTable table = read_table(parts.body);

  std::map<std::string, std::string> values = canon_entry_column_values(entry);
  CsvRecord new_row;
  new_row.reserve(table.columns.size());
  for (const std::string& column : table.columns) {
    auto it = values.find(column);
    new_row.push_back(it == values.end() ? std::string() : it->second);
  }

  std::string wanted = to_lower(entry.display_name);
  bool replaced = false;
  for (CsvRecord& row : table.rows) {
    if (to_lower(table.row_name(row)) != wanted) continue;
    if (!overwrite) throw CanonDuplicateEntryError("Canon address book entry '" + entry.display_name + "' already exists.");
    // A copy, not a move: several rows can carry the name, and each of them needs the new values.
    CsvRecord replacement = new_row;
    // Walks the positions instead of calling column(), so a repeated column name is kept at each
    // place. Where the old field is empty the new value stays, such as a fresh uuid.
    for (std::string_view kept : KEPT_ON_OVERWRITE)
      for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i] == kept && !row[i].empty()) replacement[i] = row[i];
    row = std::move(replacement);
    replaced = true;
  }
  if (!replaced) {
    if (auto index = table.column("indxid")) {
      // Ids that are not non-negative integers are passed over: "7", "315" and "abc" lead to 316,
      // and a table without rows to 201.
      std::string highest = "200";
      for (const CsvRecord& row : table.rows)
        if (auto number = non_negative_integer(row[*index]); number && decimal_less(highest, *number))
          highest = *number;
      new_row[*index] = decimal_plus_one(highest);
    }
    table.rows.push_back(std::move(new_row));
  }

  std::string out = "\xEF\xBB\xBF";
  for (const std::string& line : parts.header_lines) out += line + "\n";
  if (!parts.header_lines.empty()) out += "\n";
  out += write_csv_record(table.columns);
  for (const CsvRecord& row : table.rows) out += write_csv_record(row);
  return out;
}

bool canon_csv_contains_entry(std::string_view content, std::string_view display_name) {
  check_canon_csv_structure(content);
  std::string wanted = to_lower(strip_unicode_space(display_name));
  // Without this, an empty request would match a row that has no name.
  if (wanted.empty()) return false;
  CanonCsvParts parts = split_canon_csv(content);
  CsvTable table = read_table(parts.body);
  for (const CsvRecord& row : table.rows)
    if (to_lower(strip_unicode_space(table.row_name(row))) == wanted) return true;
  return false;
}

}  // namespace quorvan
