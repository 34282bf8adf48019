#include "core/background_sha256.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/timeout_error.h"
#include "platform/system_crypto.h"
#include "utils/errors.h"

namespace quorvan {
namespace {

std::string hex_of(const std::array<unsigned char, 32>& digest) {
  static const char* HEX = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += HEX[byte >> 4];
    text += HEX[byte & 15];
  }
  return text;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return data;
}

// The digest is the one-shot digest of the concatenated pieces, whatever the piece sizes and
// however small the queue (so that update() has to wait for the worker).
TEST(BackgroundSha256, DigestMatchesOneShotDigest) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::size_t queue_bytes;
  } cases[] = {
      {"nothing", {}, BackgroundSha256::DEFAULT_QUEUE_BYTES},
      {"one empty piece", {0}, BackgroundSha256::DEFAULT_QUEUE_BYTES},
      {"one byte", {1}, BackgroundSha256::DEFAULT_QUEUE_BYTES},
      {"download-sized pieces", std::vector<std::size_t>(300, 65536), BackgroundSha256::DEFAULT_QUEUE_BYTES},
      {"pieces larger than the queue", {70000, 3, 200000, 65536, 1}, 1024},
      {"one-byte queue", std::vector<std::size_t>(200, 777), 1},
  };
  for (const auto& c : cases) {
    std::string all;
    BackgroundSha256 digest(c.queue_bytes);
    unsigned seed = 0;
    for (std::size_t size : c.pieces) {
      std::string piece = pattern(size, ++seed);
      digest.update(piece);
      all += piece;
    }
    EXPECT_EQ(digest.lower_hex(Deadline::after(30)), hex_of(sha256_digest(all))) << c.name;
  }
}

TEST(BackgroundSha256, KnownDigestOfAbc) {
  BackgroundSha256 digest;
  digest.update("a");
  digest.update("bc");
  EXPECT_EQ(digest.lower_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A full queue makes update() wait for the worker; an expired deadline ends that wait.
TEST(BackgroundSha256, WaitForRoomEndsAtTheDeadline) {
  BackgroundSha256 digest(1);
  std::string large = pattern(std::size_t(128) << 20, 1);  // most of a tenth of a second of hashing
  digest.update(large);
  Deadline expired = Deadline::after(0);
  EXPECT_THROW(digest.update("more", expired), TimeoutError);
  EXPECT_THROW(digest.lower_hex(expired), TimeoutError);
  // Nothing was lost by the refused waits: the digest still covers exactly what was queued.
  EXPECT_EQ(digest.lower_hex(Deadline::after(30)), hex_of(sha256_digest(large)));
}

TEST(BackgroundSha256, FinishedStreamTakesNothingMore) {
  BackgroundSha256 digest;
  digest.update("x");
  digest.lower_hex();
  EXPECT_THROW(digest.update("y"), RuntimeError);
  EXPECT_THROW(digest.lower_hex(), RuntimeError);
}

// Dropping a stream with queued pieces (a failed download) returns promptly.
TEST(BackgroundSha256, DestroyedWithQueuedPieces) {
  auto started = std::chrono::steady_clock::now();
  {
    BackgroundSha256 digest(std::size_t(16) << 20);
    std::string piece = pattern(1 << 20, 3);
    for (int i = 0; i < 16; ++i) digest.update(piece);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quorvan
