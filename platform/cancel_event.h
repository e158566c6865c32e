// A one-way signal that ends a task's waits: raised once, it stays raised. The waits that give way
// to it (a send, a descriptor's readiness, the cancel itself) return as soon as it is raised.
#pragma once

#include <coroutine>

namespace platform {

class CancelEvent {
 public:
  // A wait that gives way to the event, linked in while it waits. cancelled() is called once,
  // when the event is raised, with the wait already unlinked.
  class Waiter {
   public:
    virtual void cancelled() = 0;

   protected:
    Waiter() = default;
    ~Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    friend class CancelEvent;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
  };

  CancelEvent() = default;
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  // Raises the event for good and ends every wait that gives way to it; the tasks resume once the
  // loop gets to them.
  void raise();
  // True once raise() has been called: a check between two bounded steps of a task's work.
  bool raised() const { return raised_; }

  // Links `waiter` in, or unlinks it if it is linked; unlinking one that is not does nothing.
  void add(Waiter& waiter);
  void remove(Waiter& waiter);

 private:
  bool linked(const Waiter& waiter) const { return waiter.prev_ != nullptr || first_ == &waiter; }

  bool raised_ = false;
  Waiter* first_ = nullptr;
};

}  // namespace platform
