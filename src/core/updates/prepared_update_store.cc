/*
 * Writes an update package to a staging directory, verifies it and keeps a JSON record of the
 * result. stage_verified_chunks hashes the incoming pieces while writing them to a temporary file,
 * links that file to its final name and passes it to record_verified_file. That method trusts
 * nothing from the transfer: it reads the file again, checks it against the candidate and adds an
 * entry to the record file. Both methods write under a temporary name first, so a final name does
 * not show half-written content.
 */
#include "core/updates/prepared_update_store.h"

#include <openssl/rand.h>

#include <ctime>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/updates/sha256_stream.h"
#include "platform/staged_file.h"
#include "platform/synced_file.h"

namespace quorvan {
namespace {

constexpr const char* INVALID_CHUNK = "Staged MSI response contains an invalid chunk.";
constexpr const char* TOO_LARGE = "Staged MSI response exceeds its expected size.";
constexpr const char* MISMATCH = "Staged MSI response does not match authenticated metadata.";
constexpr const char* ALREADY_STAGED = "A staged MSI with the same canonical name already exists.";
constexpr const char* STAGING_FAILED = "Authenticated MSI staging failed.";
constexpr const char* OUTSIDE_ROOT = "Prepared MSI path is outside its protected staging root.";
constexpr const char* FILE_UNAVAILABLE = "Prepared MSI file is unavailable.";
constexpr const char* FILE_PROPERTIES = "Prepared MSI file properties are invalid.";
constexpr const char* DIGEST_CHANGED = "Prepared MSI file digest changed.";
constexpr const char* BINDINGS_INVALID = "Prepared update cryptographic bindings are invalid.";
constexpr const char* RECORD_MALFORMED = "Prepared update record is malformed.";
constexpr const char* RECORD_NOT_PERSISTED = "Prepared update record could not be persisted.";
constexpr std::size_t RECHECK_PIECE_BYTES = 1048576;

std::string lower_hex(const std::uint8_t* bytes, std::size_t count) {
  static const char* HEX = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += HEX[bytes[i] >> 4];
    text += HEX[bytes[i] & 15];
  }
  return text;
}

// Sixteen random bytes give 32 characters. RAND_bytes returns 1 on success, and any other result
// stops the staging because the buffer cannot be used.
std::string random_hex32() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw UpdateError(STAGING_FAILED);
  return lower_hex(bytes, sizeof bytes);
}

// Removes a temporary file on every path that does not clear it.
struct TemporaryFile {
  // Set present only once this code has created the file, or the destructor could delete a file
  // that belongs to someone else. Clear it when the temporary name is gone.
  std::filesystem::path path;
  bool present = false;
  ~TemporaryFile() {
    if (present) {
      // The error_code overload keeps remove from throwing, since an exception leaving a
      // destructor during unwinding would end the program.
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
};

bool is_pinned(PinnedKeyTable keys, const std::string& key_id) {
  for (const PinnedKey& key : keys)
    if (key.key_id == key_id) return true;
  return false;
}

// A braced list of pairs that start with a string becomes a JSON object. The GUIDs are stored here
// as plain text(), while prepared_update_payload sends the product code in braced form.
nlohmann::json operation_record(const PreparedUpdate& prepared) {
  const AuthenticatedMsiCandidate& c = prepared.candidate;
  return {
      {"operationId", prepared.operation_id.text()},
      {"version", c.version.text()},
      {"fileName", c.file_name},
      {"sizeBytes", c.size_bytes},
      {"sha256", c.sha256},
      {"productCode", c.product_code.text()},
      {"upgradeCode", c.upgrade_code.text()},
      {"protectedPath", prepared.protected_path.string()},
      {"keyId", prepared.bindings.key_id},
      {"envelopeSha256", prepared.bindings.envelope_sha256},
      {"signatureSha256", prepared.bindings.signature_sha256},
      {"manifestSha256", prepared.bindings.manifest_sha256},
      {"volumeSerial", prepared.volume_serial},
      {"fileId", lower_hex(prepared.file_id.data(), prepared.file_id.size())},
      {"expiresAt", utc_iso_text(prepared.expires_at)},
  };
}

// The record file as a key-sorted object; missing = empty.
nlohmann::json read_operations(const std::filesystem::path& file) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link is not mistaken for a missing file.
  // The not_found test comes before the error test because a missing file may also set the error
  // code.
  std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return nlohmann::json::object();
  if (error) throw UpdateError(RECORD_MALFORMED);
  try {
    std::string bytes = read_file_capped(file, MAX_PREPARED_OPERATIONS_BYTES);
    // The strict parse serves only as a check. The returned value comes from a second parse of the
    // same bytes into nlohmann::json, whose objects sort their keys.
    Json strict = read_strict_json(bytes);
    if (!strict.is_object()) throw UpdateError(RECORD_MALFORMED);
    return nlohmann::json::parse(bytes);
  } catch (const UpdateError&) {
    throw;
  } catch (const std::exception&) {
    throw UpdateError(RECORD_MALFORMED);
  }
}

}  // namespace

// The offset is a fixed "+00:00" because gmtime_r yields UTC. Fractions of a second are lost.
std::string utc_iso_text(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  return text;
}

Json prepared_update_payload(const PreparedUpdate& prepared) {
  const AuthenticatedMsiCandidate& c = prepared.candidate;
  Json payload = Json::object();
  payload["result_code"] = "prepared";
  payload["message"] = "Authenticated internal update prepared.";
  payload["operation_id"] = prepared.operation_id.text();
  payload["key_id"] = prepared.bindings.key_id;
  payload["envelope_sha256"] = prepared.bindings.envelope_sha256;
  payload["signature_sha256"] = prepared.bindings.signature_sha256;
  payload["manifest_sha256"] = prepared.bindings.manifest_sha256;
  payload["msi_sha256"] = c.sha256;
  payload["size_bytes"] = c.size_bytes;
  payload["version"] = c.version.text();
  payload["product_code"] = braced_upper_guid(c.product_code.text());
  payload["volume_serial"] = prepared.volume_serial;
  payload["file_id"] = lower_hex(prepared.file_id.data(), prepared.file_id.size());
  payload["expires_at"] = utc_iso_text(prepared.expires_at);
  payload["protected_path"] = prepared.protected_path.string();
  return payload;
}

// An empty now selects the system clock. Nothing is created on disk here; the root directory is
// made when a package is staged.
PreparedUpdateStore::PreparedUpdateStore(std::filesystem::path root, PinnedKeyTable keys, WallClock now)
    : root_(std::move(root)), keys_(keys), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

PreparedUpdate PreparedUpdateStore::stage_verified_chunks(const AuthenticatedMsiCandidate& candidate,
                                                          const MsiPieceSource& pieces, const UpdateBindings& bindings) {
  std::filesystem::path destination = root_ / candidate.file_name;
  TemporaryFile temporary;
  try {
    std::filesystem::create_directories(root_);
    // The temporary file lives in the root itself, so the hard link made later stays within one
    // file system.
    temporary.path = root_ / ("." + random_hex32() + ".partial");
    SyncedFileWriter writer(temporary.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                            /*exclusive=*/true);
    // Set after the writer is constructed: if exclusive creation fails, nothing of ours exists to
    // be removed.
    temporary.present = true;
    Sha256Stream digest;
    std::uint64_t total = 0;
    pieces([&](std::string_view piece) {
      if (piece.empty()) throw UpdateError(INVALID_CHUNK);
      // The size is tested before the piece is hashed or written. With an expected size of 100,
      // pieces of 60 and 50 bytes make 110, and the second never reaches the file.
      total += piece.size();
      if (total > candidate.size_bytes) throw UpdateError(TOO_LARGE);
      digest.update(piece);
      writer.write(piece);
    });
    // Finishing comes before the link, so the canonical name is not given to a file that is still
    // being written.
    writer.finish();
    if (total != candidate.size_bytes || digest.upper_hex() != candidate.sha256) throw UpdateError(MISMATCH);
    try {
      link_without_overwrite(temporary.path, destination);
    } catch (const FileExistsError&) {
      throw UpdateError(ALREADY_STAGED);
    }
    // Until this removal the package has two names, and record_verified_file would refuse it for a
    // link count of 2.
    std::filesystem::remove(temporary.path);  // the package keeps exactly one link
    temporary.present = false;
  } catch (const UpdateError&) {
    throw;
  } catch (const RuntimeError&) {
    throw UpdateError(STAGING_FAILED);  // OsError, FileExistsError of the temporary name
  } catch (const std::filesystem::filesystem_error&) {
    throw UpdateError(STAGING_FAILED);
  }
  // Called outside the try block, so its errors reach the caller with their own messages.
  return record_verified_file(destination, candidate, bindings);
}

PreparedUpdate PreparedUpdateStore::record_verified_file(const std::filesystem::path& path,
                                                         const AuthenticatedMsiCandidate& candidate,
                                                         const UpdateBindings& bindings) {
  std::error_code error;
  // Both directories are resolved through symbolic links before they are compared, so a different
  // spelling of the root is accepted. The last component is not resolved; its name must equal the
  // candidate's.
  std::filesystem::path parent = std::filesystem::canonical(path.parent_path(), error);
  std::filesystem::path root = error ? std::filesystem::path() : std::filesystem::canonical(root_, error);
  if (error || parent != root || path.filename() != candidate.file_name) throw UpdateError(OUTSIDE_ROOT);

  Sha256Stream digest;
  std::optional<FileStatus> status =
      read_file_in_pieces(path, RECHECK_PIECE_BYTES, [&](std::string_view piece) { digest.update(piece); });
  if (!status) throw UpdateError(FILE_UNAVAILABLE);
  // A second hard link would be another name through which the content could change after this
  // check.
  if (status->kind != FileKind::regular || status->link_count != 1 || status->size != candidate.size_bytes)
    throw UpdateError(FILE_PROPERTIES);
  if (digest.upper_hex() != candidate.sha256) throw UpdateError(DIGEST_CHANGED);

  // The key must be in the pinned table. The three digests are checked for form only, as their
  // source texts are not available here.
  if (!is_pinned(keys_, bindings.key_id) || !is_upper_sha256(bindings.envelope_sha256) ||
      !is_upper_sha256(bindings.signature_sha256) || !is_upper_sha256(bindings.manifest_sha256))
    throw UpdateError(BINDINGS_INVALID);

  PreparedUpdate prepared;
  prepared.operation_id = Uuid::random();
  prepared.candidate = candidate;
  prepared.protected_path = root / candidate.file_name;
  prepared.bindings = bindings;
  prepared.volume_serial = status->device;
  // Puts the 64-bit index into the last eight bytes, highest byte first; the first eight stay
  // zero. An index of 0x0102 sets file_id[14] to 1 and file_id[15] to 2.
  for (int i = 0; i < 8; ++i) prepared.file_id[15 - i] = static_cast<std::uint8_t>(status->index >> (8 * i));
  prepared.expires_at = now_() + PREPARED_UPDATE_LIFETIME;

  std::filesystem::path record_file = root_ / PREPARED_OPERATIONS_FILE;
  // Read outside the try block below, so a malformed record file keeps its own message. Earlier
  // operations are carried over, because the whole file is rewritten.
  nlohmann::json operations = read_operations(record_file);
  operations[prepared.operation_id.text()] = operation_record(prepared);
  TemporaryFile temporary{root_ / (std::string(".") + PREPARED_OPERATIONS_FILE + ".partial")};
  try {
    SyncedFileWriter writer(temporary.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                            /*exclusive=*/true);
    temporary.present = true;
    // dump throws on text that is not valid UTF-8; inside this try block that too is reported as a
    // record that could not be persisted.
    writer.write(operations.dump() + "\n");
    writer.finish();
    // Until this rename the old record file is untouched, so a failed write loses no earlier
    // operation.
    rename_and_sync(temporary.path, record_file);
    temporary.present = false;
  } catch (const std::exception&) {
    throw UpdateError(RECORD_NOT_PERSISTED);
  }
  return prepared;
}

}  // namespace quorvan
