// Unbuffered hand-over between tasks. send() returns only once a receiver has taken the item, so a
// slow receiver holds its senders back and nothing piles up. Any number of tasks may send; one task
// receives. Queues that one task receives from share a lock and a wake-up (built from a sibling
// queue), so that task can wait on two at once with receiveEither(); the item offered first wins.
// A send can be given a stop token: a stop requested before the item is taken withdraws the offer.
// Every wake-up is issued after the lock is released, so the woken task does not run only to block
// on the lock again: a record crosses two queues, and each extra sleep costs a context switch.
#pragma once

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace platform {

namespace queue_internal {
struct Hub {
  std::mutex mu;
  std::condition_variable receiver;
  std::condition_variable senders;
  uint64_t nextTicket = 0;
};

// Wakes the senders of a hub when a send's stop is requested. It takes the lock so that the wake
// cannot fall between a sender's check of its stop token and its sleep.
struct WakeSenders {
  Hub* hub;
  void operator()() const {
    { std::lock_guard lock(hub->mu); }
    hub->senders.notify_all();
  }
};
}  // namespace queue_internal

// Tag for building a queue that the receiver of another queue also receives from.
struct ReceivedWith {};
inline constexpr ReceivedWith receivedWith{};

template <class T>
class Queue {
 public:
  Queue() : hub_(std::make_shared<queue_internal::Hub>()) {}
  // A queue that the receiver of `sibling` also receives from.
  template <class U>
  Queue(ReceivedWith, const Queue<U>& sibling) : hub_(sibling.hub_) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks until the receiver has taken `item`.
  void send(T item) { (void)send(std::move(item), std::stop_token()); }

  // Blocks until the receiver has taken `item` (true) or `stop` is requested first (false: the
  // item is dropped and the receiver never sees it).
  bool send(T item, std::stop_token stop) {
    Offer offer{&item, false, 0};
    {
      std::lock_guard lock(hub_->mu);
      offer.ticket = hub_->nextTicket++;
      offers_.push_back(&offer);
    }
    hub_->receiver.notify_all();
    // Destroyed after `lock` below is released: its destructor waits for a running callback, and
    // the callback takes the lock.
    std::optional<std::stop_callback<queue_internal::WakeSenders>> wakeOnStop;
    if (stop.stop_possible()) wakeOnStop.emplace(stop, queue_internal::WakeSenders{hub_.get()});
    std::unique_lock lock(hub_->mu);
    hub_->senders.wait(lock, [&] { return offer.taken || stop.stop_requested(); });
    if (offer.taken) return true;
    offers_.erase(std::find(offers_.begin(), offers_.end(), &offer));
    return false;
  }

  // Blocks until an item is offered and takes it.
  T receive() {
    std::unique_lock lock(hub_->mu);
    hub_->receiver.wait(lock, [&] { return !offers_.empty(); });
    T item = takeLocked();
    lock.unlock();
    hub_->senders.notify_all();
    return item;
  }

  // How many sends wait on this queue right now.
  size_t offered() const {
    std::lock_guard lock(hub_->mu);
    return offers_.size();
  }

  // Takes an item if one is offered right now.
  std::optional<T> tryReceive() {
    std::unique_lock lock(hub_->mu);
    if (offers_.empty()) return std::nullopt;
    std::optional<T> item(takeLocked());
    lock.unlock();
    hub_->senders.notify_all();
    return item;
  }

 private:
  template <class>
  friend class Queue;
  template <class A, class B>
  friend std::variant<A, B> receiveEither(Queue<A>& a, Queue<B>& b);

  struct Offer {
    T* item;
    bool taken;
    uint64_t ticket;
  };

  // The sender's frame holds the item until it sees `taken`, which it can only do once the lock
  // is released, so moving out of it here is safe; nothing of the offer is touched after that.
  // The caller wakes the senders once it has released the lock.
  T takeLocked() {
    Offer* offer = offers_.front();
    offers_.pop_front();
    T item = std::move(*offer->item);
    offer->taken = true;
    return item;
  }
  uint64_t frontTicket() const { return offers_.empty() ? UINT64_MAX : offers_.front()->ticket; }

  std::shared_ptr<queue_internal::Hub> hub_;
  std::deque<Offer*> offers_;  // guarded by hub_->mu, oldest first
};

// Blocks until `a` or `b` has an item and takes the one offered first. Both queues must share a
// hub (one built receivedWith the other).
template <class A, class B>
std::variant<A, B> receiveEither(Queue<A>& a, Queue<B>& b) {
  assert(a.hub_ == b.hub_);
  std::unique_lock lock(a.hub_->mu);
  a.hub_->receiver.wait(lock, [&] { return !a.offers_.empty() || !b.offers_.empty(); });
  auto take = [&] {
    if (a.frontTicket() < b.frontTicket())
      return std::variant<A, B>(std::in_place_index<0>, a.takeLocked());
    return std::variant<A, B>(std::in_place_index<1>, b.takeLocked());
  };
  std::variant<A, B> taken = take();
  lock.unlock();
  a.hub_->senders.notify_all();
  return taken;
}

}  // namespace platform
