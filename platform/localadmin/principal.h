// Who the local administrator is, as the store and the session tokens see it.
#pragma once

#include <cstdint>

#include "internal/platform/core/error.h"
#include "internal/platform/core/uuid.h"

namespace localadmin {

inline const core::ErrorKind ErrUnauthenticated{
    "local administrator session is unauthenticated"};

struct Principal {
  core::Uuid UserID;
  // 1 after setup, raised by one at every password change.
  int64_t SessionVersion = 0;
  // True while the current terms document is not accepted.
  bool TermsAcceptanceRequired = false;
};

}  // namespace localadmin
