/*
 * Builds errors whose text joins a kind with a detail; the two-kind form reuses the other, then
 * attaches its second kind.
 */
#include "platform/ai/errors.h"

#include <string>

namespace ai {

core::Error KindError(const core::ErrorKind& kind, std::string_view detail) {
  std::string text(kind.Text());
  text += ": ";
  text += detail;
  return core::Error(kind, std::move(text));
}

core::Error KindError(const core::ErrorKind& first,
                      const core::ErrorKind& second) {
  core::Error err = KindError(first, second.Text());
  err.Add(second);
  return err;
}

}  // namespace ai
