#pragma once

// The service's side of the machine profile: the machine center's bootstrap checked field by
// field, and the profile committed together with the service's private profile reference as one
// transaction. A journal written before the commit rolls an interrupted commit back; there is no
// roll-forward.
//
// Files: "machine_profile.json" (shared state root), "machine_profile_reference.json" and
// "machine_profile_transaction.json" (service state root).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/deadline.h"
#include "core/machine_center/machine_center_client.h"
#include "core/strict_json.h"
#include "utils/errors.h"

namespace quorvan {

inline constexpr const char* PROFILE_REFERENCE_FILENAME = "machine_profile_reference.json";
inline constexpr const char* PROFILE_JOURNAL_FILENAME = "machine_profile_transaction.json";
inline constexpr std::size_t MAX_JOURNAL_PROFILE_BYTES = 131072;
inline constexpr std::size_t MAX_PROFILE_REFERENCE_BYTES = 4096;
inline constexpr std::size_t MAX_PROFILE_JOURNAL_BYTES = 262144;
inline constexpr const char* ROLLBACK_SUFFIX = ".profile-transaction-rollback";

inline constexpr const char* INVALID_BOOTSTRAP_MESSAGE = "Machine Center returned an invalid machine profile.";
inline constexpr const char* INVALID_ADDRESS_BOOK_METADATA_MESSAGE =
    "Machine Center returned invalid address-book metadata.";
inline constexpr const char* INVALID_JOURNAL_MESSAGE = "Machine profile transaction journal is invalid.";
inline constexpr const char* INVALID_REFERENCE_MESSAGE = "Machine profile reference is invalid.";

// A profile-side rule failed (identity, reference, journal, setup code, state size).
class ProfileTransactionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The profile reference file does not exist.
class MissingProfileReferenceError : public ProfileTransactionError {
 public:
  MissingProfileReferenceError() : ProfileTransactionError("Machine profile reference does not exist.") {}
};

// How the service reaches the machine center: its one fixed origin and the trust it needs.
struct ServiceBackend {
  std::string origin;
  std::filesystem::path ca_bundle;  // empty = system trust store
  MachineCenterClient client(const std::string& counter_token = "") const;
};

// The checked profile reference. counter_token is a secret.
struct ProfileReference {
  std::string printer_id;
  std::string profile_id;
  std::string setup_code;
  std::optional<std::string> counter_token;
  std::optional<std::string> ip_address_url;
};

using ProfileIdentity = std::pair<std::string, std::string>;  // (printer id, profile id)

// The process-wide re-entrant lock around every local read or write of the profile, the
// reference and the journal.
std::recursive_mutex& profile_transaction_lock();

std::filesystem::path profile_reference_path();
std::filesystem::path profile_journal_path();

// Rolls an unfinished commit back (both files to their snapshot, then the journal removed);
// nothing to do without a journal. The caller holds the lock. Throws INVALID_JOURNAL_MESSAGE.
void recover_profile_transaction_locked();

struct StartupRecovery {
  bool rolled_back = false;        // an interrupted commit was rolled back
  bool failed = false;             // the journal could not be used; nothing was removed
  std::size_t removed_temporaries = 0;
};

// Run when the service starts, before it serves: rolls an interrupted commit back and removes
// the temporaries ("*.tmp", rollback copies) that interrupted writes left directly in the two
// state directories. Takes the lock; never throws.
StartupRecovery recover_service_state_at_start(const std::filesystem::path& service_directory,
                                               const std::filesystem::path& shared_directory);

// Commits profile and reference as one: journal, profile (without "counter_token" and
// "ip_address_url"), reference, journal removed. The deadline is checked before each step;
// any failure after the journal exists rolls both files back before it propagates.
void commit_profile_and_reference(std::string_view setup_code, const Json& profile, const Deadline& deadline);

// The reference after recovery, under the lock. Throws MissingProfileReferenceError or
// INVALID_REFERENCE_MESSAGE.
ProfileReference load_profile_reference();

// ("printer_id", "machine_code") as trimmed text. Throws ProfileTransactionError
// "Machine profile identifiers are unavailable." / "... are invalid.".
ProfileIdentity profile_identity(const Json& profile);

// Checks the bootstrap answer and returns the checked copy (canonical vendor and address, the
// code and timestamps dropped). Throws MachineCenterError with one of the two bootstrap messages.
Json validated_machine_center_bootstrap(const Json& answer, std::string_view machine_center_origin);

// The committed profile with its private members ("counter_token", "ip_address_url") added from a
// reference of the same identity; recovers first, under the lock. {} when there is none.
// `machine_center_origin` is the configured origin that a legacy profile must name to be copied.
Json load_committed_machine_profile(std::string_view machine_center_origin);

// The public projection of the committed profile; {} when there is none.
Json load_profile_for_service(std::string_view machine_center_origin);

// Fetches and checks the bootstrap, downloads its address book, commits profile and reference,
// and answers the public profile. The network work runs outside the lock.
Json sync_machine_profile_for_service(std::string_view setup_code, const Deadline& deadline,
                                      const ServiceBackend& backend);

// Test seam: called with the step number (3: journal written, 5: profile saved, 7: reference
// written) during a commit, so a test can stop the process between two steps.
void set_profile_commit_step_hook(std::function<void(int step)> hook);

}  // namespace quorvan
