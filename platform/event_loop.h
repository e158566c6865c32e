// One thread runs every task of the agent: an event loop over epoll resumes them in turn. A task
// runs until it waits, and it waits only for a queue, for a descriptor to turn readable, for a
// cancel or for its turn after a yield; the loop then resumes the next task that can go on, or
// sleeps in epoll until a descriptor wakes one. Nothing here is shared with another thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cancel_event.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace platform {

// Tasks in line to run, oldest first: a ring that doubles when full. A deque would allocate a block
// and free another every few dozen turns; the ring, once grown, never does.
class TaskLine {
 public:
  bool empty() const { return head_ == tail_; }
  void push(std::coroutine_handle<> task) {
    if (tail_ - head_ > mask_) grow();
    ring_[tail_++ & mask_] = task;
  }
  std::coroutine_handle<> pop() { return ring_[head_++ & mask_]; }
  void clear() { head_ = tail_ = 0; }

 private:
  // Out of line and rare: the turns of the loop stay small enough to inline.
  [[gnu::cold]] void grow();

  std::unique_ptr<std::coroutine_handle<>[]> ring_ =
      std::make_unique<std::coroutine_handle<>[]>(64);
  size_t mask_ = 63;  // its size, a power of two, less one
  size_t head_ = 0;   // positions count on; the ring takes them modulo its size
  size_t tail_ = 0;
};

// A task started on the loop, for its starter to wait on.
class Spawned {
 public:
  Spawned() = default;
  bool finished() const { return state_ == nullptr || state_->finished; }

  // Awaitable: resumes once the task has returned (at once if it has). One waiter at a time.
  class [[nodiscard]] Join {
   public:
    explicit Join(Spawned& spawned) : spawned_(spawned) {}
    bool await_ready() const noexcept { return spawned_.finished(); }
    void await_suspend(std::coroutine_handle<> task) noexcept { spawned_.state_->joiner = task; }
    void await_resume() const noexcept {}

   private:
    Spawned& spawned_;
  };
  Join join() { return Join(*this); }

 private:
  friend class EventLoop;
  struct State {
    bool finished = false;
    std::coroutine_handle<> joiner;
  };
  std::shared_ptr<State> state_;
};

class EventLoop {
 public:
  // The loop of the calling thread, until it is destroyed. A failure to get an epoll instance
  // logs its text and ends the process.
  EventLoop();
  // Ends every task still on the loop where it waits, the last spawned first: their frames are
  // destroyed, and each wait unlinks itself from what it waited on. Queues and cancel events must
  // outlive the loop's tasks: declare the loop after them.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop of the calling thread.
  static EventLoop& current();
  // Never the same for two loops of the process, even one made where another was.
  uint64_t id() const { return id_; }

  // Starts `task` once the loop gets to it, after the tasks already waiting for their turn. The
  // loop owns it until it returns.
  Spawned spawn(Task<> task);

  // Runs the tasks for ever.
  [[noreturn]] void run();
  // Runs until every task waits for something that has not happened: each task that can go on
  // does, and each descriptor that is readable now wakes its task. Never sleeps, so that a test
  // can drive the tasks step by step. True when any task ran.
  bool runUntilIdle();

  // Resumes `task`, which waits, once the tasks already in line have had their turn.
  void schedule(std::coroutine_handle<> task) { ready_.push(task); }

  // Awaitable: the task goes on once every descriptor readable now has woken its task and every
  // task in line has had its turn. Long work yields now and then, so that it holds nobody up.
  class [[nodiscard]] Yield {
   public:
    explicit Yield(EventLoop& loop) : loop_(loop) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> task) { loop_.yielded_.push_back(task); }
    void await_resume() const noexcept {}

   private:
    EventLoop& loop_;
  };
  Yield yield() { return Yield(*this); }

  // The frame that runs a spawned task; named here for the coroutine that event_loop.cc defines.
  struct Root;

 private:
  friend class Readable;

  // Wakes the tasks of every descriptor epoll reports, waiting up to `timeoutMs` (-1: for ever)
  // for one; true when any was reported.
  bool poll(int timeoutMs);
  // Resumes the tasks in line, and those they put in line, until none is left; every so many
  // turns it looks at the descriptors, so that a busy pipeline never starves a waiting task.
  bool runReady();

  UniqueFd epoll_;
  uint64_t
      id_;  // never the same for two loops, so a descriptor knows which one it is registered with
  TaskLine ready_;
  std::vector<std::coroutine_handle<>> yielded_;
  std::vector<std::coroutine_handle<>> roots_;  // spawned tasks that have not returned
};

// The readiness of one descriptor, for one task at a time to wait on. The descriptor is not owned,
// and this object must go before it is closed.
//
// The descriptor is registered with epoll once, at the first wait, and stays so: epoll tells of
// each new arrival (edge-triggered), and one told of while nobody waits is kept for the next wait.
// So a wait costs no system call, and a descriptor whose reader is busy wakes the loop only when
// something new comes. In return the reader says when it has read all there was (drained()): until
// then, a wait returns at once.
class Readable {
 public:
  // When several descriptors turn readable at once, the tasks of those that take their turn last
  // run after the others: a wake-up that is mostly for nothing should not delay real work.
  enum class Turn { kFirst, kLast };

  explicit Readable(int fd, Turn turn = Turn::kFirst) : fd_(fd), turn_(turn) {}
  ~Readable();
  Readable(const Readable&) = delete;
  Readable& operator=(const Readable&) = delete;

  // The descriptor holds nothing more: a read found it empty (EAGAIN), or took less than it could
  // have taken where that proves nothing was left. The next wait then waits for something new.
  void drained() { pending_ = false; }

  enum class Woken { kReadable, kCancelled, kFailed };

  // Awaitable: kReadable once the descriptor may be read without blocking (at once while it has
  // not been drained since it was last found readable); kCancelled when `cancel` (if given) is
  // raised first, or was already; kFailed, with errno set, when epoll refuses the descriptor.
  class [[nodiscard]] Wait final : public CancelEvent::Waiter {
   public:
    Wait(Readable& readable, CancelEvent* cancel) : readable_(readable), cancel_(cancel) {}
    ~Wait();
    bool await_ready() noexcept;
    bool await_suspend(std::coroutine_handle<> task);
    Woken await_resume() const noexcept;
    void cancelled() override;

   private:
    friend class EventLoop;
    void wake();

    Readable& readable_;
    CancelEvent* cancel_;
    std::coroutine_handle<> task_;
    Woken woken_ = Woken::kReadable;
    int error_ = 0;
  };
  Wait wait(CancelEvent* cancel = nullptr) { return Wait(*this, cancel); }

 private:
  friend class EventLoop;

  int fd_;
  Turn turn_;
  uint64_t registeredWith_ = 0;  // the id of the loop whose epoll has it; 0: none yet
  bool pending_ = false;         // told readable, and not drained since
  Wait* waiting_ = nullptr;
};

}  // namespace platform
