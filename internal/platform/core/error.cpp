/*
 * Builds errors as values made of a text and a list of kind addresses; wrapping prefixes the text
 * and copies the list from the cause.
 */
#include "internal/platform/core/error.h"

#include <algorithm>

namespace core {

Error::Error(const ErrorKind& kind) : text_(kind.Text()), kinds_{&kind} {}

Error::Error(const ErrorKind& kind, std::string text)
    : text_(std::move(text)), kinds_{&kind} {}

Error::Error(std::string text) : text_(std::move(text)) {}

bool Error::Is(const ErrorKind& kind) const {
  return std::find(kinds_.begin(), kinds_.end(), &kind) != kinds_.end();
}

Error& Error::Add(const ErrorKind& kind) {
  // A kind inherited from the cause is not listed twice.
  if (!Is(kind)) kinds_.push_back(&kind);
  return *this;
}

Error Error::Wrap(std::string_view step, const Error& cause) {
  Error e(std::string(step) + ": " + cause.text_);
  e.kinds_ = cause.kinds_;
  return e;
}

Error Error::Wrap(const ErrorKind& kind, std::string_view step,
                  const Error& cause) {
  Error e = Wrap(step, cause);
  e.Add(kind);
  return e;
}

Error Error::Wrap(std::string_view step, const std::exception& cause) {
  // A core::Error caught as std::exception still has its kinds; the cast recovers them, where
  // what() would pass on only the text.
  if (auto* err = dynamic_cast<const Error*>(&cause)) return Wrap(step, *err);
  return Error(std::string(step) + ": " + cause.what());
}

}  // namespace core
