// The loop itself: tasks, their ends, waits on descriptors and cancels, yields, and fairness to
// descriptors while tasks keep each other busy.
#include "platform/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cancel_event.h"
#include "platform/queue.h"
#include "platform/test_support.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

using Trace = std::vector<std::string>;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  UniqueFd read, write;
};

const char* nameOf(Readable::Woken woken) {
  switch (woken) {
    case Readable::Woken::kReadable:
      return "readable";
    case Readable::Woken::kCancelled:
      return "cancelled";
    case Readable::Woken::kFailed:
      return "failed";
  }
  return "?";
}

Task<> waitReadable(int fd, CancelEvent* cancel, Trace& trace) {
  Readable readable(fd);
  const Readable::Woken woken = co_await readable.wait(cancel);
  trace.push_back(nameOf(woken));
}

TEST(EventLoop, ADescriptorWakesItsTaskOnceReadable) {
  Pipe pipe;
  Trace trace;
  EventLoop loop;
  loop.spawn(waitReadable(pipe.read.get(), nullptr, trace));
  loop.runUntilIdle();
  EXPECT_TRUE(trace.empty());
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  loop.runUntilIdle();
  EXPECT_EQ(trace, (Trace{"readable"}));
}

// A reader that reads one byte per wake and says when the pipe is empty, as readers of the loop
// must: the registration stays, and only something new wakes a drained descriptor.
TEST(EventLoop, WhatArrivesWhileNobodyWaitsIsKeptUntilDrained) {
  Pipe pipe;
  Trace trace;
  Queue<bool> again;
  EventLoop loop;
  Readable readable(pipe.read.get());
  const auto reader = [](Readable& r, int fd, Queue<bool>& more, Trace& t) -> Task<> {
    for (;;) {
      const Readable::Woken woken = co_await r.wait();
      char byte;
      const ssize_t n = ::read(fd, &byte, 1);
      if (n < 0) r.drained();
      t.push_back(std::string(nameOf(woken)) + (n == 1 ? ":" + std::string(1, byte) : ":none"));
      // Busy elsewhere between two waits, as a reader handing a line on would be.
      co_await more.receive();
    }
  };
  const auto letGoOn = [&] {
    loop.spawn([](Queue<bool>& q) -> Task<> { co_await q.send(true); }(again));
    loop.runUntilIdle();
  };
  loop.spawn(reader(readable, pipe.read.get(), again, trace));
  loop.runUntilIdle();
  ASSERT_EQ(::write(pipe.write.get(), "ab", 2), 2);
  loop.runUntilIdle();
  EXPECT_EQ(trace, (Trace{"readable:a"}));
  // Written while the reader is busy: no task to wake, and kept for its next wait.
  ASSERT_EQ(::write(pipe.write.get(), "c", 1), 1);
  loop.runUntilIdle();
  letGoOn();  // not drained yet: "b" is read at once
  letGoOn();
  letGoOn();  // empty now: the reader says so and waits for something new
  EXPECT_EQ(trace, (Trace{"readable:a", "readable:b", "readable:c", "readable:none"}));
  letGoOn();
  EXPECT_EQ(trace.size(), 4u) << "a drained descriptor waits";
  ASSERT_EQ(::write(pipe.write.get(), "d", 1), 1);
  loop.runUntilIdle();
  EXPECT_EQ(trace.back(), "readable:d");
}

TEST(EventLoop, ACancelEndsAWaitOnADescriptor) {
  Pipe pipe;
  CancelEvent cancel;
  Trace trace;
  EventLoop loop;
  loop.spawn(waitReadable(pipe.read.get(), &cancel, trace));
  loop.runUntilIdle();
  cancel.raise();
  loop.runUntilIdle();
  // Readable after the cancel: nobody waits any more, and nothing runs again.
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  loop.runUntilIdle();
  loop.spawn(waitReadable(pipe.read.get(), &cancel, trace));
  loop.runUntilIdle();
  EXPECT_EQ(trace, (Trace{"cancelled", "cancelled"}));
}

TEST(EventLoop, ADescriptorThatEpollRefusesFailsTheWait) {
  test::TempDir dir;
  UniqueFd file(::open((dir / "regular").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  Trace trace;
  EventLoop loop;
  loop.spawn(waitReadable(file.get(), nullptr, trace));
  loop.runUntilIdle();
  EXPECT_EQ(trace, (Trace{"failed"}));
}

// Descriptors that turn readable together: a task whose descriptor takes the last turn runs after
// the others, whatever order epoll reports them in.
TEST(EventLoop, TheLastTurnComesAfterTheOthersWokenTogether) {
  Pipe first, last;
  Trace trace;
  EventLoop loop;
  const auto wait = [](int fd, Readable::Turn turn, std::string name, Trace& t) -> Task<> {
    Readable readable(fd, turn);
    co_await readable.wait();
    t.push_back(name);
  };
  loop.spawn(wait(last.read.get(), Readable::Turn::kLast, "last", trace));
  loop.spawn(wait(first.read.get(), Readable::Turn::kFirst, "first", trace));
  loop.runUntilIdle();
  ASSERT_EQ(::write(last.write.get(), "x", 1), 1);
  ASSERT_EQ(::write(first.write.get(), "x", 1), 1);
  loop.runUntilIdle();
  EXPECT_EQ(trace, (Trace{"first", "last"}));
}

TEST(EventLoop, ASpawnedTaskCanBeWaitedFor) {
  Queue<int> queue;
  Trace trace;
  EventLoop loop;
  Spawned worker = loop.spawn([](Queue<int>& q, Trace& t) -> Task<> {
    const int got = co_await q.receive();
    t.push_back("worker got " + std::to_string(got));
  }(queue, trace));
  loop.spawn([](Spawned& w, Trace& t) -> Task<> {
    co_await w.join();
    t.push_back("joined");
  }(worker, trace));
  loop.runUntilIdle();
  EXPECT_FALSE(worker.finished());
  loop.spawn([](Queue<int>& q) -> Task<> { co_await q.send(5); }(queue));
  loop.runUntilIdle();
  EXPECT_TRUE(worker.finished());
  EXPECT_EQ(trace, (Trace{"worker got 5", "joined"}));
}

// A long piece of work that yields lets a descriptor that became readable meanwhile wake its task
// before the work goes on.
TEST(EventLoop, AYieldLetsReadyDescriptorsGoFirst) {
  Pipe pipe;
  Trace trace;
  EventLoop loop;
  loop.spawn(waitReadable(pipe.read.get(), nullptr, trace));
  loop.spawn([](EventLoop& l, int fd, Trace& t) -> Task<> {
    t.push_back("work 1");
    (void)::write(fd, "x", 1);
    co_await l.yield();
    t.push_back("work 2");
  }(loop, pipe.write.get(), trace));
  loop.runUntilIdle();
  EXPECT_EQ(trace, (Trace{"work 1", "readable", "work 2"}));
}

// Two tasks that keep handing items to each other never leave the loop idle; a descriptor still
// gets its turn within a bounded number of hand-overs.
TEST(EventLoop, BusyTasksDoNotStarveADescriptor) {
  Pipe pipe;
  Queue<int> ping;
  Queue<int> pong;
  int handOvers = 0;
  bool woken = false;
  int handOversBeforeWake = -1;
  EventLoop loop;
  loop.spawn([](int fd, bool& w, int& n, int& before) -> Task<> {
    Readable readable(fd);
    co_await readable.wait();
    w = true;
    before = n;
  }(pipe.read.get(), woken, handOvers, handOversBeforeWake));
  loop.runUntilIdle();
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  constexpr int kLimit = 100000;
  loop.spawn([](Queue<int>& out, Queue<int>& in, bool& w, int& n) -> Task<> {
    while (!w && n < kLimit) {
      co_await out.send(n++);
      co_await in.receive();
    }
  }(ping, pong, woken, handOvers));
  loop.spawn([](Queue<int>& in, Queue<int>& out, bool& w, int& n) -> Task<> {
    while (!w && n < kLimit) {
      int item = co_await in.receive();
      co_await out.send(std::move(item));
    }
  }(ping, pong, woken, handOvers));
  loop.runUntilIdle();
  ASSERT_TRUE(woken);
  EXPECT_LT(handOversBeforeWake, 1000);
}

// The line keeps its order across the ring's wrap and its growth.
TEST(TaskLine, KeepsOrderAcrossWrapsAndGrowth) {
  TaskLine line;
  // Handles made from addresses only to tell them apart; never resumed.
  std::vector<char> tags(1000);
  const auto handle = [&](size_t i) { return std::coroutine_handle<>::from_address(&tags[i]); };
  size_t pushed = 0, popped = 0;
  for (const size_t burst : {10, 60, 3, 200, 1, 500, 7}) {
    for (size_t i = 0; i < burst; ++i) line.push(handle(pushed++ % tags.size()));
    // Take all but a few out, so that the next burst wraps around the ring.
    while (pushed - popped > 5) ASSERT_EQ(line.pop(), handle(popped++ % tags.size()));
  }
  while (!line.empty()) ASSERT_EQ(line.pop(), handle(popped++ % tags.size()));
  EXPECT_EQ(popped, pushed);
}

// With no descriptor to spare there is no epoll instance: the bare fatal line comes after one that
// says what failed. In a child process, whose standard error is its own.
TEST(EventLoopDeathTest, NoEpollInstanceIsSaidBeforeTheFatalLine) {
  EXPECT_EXIT(
      {
        rlimit few;
        few.rlim_cur = few.rlim_max = 32;
        ::setrlimit(RLIMIT_NOFILE, &few);
        while (::dup(STDERR_FILENO) >= 0) {
        }
        EventLoop loop;
      },
      ::testing::ExitedWithCode(1),
      "Cannot start the event loop: too many open files\n.* too many open files\n$");
}

}  // namespace
}  // namespace platform
