// Cancellation contexts: a cancel flag and an optional deadline, inherited by
// derived contexts. Every network call takes one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace ost {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that can be cancelled on its own with cancel(); cancelling a
  // context cancels every context derived from it.
  Context WithCancel() const;
  // A cancellable child whose deadline is the earlier of its parent's and now + timeout.
  Context WithTimeout(Clock::duration timeout) const;

  void cancel() const;
  // None while the context is live, else ErrCanceled or ErrDeadlineExceeded.
  Error err() const;
  bool done() const { return bool(err()); }
  std::optional<Clock::time_point> deadline() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace ost
