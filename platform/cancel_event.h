// A one-way signal that ends a task's waits: raised once, from any task, it stays raised.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace platform {

class CancelEvent {
 public:
  // A fresh, unraised event; fails with the system's text when no descriptor can be had.
  static Result<CancelEvent> create();

  // Raises the event for good. Safe from any task, also while another waits on fd().
  void raise() const;
  // True once raise() has been called: a check that costs no system call, for a task between two
  // bounded steps of its work.
  bool raised() const { return state_->raised.load(std::memory_order_acquire); }
  // Blocks until raise() has been called (at once if it already was).
  void wait() const;
  // Turns readable once raised, so that a task blocked in poll() wakes.
  int fd() const { return state_->fd.get(); }

 private:
  struct State {
    UniqueFd fd;
    std::atomic<bool> raised{false};
  };
  explicit CancelEvent(UniqueFd fd) : state_(std::make_unique<State>()) {
    state_->fd = std::move(fd);
  }
  std::unique_ptr<State> state_;
};

}  // namespace platform
