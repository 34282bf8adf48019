#pragma once

#include <string>
#include <string_view>

#include "core/strict_json.h"
#include "core/updates/update_signing_keys.h"
#include "utils/errors.h"

namespace quorvan {

// Any failure to authenticate or decode an update manifest; the message names the failing check.
class ManifestSignatureError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The bytes an update signature covers: UPDATE_DOMAIN_TAG followed by the raw manifest bytes.
std::string signature_message(std::string_view manifest);

// SHA-256 of the raw manifest bytes as 64 upper-case hexadecimal characters.
std::string manifest_sha256_hex(std::string_view manifest);

// Authenticates the raw manifest bytes against the detached signature envelope and a key of
// `keys`, then decodes the manifest. Checks run in a fixed order and the first failure is thrown
// as ManifestSignatureError: envelope JSON, its member set, each member, the manifest digest
// (compared in constant time, before any key is looked up), the signing key, the signature's
// canonical base64 form, the Ed25519 signature, and last the manifest JSON. The manifest is
// parsed only after its signature holds.
Json verify_and_decode_manifest(std::string_view manifest, std::string_view envelope,
                                PinnedKeyTable keys = PINNED_PUBLIC_KEYS);

// Decodes authenticated manifest bytes: strict UTF-8 JSON with repeated keys refused. Throws
// ManifestSignatureError("Authenticated manifest JSON is malformed.").
Json decode_manifest_json(std::string_view manifest);

}  // namespace quorvan
