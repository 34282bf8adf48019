/*
 * Puts a four-byte length in front of a payload and takes it off again, refusing a frame whose
 * declared and actual lengths differ.
 */
#include "core/protocol/service_frame.h"

#include <cstdint>

#include "core/ipc/service_pipe_errors.h"

namespace quorvan {

std::string frame_message(std::string_view payload, std::size_t maximum_bytes) {
  // The second test keeps the cast below lossless, whatever maximum the caller passes.
  if (payload.size() > maximum_bytes || payload.size() > 0xFFFFFFFFu) throw ServicePipeError("message_too_large");
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(FRAME_HEADER_BYTES + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  frame.append(payload);
  return frame;
}

std::string unframe_message(std::string_view frame, std::size_t maximum_bytes) {
  if (frame.size() < FRAME_HEADER_BYTES) throw ServicePipeError("invalid_frame");
  std::uint64_t length = 0;
  // The unsigned char cast stops bytes from 0x80 up being sign-extended; 00 00 01 02 gives 258.
  for (std::size_t i = 0; i < FRAME_HEADER_BYTES; ++i) length = (length << 8) | static_cast<unsigned char>(frame[i]);
  if (length > maximum_bytes) throw ServicePipeError("message_too_large");
  if (length != frame.size() - FRAME_HEADER_BYTES) throw ServicePipeError("invalid_frame");
  return std::string(frame.substr(FRAME_HEADER_BYTES));
}

}  // namespace quorvan
