/*
 * Wraps an OpenSSL digest context: the constructor starts it, update feeds it and upper_hex ends
 * it, so upper_hex may be called once per object.
 */
#include "core/updates/sha256_stream.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvan {

struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  // A failed allocation shows up here as a null ctx. Throwing is fine at this point, as context_
  // already owns the Context and EVP_MD_CTX_free accepts null.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
}

// Defined here because unique_ptr needs the complete Context type to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view piece) {
  if (EVP_DigestUpdate(context_->ctx, piece.data(), piece.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256Stream::upper_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
  static const char* HEX = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

}  // namespace quorvan
