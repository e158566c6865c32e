// The soak's scripts: coroutines that run one step at a time on the soak's single main loop, each
// step ending in a wait (a time, a condition, or another script run to its end).
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "tests/fault_soak/journal.h"

namespace fault_soak {

class Script;

// What a script waits for before its next step: `done` holding or `until` passing, whichever comes
// first; or, with `sub`, that script run to its end.
struct Wait {
  double until = 0;
  std::function<bool()> done;
  std::shared_ptr<Script> sub;
};

class Script {
 public:
  struct promise_type {
    Wait wait;
    std::exception_ptr error;
    Script get_return_object() {
      return Script(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(const Wait& w) {
      wait = w;
      return {};
    }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }
  };

  explicit Script(std::coroutine_handle<promise_type> h) : h_(h) {}
  Script(Script&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Script& operator=(Script&&) = delete;
  Script(const Script&) = delete;
  ~Script() {
    if (h_) h_.destroy();
  }

  // Runs the next step if its wait is over. False once the script has ended. An exception thrown
  // inside the script comes out here.
  bool step() {
    if (!h_ || h_.done()) return false;
    Wait& w = h_.promise().wait;
    if (w.sub) {
      if (w.sub->step()) return true;
      w.sub.reset();
    } else if (started_ && now() < w.until && !(w.done && w.done())) {
      return true;
    }
    started_ = true;
    h_.resume();
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return !h_.done();
  }

 private:
  std::coroutine_handle<promise_type> h_;
  bool started_ = false;
};

// The waits a script yields. g++ 12 mishandles temporaries built in the operand of a co_await (and
// co_yield is one): scripts assign these to a named Wait and yield that.
inline Wait sleepFor(double seconds) { return {now() + seconds, nullptr, nullptr}; }
inline Wait until(std::function<bool()> done, double limit) {
  return {now() + limit, std::move(done), nullptr};
}
inline Wait runToEnd(Script script) {
  return {0, nullptr, std::make_shared<Script>(std::move(script))};
}

}  // namespace fault_soak
