#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/strict_json.h"

namespace quorvan::machine_center {

// The reference machine center's records, kept in "<state dir>/state.json" (rewritten atomically
// after every change) with the address-book files under "<state dir>/books/<id>.bin".
//
// state.json:
//   {"machines": [machine...], "next_version_id": n,
//    "counter_reports": [...], "setup_results": [...], "ip_updates": [...]}
// machine:
//   {"code": "123456", "machine_code", "machine_name", "machine_uuid", "customer_name",
//    "machine_model", "serial_number", "vendor", "location", "ip_address", "printer_id",
//    "counter_token", "expires_at" (ISO 8601 UTC; past = the code answers 404), "metadata",
//    "faults": ["..."], "address_books": [version...]}
// version:
//   {"id", "filename", "content_type", "sha256", "size_bytes", "uploaded_at", "active"}
class ReferenceState {
 public:
  // Loads state.json when present (a fresh state otherwise).
  explicit ReferenceState(std::filesystem::path directory);

  // Adds or replaces the machines of a seed document {"machines": [...]}. A seed machine may carry
  // "address_book": {"filename", "content_type"?, and "content" (text) or "generated_size"
  // (deterministic bytes)}, or a list of them, stored as its versions (the last one active). Throws std::runtime_error.
  void seed(const Json& document);
  // Adds a demo machine answering `code` with a small CSV address book.
  void seed_demo_machine(const std::string& code);

  std::mutex& mutex() { return mutex_; }
  Json& data() { return data_; }
  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path book_path(std::int64_t id) const;

  // Machine index by setup code or bearer token; nullopt when none.
  std::optional<std::size_t> machine_by_code(const std::string& code) const;
  std::optional<std::size_t> machine_by_token(const std::string& token) const;
  // True when the machine's "expires_at" lies in the past.
  bool expired(const Json& machine) const;

  // Stores `content` as a new version of machine `index` and makes it the active one.
  Json add_version(std::size_t index, const std::string& filename, const std::string& content_type,
                   const std::string& content);
  // Writes state.json.
  void save();

 private:
  std::filesystem::path directory_;
  std::mutex mutex_;
  Json data_;
};

std::string sha256_hex(std::string_view data);
std::string iso_now();

}  // namespace quorvan::machine_center
