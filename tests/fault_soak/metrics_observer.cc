/*
 * Counts the renames that put a new metrics file in place and reads the file after them, storing
 * with each read the counts taken before and after it. After start(), one thread loops in run():
 * drain() turns inotify events into the count, and readOnce() reads, parses, journals and stores.
 * exactRead() and stop() set a flag and wake that thread through an eventfd. The stored reads and
 * the first failure are guarded by mu_; the counters and flags are atomic.
 */
#include "tests/fault_soak/metrics_observer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fault_soak {

MetricsObserver::MetricsObserver(std::string directory, std::string name, Journal& journal)
    : directory_(std::move(directory)), name_(std::move(name)), journal_(journal) {}

MetricsObserver::~MetricsObserver() {
  // The thread polls and reads both descriptors, so it is joined before they are closed.
  stop();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

std::string MetricsObserver::start() {
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inotify_ < 0 || wake_ < 0) return std::string("inotify: ") + std::strerror(errno);
  if (::inotify_add_watch(inotify_, directory_.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0)
    return "cannot watch " + directory_ + ": " + std::strerror(errno);
  thread_ = std::thread([this] { run(); });
  return "";
}

void MetricsObserver::stop() {
  // There is no thread to join when start() failed or an earlier stop() has already joined it.
  if (!thread_.joinable()) return;
  // Set before the wake-up, so the thread finds it set once poll() returns.
  stopping_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
}

std::string MetricsObserver::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

void MetricsObserver::fail(const std::string& why) {
  std::lock_guard lock(mu_);
  // The first reason is kept; later ones may only follow from it.
  if (broken_.empty()) broken_ = why;
}

std::vector<MetricsRead> MetricsObserver::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

void MetricsObserver::drain() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing queued
    for (const char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if ((e->mask & IN_Q_OVERFLOW) != 0) fail("the inotify queue overflowed");
      // Held in a member because the two events of a rename may come from separate read() calls.
      if ((e->mask & IN_MOVED_FROM) != 0) fromCookie_ = e->cookie;
      if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && name_ == e->name) {
        if (e->cookie != fromCookie_) fail("a rename onto the metrics file came without its pair");
        ++renames_;
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
}

bool MetricsObserver::exactRead() {
  std::unique_lock lock(mu_);
  // Set and cleared with mu_ held, so the notification cannot fall between the predicate's check
  // and the wait.
  exactWanted_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  return exactDone_.wait_for(lock, std::chrono::seconds(1), [&] { return !exactWanted_; });
}

void MetricsObserver::readOnce(bool exact) {
  // Taken before the open, so the file opened is at least as new as this many renames.
  const uint64_t lo = renames_.load();
  std::string text;
  const std::string path = directory_ + "/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  MetricsContent content;
  if (fd < 0) {
    // Nothing renamed onto it yet: there is nothing to read.
    if (errno == ENOENT && lo == 0) return;
    content.problem = "cannot open it: " + std::string(std::strerror(errno));
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    content = parseMetrics(text);
  }
  const double t = now();
  drain();
  // With 4 renames counted before and 5 here, readUpTo_ stays at 4, differs from the count, and
  // run() reads again.
  const uint64_t hi = renames_.load();
  // A read that may show an older file than the last rename counted is followed by another.
  readUpTo_ = lo == hi ? hi : lo;
  if (content.record > maxSeen_.load()) maxSeen_ = content.record;
  std::string what = content.record >= 0 ? "shows r" + std::to_string(content.record)
                                         : "MALFORMED: " + content.problem;
  what += lo == hi ? " (rename " + std::to_string(lo) + ")"
                   : " (renames " + std::to_string(lo) + ".." + std::to_string(hi) + ")";
  if (exact) what += ", exact";
  journal_.add("metrics", what, t);
  std::lock_guard lock(mu_);
  reads_.push_back({t, lo, hi, exact && lo == hi, std::move(content)});
}

void MetricsObserver::run() {
  for (;;) {
    drain();
    if (exactWanted_) {
      readOnce(true);
      std::lock_guard lock(mu_);
      exactWanted_ = false;
      exactDone_.notify_all();
      continue;
    }
    // A rename since the last read: read now. A rename during the read shows as hi > lo, and
    // the loop reads once more.
    if (renames_.load() != readUpTo_) {
      readOnce(false);
      continue;
    }
    // Reached only when no exact read is wanted and the counted renames have been read, so
    // stopping does not skip the last file.
    if (stopping_) return;
    pollfd p[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    // The eventfd holds its count until read: a wake-up sent before poll() is not lost, and one
    // left unread would make each later poll() return at once.
    if ((p[1].revents & POLLIN) != 0) {
      uint64_t wakes;
      (void)!::read(wake_, &wakes, sizeof wakes);
    }
  }
}

}  // namespace fault_soak
