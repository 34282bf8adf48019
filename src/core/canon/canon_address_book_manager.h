#pragma once

// Writes one entry into a Canon device's address book through its Remote UI: find and pin the
// Remote UI origin, log in, detect the model, find the export and import pages (direct links
// or the imageRUNNER address-lists pages), export (with a backup file), edit, import, verify.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/device/bounded_http.h"
#include "core/canon/canon_address_book_entry.h"
#include "core/canon/canon_model_profiles.h"
#include "core/deadline.h"
#include "core/device/device_connection.h"

namespace quorvan {

inline constexpr std::uint64_t MAX_CANON_HTML_BYTES = 1048576;
inline constexpr std::uint64_t MAX_CANON_EXPORT_BYTES = 33554432;
inline constexpr std::size_t CANON_RESPONSE_CHUNK_BYTES = 65536;

// Longest socket wait per stage, in seconds (cut to the deadline's remaining time).
inline constexpr double CANON_PAGE_SECONDS = 10.0;     // root, meta refresh, login, verification page
inline constexpr double CANON_ADDRESS_SECONDS = 12.0;  // address pages, export and import preparation
inline constexpr double CANON_EXPORT_SECONDS = 20.0;
inline constexpr double CANON_IMPORT_SECONDS = 30.0;

struct CanonAddressBookResult {
  bool success = false;
  std::string message;
  std::string model_name = "Unknown Canon model";
  // "remote_ui_unreachable", "login", "manual_required", "export", "backup",
  // "unsupported_format", "import", "verify", or "import_export" on success.
  std::string workflow = "unknown";
  std::string backup_path;
  std::optional<CanonModelProfile> profile;
};

// An export: the backup file written (empty when none), the bytes and the file name. Empty
// bytes mean the export failed (the reason is in the log).
struct CanonExport {
  std::string backup_path;
  std::string content;
  std::string filename;
};

// The imageRUNNER address-lists page.
struct CanonAddressListsPage {
  std::string url;
  std::string text;
};

class CanonAddressBookManager {
 public:
  // Throws ValueError "Canon device IP/hostname is invalid." for a bad host. The backup directory
  // defaults to the device's machine address-book directory plus "backups"; the session to a new
  // one verifying TLS as the connection says.
  explicit CanonAddressBookManager(DeviceConnection connection,
                                   std::optional<std::filesystem::path> backup_directory = std::nullopt,
                                   std::optional<HttpSession> session = std::nullopt,
                                   std::optional<Deadline> deadline = std::nullopt);

  // Runs the whole workflow. Stage failures are results; entry validation, duplicate and limit
  // errors of the file editing, a missing or malformed profile file and a deadline expiry outside
  // the export stages are thrown.
  CanonAddressBookResult create_or_update_entry(const CanonAddressBookEntry& entry, bool backup = true,
                                                bool overwrite = false);

  // The stages.
  std::string connect_remote_ui();  // the Remote UI page text, or empty
  bool login(const std::string& html);
  std::string detect_model_name(const std::string& html) const;
  std::optional<std::string> find_address_book_export_url(const std::string& html);
  std::optional<std::string> find_address_book_import_url(const std::string& html);
  std::optional<CanonAddressListsPage> open_address_lists_page();
  CanonExport export_backup(const std::string& export_url, const CanonAddressBookEntry& entry, bool save_backup);
  std::string update_exported_address_book(const std::string& content, const std::string& ext,
                                           const CanonAddressBookEntry& entry, bool overwrite) const;
  bool import_address_book(const std::string& import_url, const std::string& content, const std::string& filename);
  bool verify_entry(const CanonAddressBookEntry& entry);

  // Profiles used by the workflow instead of the program's data file.
  void set_model_profiles(std::vector<CanonModelProfile> profiles) { profiles_ = std::move(profiles); }

  const std::string& base_url() const { return base_url_; }
  const std::string& last_connection_error() const { return last_connection_error_; }
  const std::string& last_address_list_id() const { return last_address_list_id_; }
  const std::filesystem::path& backup_directory() const { return backup_directory_; }

 private:
  HttpResponse send(HttpRequest request, double stage_seconds, std::uint64_t cap = MAX_CANON_HTML_BYTES);
  HttpResponse get(const std::string& url, double stage_seconds, std::uint64_t cap = MAX_CANON_HTML_BYTES,
                   const std::string& referer = "");
  HttpResponse post_form(const std::string& url, HttpFields fields, double stage_seconds, const std::string& referer,
                         std::uint64_t cap = MAX_CANON_HTML_BYTES);
  void check_origin(const std::string& url) const;
  std::string resolve(const std::string& base, const std::string& reference) const;
  std::optional<std::string> try_candidate(const std::string& url, bool after_tls_retry, std::vector<std::string>& failures);
  CanonExport export_address_lists(const std::string& export_url, const CanonAddressBookEntry& entry, bool save_backup);
  CanonExport export_direct(const std::string& export_url, bool save_backup);
  std::string save_backup_file(const std::string& filename, const std::string& content);

  DeviceConnection connection_;
  std::filesystem::path backup_directory_;
  HttpSession session_;
  std::optional<Deadline> deadline_;
  std::optional<std::vector<CanonModelProfile>> profiles_;
  std::string base_url_;
  std::string candidate_origin_;
  std::string last_connection_error_;
  std::string last_address_list_id_ = "1";
};

}  // namespace quorvan
