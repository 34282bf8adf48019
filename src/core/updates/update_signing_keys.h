#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/update_signing_config.h"

namespace quorvan {

// One trusted update signing key: its id and the standard base64 text of its 32-byte Ed25519
// public key.
struct PinnedKey {
  std::string_view key_id;
  std::string_view public_key_base64;
};

using PinnedKeyTable = std::span<const PinnedKey>;

// Length of the domain tag: 31 printable ASCII characters and a zero byte.
inline constexpr std::size_t UPDATE_DOMAIN_TAG_SIZE = 32;

namespace signing_key_checks {

constexpr bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

constexpr int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// True for the canonical standard base64 text of exactly 32 bytes.
constexpr bool is_canonical_key_text(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i)
    if (!is_base64_letter(text[i])) return false;
  return (base64_value(text[42]) & 0x3) == 0;
}

constexpr bool is_valid_key_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

template <std::size_t N>
constexpr bool is_valid_domain_tag(const char (&tag)[N]) {
  if (N != UPDATE_DOMAIN_TAG_SIZE || tag[N - 1] != '\0') return false;
  for (std::size_t i = 0; i + 1 < N; ++i)
    if (tag[i] < 0x20 || tag[i] > 0x7E) return false;
  return true;
}

}  // namespace signing_key_checks

static_assert(signing_key_checks::is_valid_domain_tag(build_settings::UPDATE_DOMAIN_TAG),
              "the update domain tag must be 31 printable ASCII characters and a zero byte");
static_assert(signing_key_checks::is_canonical_key_text(build_settings::UPDATE_PUBLIC_KEY),
              "the pinned update public key must be canonical base64 of 32 bytes");
static_assert(signing_key_checks::is_valid_key_id(build_settings::UPDATE_KEY_ID),
              "the pinned update key id is malformed");

// Prefix of every signed manifest message; signer and verifier share it.
inline constexpr std::string_view UPDATE_DOMAIN_TAG{build_settings::UPDATE_DOMAIN_TAG,
                                                    UPDATE_DOMAIN_TAG_SIZE};

// The update signing keys this build trusts.
inline constexpr std::array<PinnedKey, 1> PINNED_PUBLIC_KEYS{{
    {build_settings::UPDATE_KEY_ID, build_settings::UPDATE_PUBLIC_KEY},
}};

}  // namespace quorvan
