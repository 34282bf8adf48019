#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvan {

// The crypto the product needs, one seam for both builds: digests and Ed25519 verification from
// OpenSSL's libcrypto on every platform; random bytes from the platform's generator (libcrypto's
// on Linux, the system's CNG on Windows).

// Fills `size` bytes at `out` from a cryptographically strong generator; false when it fails.
bool random_bytes(unsigned char* out, std::size_t size);

// The SHA-1 digest of `data`.
std::array<unsigned char, 20> sha1_digest(std::string_view data);

// The SHA-256 digest of `data`.
std::array<unsigned char, 32> sha256_digest(std::string_view data);

inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// True when `signature` is a valid Ed25519 signature of `message` under the raw `public_key`;
// false for a key or signature of the wrong length.
bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace quorvan
