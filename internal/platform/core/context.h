// Request context: cancellation, an optional deadline and request values.
// A Context is a cheap handle; copies share their state. Children see their
// parent's cancellation and the earlier of the two deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace core {

// Key of one request value; declare one per value as a private static object:
//   static const core::ContextKey<Uuid> kActorIDKey;
template <class T>
struct ContextKey {};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using CancelFunc = std::function<void()>;

  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // A child that is cancelled when the returned function runs or the parent
  // is cancelled.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child whose deadline is the earlier of `deadline` and the parent's.
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const {
    return WithDeadline(std::chrono::steady_clock::now() + timeout);
  }
  // A child that keeps the values but neither the cancellation nor the
  // deadline, for work that must finish after the caller has gone away.
  Context WithoutCancel() const;

  std::stop_token StopToken() const;
  std::optional<SteadyTime> Deadline() const;
  bool Cancelled() const { return StopToken().stop_requested(); }
  bool DeadlinePassed() const;
  bool Done() const { return Cancelled() || DeadlinePassed(); }
  // Throws core::Error of kind ErrCanceled or ErrDeadlineExceeded when done.
  void Check() const;

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithErasedValue(&key, std::make_shared<T>(std::move(value)));
  }
  // The nearest value stored under the key, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ErasedValue(&key));
  }

  // Waits for the duration; false when the context ended first.
  bool SleepFor(std::chrono::nanoseconds d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Context WithErasedValue(const void* key,
                          std::shared_ptr<const void> value) const;
  const void* ErasedValue(const void* key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace core
