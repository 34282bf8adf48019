/*
 * Fills a buffer from the system's preferred random generator, in pieces that fit a ULONG; after
 * false the buffer may be partly filled.
 */
#include "platform/system_crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

namespace quorvan {

bool random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += piece;
    size -= piece;
  }
  return true;
}

}  // namespace quorvan
