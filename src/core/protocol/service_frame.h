#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan {

// Largest frame payload in either direction, and the read buffer for one whole frame.
inline constexpr std::size_t MAX_FRAME_PAYLOAD_BYTES = 65536;
inline constexpr std::size_t FRAME_HEADER_BYTES = 4;
inline constexpr std::size_t MAX_FRAME_BYTES = MAX_FRAME_PAYLOAD_BYTES + FRAME_HEADER_BYTES;

// A 4-byte big-endian length followed by the payload. Throws ServicePipeError
// "message_too_large" when the payload is longer than maximum_bytes.
std::string frame_message(std::string_view payload, std::size_t maximum_bytes = MAX_FRAME_PAYLOAD_BYTES);

// The payload of one frame. Throws ServicePipeError "invalid_frame" for fewer than 4 bytes or a
// declared length that differs from the bytes that follow, "message_too_large" when the declared
// length exceeds maximum_bytes.
std::string unframe_message(std::string_view frame, std::size_t maximum_bytes = MAX_FRAME_PAYLOAD_BYTES);

}  // namespace quorvan
