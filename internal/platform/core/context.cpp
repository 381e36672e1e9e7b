/*
 * Builds request contexts as a chain of nodes in which each child owns its parent. Cancellation
 * travels down through stop callbacks, deadlines are copied into the child when it is made, and
 * values are found by walking up the chain.
 */
#include "internal/platform/core/context.h"

#include <condition_variable>
#include <mutex>

#include "internal/platform/core/error.h"

namespace core {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // The nearest cancellation source; shared by value-only children.
  std::shared_ptr<std::stop_source> source;
  std::optional<SteadyTime> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  // Forwards the parent's cancellation to `source`; lives as long as the node.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context::Context() : node_(std::make_shared<Node>()) {}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->source = std::make_shared<std::stop_source>();
  node->deadline = node_->deadline;
  std::weak_ptr<std::stop_source> weak = node->source;
  if (node_->source) {
    // If the parent is already cancelled, the callback runs right here in its constructor, so the
    // child starts out cancelled.
    node->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        node_->source->get_token(), std::function<void()>([weak] {
          if (auto s = weak.lock()) s->request_stop();
        }));
  }
  // The cancel function owns the source, so it may still be called after the child context is
  // gone.
  auto source = node->source;
  return {Context(std::move(node)), [source] { source->request_stop(); }};
}

Context Context::WithDeadline(SteadyTime deadline) const {
  auto [child, cancel] = WithCancel();
  // WithCancel has just made this node as a non-const object and no other context refers to it
  // yet, so it may still be written.
  auto* node = const_cast<Node*>(child.node_.get());
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  return child;
}

Context Context::WithoutCancel() const {
  // Source and deadline stay unset; the parent link alone keeps the values reachable.
  auto node = std::make_shared<Node>();
  node->parent = node_;
  return Context(std::move(node));
}

std::stop_token Context::StopToken() const {
  if (!node_->source) return std::stop_token();
  return node_->source->get_token();
}

std::optional<Context::SteadyTime> Context::Deadline() const {
  return node_->deadline;
}

bool Context::DeadlinePassed() const {
  return node_->deadline && std::chrono::steady_clock::now() >= *node_->deadline;
}

void Context::Check() const {
  // Cancellation is tested first, so it is the kind reported when the deadline has passed as well.
  if (Cancelled()) throw Error(ErrCanceled);
  if (DeadlinePassed()) throw Error(ErrDeadlineExceeded);
}

Context Context::WithErasedValue(const void* key,
                                 std::shared_ptr<const void> value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->source = node_->source;
  node->deadline = node_->deadline;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* Context::ErasedValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Keys compare by address, and the nearest node wins, so a later value hides an earlier one.
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so spurious wake-ups go back to waiting; only a stop request or
  // the time limit ends the wait.
  cv.wait_until(lock, StopToken(), until, [] { return false; });
  return !Done();
}

}  // namespace core
