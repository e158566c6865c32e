#include "platform/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

template <class T>
void waitForOffers(const Queue<T>& q, size_t n) {
  while (q.offered() < n) std::this_thread::yield();
}

TEST(Queue, SendReturnsOnlyOnceTaken) {
  Queue<int> q;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    q.send(7);
    sent = true;
  });
  // The sender cannot finish before the receive: nothing else takes the item.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(q.receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Queue, KeepsOrderOfEachSenderAndLosesNothing) {
  Queue<int> q;
  constexpr int kPerSender = 2000;
  std::vector<std::jthread> senders;
  for (int s = 0; s < 3; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) q.send(s * kPerSender + i);
    });
  int last[3] = {-1, -1, -1};
  for (int n = 0; n < 3 * kPerSender; ++n) {
    int v = q.receive();
    int s = v / kPerSender;
    EXPECT_GT(v, last[s]);
    last[s] = v;
  }
  for (int s = 0; s < 3; ++s) EXPECT_EQ(last[s], s * kPerSender + kPerSender - 1);
}

TEST(Queue, StoppedSendWithdrawsItsOffer) {
  Queue<std::string> q;
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread sender([&] { result = q.send("held", stop.get_token()) ? 1 : 0; });
  waitForOffers(q, 1);
  stop.request_stop();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(q.offered(), 0u);
  EXPECT_FALSE(q.tryReceive().has_value());
}

TEST(Queue, StoppedAfterTakenStillReportsDelivered) {
  Queue<int> q;
  std::stop_source stop;
  std::atomic<bool> ok{false};
  std::jthread sender([&] { ok = q.send(1, stop.get_token()); });
  EXPECT_EQ(q.receive(), 1);
  stop.request_stop();
  sender.join();
  EXPECT_TRUE(ok.load());
}

TEST(Queue, ReceiveEitherTakesTheOlderOfferFirst) {
  for (int round = 0; round < 50; ++round) {
    Queue<std::string> paths;
    Queue<int> numbers(receivedWith, paths);
    std::jthread first([&] { numbers.send(1); });
    waitForOffers(numbers, 1);
    std::jthread second([&] { paths.send("a"); });
    waitForOffers(paths, 1);
    auto v = receiveEither(paths, numbers);
    ASSERT_EQ(v.index(), 1u);
    EXPECT_EQ(std::get<1>(v), 1);
    v = receiveEither(paths, numbers);
    ASSERT_EQ(v.index(), 0u);
    EXPECT_EQ(std::get<0>(v), "a");
  }
}

TEST(Queue, ReceiveEitherLosesNothingUnderLoad) {
  Queue<int> a;
  Queue<int> b(receivedWith, a);
  constexpr int kEach = 3000;
  std::jthread sa([&] {
    for (int i = 0; i < kEach; ++i) a.send(i);
  });
  std::jthread sb([&] {
    for (int i = 0; i < kEach; ++i) b.send(i);
  });
  int nextA = 0, nextB = 0;
  for (int n = 0; n < 2 * kEach; ++n) {
    auto v = receiveEither(a, b);
    if (v.index() == 0)
      EXPECT_EQ(std::get<0>(v), nextA++);
    else
      EXPECT_EQ(std::get<1>(v), nextB++);
  }
  EXPECT_EQ(nextA, kEach);
  EXPECT_EQ(nextB, kEach);
}

}  // namespace
}  // namespace platform
