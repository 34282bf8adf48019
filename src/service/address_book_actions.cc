/*
 * Backs up, lists and restores printer address books between a device and Machine Center. The
 * service's own calls get printer address and setup code from the active profile, while
 * installed_address_book() works them out for a print queue and may answer that a setup code is
 * needed. Both ways lead to the same upload and restore steps, which keep the device session only
 * as long as the device is used. Profile and reference are read together under the profile
 * transaction lock. AddressBookVersionPager hands out long version lists in pages, from snapshots
 * behind its own mutex.
 */
#include "service/address_book_actions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "core/machine_center/machine_center_urls.h"
#include "core/machine_center/machine_profile.h"
#include "core/automation/printer_config_schema.h"
#include "core/runtime_paths.h"
#include "core/protocol/service_results.h"
#include "core/unicode_text.h"
#include "service/service_config.h"
#include "utils/log.h"

namespace quorvan {

namespace fs = std::filesystem;

namespace {

LogChannel& service_log() { return log_channel(SERVICE_LOG_CHANNEL); }

// Passes the calls on to the web client, so that AddressBookServices can supply another kind of
// device in its place.
class RicohAddressBookDevice : public AddressBookDevice {
 public:
  RicohAddressBookDevice(const std::string& address, const Deadline& deadline)
      : client_(address, "admin", "", std::nullopt, 10.0, deadline) {}
  void login() override { client_.login(); }
  RicohAddressBookBackup download_address_book_backup(const fs::path& destination_dir) override {
    return client_.download_address_book_backup(destination_dir);
  }
  RicohAddressBookRestoreResult restore_address_book(const fs::path& path) override {
    return client_.restore_address_book(path);
  }
  void logout() noexcept override { client_.logout(); }

 private:
  RicohWebImageMonitorClient client_;
};

// Logs out of the device on every path.
class DeviceSession {
 public:
  // Created before login(), so a login that fails half way is logged out too. logout() is
  // noexcept, which the destructor needs while an exception unwinds.
  explicit DeviceSession(AddressBookDevice& device) : device_(device) {}
  ~DeviceSession() { device_.logout(); }
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

 private:
  AddressBookDevice& device_;
};

// An ordinary result and not an exception, so the caller can ask for a code and try again.
Json needs_setup_code(const char* message) {
  return Json{{"result_code", "needs_setup_code"}, {"message", message}};
}

// The canonical private IPv4 printer address, or the schema's error.
std::string checked_printer_address(const std::string& address) {
  Json payload = Json{{"printer_ip", strip_unicode_space(address)}, {"provision_mode", "vendor_tcpip"}};
  return validate_printer_payload(payload, true, "")["printer_ip"].get<std::string>();
}

std::string hex_sha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xAF gives "af", and the whole digest 64 characters.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

Json list_versions(MachineCenterClient& client, std::string_view setup_code, const Deadline& deadline) {
  Json records = client.list_address_book_versions_by_code(setup_code, ADDRESS_BOOK_LIST_LIMIT, deadline);
  if (!records.is_array()) throw RuntimeError("Machine Center returned an invalid backup list.");
  // Callers use find() on the records without checking again, so a single entry that is not an
  // object refuses the whole list.
  for (const auto& record : records)
    if (!record.is_object()) throw RuntimeError("Machine Center returned an invalid backup list.");
  return records;
}

// A missing member and one of another type look the same to the caller.
std::optional<std::string> text_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::unique_ptr<AddressBookDevice> ricoh_address_book_device(const std::string& printer_address,
                                                             const Deadline& deadline) {
  return std::make_unique<RicohAddressBookDevice>(printer_address, deadline);
}

// Turns the identifiers of a request into the printer address and setup code, but only if they
// name the active profile. Both the saved reference and the profile itself have to agree with
// them.
AddressBookContext address_book_context(std::string_view printer_id, std::string_view profile_id,
                                        std::string_view machine_center_origin) {
  ProfileReference reference;
  Json profile;
  {
    // Both reads happen under one lock, so a profile change cannot slip between them and pair one
    // profile's setup code with another's address.
    std::lock_guard lock(profile_transaction_lock());
    reference = load_profile_reference();
    profile = load_profile_for_service(machine_center_origin);
    bool matches = reference.printer_id == printer_id && reference.profile_id == profile_id;
    if (matches) {
      try {
        matches = profile_identity(profile) == ProfileIdentity{std::string(printer_id), std::string(profile_id)};
      } catch (const ProfileTransactionError&) {
        // A profile without a usable identity counts as a mismatch and gets the same error.
        matches = false;
      }
    }
    if (!matches) throw RuntimeError("Address-book identifiers do not match the active profile.");
  }
  std::string address;
  try {
    address = checked_printer_address(text_member(profile, "ip_address").value_or(""));
    Json full = Json{{"printer_ip", address}, {"provision_mode", "vendor_tcpip"}};
    // Called only for its exception; the result is dropped.
    validate_printer_payload(full, false, machine_center_origin);
  } catch (const ConfigSchemaError&) {
    throw RuntimeError("The active profile has no valid printer address.");
  }
  return AddressBookContext{reference.setup_code, address};
}

// Reads a whole file that has to lie inside root and hold between 1 and MAX_SERVICE_FILE_BYTES
// bytes. An empty file is an error.
std::string read_bounded_service_file(const fs::path& path, const fs::path& root) {
  std::error_code error;
  fs::path final_root = fs::canonical(root, error);
  if (error) throw RuntimeError("Address-book backup escaped the service destination.");
  // Resolves symbolic links, so a link inside root that points elsewhere is judged by its target.
  fs::path final_file = fs::canonical(path, error);
  if (error) throw RuntimeError("Address-book backup escaped the service destination.");
  auto relative = final_file.lexically_relative(final_root);
  // With root /a/b, the file /a/b/c gives "c" and passes, /a/x gives "../x" and is refused, and
  // root itself gives ".".
  if (relative.empty() || relative == "." || *relative.begin() == "..")
    throw RuntimeError("Address-book backup escaped the service destination.");
  auto invalid_size = [] { return RuntimeError("Address-book backup size is invalid."); };
  std::FILE* file = std::fopen(final_file.c_str(), "rbe");
  if (!file) throw invalid_size();
  std::uintmax_t size = fs::file_size(final_file, error);
  if (error || size < 1 || size > MAX_SERVICE_FILE_BYTES) {
    std::fclose(file);
    throw invalid_size();
  }
  std::string data;
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    data.append(buffer, got);
    // Bounds the memory used if the file grows during the read.
    if (data.size() > MAX_SERVICE_FILE_BYTES) break;
  }
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // size was within the limit, so a read that stopped above it cannot match and fails here, as
  // does a file that grew or shrank meanwhile.
  if (failed || data.size() != size) throw invalid_size();
  return data;
}

// The hash makes a file name of fixed length whatever characters the queue name holds, and the
// same queue finds its file again.
fs::path queue_address_book_reference_path(std::string_view queue_name) {
  return service_state_root() / ("address_book_" + hex_sha256(queue_name) + ".json");
}

Json upload_address_book(const std::string& printer_address, std::string_view profile_id, std::string_view setup_code,
                         const Deadline& deadline, const AddressBookServices& services) {
  fs::path destination = machine_address_book_dir(profile_id) / "backups";
  RicohAddressBookBackup backup;
  {
    auto device = services.device(printer_address, deadline);
    // Declared after device, so the logout runs before the device is destroyed. The block ends the
    // session before the upload to Machine Center begins.
    DeviceSession session(*device);
    device->login();
    backup = device->download_address_book_backup(destination);
  }
  // Keeps only the last path component of the name: "x/book.bin" becomes "book.bin".
  std::string filename = fs::path(backup.filename).filename().string();
  std::string content = read_bounded_service_file(destination / filename, destination);
  MachineCenterClient client = services.backend.client();
  client.upload_address_book_by_code(setup_code, filename, content, "application/octet-stream", deadline);
  return Json{{"result_code", "success"}, {"message", "Address-book backup was uploaded."}, {"original_filename", filename}};
}

Json restore_address_book(const std::string& printer_address, std::string_view profile_id,
                          std::string_view setup_code, std::string_view version_id, const Deadline& deadline,
                          bool activate, const AddressBookServices& services) {
  // A number of 18 digits fits a signed 64-bit integer, so stoll cannot overflow. "007" is read as
  // 7, while "0" passes the digit test and is refused by the check on id.
  bool digits = !version_id.empty() && version_id.size() <= 18;
  for (char c : version_id) digits = digits && c >= '0' && c <= '9';
  std::int64_t id = digits ? std::stoll(std::string(version_id)) : 0;
  if (id <= 0) throw RuntimeError("Address-book version identifier is invalid.");

  MachineCenterClient client = services.backend.client();
  // The version has to be in the list this setup code gives before anything is downloaded. Its
  // record also supplies the file name, hash and size expected of the download.
  Json records = list_versions(client, setup_code, deadline);
  const Json* chosen = nullptr;
  for (const auto& record : records) {
    auto found = record.find("id");
    if (found != record.end() && found->is_number_integer() && found->get<std::int64_t>() == id) {
      chosen = &record;
      break;
    }
  }
  if (!chosen) throw RuntimeError("Address-book version is unavailable.");

  fs::path destination = machine_address_book_dir(profile_id) / "restores";
  AddressBookDownloadOptions options;
  auto name = text_member(*chosen, "original_filename");
  options.filename = name && !name->empty() ? *name : std::string(DEFAULT_ADDRESS_BOOK_FILENAME);
  options.expected_sha256 = text_member(*chosen, "sha256").value_or("");
  // A size that is missing or not an integer leaves the option as it was.
  if (auto size = chosen->find("size_bytes"); size != chosen->end() && size->is_number_integer())
    options.expected_size_bytes = size->get<std::int64_t>();
  AddressBookDownloadResult stored =
      client.download_address_book_version_by_code(setup_code, id, destination, options, deadline);
  // Called for its checks alone: a file outside the destination or of a bad size throws before the
  // device is contacted.
  read_bounded_service_file(stored.path, destination);
  {
    auto device = services.device(printer_address, deadline);
    DeviceSession session(*device);
    device->login();
    device->restore_address_book(stored.path);
  }
  // Comes last, so a version is activated only after the device call returned. If activation
  // throws, the device already has the restored book.
  if (activate) client.activate_address_book_version_by_code(setup_code, id, deadline);
  return Json{{"result_code", "success"}, {"message", "Address-book version was restored."}};
}

Json backup_address_book_for_service(std::string_view printer_id, std::string_view profile_id,
                                     const Deadline& deadline, const AddressBookServices& services) {
  AddressBookContext context = address_book_context(printer_id, profile_id, services.backend.origin);
  return upload_address_book(context.printer_address, profile_id, context.setup_code, deadline, services);
}

Json list_address_book_versions_for_service(std::string_view printer_id, const Deadline& deadline,
                                            const AddressBookServices& services) {
  // The request names only the printer. address_book_context() reads the reference again under the
  // lock, so a profile that changed in between ends as a mismatch.
  std::string profile_id = load_profile_reference().profile_id;
  AddressBookContext context = address_book_context(printer_id, profile_id, services.backend.origin);
  MachineCenterClient client = services.backend.client();
  return public_address_book_versions(list_versions(client, context.setup_code, deadline));
}

Json restore_address_book_for_service(std::string_view printer_id, std::string_view profile_id,
                                      std::string_view version_id, const Deadline& deadline,
                                      const AddressBookServices& services) {
  AddressBookContext context = address_book_context(printer_id, profile_id, services.backend.origin);
  return restore_address_book(context.printer_address, profile_id, context.setup_code, version_id, deadline, true,
                              services);
}

// Runs one operation for an installed print queue: finds its address, picks a setup code, asks
// Machine Center whose code it is, and goes on only if that machine fits the queue. Missing,
// rejected or foreign codes give a needs_setup_code result; the other failures throw.
Json installed_address_book(const std::string& queue_name, const std::string& operation, const std::string& setup_code,
                            const std::string& version_id, const std::optional<std::string>& cursor,
                            const Deadline& deadline, const AddressBookServices& services) {
  std::optional<InstalledPrinter> queue;
  for (const auto& printer : services.list_printers(false))
    if (printer.name == queue_name) {
      queue = printer;
      break;
    }
  if (!queue) throw RuntimeError("The selected printer is no longer installed.");
  // The normalised form matters here: it is compared as text with the saved reference, the profile
  // and the Machine Center answer.
  std::string address = checked_printer_address(printer_address(*queue));
  Json full = Json{{"printer_ip", address}, {"provision_mode", "vendor_tcpip"}};
  validate_printer_payload(full, false, services.backend.origin);

  // A saved reference for this queue, or the active profile's when it names the same printer.
  std::optional<Json> reference;
  fs::path reference_path = queue_address_book_reference_path(queue_name);
  std::error_code exists_error;
  // An error from exists() counts as no saved reference, and the active profile is tried next.
  if (fs::exists(reference_path, exists_error)) {
    std::string bytes;
    try {
      bytes = read_file_capped(reference_path, MAX_QUEUE_REFERENCE_BYTES);
    } catch (const FileTooLargeError&) {
      throw RuntimeError("Saved address-book reference is invalid.");
    }
    Json value = read_strict_json(bytes);
    if (!value.is_object()) throw RuntimeError("Saved address-book reference is invalid.");
    // A reference saved for another address is passed over, as after the queue was moved to a
    // different printer.
    if (text_member(value, "ip_address").value_or("") == address) reference = value;
  }
  if (!reference) {
    std::lock_guard lock(profile_transaction_lock());
    Json profile = load_profile_for_service(services.backend.origin);
    if (profile.is_object() && text_member(profile, "ip_address").value_or("") == address) {
      ProfileReference saved = load_profile_reference();
      bool same = false;
      try {
        // The setup code comes from the saved reference, so it may be used only if that reference
        // belongs to this very profile.
        same = profile_identity(profile) == ProfileIdentity{saved.printer_id, saved.profile_id};
      } catch (const ProfileTransactionError&) {
      }
      if (same)
        reference = Json{{"printer_id", saved.printer_id},
                         {"profile_id", saved.profile_id},
                         {"ip_address", address},
                         {"setup_code", saved.setup_code}};
    }
  }

  // A code given by the caller goes before the saved one, which lets a new code replace one that
  // expired.
  std::string code = !setup_code.empty() ? setup_code
                                         : (reference ? text_member(*reference, "setup_code").value_or("") : "");
  if (code.empty()) return needs_setup_code("Enter a setup code for this printer to access its web address book.");

  auto& log = service_log();
  try {
    MachineCenterClient client = services.backend.client();
    Json bootstrap = validated_machine_center_bootstrap(client.fetch_machine_profile(code, deadline), services.backend.origin);
    // The identity comes from what Machine Center returns for the code, not from the caller.
    // Without a reference only the address check below ties the code to the queue.
    ProfileIdentity identity = profile_identity(build_machine_profile(bootstrap, services.backend.origin));
    if (reference) {
      ProfileIdentity saved{text_member(*reference, "printer_id").value_or(""),
                            text_member(*reference, "profile_id").value_or("")};
      if (saved != identity) {
        log.log(LogLevel::warning, "Address-book setup code did not match the selected printer identity.");
        return needs_setup_code("This code belongs to a different machine. Enter a code for the selected printer.");
      }
    }
    std::string bootstrap_address = bootstrap["ip_address"].get<std::string>();
    // A machine without a recorded address passes; a different address does not.
    if (!bootstrap_address.empty() && bootstrap_address != address) {
      log.log(LogLevel::warning, "Address-book setup code did not match the selected printer address.");
      return needs_setup_code("This code has a different printer address. Enter a code for the selected printer.");
    }
    // Saved only after the identity and address checks, so later calls for this queue can leave
    // the setup code empty. Listing writes nothing.
    if (operation != "list")
      atomic_write_json(reference_path,
                        Json{{"printer_id", identity.first},
                             {"profile_id", identity.second},
                             {"ip_address", address},
                             {"setup_code", code}},
                        deadline);
    if (operation == "upload") return upload_address_book(address, identity.second, code, deadline, services);
    if (operation == "list") {
      Json items = public_address_book_versions(list_versions(client, code, deadline));
      return paginate_address_book_versions(items, cursor, INSTALLED_PAGE_ITEMS);
    }
    // The false leaves the active version at Machine Center unchanged, unlike
    // restore_address_book_for_service(), which passes true.
    if (operation == "restore")
      return restore_address_book(address, identity.second, code, version_id, deadline, false, services);
    throw RuntimeError("Invalid address-book operation.");
  } catch (const MachineCenterError& error) {
    auto status = error.status_code();
    // These three statuses are taken as a code that no longer works, from any Machine Center call
    // in the block, and lead to a request for a new one. Other errors go on to the caller.
    if (status && (*status == 401 || *status == 403 || *status == 404)) {
      log.log(LogLevel::warning, "Address-book setup code expired or was rejected by Machine Center.");
      return needs_setup_code("The setup code has expired or is invalid. Enter a new code for this printer.");
    }
    throw;
  }
}

Json mapping_result(const Json& value, std::string_view operation) {
  if (!value.is_object()) throw RuntimeError(std::string(operation) + " returned an invalid result.");
  return value;
}

AddressBookVersionPager::AddressBookVersionPager(Provider provider, Clock clock)
    : provider_(std::move(provider)), clock_(std::move(clock)) {}

// Without a clock of its own the pager uses monotonic time, so changes to the system time do not
// affect expiry.
double AddressBookVersionPager::now() const { return clock_ ? clock_() : monotonic_seconds(); }

// The caller has to hold mutex_. A snapshot is already expired at the exact moment of expires_at.
void AddressBookVersionPager::drop_expired_locked(double at) {
  snapshots_.remove_if([at](const Snapshot& snapshot) { return snapshot.expires_at <= at; });
}

std::size_t AddressBookVersionPager::snapshot_count() const {
  std::lock_guard lock(mutex_);
  // Expired snapshots still count until a call to page() drops them.
  return snapshots_.size();
}

// Without a cursor the full list is fetched; with one, the next page comes from the snapshot
// stored behind it, so pages stay consistent when the list changes meanwhile. A cursor works once,
// for one printer and until it expires; a page that is not the last carries a new one.
Json AddressBookVersionPager::page(const std::string& printer_id, const std::optional<std::string>& cursor,
                                   std::int64_t limit, const Deadline& deadline) {
  Json records;
  std::optional<std::string> inner;
  if (!cursor) {
    // Called without the mutex, so a slow fetch does not hold up other requests.
    records = provider_(printer_id, deadline);
    if (!records.is_array()) throw RuntimeError("Machine Center returned an invalid backup list.");
    if (records.size() > MAX_RECORDS) throw RuntimeError("Address-book version history is too large.");
  } else {
    if (!cursor->starts_with(CURSOR_PREFIX)) throw ProtocolError("invalid_cursor");
    std::string token = cursor->substr(CURSOR_PREFIX.size());
    std::lock_guard lock(mutex_);
    drop_expired_locked(now());
    auto found = std::find_if(snapshots_.begin(), snapshots_.end(),
                              [&](const Snapshot& snapshot) { return snapshot.token == token; });
    if (found == snapshots_.end()) throw ProtocolError("invalid_cursor");
    Snapshot snapshot = std::move(*found);
    // Removed before the printer is compared, so a cursor used with the wrong printer is spent as
    // well.
    snapshots_.erase(found);
    if (snapshot.printer_id != printer_id) throw ProtocolError("invalid_cursor");
    records = std::move(snapshot.records);
    inner = snapshot.inner_cursor;
  }
  Json page = paginate_address_book_versions(records, inner, limit);
  if (page["next_cursor"].is_string()) {
    // The outer cursor is longer than the inner one the page was sized for: give back items
    // until the page fits again.
    std::uint64_t start = inner ? decode_page_cursor(*inner) : 0;
    // Has the length of the real cursor, so the size can be tested before a token exists.
    const std::string outer_sample = std::string(CURSOR_PREFIX) + std::string(24, 'A');
    auto fits = [&] {
      Json probe = page;
      probe["next_cursor"] = outer_sample;
      return compact_result_bytes(probe).size() <= MAX_PAGED_RESULT_BYTES;
    };
    // At least one item stays, so that following the cursors always moves forward.
    while (!fits() && page["items"].size() > 1) {
      page["items"].erase(page["items"].size() - 1);
      // The cursor has to follow the shortened page: with start 20 and 10 items cut to 9 it points
      // to 29, and the item given back opens the next page.
      page["next_cursor"] = encode_page_cursor(start + page["items"].size());
    }
    // 18 bytes encode to exactly 24 base64 characters, with no padding.
    unsigned char random[18];
    if (RAND_bytes(random, sizeof random) != 1) throw RuntimeError("No random bytes for a page cursor.");
    std::string token(24, '\0');
    // Also writes a closing NUL, which lands on the string's own terminator.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(token.data()), random, sizeof random);
    // Replaces the two base64 characters that have a special meaning in URLs.
    for (char& c : token) c = c == '+' ? '-' : c == '/' ? '_' : c;
    std::lock_guard lock(mutex_);
    double at = now();
    // Expired snapshots go first, so live ones are pushed out, oldest first, only when the store
    // is still full.
    drop_expired_locked(at);
    while (snapshots_.size() >= MAX_SNAPSHOTS) snapshots_.pop_front();
    // The lifetime starts anew with each page. The inner cursor stays in the snapshot, and the
    // caller sees only the random token.
    snapshots_.push_back(Snapshot{token, printer_id, std::move(records), page["next_cursor"].get<std::string>(),
                                  at + SNAPSHOT_TTL_SECONDS});
    page["next_cursor"] = std::string(CURSOR_PREFIX) + token;
  }
  return page;
}

}  // namespace quorvan
