// A system call that a signal interrupted has not failed: it is made again.
#pragma once

#include <cerrno>

namespace platform {

// Calls `call` until it returns something other than a failure with EINTR, and returns that. For
// calls that return a negative value on failure, with errno set.
template <class Call>
auto retryOnEintr(Call call) {
  decltype(call()) result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace platform
