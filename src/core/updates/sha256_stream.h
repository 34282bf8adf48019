#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorvan {

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view piece);
  // The digest as 64 upper-case hexadecimal characters; the stream cannot be used afterwards.
  std::string upper_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace quorvan
