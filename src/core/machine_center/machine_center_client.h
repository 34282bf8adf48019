#pragma once

// Client of the machine center, the maker's backend: bootstrap by setup code, address-book
// versions, counter readings, setup results and the printer's address.
//
// Every exchange is bounded: one Deadline covers connecting, sending and reading (requests with a
// deadline run on the hard-deadline workers of core/hard_deadline.h); redirects are never
// followed; TLS certificates are always verified; every body has a byte cap and is read in
// pieces; downloads go to "<name>.tmp" beside the destination, are checked (size, SHA-256) and
// only then renamed into place.
//
// Every failure is a MachineCenterError whose message is fit to show users; the transport's own
// error text never reaches it. Disk failures while storing a download are OsError.
//
// A client object serves one operation at a time; build one per operation. The counter token is
// a secret: it is only ever sent in the Authorization header and never logged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/device/bounded_http.h"
#include "core/deadline.h"
#include "core/machine_center/machine_center_error.h"
#include "core/machine_center/machine_center_urls.h"
#include "core/strict_json.h"
#include "utils/errors.h"

namespace quorvan {

inline constexpr double DEFAULT_CONNECT_TIMEOUT_SECONDS = 3.0;
inline constexpr double DEFAULT_READ_TIMEOUT_SECONDS = 8.0;
// Per-request transport timeouts (connect, read) when no deadline cuts them.
inline const HttpTimeout DEFAULT_TIMEOUT{DEFAULT_CONNECT_TIMEOUT_SECONDS, DEFAULT_READ_TIMEOUT_SECONDS};
inline constexpr std::uint64_t MAX_PROFILE_RESPONSE_BYTES = 262144;
inline constexpr std::uint64_t MAX_ADDRESS_BOOK_BYTES = 33554432;
inline constexpr std::uint64_t MAX_VERSION_LIST_RESPONSE_BYTES = 2097152;
inline constexpr std::uint64_t MAX_MUTATION_RESPONSE_BYTES = 65536;
inline constexpr std::size_t STREAM_CHUNK_BYTES = 65536;
// Source name sent with counter readings and, by default, with setup results.
inline constexpr const char* SOURCE_NAME = "Quorvan AI Printer Deskwright";
// Source name sent with a printer address update.
inline constexpr const char* ADDRESS_UPDATE_SOURCE = "Quorvan Deskwright";
// Most version-list items ever returned, whatever limit the caller asks for.
inline constexpr int MAX_VERSION_LIST_ITEMS = 50;

// What a download stored.
struct AddressBookDownloadResult {
  std::filesystem::path path;         // final location
  std::string filename;               // last component of path
  std::uint64_t size_bytes = 0;       // bytes written
  std::string sha256;                 // lowercase hex SHA-256 of the bytes written
  std::optional<bool> size_verified;  // set (true) when an expected size was given
  std::optional<bool> sha256_verified;  // set (true) when an expected digest was given

  // "<filename> saved." or, when checks ran, e.g. "book.csv saved (size verified, SHA-256 verified)."
  std::string status_message() const;
};

// Expectations and name of a download.
struct AddressBookDownloadOptions {
  std::string filename;                           // stored under safe_storage_name(filename, "address_book.bin")
  std::string expected_sha256;                    // trimmed and lowercased; empty = not checked
  std::optional<std::int64_t> expected_size_bytes;  // nullopt = not checked
};

struct MachineCenterClientOptions {
  // Connection state to use; must verify TLS. Absent: the client makes its own session.
  std::shared_ptr<HttpSession> session;
  // PEM bundle that replaces the system trust store for the client's own session (settings'
  // machine_center_ca_bundle); empty = system store. Ignored when a session is given.
  std::filesystem::path ca_bundle;
  // Connect and read socket timeouts; a deadline cuts them further.
  HttpTimeout timeout = DEFAULT_TIMEOUT;
  // Bearer credential for counters, setup results and the address update.
  std::string counter_token;
};

namespace machine_center_detail {
struct Operation;
}

// The bootstrap answer: one JSON object (a repeated key keeps its last value). Throws
// MachineCenterError for malformed JSON or any other value.
Json parse_bootstrap_answer(std::string_view body);

// The version-list answer: a JSON array of objects; at most `wanted` items are kept, each with
// "original_filename" set from its file name (or the default name). Throws MachineCenterError.
Json parse_version_list_answer(std::string_view body, int wanted);

class MachineCenterClient {
 public:
  // Throws MachineCenterError when the base URL is unusable, ValueError for a session that does
  // not verify TLS.
  explicit MachineCenterClient(std::string_view base_url, MachineCenterClientOptions options = {});

  const std::string& base_url() const { return base_url_; }

  // base + "/api/v1/deskwright/bootstrap/" + code; 422 "Setup code must be exactly 6 digits.".
  std::string bootstrap_url(std::string_view code) const;
  // The version list URL, and one version's URL (422 "Address-book version ID must be positive.").
  std::string version_list_url(std::string_view code) const;
  std::string version_url(std::string_view code, std::int64_t id) const;
  std::string resolve_download_url(std::string_view reference) const;

  // GET the bootstrap: a JSON object (repeated keys allowed, the last wins).
  Json fetch_machine_profile(std::string_view code, const std::optional<Deadline>& deadline = std::nullopt);

  // GET the bootstrap's download_url (resolved on the base origin) into destination_dir.
  AddressBookDownloadResult download_address_book(std::string_view code, std::string_view download_url,
                                                  const std::filesystem::path& destination_dir,
                                                  const AddressBookDownloadOptions& options = {},
                                                  const std::optional<Deadline>& deadline = std::nullopt);

  // POST one multipart file part "file"; 422 "Address-book backup is empty." for empty content.
  // Returns the answer object ({} for an empty answer).
  Json upload_address_book_by_code(std::string_view code, std::string_view filename, std::string_view content,
                                   std::string_view content_type = "",
                                   const std::optional<Deadline>& deadline = std::nullopt);

  // GET the version list: at most min(limit clamped to 1..1000, 50) objects in the backend's
  // order, each with "original_filename" set to its first non-empty name.
  Json list_address_book_versions_by_code(std::string_view code, int limit = MAX_VERSION_LIST_ITEMS,
                                          const std::optional<Deadline>& deadline = std::nullopt);

  AddressBookDownloadResult download_address_book_version_by_code(
      std::string_view code, std::int64_t id, const std::filesystem::path& destination_dir,
      const AddressBookDownloadOptions& options, const std::optional<Deadline>& deadline = std::nullopt);

  Json activate_address_book_version_by_code(std::string_view code, std::int64_t id,
                                             const std::optional<Deadline>& deadline = std::nullopt);

  // POST the counter payload with the bearer token. 422 for a blank machine code (not sent
  // otherwise); 401 "Load a fresh setup code to enable device reporting." for an unusable token.
  Json report_counters(std::string_view machine_code, const Json& payload,
                       const std::optional<Deadline>& deadline = std::nullopt);

  // POST {"status", "message"?, "source"?, "payload"?} with the bearer token.
  Json record_setup_result(std::string_view machine_code, std::string_view status,
                           const std::optional<std::string>& message = std::nullopt,
                           const std::optional<std::string>& source = std::nullopt,
                           const std::optional<Json>& payload = std::nullopt,
                           const std::optional<Deadline>& deadline = std::nullopt);

  // PATCH {"ip_address", "source"} to ip_address_url (resolved on the base origin) or to
  // base + "/api/v1/deskwright/ip-address". 422 when printer_ip is not an IPv4 or IPv6 address.
  Json update_printer_ip(std::string_view printer_ip, const std::optional<std::string>& ip_address_url = std::nullopt,
                         const std::optional<Deadline>& deadline = std::nullopt);

 private:
  using Operation = machine_center_detail::Operation;
  void exchange(const Operation& operation, HttpRequest request, std::uint64_t cap,
                const std::optional<Deadline>& deadline, std::function<void(std::string_view)> sink);
  std::string read_body(const Operation& operation, HttpRequest request, std::uint64_t cap,
                        const std::optional<Deadline>& deadline);
  Json mutation(const Operation& operation, HttpRequest request, const std::optional<Deadline>& deadline);
  AddressBookDownloadResult download_to(const std::string& url, const std::filesystem::path& destination_dir,
                                        const AddressBookDownloadOptions& options,
                                        const std::optional<Deadline>& deadline);
  HttpFields bearer_headers() const;

  std::string base_url_;
  std::shared_ptr<HttpSession> session_;
  HttpTimeout timeout_;
  std::string counter_token_;
};

}  // namespace quorvan
