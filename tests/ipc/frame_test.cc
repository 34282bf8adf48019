/*
 * Checks that framing puts a four-byte length before a payload, that unframing gives the payload
 * back, and that both sides refuse what breaks the size or length rules. Expected headers come
 * from a local helper, not from the code under test, so a byte-order mistake made alike in both
 * directions would still show.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/protocol/service_frame.h"
#include "core/ipc/service_pipe_errors.h"

namespace quorvan {
namespace {

// Most significant byte first. Each cast keeps the low eight bits of its shift, so 65536
// (0x00010000) becomes the bytes 0, 1, 0, 0.
std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

TEST(Frame, FramesCarryABigEndianLength) {
  EXPECT_EQ(frame_message("abc"), header(3) + "abc");
  EXPECT_EQ(frame_message(""), header(0));
  std::string big(70000, 'x');
  EXPECT_EQ(frame_message(std::string(65536, 'y')).substr(0, 4), header(65536));
  // 70000 is over the default maximum of 65536, so the larger limit has to be passed.
  EXPECT_EQ(frame_message(big, 70000).substr(0, 4), header(70000));
}

TEST(Frame, RoundTripsPayloads) {
  for (const std::string& payload : {std::string(), std::string("{}"), std::string(65536, 'z'),
                                     std::string("\0\xff\x01", 3)}) {
    EXPECT_EQ(unframe_message(frame_message(payload)), payload);
  }
}

TEST(Frame, RefusesOversizedPayloads) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t maximum;
  } cases[] = {{"one over the default", 65537, 65536}, {"over a small maximum", 11, 10}, {"any with zero", 1, 0}};
  for (const auto& c : cases) {
    try {
      frame_message(std::string(c.size, 'a'), c.maximum);
      // Reached only when nothing was thrown. It does not end the test, so the remaining rows
      // still run.
      ADD_FAILURE() << c.name;
    } catch (const ServicePipeError& error) {
      EXPECT_EQ(error.code(), "message_too_large") << c.name;
    }
  }
}

TEST(Frame, RefusesMalformedFrames) {
  struct Case {
    const char* name;
    std::string frame;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {"empty", "", "invalid_frame"},
      {"three header bytes", std::string("\0\0\0", 3), "invalid_frame"},
      {"says 10, carries 9", header(10) + std::string(9, 'a'), "invalid_frame"},
      {"says 1, carries 2", header(1) + "ab", "invalid_frame"},
      {"says 65537", header(65537) + std::string(65537, 'a'), "message_too_large"},
      {"says 4 GiB", header(0xFFFFFFFFu), "message_too_large"},
      {"says 0, carries 0", header(0), nullptr},
      {"exact 65536", header(65536) + std::string(65536, 'a'), nullptr},
  };
  // The size limit outranks the length comparison: the 4 GiB row carries no payload at all, yet
  // must be reported as too large.
  for (const auto& c : cases) {
    try {
      std::string payload = unframe_message(c.frame);
      EXPECT_EQ(c.code, nullptr) << c.name;
      EXPECT_EQ(payload, c.frame.substr(4)) << c.name;
    } catch (const ServicePipeError& error) {
      // Stops before the next line would compare a string with a null pointer.
      ASSERT_NE(c.code, nullptr) << c.name << ": " << error.code();
      EXPECT_EQ(error.code(), c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvan
