/*
 * Computes SHA-1 and SHA-256 digests and checks Ed25519 signatures through OpenSSL's libcrypto.
 * Input views are handed over as unsigned bytes without a copy, and the objects that verification
 * allocates are released on each return path by the deleters below.
 */
#include "platform/system_crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

namespace quorvan {
namespace {

const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::array<unsigned char, 20> sha1_digest(std::string_view data) {
  std::array<unsigned char, 20> digest{};
  SHA1(bytes(data), data.size(), digest.data());
  return digest;
}

std::array<unsigned char, 32> sha256_digest(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  SHA256(bytes(data), data.size(), digest.data());
  return digest;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  if (public_key.size() != ED25519_PUBLIC_KEY_BYTES || signature.size() != ED25519_SIGNATURE_BYTES) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 does its own hashing, so the digest argument must stay null and the whole message goes
  // in one EVP_DigestVerify call instead of piecewise updates.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; a mismatch (0) and an error (negative) both come out as false.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

}  // namespace quorvan
