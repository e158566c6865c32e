// The hand-over between tasks, driven step by step on the event loop: each test spawns its tasks,
// runs the loop until every task waits, and looks at where each one stands.
#include "platform/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cancel_event.h"
#include "platform/event_loop.h"

namespace platform {
namespace {

// What a test's tasks did, in the order they did it.
using Trace = std::vector<std::string>;

Task<> sendOne(Queue<std::string>& queue, std::string item, Trace& trace) {
  trace.push_back("offer " + item);
  std::string offered = item;  // moved from once taken
  co_await queue.send(std::move(offered));
  trace.push_back("sent " + item);
}

Task<> sendGivingWay(Queue<std::string>& queue, std::string item, CancelEvent& cancel,
                     Trace& trace) {
  std::string offered = item;  // moved from once taken
  const bool taken = co_await queue.send(std::move(offered), cancel);
  trace.push_back((taken ? "taken " : "dropped ") + item);
}

Task<> receiveOne(Queue<std::string>& queue, Trace& trace) {
  const std::string item = co_await queue.receive();
  trace.push_back("receive " + item);
}

Task<> receiveOneOfTwo(Queue<std::string>& a, Queue<std::string>& b, Trace& trace) {
  const std::variant<std::string, std::string> item = co_await receiveEither(a, b);
  trace.push_back((item.index() == 0 ? "from a " : "from b ") +
                  (item.index() == 0 ? std::get<0>(item) : std::get<1>(item)));
}

class QueueTest : public ::testing::Test {
 protected:
  Queue<std::string> a_;
  Queue<std::string> b_;
  CancelEvent cancel_;
  Trace trace_;
  EventLoop loop_;  // last: its tasks end before the queues they wait on
};

TEST_F(QueueTest, ASendCompletesOnlyOnceTheItemIsTaken) {
  loop_.spawn(sendOne(a_, "x", trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_, (Trace{"offer x"})) << "nobody took it yet";
  loop_.spawn(receiveOne(a_, trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_, (Trace{"offer x", "receive x", "sent x"}));
}

// The item goes on at once: the waiting receiver runs before its sender goes on.
TEST_F(QueueTest, ASenderThatFindsTheReceiverWaitingHandsOverAndTheReceiverRunsFirst) {
  loop_.spawn(receiveOne(a_, trace_));
  loop_.runUntilIdle();
  loop_.spawn(sendOne(a_, "x", trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_, (Trace{"offer x", "receive x", "sent x"}));
}

TEST_F(QueueTest, OffersAreTakenOldestFirstAndNoneIsLost) {
  for (const char* item : {"1", "2", "3"}) loop_.spawn(sendOne(a_, item, trace_));
  for (int i = 0; i < 3; ++i) loop_.spawn(receiveOne(a_, trace_));
  loop_.runUntilIdle();
  Trace received;
  for (const std::string& step : trace_)
    if (step.rfind("receive ", 0) == 0) received.push_back(step);
  EXPECT_EQ(received, (Trace{"receive 1", "receive 2", "receive 3"}));
}

TEST(QueueCancel, ASendGivesWayToACancel) {
  struct Case {
    const char* name;
    bool raisedBefore;  // the cancel was raised before the send began
  };
  for (const Case& c : {Case{"raised while it waits", false}, Case{"raised before", true}}) {
    SCOPED_TRACE(c.name);
    Queue<std::string> queue;
    CancelEvent cancel;
    Trace trace;
    EventLoop loop;
    if (c.raisedBefore) {
      cancel.raise();
      // Even with a receiver waiting: nothing is handed over once the cancel is up.
      loop.spawn(receiveOne(queue, trace));
      loop.runUntilIdle();
    }
    loop.spawn(sendGivingWay(queue, "held", cancel, trace));
    loop.runUntilIdle();
    if (!c.raisedBefore) {
      EXPECT_TRUE(trace.empty());
      cancel.raise();
      loop.runUntilIdle();
      loop.spawn(receiveOne(queue, trace));
      loop.runUntilIdle();
    }
    EXPECT_EQ(trace, (Trace{"dropped held"})) << "the receiver waits on, with nothing offered";
  }
}

// The receiver has taken the item, and the cancel comes before the sender has run again: the
// item was delivered, and the sender says so.
TEST_F(QueueTest, ACancelAfterTheItemWasTakenDoesNotUndoTheHandOver) {
  loop_.spawn(sendGivingWay(a_, "x", cancel_, trace_));
  loop_.runUntilIdle();
  loop_.spawn([](Queue<std::string>& queue, CancelEvent& cancel, Trace& trace) -> Task<> {
    const std::string item = co_await queue.receive();
    trace.push_back("receive " + item);
    cancel.raise();
  }(a_, cancel_, trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_, (Trace{"receive x", "taken x"}));
}

TEST_F(QueueTest, AReceiverOfTwoQueuesTakesTheOlderOfferAndLeavesTheOther) {
  loop_.spawn(sendOne(b_, "first", trace_));
  loop_.spawn(sendOne(a_, "second", trace_));
  loop_.runUntilIdle();
  loop_.spawn(receiveOneOfTwo(a_, b_, trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_, (Trace{"offer first", "offer second", "from b first", "sent first"}));
  trace_.clear();
  loop_.spawn(receiveOneOfTwo(a_, b_, trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_, (Trace{"from a second", "sent second"}));
}

TEST_F(QueueTest, AReceiverOfTwoQueuesWaitsForTheFirstOfferOfEither) {
  loop_.spawn(receiveOneOfTwo(a_, b_, trace_));
  loop_.runUntilIdle();
  loop_.spawn(sendOne(b_, "x", trace_));
  loop_.spawn(sendOne(a_, "y", trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_, (Trace{"offer x", "from b x", "offer y", "sent x"}));
  // The other queue's sender still waits for a receiver of its own.
  loop_.spawn(receiveOne(a_, trace_));
  loop_.runUntilIdle();
  EXPECT_EQ(trace_.back(), "sent y");
}

// A loop that goes with tasks still waiting on its queues ends them where they wait and leaves
// the queues empty (the sanitizers check that nothing leaks or dangles).
TEST(QueueTeardown, TasksStillWaitingEndWithTheLoop) {
  Queue<std::string> queue;
  Queue<std::string> other;
  Queue<std::string> a;
  Queue<std::string> b;
  CancelEvent cancel;
  Trace trace;
  {
    EventLoop loop;
    loop.spawn(sendOne(queue, "never taken", trace));
    loop.spawn(sendGivingWay(other, "never taken either", cancel, trace));
    loop.spawn(receiveOneOfTwo(a, b, trace));
    loop.runUntilIdle();
  }
  cancel.raise();
  EXPECT_EQ(trace, (Trace{"offer never taken"}));
}

}  // namespace
}  // namespace platform
