#pragma once

// Stored address-book versions as the window lists them: upload times, newest-first ordering,
// the selection of the version dialog and the texts of its buttons.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.h"

namespace quorvan {

// Microseconds since 1970-01-01 UTC of an ISO 8601 time ("Z" or an offset; no zone means UTC),
// after trimming; nullopt for empty, unparsable or out-of-range text.
std::optional<std::int64_t> address_book_upload_time(std::string_view text);

// The mappings whose `id` is a whole number above 0 (not a boolean), those with an upload time
// first, newest first, then those without; equal keys keep the service's order.
std::vector<Json> order_address_book_versions(const Json& items);

// The id of a listed version (a positive whole number).
std::int64_t address_book_version_id(const Json& version);

class AddressBookVersionSelection {
 public:
  // Orders the items; the newest version is selected, none when the list is empty.
  explicit AddressBookVersionSelection(const Json& items);

  const std::vector<Json>& versions() const { return versions_; }
  std::optional<std::int64_t> selected() const { return selected_; }
  // Selects a listed id; false (selection unchanged) for any other id.
  bool select(std::int64_t id);

 private:
  std::vector<Json> versions_;
  std::optional<std::int64_t> selected_;
};

// The two lines of a version's button: "Latest · " before the file name of the first version,
// then the upload time as received or "Upload time unavailable".
std::string version_button_text(const Json& version, bool latest);

}  // namespace quorvan
