// The file follower's system calls: open, read and stat on the followed path, and the inotify
// instance it shares with other followers, whose readiness it awaits on the event loop beside the
// reader's cancel.
#include "logintake/file_follower.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>
#include <variant>

#include "platform/log.h"
#include "platform/path.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace logintake {
namespace {

using platform::Readable;
using platform::Task;

constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kInitialBuffer = 2 * kReadBlock;
// A buffer grown past this by one long line is given back once the line has been handed out.
constexpr size_t kShrinkAbove = 1024 * 1024;

// A write to a file we may not open must not wake us: only what can make it openable counts.
constexpr uint32_t kDirectoryMask =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// The names the follower gives its two watches in the paths of their notices. They enter the table
// as new strings (insert_or_assign): assigning a text to a map entry draws a false -Wrestrict from
// g++ 12 at -O3.
constexpr std::string_view kDirectory = "d";
constexpr std::string_view kFile = "f";

// How often a path whose directory may not be watched is tried again: the only wait that no
// notice can end, and only while the agent cannot work.
constexpr std::chrono::milliseconds kUnwatchableRetry{500};

// Stands for "not a regular file" where an errno goes.
constexpr int kNotRegular = -1;

// Opens `path` for following: 0, the descriptor in `fd` and its status in `st`, or why not.
// O_NONBLOCK keeps a FIFO from holding us in open() until a writer comes; only a regular file is
// followed, since a FIFO, a device or a directory has no end to start from and could keep a read
// busy for ever.
int openRegular(const std::string& path, platform::UniqueFd& fd, struct stat& st) {
  const int raw = platform::retryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (raw < 0) return errno;
  platform::UniqueFd opened(raw);
  if (::fstat(opened.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return kNotRegular;
  fd = std::move(opened);
  return 0;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closing an inotify instance waits for the kernel to retire its watches, up to tens of
// milliseconds on a busy machine, and would hold the loop's only thread at every switch. So an
// instance is never closed: a follower borrows one and gives it back without its watches, for the
// next. One follows at a time in the agent, so one instance serves them all; notices still queued
// for watches of an earlier follower carry watch numbers that no later watch gets, and are dropped.
std::vector<int>& idleInstances() {
  static std::vector<int> idle;
  return idle;
}

int borrowInstance() {
  std::vector<int>& idle = idleInstances();
  if (!idle.empty()) {
    const int fd = idle.back();
    idle.pop_back();
    return fd;
  }
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    platform::logMessage("Cannot follow log files: cannot create an inotify instance: " +
                         platform::errnoText(errno));
    platform::logFatalWithStack("failed to create Watcher");
  }
  return fd;
}

// The watch on the file we hold open: through /proc, the watch is on that very file, whatever the
// path names by now; without /proc, through the path.
int watchOpenFile(int inotify, int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int watch = ::inotify_add_watch(inotify, self.c_str(), kFileMask);
  if (watch >= 0 || errno != ENOENT) return watch;
  return ::inotify_add_watch(inotify, path.c_str(), kFileMask);
}

std::string openFailureText(int err) {
  return err == kNotRegular ? "not a regular file" : platform::errnoText(err);
}

}  // namespace

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileFollower::FileFollower(std::string path, Start start, platform::CancelEvent& finish)
    : path_(std::move(path)), start_(start), finish_(finish), inotify_(borrowInstance()) {
  const size_t slash = path_.rfind('/');
  entry_ = std::string(kDirectory) + "/" +
           (slash == std::string::npos ? path_ : path_.substr(slash + 1));
  notices_.emplace(inotify_);
}

FileFollower::~FileFollower() {
  removeWatches();
  notices_.reset();
  idleInstances().push_back(inotify_);
}

bool FileFollower::follows(const std::string& path) const {
  if (stopped_) return false;
  struct stat named;
  if (file_.valid()) {
    struct stat own;
    own.st_dev = device_;
    own.st_ino = inode_;
    return ::stat(path.c_str(), &named) == 0 && sameFile(named, own);
  }
  if (platform::cleanPath(path) == platform::cleanPath(path_)) return true;
  struct stat ours;
  return ::stat(path.c_str(), &named) == 0 && ::stat(path_.c_str(), &ours) == 0 &&
         sameFile(named, ours);
}

bool FileFollower::takeBufferedLine(Next& next) {
  if (stopped_) {
    next = {Step::kStopped, {}};
    return true;
  }
  while (scanned_ < end_) {
    const void* newline = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_);
    if (newline == nullptr) {
      // A line being skipped is not kept, however long it grows.
      if (skipping_) begin_ = end_;
      scanned_ = end_;
      return false;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.data());
    const std::string_view line(buffer_.data() + begin_, at - begin_);
    begin_ = scanned_ = at + 1;
    if (std::exchange(skipping_, false)) continue;
    next = {Step::kLine, line};
    return true;
  }
  return false;
}

Task<FileFollower::Next> FileFollower::readOn() {
  if (!opened_) {
    const Outcome opened = co_await openPath();
    // Asked to finish before it had a file, it has nothing to hand over.
    if (opened != Outcome::kReadOn) co_return stop();
    opened_ = true;
  }
  // Set after a read that took a whole block, when more is likely there: the next read waits for
  // its turn, so that a long line or a long run of lines never holds the loop up.
  bool yieldFirst = false;
  for (;;) {
    Next next{Step::kStopped, {}};
    if (takeBufferedLine(next)) co_return next;
    if (finishAt_ < 0 && finish_.raised()) {
      const bool marked = co_await markTheEnd();
      if (!marked) co_return stop();
    }
    // After a read that took less than it asked for, what the file held is read: anything
    // appended since sends a notice, so the next read waits for one instead of finding nothing.
    // A finishing follower reads on to its mark.
    if (!readToEnd_ || finishAt_ >= 0) {
      if (yieldFirst) {
        co_await platform::EventLoop::current().yield();
      }
      const Outcome read = fillBuffer(&yieldFirst);
      if (read == Outcome::kReadOn) continue;
      // Finished: a last line not complete by the mark goes with the rest.
      if (read == Outcome::kStopped || finishAt_ >= 0) co_return stop();
    }
    readToEnd_ = false;
    // The size a later shrink is measured against starts where the held partial line begins.
    if (recordedSize_ < 0) recordedSize_ = readPos_ - static_cast<int64_t>(end_ - begin_);
    const Outcome grown = co_await awaitGrowth();
    if (grown == Outcome::kStopped) co_return stop();
    // kAskedToFinish: while it waited; the next turn of the loop sets the mark.
  }
}

// The complete lines that the file holds now are all that is left to read: however fast it grows,
// the switch that asked for this never waits for more, and a last line still being written, which
// may be very long, is not read at all. The last newline is looked for from the end back, in blocks
// that are not kept.
Task<bool> FileFollower::markTheEnd() {
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) co_return false;
  std::vector<char> block(
      std::min<int64_t>(kReadBlock, std::max<int64_t>(st.st_size - readPos_, 1)));
  for (int64_t to = st.st_size; to > readPos_;) {
    const int64_t from = std::max(readPos_, to - static_cast<int64_t>(block.size()));
    const size_t size = static_cast<size_t>(to - from);
    const ssize_t n =
        platform::retryOnEintr([&] { return ::pread(file_.get(), block.data(), size, from); });
    if (n != static_cast<ssize_t>(size)) co_return false;
    if (const void* newline = memrchr(block.data(), '\n', size)) {
      finishAt_ = from + (static_cast<const char*>(newline) - block.data()) + 1;
      co_return true;
    }
    to = from;
    co_await platform::EventLoop::current().yield();
  }
  // No line ends in what is left unread: the one held, if any, is not complete.
  co_return false;
}

Task<FileFollower::Outcome> FileFollower::openPath() {
  // Set right after the directory's watch is in place: a change made before it took hold sends
  // no notice, so the path is tried once more before waiting, and that try logs nothing new.
  bool lookingAgain = false;
  // The path was missing at a try: it was made after we learned of its name.
  bool sawMissing = false;
  // Asked to finish before it ever looked: from its end, it would have nothing to hand out.
  if (finish_.raised() && start_ == Start::kAtEnd) co_return Outcome::kAskedToFinish;
  struct stat st;
  for (;;) {
    const int err = openRegular(path_, file_, st);
    if (err == 0) break;
    const std::string failure = openFailureText(err);
    // Retried every tick while the directory cannot be watched: said again only when it changes.
    const bool quiet = lookingAgain || (ticker_ && failure == openFailure_);
    if (!quiet) {
      if (err == ENOENT) {
        platform::logMessage("Waiting for " + path_ + " to appear...");
      } else if (failure != openFailure_) {
        // Said once per reason: it is retried at every change of the entry, which may be many.
        platform::logMessage("Cannot follow " + path_ + ": " + failure +
                             "; waiting for it to change...");
      }
      openFailure_ = failure;
    }
    sawMissing = sawMissing || err == ENOENT;
    lookingAgain = false;
    if (dirWatch_ < 0) {
      const std::string dir = directoryOf(path_);
      dirWatch_ = ::inotify_add_watch(inotify_, dir.c_str(), kDirectoryMask);
      if (dirWatch_ >= 0) {
        watches_.insert_or_assign(dirWatch_, std::string(kDirectory));
        ticker_.reset();
        lookingAgain = true;
        continue;
      }
      // A directory we may not read cannot be watched, and may be opened to us at any moment:
      // it is looked at again on a tick until it can be watched.
      if (errno != EACCES) {
        co_return stopBecause("cannot watch " + dir + ": " + platform::errnoText(errno));
      }
      const Outcome ticked = co_await awaitTick();
      if (ticked != Outcome::kReadOn) co_return ticked;
      continue;
    }
    sawEntry_ = sawDirGone_ = false;
    while (!sawEntry_) {
      const Outcome waited = co_await awaitNotices();
      if (waited != Outcome::kReadOn) co_return waited;
      if (sawDirGone_) co_return stopBecause("its directory " + directoryOf(path_) + " is gone");
    }
  }
  openFailure_.clear();
  ticker_.reset();
  if (dirWatch_ >= 0) {
    ::inotify_rm_watch(inotify_, dirWatch_);
    watches_.erase(dirWatch_);
    dirWatch_ = -1;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  // A file moved in holds lines from before; one created since we learned of its name does not.
  bool fromStart = start_ == Start::kAtStart;
  if (arrival_ == Arrival::kCreated || (arrival_ == Arrival::kUnknown && sawMissing)) {
    fromStart = true;
  } else if (arrival_ == Arrival::kMovedIn) {
    fromStart = false;
  }
  co_return startReading(fromStart);
}

Task<FileFollower::Outcome> FileFollower::awaitTick() {
  if (!ticker_) {
    platform::Result<platform::Ticker> created = platform::Ticker::create(kUnwatchableRetry);
    if (!created.ok()) {
      co_return stopBecause("cannot wait for changes: " + created.status().message());
    }
    ticker_.emplace(std::move(created.value()));
  }
  const platform::Readable::Woken woken = co_await ticker_->tick(&finish_);
  if (woken == platform::Readable::Woken::kCancelled) co_return Outcome::kAskedToFinish;
  if (woken == platform::Readable::Woken::kFailed) {
    co_return stopBecause("cannot wait for changes: " + platform::errnoText(errno));
  }
  co_return Outcome::kReadOn;
}

FileFollower::Outcome FileFollower::startReading(bool fromStart) {
  // The watch goes on before the end is taken, so a write in between still sends a notice.
  fileWatch_ = watchOpenFile(inotify_, file_.get(), path_);
  if (fileWatch_ < 0) return stopBecause("cannot watch it: " + platform::errnoText(errno));
  watches_.insert_or_assign(fileWatch_, std::string(kFile));
  begin_ = scanned_ = end_ = 0;
  skipping_ = false;
  readToEnd_ = false;
  recordedSize_ = -1;
  removalPending_ = false;
  readPos_ = 0;
  if (fromStart) {
    platform::logMessage("Seeked " + path_ + " - &{Offset:0 Whence:0}");
  } else {
    const off_t endPos = ::lseek(file_.get(), 0, SEEK_END);
    if (endPos < 0) return stopBecause("cannot seek: " + platform::errnoText(errno));
    readPos_ = endPos;
    if (endPos > 0) {
      // Started inside a line the proxy is still writing: its rest is no line of its own.
      char last;
      const ssize_t n =
          platform::retryOnEintr([&] { return ::pread(file_.get(), &last, 1, endPos - 1); });
      if (n < 0) return stopBecause("cannot read it: " + platform::errnoText(errno));
      skipping_ = n == 1 && last != '\n';
    }
    platform::logMessage("Seeked " + path_ + " - &{Offset:0 Whence:2}");
  }
  return Outcome::kReadOn;
}

Task<FileFollower::Outcome> FileFollower::awaitGrowth() {
  if (removalPending_) co_return stopAsGone();
  sawChange_ = sawRemoval_ = sawOverflow_ = false;
  while (!sawChange_ && !sawRemoval_ && !sawOverflow_) {
    const Outcome waited = co_await awaitNotices();
    if (waited != Outcome::kReadOn) co_return waited;
  }
  if (sawRemoval_) {
    // The descriptor still reads the file: what was written before it went is read first.
    removalPending_ = true;
    co_return Outcome::kReadOn;
  }
  co_return handleChange();
}

FileFollower::Outcome FileFollower::handleChange() {
  struct stat named;
  if (::stat(path_.c_str(), &named) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      // Unlinking an open file sends IN_ATTRIB, not IN_DELETE_SELF: read to the end, then stop.
      removalPending_ = true;
      return Outcome::kReadOn;
    }
    platform::logFatalWithStack("Failed to stat file " + path_ + ": " + platform::errnoText(err));
  }
  if (named.st_dev != device_ || named.st_ino != inode_) {
    // Another file has the name now (made anew, or behind a link repointed): ours was removed or
    // moved away. It is read to its end; the new one is for the directory's watcher to report.
    removalPending_ = true;
    return Outcome::kReadOn;
  }
  // The size of the file we read, which the path may no longer show.
  struct stat own;
  if (::fstat(file_.get(), &own) != 0) {
    return stopBecause("cannot read it: " + platform::errnoText(errno));
  }
  const int64_t size = own.st_size;
  // Only a heuristic: a file truncated and written past its old size before this notice is
  // handled looks grown, and reading goes on from the old position.
  if (recordedSize_ > 0 && size < recordedSize_) {
    platform::logMessage("Re-opening truncated file " + path_ + " ...");
    // Our descriptor reads the very file that shrank; opening the path again could pick up
    // another one put there meanwhile.
    if (::lseek(file_.get(), 0, SEEK_SET) < 0) {
      return stopBecause("cannot seek: " + platform::errnoText(errno));
    }
    begin_ = scanned_ = end_ = 0;
    skipping_ = false;
    readToEnd_ = false;
    recordedSize_ = -1;
    readPos_ = 0;
    platform::logMessage("Successfully reopened truncated " + path_);
    return Outcome::kReadOn;
  }
  recordedSize_ = size;
  return Outcome::kReadOn;
}

Task<FileFollower::Outcome> FileFollower::awaitNotices() {
  const Readable::Woken woken = co_await notices_->wait(&finish_);
  switch (woken) {
    case Readable::Woken::kCancelled:
      co_return Outcome::kAskedToFinish;
    case Readable::Woken::kFailed:
      co_return stopBecause("cannot wait for changes: " + platform::errnoText(errno));
    case Readable::Woken::kReadable:
      break;
  }
  readNotices();
  co_return Outcome::kReadOn;
}

void FileFollower::readNotices() {
  alignas(inotify_event) char batch[4096];
  const ssize_t n = platform::retryOnEintr([&] { return ::read(inotify_, batch, sizeof batch); });
  if (platform::readEmptiedQueue(n, sizeof batch)) notices_->drained();
  if (n < 0) {
    if (errno != EAGAIN) {
      platform::logMessage("Error in Watcher Error channel: " + platform::errnoText(errno));
    }
    return;
  }
  for (const platform::WatchItem& item :
       platform::decodeRecords({batch, static_cast<size_t>(n)}, watches_)) {
    if (const auto* error = std::get_if<platform::WatchError>(&item)) {
      platform::logMessage("Error in Watcher Error channel: " + error->text);
      // Notices may have been lost: whatever we wait for may have happened.
      sawOverflow_ = sawEntry_ = true;
      continue;
    }
    const auto& event = std::get<platform::WatchEvent>(item);
    if (event.path == kFile) {
      // No kind at all: the file system under it went away.
      if (event.has(platform::kRemoval) || event.has(platform::kRename) || event.kinds == 0) {
        sawRemoval_ = true;
      } else if (!sawRemoval_) {
        // Changes after a move belong to a file that is no longer ours to follow.
        sawChange_ = true;
      }
    } else if (event.path == kDirectory) {
      // The directory itself: removed or moved, or its rights changed, which may let us in.
      if (event.has(platform::kRemoval) || event.has(platform::kRename)) {
        sawDirGone_ = true;
      } else {
        sawEntry_ = true;
      }
    } else if (event.path == entry_) {
      sawEntry_ = true;
      if (event.has(platform::kMovedIn)) {
        arrival_ = Arrival::kMovedIn;
      } else if (event.has(platform::kCreation)) {
        arrival_ = Arrival::kCreated;
      }
    }
  }
}

FileFollower::Outcome FileFollower::fillBuffer(bool* filledBlock) {
  *filledBlock = false;
  if (finishAt_ >= 0 && readPos_ >= finishAt_) return Outcome::kAtEnd;
  if (!makeRoomToRead()) return Outcome::kReadOn;
  size_t room = buffer_.size() - end_;
  if (finishAt_ >= 0) room = std::min(room, static_cast<size_t>(finishAt_ - readPos_));
  const ssize_t n =
      platform::retryOnEintr([&] { return ::read(file_.get(), buffer_.data() + end_, room); });
  if (n < 0) return stopBecause("cannot read it: " + platform::errnoText(errno));
  if (n == 0) return Outcome::kAtEnd;
  end_ += static_cast<size_t>(n);
  readPos_ += n;
  *filledBlock = static_cast<size_t>(n) == room;
  readToEnd_ = !*filledBlock;
  return Outcome::kReadOn;
}

// False when a line has outgrown the memory we can have: it is dropped, with a log line, and the
// rest of it up to its newline is skipped as it is read.
bool FileFollower::makeRoomToRead() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    scanned_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  try {
    if (buffer_.size() > kShrinkAbove && end_ <= kReadBlock) {
      std::vector<char> smaller(kInitialBuffer);
      std::memcpy(smaller.data(), buffer_.data(), end_);
      buffer_.swap(smaller);
    }
    if (buffer_.size() - end_ < kReadBlock) {
      buffer_.resize(std::max({buffer_.size() * 2, end_ + kReadBlock, kInitialBuffer}));
    }
    return true;
  } catch (const std::bad_alloc&) {
    platform::logMessage("Dropping a line of " + path_ + ": out of memory after " +
                         std::to_string(end_) + " bytes");
    begin_ = scanned_ = end_ = 0;
    skipping_ = true;
    // What is left after giving the line's memory back is enough for one block.
    std::vector<char>().swap(buffer_);
    buffer_.resize(kInitialBuffer);
    return false;
  }
}

FileFollower::Outcome FileFollower::stopBecause(const std::string& why) {
  platform::logMessage("Stopping tail of " + path_ + ": " + why);
  return Outcome::kStopped;
}

FileFollower::Outcome FileFollower::stopAsGone() {
  platform::logMessage("Stopping tail as file no longer exists: " + path_);
  return Outcome::kStopped;
}

void FileFollower::removeWatches() {
  for (const int watch : {dirWatch_, fileWatch_}) {
    if (watch >= 0) ::inotify_rm_watch(inotify_, watch);
  }
  dirWatch_ = fileWatch_ = -1;
  watches_.clear();
}

FileFollower::Next FileFollower::stop() {
  stopped_ = true;
  file_.reset();
  removeWatches();
  ticker_.reset();
  std::vector<char>().swap(buffer_);
  begin_ = scanned_ = end_ = 0;
  return {Step::kStopped, {}};
}

}  // namespace logintake
