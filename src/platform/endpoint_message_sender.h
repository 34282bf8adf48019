#pragma once

#include <cstdint>

namespace quorvan {

// A connection that can tell which process wrote the message last read from it.
class EndpointMessageSender {
 public:
  virtual ~EndpointMessageSender() = default;
  // The process id of whoever wrote the message last read; 0 when the system recorded none.
  virtual std::int64_t message_sender() const = 0;
};

}  // namespace quorvan
