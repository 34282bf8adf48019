#include "signed_release.h"

#include <stdexcept>

#include "core/base64.h"
#include "core/updates/update_manifest.h"

namespace quorvan {

TestSigningKey::TestSigningKey(std::string key_id)
    : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), key_id_(std::move(key_id)) {
  if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
  public_key_ = encode_base64(raw);
  table_ = {{{key_id_, public_key_}}};
}

std::string TestSigningKey::envelope_for(std::string_view manifest) const {
  std::string message = signature_message(manifest);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  Json envelope = {{"schemaVersion", 1},
                   {"algorithm", "Ed25519"},
                   {"keyId", key_id_},
                   {"manifestSha256", manifest_sha256_hex(manifest)},
                   {"signature", encode_base64(signature)}};
  return write_compact_json(envelope);
}

Json installer_record(const ProductVersion& version, std::uint64_t size, const std::string& sha256_upper) {
  return {{"artifactId", "quorvan-ai-deskwright-windows-installer"},
          {"version", version.text()},
          {"fileName", "Quorvan_AI_Deskwright_Setup_" + version.text() + "_x64.msi"},
          {"sizeBytes", size},
          {"sha256", sha256_upper},
          {"signed", false},
          {"architecture", "x64"},
          {"productName", "Quorvan AI Deskwright"},
          {"contentType", "application/x-msi"},
          {"productCode", msi_product_code(version)},
          {"upgradeCode", std::string(MSI_UPGRADE_CODE)}};
}

Json release_manifest(const Json& record) {
  return {{"schemaVersion", 1},
          {"downloads", Json::array({{{"artifactId", "quorvan-ai-deskwright-release-notes"}, {"fileName", "notes.txt"}},
                                     record})}};
}

std::string upper_sha256(std::string_view bytes) { return manifest_sha256_hex(bytes); }

}  // namespace quorvan
