#include "tests/fault_soak/queue_limit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fault_soak {
namespace {

constexpr const char* kLimitPath = "/proc/sys/fs/inotify/max_queued_events";
// Under /run, which every soak of the machine sees, whatever its --work-base.
constexpr const char* kLockPath = "/run/lock/fault-soak-inotify-queue";

// The value a fatal signal gives back, formatted ahead: a handler may only write it.
char gSavedText[16];
volatile sig_atomic_t gSavedLength = 0;

void writeLimit(const char* text, size_t length) {
  const int fd = ::open(kLimitPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text, length);
  ::close(fd);
}

// A soak that crashes with the limit low gives it back before it dies.
void giveBackAndDie(int sig) {
  if (gSavedLength > 0) writeLimit(gSavedText, static_cast<size_t>(gSavedLength));
  ::raise(sig);  // SA_RESETHAND: the default action now
}

void onFatalSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = giveBackAndDie;
  action.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

void lockAs(int fd, int how) {
  while (::flock(fd, how) != 0 && errno == EINTR) {
  }
}

}  // namespace

QueueLimit::QueueLimit() { lock_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

QueueLimit::~QueueLimit() {
  restore();
  if (lock_ >= 0) ::close(lock_);
}

int QueueLimit::current() {
  std::FILE* f = std::fopen(kLimitPath, "re");
  if (f == nullptr) return 0;
  int value = 0;
  if (std::fscanf(f, "%d", &value) != 1) value = 0;
  std::fclose(f);
  return value;
}

std::string QueueLimit::lower(int events) {
  if (lowered()) return "";
  if (lock_ < 0) return std::string("cannot open ") + kLockPath + ": " + std::strerror(errno);
  // Alone: no other soak makes an instance meanwhile, nor has the limit low.
  sharing_ = false;
  lockAs(lock_, LOCK_EX);
  const int saved = current();
  if (saved <= 0) {
    lockAs(lock_, LOCK_UN);
    return std::string("cannot read ") + kLimitPath;
  }
  gSavedLength = std::snprintf(gSavedText, sizeof gSavedText, "%d\n", saved);
  onFatalSignals();
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%d\n", events);
  writeLimit(text, static_cast<size_t>(length));
  saved_ = saved;
  if (current() != events) {
    restore();
    return std::string("cannot write ") + kLimitPath;
  }
  return "";
}

void QueueLimit::restore() {
  if (!lowered()) return;
  writeLimit(gSavedText, static_cast<size_t>(gSavedLength));
  gSavedLength = 0;
  saved_ = 0;
  lockAs(lock_, LOCK_UN);
}

void QueueLimit::share() {
  if (lowered() || sharing_ || lock_ < 0) return;
  lockAs(lock_, LOCK_SH);
  sharing_ = true;
}

void QueueLimit::endShare() {
  if (!sharing_) return;
  lockAs(lock_, LOCK_UN);
  sharing_ = false;
}

}  // namespace fault_soak
