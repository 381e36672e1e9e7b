/*
 * Wipes memory through libsodium; a zero length touches nothing.
 */
#include "internal/platform/crypto/secret.h"

#include <sodium.h>

namespace crypto {

void Wipe(void* p, std::size_t n) {
  if (n > 0) sodium_memzero(p, n);
}

}  // namespace crypto
