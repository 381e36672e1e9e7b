// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 over OpenSSL. Byte strings are
// std::string holding raw bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kSha256Size = 32;

// The 32-byte digest.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The 32-byte digest; the hasher starts over afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string HmacSha256(std::string_view key, std::string_view data);

// RFC 5869 extract-and-expand; an empty salt means no salt. At most
// 255 * 32 bytes.
std::string HkdfSha256(std::string_view secret, std::string_view salt,
                       std::string_view info, std::size_t length);

}  // namespace crypto
