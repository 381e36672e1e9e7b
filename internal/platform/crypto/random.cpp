/*
 * Fills buffers from OpenSSL's random generator and compares byte strings in constant time.
 */
#include "internal/platform/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/platform/core/error.h"

namespace crypto {

void RandomFill(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes its length as an int, so a request above INT_MAX is met in several chunks.
    // A failure part-way throws with the buffer only partly filled.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      throw core::Error("read secure random bytes failed");
    }
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  RandomFill(out.data(), n);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
