// Tasks: C++20 coroutines that run on the event loop. A task starts when it is awaited, or when the
// loop gets to it once spawned, and hands its result straight to the task that awaited it.
//
// g++ 12 miscompiles co_await inside larger expressions: in a switch condition it loops for ever,
// and a temporary built in its operand (a braced item passed to a send) is destroyed twice. So
// every co_await in this tree is a statement of its own or the initializer of a named variable,
// and what it is given is a named value, moved in. It also stops with an internal error on an enum
// and a constexpr array of it declared inside a coroutine's body: such types and tables live at
// namespace scope.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace platform {

namespace task_internal {

// Frames of ended tasks, kept by size for the next task of that size: the tasks a record passes
// through (its decoding's hand-over, the follower's waits) would each cost an allocation and a free
// otherwise. A few frames of each size are kept, per thread; under AddressSanitizer none, so that a
// frame used after its task ended is still caught.
class FramePool {
 public:
  static constexpr size_t kGrain = 64;
  static constexpr size_t kClasses = 32;  // frames up to 2 KiB
  static constexpr int kKept = 8;

  ~FramePool() {
    for (Free*& list : free_) {
      while (list != nullptr) ::operator delete(std::exchange(list, list->next));
    }
  }

  void* allocate(size_t size) {
    const size_t c = sizeClass(size);
    if (c < kClasses && free_[c] != nullptr) {
      --kept_[c];
      return std::exchange(free_[c], free_[c]->next);
    }
    return ::operator new(c < kClasses ? (c + 1) * kGrain : size);
  }
  void release(void* frame, size_t size) {
    const size_t c = sizeClass(size);
    if (c >= kClasses || kept_[c] == kKept) {
      ::operator delete(frame);
      return;
    }
    ++kept_[c];
    free_[c] = new (frame) Free{free_[c]};
  }

  static FramePool& ofThisThread() {
    thread_local FramePool pool;
    return pool;
  }

 private:
  struct Free {
    Free* next;
  };
  static size_t sizeClass(size_t size) { return (size - 1) / kGrain; }

  Free* free_[kClasses] = {};
  int kept_[kClasses] = {};
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolFrames = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolFrames = false;
#else
inline constexpr bool kPoolFrames = true;
#endif
#else
inline constexpr bool kPoolFrames = true;
#endif

// At its end a task resumes the one that awaited it, without a round through the loop.
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <class Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
    const std::coroutine_handle<> next = done.promise().continuation;
    return next ? next : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;

  static void* operator new(size_t size) {
    if constexpr (kPoolFrames) return FramePool::ofThisThread().allocate(size);
    return ::operator new(size);
  }
  static void operator delete(void* frame, size_t size) {
    if constexpr (kPoolFrames) {
      FramePool::ofThisThread().release(frame, size);
    } else {
      ::operator delete(frame);
    }
  }

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  // Failures are values; an exception that leaves a task is a bug and ends the process.
  void unhandled_exception() noexcept { std::terminate(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() noexcept {}
};

}  // namespace task_internal

// The result of a coroutine that returns T. Owns the coroutine's frame: destroying a task that has
// not finished ends it where it waits.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : task_internal::Promise<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // Awaiting a task runs it at once, in place of the awaiting one.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
    return handle_;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace platform
