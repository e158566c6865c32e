/*
 * Turns a periodic kernel timer into something a task can await. create() arms a non-blocking
 * timerfd; tick() waits on the loop until it is readable, then reads its expiration count, which
 * resets it. Only a successful read counts as a tick.
 */
#include "platform/ticker.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <cstdint>

#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace platform {

Result<Ticker> Ticker::create(std::chrono::milliseconds period) {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return Status::failure(errnoText(errno));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
  // The kernel wants tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(period - seconds);
  itimerspec schedule{};
  schedule.it_interval.tv_sec = static_cast<time_t>(seconds.count());
  schedule.it_interval.tv_nsec = static_cast<long>(nanoseconds.count());
  // The first tick comes one full period from now; a zero it_value would leave the timer disarmed.
  schedule.it_value = schedule.it_interval;
  if (::timerfd_settime(fd.get(), 0, &schedule, nullptr) != 0) {
    return Status::failure(errnoText(errno));
  }
  return Ticker(std::move(fd));
}

Task<Readable::Woken> Ticker::tick(CancelEvent* cancel) {
  for (;;) {
    const Readable::Woken woken = co_await readable_->wait(cancel);
    if (woken != Readable::Woken::kReadable) co_return woken;
    uint64_t expirations;
    const ssize_t n =
        retryOnEintr([&] { return ::read(fd_.get(), &expirations, sizeof expirations); });
    // A read takes every expiration since the last one: nothing is left.
    if (n == static_cast<ssize_t>(sizeof expirations)) {
      readable_->drained();
      co_return Readable::Woken::kReadable;
    }
    // EAGAIN means that no expiration was there to read, so the loop waits again.
    if (n < 0 && errno != EAGAIN) co_return Readable::Woken::kFailed;
    readable_->drained();
  }
}

}  // namespace platform
