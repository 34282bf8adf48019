/*
 * Fills a buffer with OpenSSL random bytes, in pieces because RAND_bytes takes an int length;
 * after false the buffer is unusable.
 */
#include "platform/system_crypto.h"

#include <openssl/rand.h>

#include <climits>

namespace quorvan {

bool random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    int piece = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(out, piece) != 1) return false;
    out += piece;
    size -= static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace quorvan
