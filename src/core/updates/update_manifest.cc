/*
 * Checks a detached signature over the raw manifest bytes and only then parses those bytes as
 * JSON. verify_and_decode_manifest drives the work: it reads the envelope, checks its members in
 * turn, compares the digest, finds the named key among the pinned ones and verifies the signature
 * over the tagged bytes. The failing checks here throw through fail, so they share one exception
 * type. Nothing is kept between calls. Hash and signature cover the bytes as received, so a
 * re-serialised manifest would not match.
 */
#include "core/updates/update_manifest.h"

#include <array>
#include <cstdint>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/system_crypto.h"

namespace quorvan {
namespace {

constexpr std::size_t SIGNATURE_BYTES = ED25519_SIGNATURE_BYTES;
constexpr std::size_t PUBLIC_KEY_BYTES = ED25519_PUBLIC_KEY_BYTES;

[[noreturn]] void fail(const char* message) { throw ManifestSignatureError(message); }

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_upper_hex_digest(std::string_view text) {
  if (text.size() != 2 * SHA256_DIGEST_LENGTH) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string encode_base64(std::string_view bytes) {
  // EVP_EncodeBlock adds a zero byte that its returned length leaves out, hence the extra
  // character and the resize. For 64 bytes the buffer is 4 * 22 + 1 = 89 and the text 88
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Decodes text that must be the canonical standard base64 of exactly `size` bytes: alphabet and
// trailing padding only, no white space, unused bits zero.
std::optional<std::string> decode_canonical_base64(std::string_view text, std::size_t size) {
  // For 64 bytes this gives 88 characters ending in two '='; for 32 bytes, 44 ending in one. The
  // outer % 3 turns the 3 of an evenly divisible size into 0.
  const std::size_t padded = 4 * ((size + 2) / 3);
  const std::size_t padding = (3 - size % 3) % 3;
  if (text.size() != padded) return std::nullopt;
  // Checked before decoding, because EVP_DecodeBlock tolerates white space around the text.
  for (std::size_t i = 0; i < padded; ++i) {
    const char c = text[i];
    const bool letter = is_ascii_alnum(c) || c == '+' || c == '/';
    if (i < padded - padding ? !letter : c != '=') return std::nullopt;
  }
  std::string decoded(padded / 4 * 3, '\0');
  // EVP_DecodeBlock counts padding as decoded zero bytes, so a 32-byte key comes back as 33 bytes
  // and is cut to size afterwards.
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length != static_cast<int>(decoded.size())) return std::nullopt;
  decoded.resize(size);
  // Re-encoding refuses text whose unused low bits are set.
  if (encode_base64(decoded) != text) return std::nullopt;
  return decoded;
}

// The first entry with the id decides. An unlisted id and a listed key that does not decode to 32
// bytes both give nothing, so the caller refuses both alike.
std::optional<std::string> pinned_key(PinnedKeyTable keys, std::string_view key_id) {
  for (const PinnedKey& key : keys)
    if (key.key_id == key_id) return decode_canonical_base64(key.public_key_base64, PUBLIC_KEY_BYTES);
  return std::nullopt;
}

Json decode_envelope(std::string_view envelope) {
  try {
    return read_strict_json(envelope);
  } catch (const JsonReadError&) {
    fail("Signature envelope is malformed.");
  }
}

// Five members in total and five distinct names present leave no room for an extra one.
// verify_and_decode_manifest reads members by name without testing for them, so this must pass
// first.
bool has_exactly_envelope_members(const Json& envelope) {
  static constexpr std::array<const char*, 5> MEMBERS = {"schemaVersion", "algorithm", "keyId",
                                                         "manifestSha256", "signature"};
  if (!envelope.is_object() || envelope.size() != MEMBERS.size()) return false;
  for (const char* member : MEMBERS)
    if (!envelope.contains(member)) return false;
  return true;
}

// The integer 1 passes; 1.0, true and "1" do not. The unsigned case comes first because the
// library's integer test also holds for unsigned values.
bool is_schema_version_one(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return false;
}

}  // namespace

std::string signature_message(std::string_view manifest) {
  std::string message;
  message.reserve(UPDATE_DOMAIN_TAG.size() + manifest.size());
  // The view has an explicit size, so the tag's closing zero byte is appended too: a 100-byte
  // manifest gives a 132-byte message.
  message.append(UPDATE_DOMAIN_TAG);
  message.append(manifest);
  return message;
}

std::string manifest_sha256_hex(std::string_view manifest) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), digest.data());
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * digest.size());
  // High half first: 0xAF becomes "AF".
  for (unsigned char byte : digest) {
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0xF]);
  }
  return text;
}

Json decode_manifest_json(std::string_view manifest) {
  try {
    return read_strict_json(manifest);
  } catch (const JsonReadError&) {
    fail("Authenticated manifest JSON is malformed.");
  }
}

Json verify_and_decode_manifest(std::string_view manifest, std::string_view envelope_bytes,
                                PinnedKeyTable keys) {
  const Json envelope = decode_envelope(envelope_bytes);
  if (!has_exactly_envelope_members(envelope)) fail("Signature envelope fields are invalid.");

  if (!is_schema_version_one(envelope["schemaVersion"]))
    fail("Signature envelope schema is invalid.");
  // The type test must come before get_ref, which throws the JSON library's own exception on a
  // mismatch.
  const Json& algorithm = envelope["algorithm"];
  if (!algorithm.is_string() || algorithm.get_ref<const std::string&>() != "Ed25519")
    fail("Signature envelope algorithm is invalid.");
  const Json& key_id = envelope["keyId"];
  if (!key_id.is_string() ||
      !signing_key_checks::is_valid_key_id(key_id.get_ref<const std::string&>()))
    fail("Signature envelope key ID is invalid.");
  const Json& digest = envelope["manifestSha256"];
  if (!digest.is_string() || !is_upper_hex_digest(digest.get_ref<const std::string&>()))
    fail("Signature envelope digest is invalid.");
  const Json& signature_text = envelope["signature"];
  if (!signature_text.is_string()) fail("Signature envelope signature is invalid.");

  // Both digests are 64 characters here, so only their contents are compared.
  const std::string actual = manifest_sha256_hex(manifest);
  const std::string& claimed = digest.get_ref<const std::string&>();
  if (CRYPTO_memcmp(actual.data(), claimed.data(), actual.size()) != 0)
    fail("Manifest digest does not match the signature envelope.");

  const std::optional<std::string> public_key =
      pinned_key(keys, key_id.get_ref<const std::string&>());
  if (!public_key) fail("Manifest envelope names an untrusted signing key.");

  const std::optional<std::string> signature =
      decode_canonical_base64(signature_text.get_ref<const std::string&>(), SIGNATURE_BYTES);
  if (!signature) fail("Signature envelope signature is not canonical Base64.");

  if (!ed25519_verify(*public_key, *signature, signature_message(manifest)))
    fail("Manifest signature is invalid.");

  return decode_manifest_json(manifest);
}

}  // namespace quorvan
