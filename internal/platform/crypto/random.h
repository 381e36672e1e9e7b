// Secure random bytes and constant-time comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

// `n` bytes from the secure random source; throws core::Error when the
// source fails.
std::string RandomBytes(std::size_t n);
void RandomFill(void* out, std::size_t n);

// True when both hold the same bytes. The time taken depends only on the
// lengths, never on where the contents differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace crypto
