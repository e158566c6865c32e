// A periodic tick on the event loop, for the rare wait that no change notice can end (a directory
// the agent may not watch). Nothing ticks unless a Ticker exists: an agent at rest has none.
#pragma once

#include <chrono>
#include <memory>

#include "platform/cancel_event.h"
#include "platform/event_loop.h"
#include "platform/status.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace platform {

class Ticker {
 public:
  // Ticks every `period` from now on. Fails with the system's text ("too many open files").
  static Result<Ticker> create(std::chrono::milliseconds period);

  // Waits for the next tick (ticks missed meanwhile count as one): kReadable at the tick,
  // kCancelled once `cancel` is raised, kFailed (errno set) when the wait or the read fails.
  // Only one task may wait at a time.
  Task<Readable::Woken> tick(CancelEvent* cancel);

 private:
  explicit Ticker(UniqueFd fd)
      : fd_(std::move(fd)), readable_(std::make_unique<Readable>(fd_.get())) {}

  UniqueFd fd_;
  std::unique_ptr<Readable> readable_;  // goes before fd_ closes
};

}  // namespace platform
