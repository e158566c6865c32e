#include "platform/cancel_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/system_error_text.h"

namespace platform {

Result<CancelEvent> CancelEvent::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return Status::failure(errnoText(errno));
  return CancelEvent(UniqueFd(fd));
}

void CancelEvent::raise() const {
  state_->raised.store(true, std::memory_order_release);
  const uint64_t one = 1;
  while (::write(state_->fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void CancelEvent::wait() const {
  pollfd fds[1] = {{state_->fd.get(), POLLIN, 0}};
  while (!raised()) {
    if (::poll(fds, 1, -1) < 0 && errno != EINTR) return;  // nothing left to wait on
  }
}

}  // namespace platform
