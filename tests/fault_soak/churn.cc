#include "tests/fault_soak/churn.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace fault_soak {

DirectoryChurn::DirectoryChurn(std::string directory)
    : directory_(std::move(directory)), thread_([this] { run(); }) {}

DirectoryChurn::~DirectoryChurn() { stop(); }

uint64_t DirectoryChurn::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  return changes_.load();
}

void DirectoryChurn::run() {
  // A few names in turn: each is made and removed again before the next.
  std::string names[16];
  for (size_t i = 0; i < std::size(names); ++i)
    names[i] = directory_ + "/.churn-" + std::to_string(i);
  uint64_t changes = 0;
  for (size_t i = 0; !stopping_.load(std::memory_order_relaxed); ++i) {
    const std::string& name = names[i % std::size(names)];
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) break;  // the directory went: nothing to churn
    ::close(fd);
    ::unlink(name.c_str());
    changes += 2;
    if (i % 256 == 0) changes_.store(changes, std::memory_order_relaxed);
  }
  changes_.store(changes);
}

}  // namespace fault_soak
