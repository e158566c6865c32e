// The file follower's system calls: open, read and stat on the followed file, and its watches on
// the agent's change notices, whose records it awaits on the event loop beside the reader's cancel.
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

#include "platform/log.h"
#include "platform/path.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace logintake {
namespace {

using platform::Task;

constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kInitialBuffer = 2 * kReadBlock;
// A buffer grown past this by one long line is given back once the line has been handed out.
constexpr size_t kShrinkAbove = 1024 * 1024;

// The directory's notices, while waiting for the file: what can make its entry appear or turn
// openable (a write to a file we may not open must not wake us). Once the file is open its
// directory is not watched by the follower any more.
constexpr uint32_t kWaitingMask =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The file's own notices: its writes through any of its names, and where it is. One watch on the
// file tells its growth whatever name the writer opened it by (another link, outside the directory
// or in it, or a name it had before a rename), and a run of appends while the agent is busy is one
// record in the kernel's queue.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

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

std::string openFailureText(int err) {
  return err == kNotRegular ? "not a regular file" : platform::errnoText(err);
}

platform::ChangeNotices& sharedNotices() {
  platform::Result<platform::ChangeNotices*> notices = platform::ChangeNotices::shared();
  if (!notices.ok()) {
    platform::logMessage("Cannot follow log files: cannot create an inotify instance: " +
                         notices.status().message());
    platform::logFatalWithStack("failed to create Watcher");
  }
  return *notices.value();
}

}  // namespace

FileFollower::FileFollower(std::string path, Start start, platform::CancelEvent& finish)
    : path_(std::move(path)), entryName_(entryNameOf(path_)), start_(start), finish_(finish) {
  notices_.emplace(sharedNotices(), *this);
}

bool FileFollower::Notices::fold(const platform::Notice& notice) {
  return foldNotice(follower_.told_, notice,
                    {follower_.dirWatch_, follower_.fileWatch_, follower_.entryName_});
}

FileFollower::~FileFollower() { removeWatches(); }

bool FileFollower::follows(const std::string& path) const {
  if (stopped_) return false;
  struct stat named;
  if (file_.valid()) return ::stat(path.c_str(), &named) == 0 && identity_.is(named);
  if (platform::cleanPath(path) == platform::cleanPath(path_)) return true;
  struct stat ours;
  return ::stat(path.c_str(), &named) == 0 && ::stat(path_.c_str(), &ours) == 0 &&
         FileIdentity::of(ours).is(named);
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
      if (yieldFirst) co_await platform::EventLoop::current().yield();
      const Outcome read = fillBuffer(&yieldFirst);
      if (read == Outcome::kReadOn) continue;
      // Finished: a last line not complete by the mark goes with the rest.
      if (read == Outcome::kStopped || finishAt_ >= 0) co_return stop();
      // A notice, and nothing new to read: the file may have shrunk.
      const Outcome looked = lookAtItsSize();
      if (looked == Outcome::kReadOn) continue;
      if (looked == Outcome::kStopped) co_return stop();
    }
    readToEnd_ = false;
    // The size a later shrink is measured against: where the end was found, which the first time
    // is where the held partial line begins.
    recordedSize_ = recordedSize_ < 0 ? readPos_ - static_cast<int64_t>(end_ - begin_) : readPos_;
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
  // A switch may be taken before the notice that tells the file was renamed or removed: where it
  // is decides whether its follower says it is gone.
  if (!removalPending_ && !judgeWhereItIs(Judged::kAtAFinish)) removalPending_ = true;
  for (;;) {
    struct stat st;
    if (::fstat(file_.get(), &st) != 0) co_return false;
    // Shorter than what was read of it: truncated, though its notice has not been taken yet. What
    // it holds now is read from its start.
    if (st.st_size < readPos_ && !reopenTruncated()) co_return false;
    std::vector<char> block(
        std::min<int64_t>(kReadBlock, std::max<int64_t>(st.st_size - readPos_, 1)));
    bool shrank = false;
    for (int64_t to = st.st_size; to > readPos_;) {
      const int64_t from = std::max(readPos_, to - static_cast<int64_t>(block.size()));
      const size_t size = static_cast<size_t>(to - from);
      const ssize_t n =
          platform::retryOnEintr([&] { return ::pread(file_.get(), block.data(), size, from); });
      if (n < 0) co_return false;
      if (n != static_cast<ssize_t>(size)) {
        // It shrank while we looked: look again at what it holds now.
        shrank = true;
        break;
      }
      if (const void* newline = memrchr(block.data(), '\n', size)) {
        finishAt_ = from + (static_cast<const char*>(newline) - block.data()) + 1;
        co_return true;
      }
      to = from;
      co_await platform::EventLoop::current().yield();
    }
    // No line ends in what is left unread: the one held, if any, is not complete.
    if (!shrank) co_return false;
  }
}

Task<FileFollower::Outcome> FileFollower::openPath() {
  // The path was missing at a look: whatever is there later was made after we learned of its name.
  bool sawMissing = false;
  // Asked to finish before it ever looked: from its end, it would have nothing to hand out.
  if (finish_.raised() && start_ == Start::kAtEnd) co_return Outcome::kAskedToFinish;
  const std::string dir = directoryOf(path_);
  struct stat st;
  for (;;) {
    // The directory's watch goes on before the look: whatever comes after the look sends a notice,
    // and what the look finds is what any notice would have led to.
    int watchError = 0;
    if (dirWatch_ < 0) {
      dirWatch_ = notices_->watch(dir, kWaitingMask);
      if (dirWatch_ >= 0) {
        ticker_.reset();
      } else {
        watchError = errno;
      }
    }
    const int err = openRegular(path_, file_, st);
    if (err == 0) break;
    const std::string failure = openFailureText(err);
    // Retried every tick while the directory cannot be watched: said again only when it changes.
    if (!ticker_ || failure != openFailure_) {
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
    if (dirWatch_ < 0) {
      // A directory we may not read cannot be watched, and may be opened to us at any moment:
      // it is looked at again on a tick until it can be watched.
      if (watchError != EACCES) {
        co_return stopBecause("cannot watch " + dir + ": " + platform::errnoText(watchError));
      }
      const Outcome ticked = co_await awaitTick();
      if (ticked != Outcome::kReadOn) co_return ticked;
      continue;
    }
    told_.entry = told_.dirGone = told_.lost = false;
    while (!told_.entry && !told_.lost) {
      const Outcome waited = co_await awaitNotices();
      if (waited != Outcome::kReadOn) co_return waited;
      if (told_.dirGone) co_return stopBecause("its directory " + dir + " is gone");
    }
  }
  openFailure_.clear();
  ticker_.reset();
  // An entry made or moved in after the watch went on and before the look was told of by now: a
  // file made then holds nothing from before we learned of its name.
  if (dirWatch_ >= 0) notices_->readNow();
  identity_ = FileIdentity::of(st);
  co_return startReading(
      readsFromStart(start_ == Start::kAtStart, told_.arrival, sawMissing, st.st_nlink));
}

// Through /proc, the watch is on the very file we opened, whatever the path names by now; without
// /proc, through the path.
int FileFollower::watchOwnFile(uint32_t mask) {
  const int watch = notices_->watch("/proc/self/fd/" + std::to_string(file_.get()), mask);
  if (watch >= 0 || errno != ENOENT) return watch;
  return notices_->watch(path_, mask);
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
  // Watched before it is read from: whatever is written after the first read sends a notice, and
  // whatever came before is read by it.
  fileWatch_ = watchOwnFile(kFileMask);
  if (fileWatch_ < 0) return stopBecause("cannot watch it: " + platform::errnoText(errno));
  if (dirWatch_ >= 0) notices_->unwatch(std::exchange(dirWatch_, -1));
  // Renamed or removed between the open and the watch, it sent its notice to nobody: where it is
  // is looked at as that notice would have made it.
  struct stat named;
  if (::stat(path_.c_str(), &named) != 0 || !identity_.is(named)) told_.changed = true;
  following_ = true;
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
  if (removalPending_) co_return Outcome::kStopped;
  // Notices folded during a long read count too: they are cleared once acted on, not before.
  while (!told_.grew && !told_.changed && !told_.moved && !told_.ended && !told_.lost) {
    const Outcome waited = co_await awaitNotices();
    if (waited != Outcome::kReadOn) co_return waited;
  }
  sayErrors();
  if (told_.ended) fileWatch_ = -1;
  const bool removed = told_.ended;
  const bool attributes = told_.changed;
  const bool moved = told_.moved;
  const bool lost = told_.lost;
  told_.grew = told_.changed = told_.moved = told_.ended = told_.lost = false;
  // The descriptor still reads the file: what was written before it went is read first.
  if (removed) {
    removalPending_ = true;
  } else if (attributes || moved || lost) {
    // An attribute change is how a link made or removed shows, and another file renamed over
    // ours; a move, how a rename shows; lost notices may have said either. Only a path we cannot
    // look up at an attribute change is fatal, as a status read at any notice once was.
    const Judged how = attributes ? Judged::kAtAnAttributeChange
                       : moved    ? Judged::kAtAMove
                                  : Judged::kAfterLostNotices;
    if (!judgeWhereItIs(how)) removalPending_ = true;
  }
  co_return Outcome::kReadOn;
}

// Where the file is now, when a notice may have moved it: false once it is gone. A new matching
// name in its directory becomes its own.
bool FileFollower::judgeWhereItIs(Judged how) {
  const Whereabouts where = locate(file_.get(), identity_, path_);
  switch (where.kind) {
    case Whereabouts::kAtItsName:
      return true;
    case Whereabouts::kGone:
      return false;
    case Whereabouts::kRenamed:
      platform::logMessage("Following " + path_ + " under its new name " + where.newPath);
      path_ = where.newPath;
      entryName_ = entryNameOf(path_);
      return true;
    case Whereabouts::kUnknown:
      break;
  }
  if (how == Judged::kAtAnAttributeChange) {
    platform::logFatalWithStack("Failed to stat file " + path_ + ": " +
                                platform::errnoText(where.statError));
  }
  // Moved, and its old path leads nowhere we may look: gone, as any move away is. At a finish, or
  // after lost notices, nothing is known to have changed.
  return how == Judged::kAtAFinish || how == Judged::kAfterLostNotices;
}

FileFollower::Outcome FileFollower::lookAtItsSize() {
  struct stat own;
  if (::fstat(file_.get(), &own) != 0) {
    return stopBecause("cannot read it: " + platform::errnoText(errno));
  }
  // Only a heuristic: a file truncated and written past its old size before this notice is
  // handled looks grown, and reading goes on from the old position.
  if (recordedSize_ > 0 && own.st_size < recordedSize_) {
    return reopenTruncated() ? Outcome::kReadOn : Outcome::kStopped;
  }
  return Outcome::kAtEnd;
}

bool FileFollower::reopenTruncated() {
  platform::logMessage("Re-opening truncated file " + path_ + " ...");
  // Our descriptor reads the very file that shrank; opening the path again could pick up another
  // one put there meanwhile.
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) {
    stopBecause("cannot seek: " + platform::errnoText(errno));
    return false;
  }
  begin_ = scanned_ = end_ = 0;
  skipping_ = false;
  readToEnd_ = false;
  recordedSize_ = -1;
  readPos_ = 0;
  platform::logMessage("Successfully reopened truncated " + path_);
  return true;
}

Task<FileFollower::Outcome> FileFollower::awaitNotices() {
  const bool woken = co_await notices_->news(&finish_);
  if (!woken || finish_.raised()) co_return Outcome::kAskedToFinish;
  sayErrors();
  co_return Outcome::kReadOn;
}

void FileFollower::sayErrors() {
  for (const std::string& error : told_.errors) {
    platform::logMessage("Error in Watcher Error channel: " + error);
  }
  told_.errors.clear();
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
  failed_ = true;
  return Outcome::kStopped;
}

void FileFollower::removeWatches() {
  if (notices_) {
    for (const int watch : {dirWatch_, fileWatch_}) {
      if (watch >= 0) notices_->unwatch(watch);
    }
  }
  dirWatch_ = fileWatch_ = -1;
}

FileFollower::Next FileFollower::stop() {
  // Said once its file has been read to its end, whether the notice that it went or a switch
  // came first.
  if (removalPending_ && !failed_) {
    platform::logMessage("Stopping tail as file no longer exists: " + path_);
  }
  stopped_ = true;
  file_.reset();
  removeWatches();
  // Stopped, it takes no more notices: its share of them goes at once.
  notices_.reset();
  ticker_.reset();
  std::vector<char>().swap(buffer_);
  begin_ = scanned_ = end_ = 0;
  return {Step::kStopped, {}};
}

}  // namespace logintake
