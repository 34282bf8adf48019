#pragma once

// The service's address-book actions: backing a device's address book up to the machine center,
// listing the stored versions (with paging snapshots held in memory) and restoring a version to
// the device, for the active machine profile or for an installed print queue bound to its own
// setup code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "core/ricoh/ricoh_web_image_monitor.h"
#include "core/strict_json.h"
#include "service/profile_transaction.h"
#include "service/service_collaborators.h"

namespace quorvan {

inline constexpr std::uint64_t MAX_SERVICE_FILE_BYTES = 33554432;
inline constexpr std::size_t MAX_QUEUE_REFERENCE_BYTES = 4096;
inline constexpr int ADDRESS_BOOK_LIST_LIMIT = 1000;
inline constexpr std::int64_t INSTALLED_PAGE_ITEMS = 100;

// The device side of a backup or restore (a Ricoh Web Image Monitor session).
class AddressBookDevice {
 public:
  virtual ~AddressBookDevice() = default;
  virtual void login() = 0;
  virtual RicohAddressBookBackup download_address_book_backup(const std::filesystem::path& destination_dir) = 0;
  virtual RicohAddressBookRestoreResult restore_address_book(const std::filesystem::path& path) = 0;
  virtual void logout() noexcept = 0;
};

using AddressBookDeviceFactory =
    std::function<std::unique_ptr<AddressBookDevice>(const std::string& printer_address, const Deadline& deadline)>;

// A Web Image Monitor client for the address with the default administrator account.
std::unique_ptr<AddressBookDevice> ricoh_address_book_device(const std::string& printer_address,
                                                             const Deadline& deadline);

struct AddressBookServices {
  ServiceBackend backend;
  InstalledPrinterLister list_printers;
  AddressBookDeviceFactory device = ricoh_address_book_device;
};

// The profile's setup code and canonical printer address, checked against the committed
// profile and reference.
struct AddressBookContext {
  std::string setup_code;
  std::string printer_address;
};

AddressBookContext address_book_context(std::string_view printer_id, std::string_view profile_id,
                                        std::string_view machine_center_origin);

// Reads a file a device client produced: it must lie inside `root` (links resolved) and hold
// 1 to 32 MiB, exactly as many bytes as its size said.
std::string read_bounded_service_file(const std::filesystem::path& path, const std::filesystem::path& root);

// The queue's reference file: "address_book_" + hex SHA-256 of the queue name + ".json".
std::filesystem::path queue_address_book_reference_path(std::string_view queue_name);

Json upload_address_book(const std::string& printer_address, std::string_view profile_id, std::string_view setup_code,
                         const Deadline& deadline, const AddressBookServices& services);
Json restore_address_book(const std::string& printer_address, std::string_view profile_id,
                          std::string_view setup_code, std::string_view version_id, const Deadline& deadline,
                          bool activate, const AddressBookServices& services);

Json backup_address_book_for_service(std::string_view printer_id, std::string_view profile_id,
                                     const Deadline& deadline, const AddressBookServices& services);
Json list_address_book_versions_for_service(std::string_view printer_id, const Deadline& deadline,
                                            const AddressBookServices& services);
Json restore_address_book_for_service(std::string_view printer_id, std::string_view profile_id,
                                      std::string_view version_id, const Deadline& deadline,
                                      const AddressBookServices& services);

// operation: "upload", "list" or "restore". Answers the operation's result, a page, or
// {"result_code": "needs_setup_code", "message"}.
Json installed_address_book(const std::string& queue_name, const std::string& operation, const std::string& setup_code,
                            const std::string& version_id, const std::optional<std::string>& cursor,
                            const Deadline& deadline, const AddressBookServices& services);

// `value` when it is an object; else RuntimeError "{operation} returned an invalid result.".
Json mapping_result(const Json& value, std::string_view operation);

// Pages a version listing from a frozen copy: the first page lists, later pages come from a
// snapshot taken under a single-use "s1." cursor. At most 16 snapshots, each for 300 seconds.
class AddressBookVersionPager {
 public:
  static constexpr std::size_t MAX_SNAPSHOTS = 16;
  static constexpr std::size_t MAX_RECORDS = 1000;
  static constexpr double SNAPSHOT_TTL_SECONDS = 300.0;
  static constexpr std::string_view CURSOR_PREFIX = "s1.";

  using Provider = std::function<Json(const std::string& printer_id, const Deadline& deadline)>;

  explicit AddressBookVersionPager(Provider provider, Clock clock = nullptr);
  // Throws ProtocolError "invalid_cursor" for an unknown, used, expired or foreign cursor.
  Json page(const std::string& printer_id, const std::optional<std::string>& cursor, std::int64_t limit,
            const Deadline& deadline);
  std::size_t snapshot_count() const;

 private:
  struct Snapshot {
    std::string token;
    std::string printer_id;
    Json records;
    std::string inner_cursor;
    double expires_at;
  };
  double now() const;
  void drop_expired_locked(double now);

  Provider provider_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::list<Snapshot> snapshots_;  // insertion order
};

}  // namespace quorvan
