/*
 * Contexts form a tree of shared nodes, each child keeping its parent alive. Cancellation is
 * looked up: err() walks from its node to the root, so cancel() needs no list of children.
 * Deadlines go the other way, copied down when a child is made.
 */
#include "platform/context.h"

#include <atomic>

namespace ost {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
};

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline();
  return Context(n);
}

Context Context::WithTimeout(Clock::duration timeout) const {
  Context c = WithCancel();
  auto d = Clock::now() + timeout;
  // Set before the child is handed out, so no lock is needed. With 5 s left on the parent, a 10 s
  // timeout keeps the 5 s.
  if (!c.node_->deadline || d < *c.node_->deadline) c.node_->deadline = d;
  return c;
}

void Context::cancel() const {
  // The root is one node shared by every Background() caller, so cancelling it does nothing.
  if (node_->parent) node_->cancelled.store(true, std::memory_order_release);
}

Error Context::err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->cancelled.load(std::memory_order_acquire)) return ErrCanceled;
  }
  // Deadlines are inherited at creation, so the node's own is the earliest.
  if (node_->deadline && Clock::now() >= *node_->deadline) return ErrDeadlineExceeded;
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const { return node_->deadline; }

}  // namespace ost
