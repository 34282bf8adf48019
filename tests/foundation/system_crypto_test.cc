/*
 * Checks the digest, signature and random-number functions against published vectors and simple
 * properties. Binary results and inputs pass through the two small hex helpers, so the tables can
 * hold readable text. Signature cases cover both wrong content and wrong lengths, and each bad
 * input must give a plain false.
 */
#include "platform/system_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvan {
namespace {

// The array size is a template parameter, so one helper serves both digest lengths. It writes two
// lower-case digits a byte, high half first: 0xa9 becomes "a9".
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// FIPS 180 examples; the same answers are required of every platform's provider.
TEST(SystemCrypto, DigestVectors) {
  // A million bytes fill 15,625 blocks of 64 bytes exactly, so the padding needs a block of its
  // own. The 56-byte case also spills over: with one marker byte and eight length bytes it needs
  // 65 bytes. The single zero byte shows that the data's length counts, not a terminator.
  const std::string million(1000000, 'a');
  struct Case {
    const char* name;
    std::string data;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"zero byte", std::string(1, '\0'), "5ba93c9db0cff93f52b521d7420e43f6eda2784f",
       "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(sha1_digest(c.data)), c.sha1);
    EXPECT_EQ(hex(sha256_digest(c.data)), c.sha256);
  }
}

// Reads two digits at a time, so "d75a" becomes the bytes 0xd7 and 0x5a. A leftover last digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 8032 section 7.1, tests 1 and 2, and the ways a signature must fail.
TEST(SystemCrypto, Ed25519Verify) {
  const std::string key1 = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const std::string key2 = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  std::string flipped = sig2;
  // Changes the lowest bit of one byte, 0x82 to 0x83. The length stays right, so the refusal must
  // come from the signature check itself.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // The length cases are one byte off: a signature cut to 63 bytes and a key with a zero byte
  // appended. Together with the empty key they must return false and not throw.
  struct Case {
    const char* name;
    std::string key, signature, message;
    bool valid;
  } cases[] = {
      {"test 1", key1, sig1, "", true},
      {"test 2", key2, sig2, "\x72", true},
      {"other message", key2, sig2, "\x73", false},
      {"other key", key1, sig2, "\x72", false},
      {"flipped signature bit", key2, flipped, "\x72", false},
      {"short signature", key2, sig2.substr(0, 63), "\x72", false},
      {"long key", key2 + '\0', sig2, "\x72", false},
      {"empty key", "", sig2, "\x72", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519_verify(c.key, c.signature, c.message), c.valid);
  }
}

TEST(SystemCrypto, RandomBytesDiffer) {
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal and fail the comparison. Two real draws of 32 bytes match with a chance of 1 in 2^256.
  std::array<unsigned char, 32> first{}, second{};
  ASSERT_TRUE(random_bytes(first.data(), first.size()));
  ASSERT_TRUE(random_bytes(second.data(), second.size()));
  EXPECT_NE(first, second);
  // A request for zero bytes succeeds.
  EXPECT_TRUE(random_bytes(first.data(), 0));
}

}  // namespace
}  // namespace quorvan
