#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "core/product_version.h"
#include "core/strict_json.h"
#include "core/updates/update_signing_keys.h"

namespace quorvan {

// A fresh Ed25519 key pair for one test (nothing is stored) and the key table that trusts it.
class TestSigningKey {
 public:
  explicit TestSigningKey(std::string key_id = "test-release-key");
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  const std::string& key_id() const { return key_id_; }
  PinnedKeyTable keys() const { return table_; }
  // The detached signature envelope for exactly these manifest bytes.
  std::string envelope_for(std::string_view manifest) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::string key_id_;
  std::string public_key_;
  std::array<PinnedKey, 1> table_;
};

// The managed installer record for `version` of a package with this size and digest, as a
// release manifest would list it.
Json installer_record(const ProductVersion& version, std::uint64_t size, const std::string& sha256_upper);
// A manifest whose "downloads" hold one other artifact and the given record.
Json release_manifest(const Json& record);
// Upper-case SHA-256 of the bytes.
std::string upper_sha256(std::string_view bytes);

}  // namespace quorvan
