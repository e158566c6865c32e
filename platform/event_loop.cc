#include "platform/event_loop.h"

#include <sys/epoll.h>

#include <cassert>
#include <cerrno>
#include <exception>
#include <utility>

#include "platform/log.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace platform {
namespace {

thread_local EventLoop* currentLoop = nullptr;
// Loops of a test come and go, a descriptor's reader may outlive one: ids tell them apart.
uint64_t lastLoopId = 0;

// How many tasks a busy loop resumes before it looks at the descriptors again: a pipeline that
// always has work must not keep the directory watcher from seeing a new day's file.
constexpr int kTurnsBetweenPolls = 64;
constexpr int kEventsPerPoll = 16;

}  // namespace

// The frame that runs a spawned task: started by the loop, and gone, with its task, once the task
// returns; the loop holds its handle meanwhile.
struct EventLoop::Root {
  struct promise_type {
    EventLoop* loop = nullptr;
    std::shared_ptr<Spawned::State> state;

    Root get_return_object() {
      return Root{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Done {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> root) const noexcept {
          EventLoop& loop = *root.promise().loop;
          const std::shared_ptr<Spawned::State> state = std::move(root.promise().state);
          std::erase(loop.roots_, std::coroutine_handle<>(root));
          root.destroy();
          state->finished = true;
          if (state->joiner) loop.schedule(std::exchange(state->joiner, {}));
        }
        void await_resume() const noexcept {}
      };
      return Done{};
    }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

namespace {

EventLoop::Root runToEnd(Task<> task) { co_await task; }

}  // namespace

void TaskLine::grow() {
  const size_t size = mask_ + 1;
  auto bigger = std::make_unique<std::coroutine_handle<>[]>(2 * size);
  for (size_t i = 0; i < size; ++i) bigger[i] = ring_[(head_ + i) & mask_];
  ring_ = std::move(bigger);
  mask_ = 2 * size - 1;
  head_ = 0;
  tail_ = size;
}

EventLoop::EventLoop() {
  assert(currentLoop == nullptr);
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    const std::string text = errnoText(errno);
    logMessage("Cannot start the event loop: " + text);
    logFatal(text);
  }
  epoll_.reset(fd);
  id_ = ++lastLoopId;
  currentLoop = this;
}

EventLoop::~EventLoop() {
  // Their frames go below; nothing may resume them after.
  ready_.clear();
  yielded_.clear();
  while (!roots_.empty()) {
    const std::coroutine_handle<> root = roots_.back();
    roots_.pop_back();
    root.destroy();
  }
  currentLoop = nullptr;
}

EventLoop& EventLoop::current() {
  assert(currentLoop != nullptr);
  return *currentLoop;
}

Spawned EventLoop::spawn(Task<> task) {
  const Root root = runToEnd(std::move(task));
  Spawned spawned;
  spawned.state_ = std::make_shared<Spawned::State>();
  root.handle.promise().loop = this;
  root.handle.promise().state = spawned.state_;
  roots_.push_back(root.handle);
  schedule(root.handle);
  return spawned;
}

void EventLoop::run() {
  for (;;) {
    runReady();
    if (yielded_.empty()) {
      poll(-1);
    } else {
      poll(0);
      for (const std::coroutine_handle<> task : yielded_) ready_.push(task);
      yielded_.clear();
    }
  }
}

bool EventLoop::runUntilIdle() {
  bool ran = false;
  for (;;) {
    ran = runReady() || ran;
    const bool woke = poll(0);
    if (!yielded_.empty()) {
      for (const std::coroutine_handle<> task : yielded_) ready_.push(task);
      yielded_.clear();
    } else if (!woke) {
      return ran;
    }
  }
}

bool EventLoop::runReady() {
  bool ran = false;
  for (int turns = 1; !ready_.empty(); ++turns) {
    if (turns % kTurnsBetweenPolls == 0) poll(0);
    ready_.pop().resume();
    ran = true;
  }
  return ran;
}

bool EventLoop::poll(int timeoutMs) {
  epoll_event events[kEventsPerPoll];
  const int n =
      retryOnEintr([&] { return ::epoll_wait(epoll_.get(), events, kEventsPerPoll, timeoutMs); });
  // Only a bad argument makes epoll_wait fail: nothing could ever wake a task again.
  if (n < 0) logFatal("waiting for descriptors failed: " + errnoText(errno));
  // Every task of the batch is only put in line here: none runs before the whole batch is taken,
  // so none can end a Readable that a later event of the batch points to.
  Readable::Wait* last[kEventsPerPoll];
  int lastCount = 0;
  for (int i = 0; i < n; ++i) {
    Readable& readable = *static_cast<Readable*>(events[i].data.ptr);
    readable.pending_ = true;
    Readable::Wait* wait = std::exchange(readable.waiting_, nullptr);
    if (wait == nullptr) continue;
    if (readable.turn_ == Readable::Turn::kLast) {
      last[lastCount++] = wait;
    } else {
      wait->wake();
    }
  }
  for (int i = 0; i < lastCount; ++i) last[i]->wake();
  return n > 0;
}

Readable::~Readable() {
  // Its loop may be gone already (a test's teardown), and with it the epoll instance.
  if (currentLoop != nullptr && registeredWith_ == currentLoop->id_) {
    ::epoll_ctl(currentLoop->epoll_.get(), EPOLL_CTL_DEL, fd_, nullptr);
  }
}

Readable::Wait::~Wait() {
  if (readable_.waiting_ == this) readable_.waiting_ = nullptr;
  if (cancel_ != nullptr) cancel_->remove(*this);
}

bool Readable::Wait::await_ready() noexcept {
  if (cancel_ != nullptr && cancel_->raised()) {
    woken_ = Woken::kCancelled;
    return true;
  }
  return readable_.pending_;
}

bool Readable::Wait::await_suspend(std::coroutine_handle<> task) {
  EventLoop& loop = EventLoop::current();
  if (readable_.registeredWith_ != loop.id_) {
    // Registered for good: edge-triggered, so a descriptor its reader has drained wakes the loop
    // again only when something new arrives, and one whose reader is busy never spins it.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = &readable_;
    if (::epoll_ctl(loop.epoll_.get(), EPOLL_CTL_ADD, readable_.fd_, &event) != 0) {
      error_ = errno;
      woken_ = Woken::kFailed;
      return false;
    }
    readable_.registeredWith_ = loop.id_;
    // Registering tells of what is there already at the next poll.
  }
  readable_.waiting_ = this;
  task_ = task;
  if (cancel_ != nullptr) cancel_->add(*this);
  return true;
}

Readable::Woken Readable::Wait::await_resume() const noexcept {
  if (woken_ == Woken::kFailed) errno = error_;
  return woken_;
}

void Readable::Wait::wake() {
  woken_ = Woken::kReadable;
  if (cancel_ != nullptr) cancel_->remove(*this);
  EventLoop::current().schedule(task_);
}

void Readable::Wait::cancelled() {
  readable_.waiting_ = nullptr;
  woken_ = Woken::kCancelled;
  EventLoop::current().schedule(task_);
}

}  // namespace platform
