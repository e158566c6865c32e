// Unbuffered hand-over between tasks on the event loop. A send completes only once a receiver has
// taken the item, so a slow receiver holds its senders back and nothing piles up. Any number of
// tasks may send; one task at a time receives, from one queue or from two at once with
// receiveEither(), which takes the item offered first. A send can give way to a cancel: raised
// before the item is taken, it withdraws the offer and the receiver never sees the item.
//
// The loop runs one task at a time, so a hand-over is a few pointer moves: a sender that finds the
// receiver waiting gives it the item and the receiver runs in its place, the sender going back in
// the loop's line; one that does not waits with its offer in line, and the receiver that takes it
// puts the sender back in the loop's line. Either way the sender does not run again before the
// receiver next waits, so the item stays in the sender's hands until then and is moved once, into
// what the receive returns. An item that refers to the sender's memory (a view) is therefore valid
// until the receiver next waits.
#pragma once

#include <cassert>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/cancel_event.h"
#include "platform/event_loop.h"

namespace platform {

namespace queue_internal {

// Orders the offers of all queues, so that a receiver of two queues takes the older one.
inline uint64_t nextTicket = 0;
constexpr uint64_t kNoOffer = UINT64_MAX;

// A receiver waiting on a queue of T: given the item (which it moves from when it resumes, before
// the sender runs again), it unlinks itself from every queue it waits on and returns the task to
// resume.
template <class T>
class Slot {
 public:
  virtual std::coroutine_handle<> take(T& item) = 0;

 protected:
  ~Slot() = default;
};

}  // namespace queue_internal

template <class T>
class Queue {
 public:
  Queue() = default;
  // Nobody may wait on a queue that goes: the loop's tasks end before their queues.
  ~Queue() { assert(offers_.empty() && receiver_ == nullptr); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Awaitable: offers `item` and resumes once a receiver has taken it (true: it has been moved
  // from), or once `cancel`, if given, is raised first or was already (false: nobody saw it).
  // `item` must live until the send resumes: a named value of the sending task.
  class [[nodiscard]] Send final : public CancelEvent::Waiter {
   public:
    Send(Queue& queue, T& item, CancelEvent* cancel)
        : queue_(queue), item_(item), cancel_(cancel) {}
    ~Send() {
      if (!pending_) return;
      std::erase(queue_.offers_, this);
      if (cancel_ != nullptr) cancel_->remove(*this);
    }
    bool await_ready() {
      if (cancel_ == nullptr || !cancel_->raised()) return false;
      taken_ = false;
      return true;
    }
    // A receiver that waits takes the item and runs at once, the sender after the tasks already in
    // line: a record goes all the way to the file before its sender turns to the next one.
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> task) {
      if (queue_.receiver_ != nullptr) {
        taken_ = true;
        EventLoop::current().schedule(task);
        return std::exchange(queue_.receiver_, nullptr)->take(item_);
      }
      task_ = task;
      ticket_ = queue_internal::nextTicket++;
      pending_ = true;
      queue_.offers_.push_back(this);
      if (cancel_ != nullptr) cancel_->add(*this);
      return std::noop_coroutine();
    }
    bool await_resume() const noexcept { return taken_; }
    void cancelled() override {
      pending_ = false;
      std::erase(queue_.offers_, this);
      taken_ = false;
      EventLoop::current().schedule(task_);
    }

   private:
    friend class Queue;
    // The receiver takes the item; the sender goes back in the loop's line.
    T& giveUp() {
      pending_ = false;
      if (cancel_ != nullptr) cancel_->remove(*this);
      taken_ = true;
      EventLoop::current().schedule(task_);
      return item_;
    }

    Queue& queue_;
    T& item_;
    CancelEvent* cancel_;
    std::coroutine_handle<> task_;
    uint64_t ticket_ = 0;
    bool pending_ = false;
    bool taken_ = false;
  };

  Send send(T&& item) { return Send(*this, item, nullptr); }
  Send send(T&& item, CancelEvent& cancel) { return Send(*this, item, &cancel); }

  // Awaitable: takes the oldest item offered, waiting for one if none is. Borrowing, it hands the
  // sender's own item out, not moved: valid, and the receiver's to read or change, until the
  // receiving task next waits.
  template <bool kBorrow>
  class [[nodiscard]] Taker final : public queue_internal::Slot<T> {
   public:
    explicit Taker(Queue& queue) : queue_(queue) {}
    ~Taker() {
      if (queue_.receiver_ == this) queue_.receiver_ = nullptr;
    }
    bool await_ready() {
      if (queue_.offers_.empty()) return false;
      item_ = &queue_.takeOldest();
      return true;
    }
    void await_suspend(std::coroutine_handle<> task) {
      assert(queue_.receiver_ == nullptr);  // one receiver at a time
      task_ = task;
      queue_.receiver_ = this;
    }
    std::conditional_t<kBorrow, T&, T> await_resume() {
      if constexpr (kBorrow) {
        return *item_;
      } else {
        return std::move(*item_);
      }
    }
    std::coroutine_handle<> take(T& item) override {
      item_ = &item;
      return task_;
    }

   private:
    Queue& queue_;
    std::coroutine_handle<> task_;
    T* item_ = nullptr;  // the sender's, taken
  };

  using Receive = Taker<false>;
  using Borrow = Taker<true>;
  Receive receive() { return Receive(*this); }
  Borrow borrow() { return Borrow(*this); }

 private:
  template <class A, class B>
  friend class ReceiveEither;

  uint64_t oldestTicket() const {
    return offers_.empty() ? queue_internal::kNoOffer : offers_.front()->ticket_;
  }
  T& takeOldest() {
    Send* offer = offers_.front();
    offers_.pop_front();
    return offer->giveUp();
  }

  std::deque<Send*> offers_;  // oldest first
  queue_internal::Slot<T>* receiver_ = nullptr;
};

// Awaitable: takes the item offered first on `a` or `b`, waiting for one if neither has any; the
// item of the other queue stays offered.
template <class A, class B>
class [[nodiscard]] ReceiveEither {
 public:
  ReceiveEither(Queue<A>& a, Queue<B>& b) : a_(a), b_(b) {}
  ~ReceiveEither() { unlink(); }
  ReceiveEither(const ReceiveEither&) = delete;
  ReceiveEither& operator=(const ReceiveEither&) = delete;

  bool await_ready() {
    const uint64_t ta = a_.oldestTicket();
    const uint64_t tb = b_.oldestTicket();
    if (ta == queue_internal::kNoOffer && tb == queue_internal::kNoOffer) return false;
    if (ta < tb) {
      takenA_ = &a_.takeOldest();
    } else {
      takenB_ = &b_.takeOldest();
    }
    return true;
  }
  void await_suspend(std::coroutine_handle<> task) {
    assert(a_.receiver_ == nullptr && b_.receiver_ == nullptr);  // one receiver at a time
    task_ = task;
    a_.receiver_ = &slotA_;
    b_.receiver_ = &slotB_;
  }
  std::variant<A, B> await_resume() {
    if (takenA_ != nullptr) return std::variant<A, B>(std::in_place_index<0>, std::move(*takenA_));
    return std::variant<A, B>(std::in_place_index<1>, std::move(*takenB_));
  }

 private:
  template <class T, size_t kIndex>
  class Slot final : public queue_internal::Slot<T> {
   public:
    explicit Slot(ReceiveEither& either) : either_(either) {}
    std::coroutine_handle<> take(T& item) override { return either_.template taken<kIndex>(item); }

   private:
    ReceiveEither& either_;
  };

  template <size_t kIndex, class T>
  std::coroutine_handle<> taken(T& item) {
    unlink();
    if constexpr (kIndex == 0) {
      takenA_ = &item;
    } else {
      takenB_ = &item;
    }
    return task_;
  }
  void unlink() {
    if (a_.receiver_ == &slotA_) a_.receiver_ = nullptr;
    if (b_.receiver_ == &slotB_) b_.receiver_ = nullptr;
  }

  Queue<A>& a_;
  Queue<B>& b_;
  Slot<A, 0> slotA_{*this};
  Slot<B, 1> slotB_{*this};
  std::coroutine_handle<> task_;
  // The item taken, still the sender's: one of the two is set.
  A* takenA_ = nullptr;
  B* takenB_ = nullptr;
};

template <class A, class B>
ReceiveEither<A, B> receiveEither(Queue<A>& a, Queue<B>& b) {
  return ReceiveEither<A, B>(a, b);
}

}  // namespace platform
