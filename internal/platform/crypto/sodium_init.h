// libsodium must be initialised once before use; every wrapper calls this.
#pragma once

#include <sodium.h>

#include "internal/platform/core/error.h"

namespace crypto::internal {

inline void EnsureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw core::Error("libsodium initialisation failed");
}

}  // namespace crypto::internal
