// The file follower's system calls: open, read and stat on the followed path, its inotify
// instance, and the eventfd that carries a cancel into poll().
#include "logintake/file_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "platform/system_error_text.h"

namespace logintake {
namespace {

constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kInitialBuffer = 2 * kReadBlock;
// A buffer grown past this by one long line is given back once the line has been handed out.
constexpr size_t kShrinkAbove = 1024 * 1024;

constexpr uint32_t kDirectoryMask =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Waits until one of `fds` is ready. False when poll itself fails, which leaves nothing to wait on.
bool pollRetrying(pollfd* fds, nfds_t count) {
  for (;;) {
    if (::poll(fds, count, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

platform::Result<CancelEvent> CancelEvent::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return platform::Status::failure(platform::errnoText(errno));
  return CancelEvent(platform::UniqueFd(fd));
}

void CancelEvent::raise() const {
  const uint64_t one = 1;
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void CancelEvent::wait() const {
  pollfd fds[1] = {{fd_.get(), POLLIN, 0}};
  while (pollRetrying(fds, 1) && !(fds[0].revents & POLLIN)) {
  }
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileFollower::FileFollower(std::string path, int cancelFd)
    : path_(std::move(path)), cancelFd_(cancelFd) {
  const size_t slash = path_.rfind('/');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) platform::logFatalWithStack("failed to create Watcher");
  inotify_.reset(fd);
}

FileFollower::Next FileFollower::next() {
  if (stopped_) return {Step::kStopped, {}};
  if (!opened_) {
    switch (openPath(/*seekToEnd=*/true)) {
      case Open::kOpened:
        opened_ = true;
        break;
      case Open::kStopped:
        stop();
        return {Step::kStopped, {}};
      case Open::kCancelled:
        return {Step::kCancelled, {}};
    }
  }
  for (;;) {
    if (scanned_ < end_) {
      const void* newline = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_);
      if (newline != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.data());
        std::string_view line(buffer_.data() + begin_, at - begin_);
        begin_ = scanned_ = at + 1;
        return {Step::kLine, line};
      }
      scanned_ = end_;
    }
    bool eof = false;
    if (!fillBuffer(&eof)) {
      stop();
      return {Step::kStopped, {}};
    }
    if (!eof) continue;
    // The size a later shrink is measured against starts where the held partial line begins.
    if (recordedSize_ < 0) recordedSize_ = readPos_ - static_cast<int64_t>(end_ - begin_);
    switch (awaitGrowth()) {
      case Wait::kReadOn:
        break;
      case Wait::kStopped:
        stop();
        return {Step::kStopped, {}};
      case Wait::kCancelled:
        return {Step::kCancelled, {}};
    }
  }
}

FileFollower::Open FileFollower::openPath(bool seekToEnd) {
  for (;;) {
    int fd;
    do fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      file_.reset(fd);
      break;
    }
    if (errno != ENOENT) return Open::kStopped;
    platform::logMessage("Waiting for " + path_ + " to appear...");
    if (dirWatch_ < 0) {
      dirWatch_ = ::inotify_add_watch(inotify_.get(), directoryOf(path_).c_str(), kDirectoryMask);
      if (dirWatch_ < 0) return Open::kStopped;
    }
    // A file created before the watch took hold sends us no notice: look once more.
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return Open::kStopped;
    sawEntry_ = false;
    while (!sawEntry_) {
      switch (awaitNotices()) {
        case Wait::kReadOn:
          break;
        case Wait::kStopped:
          return Open::kStopped;
        case Wait::kCancelled:
          return Open::kCancelled;
      }
    }
  }
  if (dirWatch_ >= 0) {
    ::inotify_rm_watch(inotify_.get(), dirWatch_);
    dirWatch_ = -1;
  }
  // The watch goes on before the end is taken, so a write in between still sends a notice.
  fileWatch_ = ::inotify_add_watch(inotify_.get(), path_.c_str(), kFileMask);
  if (fileWatch_ < 0) return Open::kStopped;
  begin_ = scanned_ = end_ = 0;
  recordedSize_ = -1;
  removalPending_ = false;
  readPos_ = 0;
  if (seekToEnd) {
    const off_t endPos = ::lseek(file_.get(), 0, SEEK_END);
    if (endPos < 0) return Open::kStopped;
    readPos_ = endPos;
    platform::logMessage("Seeked " + path_ + " - &{Offset:0 Whence:2}");
  }
  return Open::kOpened;
}

FileFollower::Wait FileFollower::awaitGrowth() {
  if (removalPending_) {
    platform::logMessage("Stopping tail as file no longer exists: " + path_);
    return Wait::kStopped;
  }
  sawChange_ = sawRemoval_ = sawOverflow_ = false;
  while (!sawChange_ && !sawRemoval_ && !sawOverflow_) {
    const Wait waited = awaitNotices();
    if (waited != Wait::kReadOn) return waited;
  }
  if (sawRemoval_) {
    if (sawChange_ || sawOverflow_) {
      // Written to and then removed in one batch: read what it got before it went.
      removalPending_ = true;
      return Wait::kReadOn;
    }
    platform::logMessage("Stopping tail as file no longer exists: " + path_);
    return Wait::kStopped;
  }
  return handleChange();
}

FileFollower::Wait FileFollower::handleChange() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      platform::logMessage("Stopping tail as file no longer exists: " + path_);
      return Wait::kStopped;
    }
    platform::logFatalWithStack("Failed to stat file " + path_ + ": " + platform::errnoText(err));
  }
  const int64_t size = st.st_size;
  // Only a heuristic: a file truncated and written past its old size before this notice is
  // handled looks grown, and reading goes on from the old position.
  if (recordedSize_ > 0 && size < recordedSize_) {
    platform::logMessage("Re-opening truncated file " + path_ + " ...");
    file_.reset();
    ::inotify_rm_watch(inotify_.get(), fileWatch_);
    fileWatch_ = -1;
    switch (openPath(/*seekToEnd=*/false)) {
      case Open::kOpened:
        break;
      case Open::kStopped:
        return Wait::kStopped;
      case Open::kCancelled:
        return Wait::kCancelled;
    }
    platform::logMessage("Successfully reopened truncated " + path_);
    return Wait::kReadOn;
  }
  recordedSize_ = size;
  return Wait::kReadOn;
}

FileFollower::Wait FileFollower::awaitNotices() {
  pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {cancelFd_, POLLIN, 0}};
  if (!pollRetrying(fds, 2)) return Wait::kStopped;
  if (fds[1].revents & POLLIN) return Wait::kCancelled;
  if (fds[0].revents & POLLIN) readNotices();
  return Wait::kReadOn;
}

void FileFollower::readNotices() {
  alignas(inotify_event) char batch[4096];
  const ssize_t n = ::read(inotify_.get(), batch, sizeof batch);
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN) {
      platform::logMessage("Error in Watcher Error channel: " + platform::errnoText(errno));
    }
    return;
  }
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(batch + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (event->mask & IN_Q_OVERFLOW) {
      platform::logMessage("Error in Watcher Error channel: inotify queue overflow");
      // Notices were lost: whatever we wait for may have happened.
      sawOverflow_ = sawEntry_ = true;
    } else if (fileWatch_ >= 0 && event->wd == fileWatch_) {
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        sawRemoval_ = true;
      } else if (!sawRemoval_ && (event->mask & (IN_MODIFY | IN_ATTRIB))) {
        // Changes after a move belong to a file that is no longer ours to follow.
        sawChange_ = true;
      }
    } else if (dirWatch_ >= 0 && event->wd == dirWatch_ && event->len > 0 &&
               std::string_view(event->name) == name_) {
      sawEntry_ = true;
    }
  }
}

bool FileFollower::fillBuffer(bool* eof) {
  makeRoomToRead();
  ssize_t n;
  do n = ::read(file_.get(), buffer_.data() + end_, buffer_.size() - end_);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *eof = n == 0;
  end_ += static_cast<size_t>(n);
  readPos_ += n;
  return true;
}

void FileFollower::makeRoomToRead() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    scanned_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() > kShrinkAbove && end_ <= kReadBlock) {
    std::vector<char> smaller(kInitialBuffer);
    std::memcpy(smaller.data(), buffer_.data(), end_);
    buffer_.swap(smaller);
  }
  if (buffer_.size() - end_ < kReadBlock) {
    buffer_.resize(std::max({buffer_.size() * 2, end_ + kReadBlock, kInitialBuffer}));
  }
}

void FileFollower::stop() {
  stopped_ = true;
  file_.reset();
  inotify_.reset();
  dirWatch_ = fileWatch_ = -1;
  std::vector<char>().swap(buffer_);
  begin_ = scanned_ = end_ = 0;
}

}  // namespace logintake
