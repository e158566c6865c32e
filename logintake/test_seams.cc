// The seams of test_seams.h: this test binary's own inotify_add_watch(), which the code under test
// calls in place of the C library's, and which calls the C library's in turn.
#include "logintake/test_seams.h"

#include <dlfcn.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace logintake::test {
namespace {

std::function<void(const std::string&)>& before() {
  static std::function<void(const std::string&)> step;
  return step;
}
std::function<void(const std::string&)>& after() {
  static std::function<void(const std::string&)> step;
  return step;
}

}  // namespace

void beforeNextWatch(std::function<void(const std::string& path)> step) {
  before() = std::move(step);
}
void afterNextWatch(std::function<void(const std::string& path)> step) {
  after() = std::move(step);
}

}  // namespace logintake::test

extern "C" int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  using Real = int (*)(int, const char*, uint32_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
  if (auto step = std::exchange(logintake::test::before(), nullptr)) step(path);
  const int watch = real(fd, path, mask);
  const int error = errno;
  if (auto step = std::exchange(logintake::test::after(), nullptr)) step(path);
  errno = error;
  return watch;
}
