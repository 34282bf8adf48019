#pragma once

// Downloads a Ricoh device's whole address book as the device's own backup file and uploads
// such a file to restore it, through Web Image Monitor's Address Book Maintenance pages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/device/bounded_http.h"
#include "core/deadline.h"
#include "utils/errors.h"

namespace quorvan {

inline constexpr std::uint64_t MAX_ADDRESS_BOOK_BACKUP_BYTES = 33554432;
inline constexpr std::size_t WIM_STREAM_CHUNK_BYTES = 65536;

// Every refusal of this client, with a fixed message meant for the user.
class RicohWimError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct RicohAddressBookBackup {
  std::filesystem::path path;  // the saved file
  std::string filename;        // its name
  std::uint64_t size_bytes = 0;
  std::string sha256;          // lower-case hexadecimal
};

struct RicohAddressBookRestoreResult {
  bool accepted = false;
  std::string message;
};

// The caller logs in, runs one operation and logs out in every case. HTTP-client connection
// and socket-timeout errors (HttpConnectionError, HttpSocketTimeoutError) pass through
// unchanged; everything else the device does wrong is a RicohWimError.
class RicohWebImageMonitorClient {
 public:
  // `host` is trimmed; the origin is "http://" + host. Without a session the client makes its
  // own with TLS verification off.
  RicohWebImageMonitorClient(std::string host, std::string username = "admin", std::string password = "",
                             std::optional<HttpSession> session = std::nullopt, double timeout = 10.0,
                             std::optional<Deadline> deadline = std::nullopt);

  // Logs in and keeps the page token. Throws RicohWimError on refusal.
  void login();
  // Saves the backup as "ricoh_<YYYYMMDD_HHMMSS>_<name>" in destination_dir (created when
  // missing); no partial file is ever left behind.
  RicohAddressBookBackup download_address_book_backup(const std::filesystem::path& destination_dir);
  // Uploads a backup file; every refusal is thrown, so the result is always accepted.
  RicohAddressBookRestoreResult restore_address_book(const std::filesystem::path& path);
  // Best effort; never throws.
  void logout() noexcept;

  const std::string& origin() const { return origin_; }

 private:
  struct Page {
    std::string url;
    std::string text;
  };
  double request_timeout(double cap = 1e9) const;
  HttpResponse send(HttpRequest request, double cap = 1e9);
  HttpResponse get(const std::string& path, HttpFields query = {}, const std::string& referer = "");
  Page address_list();
  Page maintenance_page();
  std::string address_url(const std::string& name) const;

  std::string host_;
  std::string origin_;
  std::string username_;
  std::string password_;
  HttpSession session_;
  double timeout_;
  std::optional<Deadline> deadline_;
  std::optional<std::string> token_;
};

}  // namespace quorvan
