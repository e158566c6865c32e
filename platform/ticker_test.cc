// The ticker on the loop: it wakes its task once a period has passed, and gives way to a cancel.
#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// `woken` stays empty while the task waits, which lets a test tell waiting from woken.
Task<> awaitTick(Ticker& ticker, CancelEvent* cancel, std::optional<Readable::Woken>& woken) {
  woken = co_await ticker.tick(cancel);
}

// One ticker serves three tasks in turn, so the timer has to go on firing after its first
// expiration.
TEST(Ticker, TicksOncePerPeriod) {
  EventLoop loop;
  Result<Ticker> created = Ticker::create(20ms);
  ASSERT_TRUE(created.ok()) << created.status().message();
  std::optional<Readable::Woken> woken;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Otherwise the previous round's result would satisfy the poll at once.
    woken.reset();
    loop.spawn(awaitTick(created.value(), nullptr, woken));
    // runUntilIdle() returns while the task still waits for the timer, so it is called again until
    // the tick arrives.
    EXPECT_TRUE(test::eventually([&] {
      loop.runUntilIdle();
      return woken.has_value();
    }));
    EXPECT_EQ(woken, Readable::Woken::kReadable);
  }
}

TEST(Ticker, GivesWayToACancel) {
  EventLoop loop;
  // An hour is far longer than the test runs, so only the cancel can end the wait.
  Result<Ticker> created = Ticker::create(std::chrono::hours(1));
  ASSERT_TRUE(created.ok()) << created.status().message();
  CancelEvent cancel;
  std::optional<Readable::Woken> woken;
  loop.spawn(awaitTick(created.value(), &cancel, woken));
  loop.runUntilIdle();
  EXPECT_FALSE(woken.has_value());
  cancel.raise();
  loop.runUntilIdle();
  EXPECT_EQ(woken, Readable::Woken::kCancelled);
}

}  // namespace
}  // namespace platform
