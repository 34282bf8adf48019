#pragma once

// The protected staging root of update packages: a package is streamed into an exclusive
// temporary file while it is hashed, published under its canonical name only if that name is
// unused, checked again from disk, and recorded in "prepared-operations.json".

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/strict_json.h"
#include "core/updates/update_candidate.h"
#include "core/updates/update_errors.h"
#include "core/updates/update_signing_keys.h"
#include "core/uuid.h"

namespace quorvan {

inline constexpr const char* PREPARED_OPERATIONS_FILE = "prepared-operations.json";
inline constexpr std::size_t MAX_PREPARED_OPERATIONS_BYTES = 4194304;
inline constexpr std::chrono::hours PREPARED_UPDATE_LIFETIME{24};

// Hands one piece of the package on; may throw to stop the transfer.
using MsiPieceConsumer = std::function<void(std::string_view piece)>;
// Produces the package: when run, hands every piece to the consumer in order. Nothing is
// requested before it is run.
using MsiPieceSource = std::function<void(const MsiPieceConsumer& consume)>;

// What the package is bound to: the signing key and the three digests of the authenticated
// manifest record (upper-case SHA-256 of the manifest, the envelope and its signature text).
struct UpdateBindings {
  std::string key_id;
  std::string envelope_sha256;
  std::string signature_sha256;
  std::string manifest_sha256;
};

struct PreparedUpdate {
  Uuid operation_id;
  AuthenticatedMsiCandidate candidate;
  std::filesystem::path protected_path;
  UpdateBindings bindings;
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};  // big-endian
  std::chrono::system_clock::time_point expires_at;
};

// "YYYY-MM-DDTHH:MM:SS+00:00".
std::string utc_iso_text(std::chrono::system_clock::time_point time);

// The protocol's answer for a prepared update (the fifteen members of a prepared result).
Json prepared_update_payload(const PreparedUpdate& prepared);

class PreparedUpdateStore {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `keys`: the signing keys a binding may name. `now`: wall clock for the expiry (tests).
  explicit PreparedUpdateStore(std::filesystem::path root, PinnedKeyTable keys = PINNED_PUBLIC_KEYS,
                               WallClock now = nullptr);

  const std::filesystem::path& root() const { return root_; }

  // Streams the package into root / canonical name and records it. Throws UpdateError:
  //   "Staged MSI response contains an invalid chunk."           an empty piece
  //   "Staged MSI response exceeds its expected size."           as soon as the size is passed
  //   "Staged MSI response does not match authenticated metadata."  short, or another digest
  //   "A staged MSI with the same canonical name already exists."   the name is taken
  //   "Authenticated MSI staging failed."                        any file-system failure
  // and the errors of record_verified_file and of the source. No temporary file is left behind
  // and an existing package is never replaced.
  PreparedUpdate stage_verified_chunks(const AuthenticatedMsiCandidate& candidate, const MsiPieceSource& pieces,
                                       const UpdateBindings& bindings);

  // Checks a published package again from disk and adds its operation to the record file.
  // Throws UpdateError:
  //   "Prepared MSI path is outside its protected staging root."
  //   "Prepared MSI file is unavailable."            cannot be opened or read
  //   "Prepared MSI file properties are invalid."    not a regular file with one link and the size
  //   "Prepared MSI file digest changed."
  //   "Prepared update cryptographic bindings are invalid."
  //   "Prepared update record is malformed."          the record file is not a JSON object
  //   "Prepared update record could not be persisted."
  PreparedUpdate record_verified_file(const std::filesystem::path& path, const AuthenticatedMsiCandidate& candidate,
                                      const UpdateBindings& bindings);

 private:
  std::filesystem::path root_;
  PinnedKeyTable keys_;
  WallClock now_;
};

}  // namespace quorvan
