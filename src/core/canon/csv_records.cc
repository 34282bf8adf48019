/*
 * Converts between CSV text and records. Both readers share one character loop that tracks whether
 * it is inside quotes; they differ in whether a line feed outside quotes ends the record. The
 * writer adds quotes where a plain field would be split or taken for a comment or blank line.
 */
#include "core/canon/csv_records.h"

namespace quorvan {
namespace {

// Reads one record starting at `pos`; stops after its LF when `stop_at_line_end` is set.
CsvRecord read_one(std::string_view text, std::size_t& pos, bool stop_at_line_end) {
  CsvRecord record;
  std::string field;
  bool quoted = false;
  bool content = false;  // anything but the ending LF seen
  while (pos < text.size()) {
    char c = text[pos++];
    if (quoted) {
      content = true;
      // Looks one character ahead to tell a doubled quote from a closing one: "a""b"c reads as
      // a"bc.
      if (c == '"') {
        if (pos < text.size() && text[pos] == '"') {
          field += '"';
          ++pos;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    // A quote opens a quoted field only at the field's start; later ones are plain text.
    if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
    } else if (stop_at_line_end && c == '\n') {
      if (!field.empty() && field.back() == '\r') field.pop_back();
      // A line holding just "" has set content, so it gives one empty field instead of an empty
      // record.
      if (!content) return record;  // empty line
      record.push_back(std::move(field));
      return record;
    } else {
      field += c;
    }
    content = true;
  }
  // Covers a last record without a line feed; "a," still yields its empty second field.
  if (content) record.push_back(std::move(field));
  return record;
}

bool needs_quotes(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

bool blank(std::string_view field) {
  return field.find_first_not_of(" \t\v\f") == std::string_view::npos;
}

// A record must not read back as a comment line or a blank line.
bool first_needs_quotes(const CsvRecord& record) {
  // Needs a non-empty record, which the writer's loop guarantees.
  std::string_view first = record.front();
  std::size_t start = first.find_first_not_of(" \t\v\f");
  if (start != std::string_view::npos && first[start] == '#') return true;
  return record.size() == 1 && blank(first);
}

}  // namespace

std::vector<CsvRecord> read_csv_records(std::string_view text) {
  std::vector<CsvRecord> records;
  std::size_t pos = 0;
  while (pos < text.size()) records.push_back(read_one(text, pos, true));
  return records;
}

CsvRecord read_csv_record(std::string_view line) {
  std::size_t pos = 0;
  CsvRecord record = read_one(line, pos, false);
  // Callers get at least one field, even for an empty line.
  if (record.empty()) record.emplace_back();
  return record;
}

std::string write_csv_record(const CsvRecord& record) {
  std::string out;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i) out += ',';
    const std::string& field = record[i];
    if (!needs_quotes(field) && !(i == 0 && first_needs_quotes(record))) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

}  // namespace quorvan
