// Errors: one exception type carrying kinds and a text. Wrapping gives
// "step: cause" and keeps the cause's kinds, so callers test kinds, never texts.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// A named error kind with a fixed text. Kinds compare by identity: declare each
// once as `inline const core::ErrorKind ErrX{"text"};` and pass it by reference.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

class Error : public std::exception {
 public:
  // An error of one kind whose text is the kind's text.
  explicit Error(const ErrorKind& kind);
  // An error of one kind with its own text.
  Error(const ErrorKind& kind, std::string text);
  // An error without a kind.
  explicit Error(std::string text);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const { return text_; }

  // True when this error or any cause it wraps carries the kind.
  bool Is(const ErrorKind& kind) const;
  const std::vector<const ErrorKind*>& Kinds() const { return kinds_; }

  // Adds a kind (keeps the text).
  Error& Add(const ErrorKind& kind);

  // "step: cause", keeping the cause's kinds.
  static Error Wrap(std::string_view step, const Error& cause);
  // Same, adding a kind of the wrapper's own.
  static Error Wrap(const ErrorKind& kind, std::string_view step,
                    const Error& cause);
  // Wraps any exception; a core::Error keeps its kinds.
  static Error Wrap(std::string_view step, const std::exception& cause);

 private:
  std::string text_;
  std::vector<const ErrorKind*> kinds_;
};

// Common kinds shared by every module.
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind ErrInvalidInput{"invalid input"};
inline const ErrorKind ErrNotFound{"not found"};
inline const ErrorKind ErrConflict{"conflict"};

}  // namespace core
