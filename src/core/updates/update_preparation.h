#pragma once

// Prepares an update: fetches the signed release manifest from the one permitted origin,
// authenticates it, selects the managed installer record, streams the package into the
// protected staging root while hashing it, and answers the prepared result. Nothing here installs
// a package.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/deadline.h"
#include "core/updates/prepared_update_store.h"
#include "core/product_version.h"
#include "core/settings.h"
#include "core/strict_json.h"
#include "core/updates/update_candidate.h"
#include "core/updates/update_errors.h"
#include "core/updates/update_signing_keys.h"

namespace quorvan {

inline constexpr double MANIFEST_CONNECT_TIMEOUT_SECONDS = 5.0;
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = 1048576;
inline constexpr std::uint64_t ENVELOPE_MAX_BYTES = 16384;
inline constexpr const char* MANIFEST_PATH = "/downloads.json";
inline constexpr const char* ENVELOPE_PATH = "/downloads.json.ed25519";
inline constexpr const char* DOWNLOAD_DIRECTORY = "/download/";

// Where update files come from and what authenticates them.
struct UpdateSource {
  std::function<std::string()> origin;  // the https origin, or throws UpdateOriginError
  std::filesystem::path ca_bundle;      // trust store for the origin; empty = the system's
  PinnedKeyTable keys = PINNED_PUBLIC_KEYS;
};

// This installation's source: download_origin over the settings' test-harness origin, with the
// platform's switch reader and guest probe and the pinned keys.
UpdateSource update_source_from_settings(const Settings& settings);

struct AuthenticatedManifestRecord {
  Json manifest;
  std::string key_id;
  std::string manifest_sha256;   // upper-case SHA-256 of the raw manifest bytes
  std::string envelope_sha256;   // ... of the raw envelope bytes
  std::string signature_sha256;  // ... of the envelope's signature text

  UpdateBindings bindings() const { return {key_id, envelope_sha256, signature_sha256, manifest_sha256}; }
};

// Fetches "/downloads.json" (at most MANIFEST_MAX_BYTES) and "/downloads.json.ed25519" (at most
// ENVELOPE_MAX_BYTES) from the origin and authenticates them. Throws the origin's
// UpdateOriginError, or UpdateError "Update manifest request was redirected.", "Unable to fetch
// update manifest.", "Update manifest response exceeds its size limit." or "Update manifest
// authentication failed.".
AuthenticatedManifestRecord fetch_authenticated_manifest_record(const UpdateSource& source, const Deadline& deadline);

// The package at origin + "/download/" + canonical name, as a source of pieces of at most 65536
// bytes; the request is made only when the source is run. Running it throws UpdateError
// "Authenticated MSI request was redirected." or "Unable to fetch authenticated MSI." (a response
// announcing more bytes than the candidate's size: "Staged MSI response exceeds its expected
// size."), besides the consumer's own errors.
MsiPieceSource stream_authenticated_msi(const UpdateSource& source, const AuthenticatedMsiCandidate& candidate,
                                        const Deadline& deadline);

// Selects the candidate of an authenticated manifest, requires its version text to equal
// `expected_version` ("Authenticated update version differs from the requested version.",
// before any package byte is requested), stages the pieces and answers the prepared result.
Json prepare_authenticated_internal_update(const std::string& expected_version, const ProductVersion& installed,
                                           const Json& manifest, PreparedUpdateStore& store,
                                           const MsiPieceSource& pieces, const UpdateBindings& bindings);

// The whole preparation from the network into `staging_root`.
Json prepare_internal_update_from_network(const std::string& expected_version, const ProductVersion& installed,
                                          const std::filesystem::path& staging_root, const UpdateSource& source,
                                          const Deadline& deadline);

// The service's preparation: the installed version (version.json), the installer staging root and
// this installation's source from `settings`.
Json prepare_installed_update(const std::string& expected_version, const Settings& settings, const Deadline& deadline);

}  // namespace quorvan
