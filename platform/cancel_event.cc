// The cancel event's list of the waits that give way to it.
#include "platform/cancel_event.h"

namespace platform {

void CancelEvent::raise() {
  raised_ = true;
  while (first_ != nullptr) {
    Waiter* waiter = first_;
    remove(*waiter);
    waiter->cancelled();
  }
}

void CancelEvent::add(Waiter& waiter) {
  waiter.prev_ = nullptr;
  waiter.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &waiter;
  first_ = &waiter;
}

void CancelEvent::remove(Waiter& waiter) {
  if (!linked(waiter)) return;
  if (waiter.prev_ != nullptr)
    waiter.prev_->next_ = waiter.next_;
  else
    first_ = waiter.next_;
  if (waiter.next_ != nullptr) waiter.next_->prev_ = waiter.prev_;
  waiter.prev_ = waiter.next_ = nullptr;
}

}  // namespace platform
