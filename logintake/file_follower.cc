// The file follower's system calls: open, read and stat on the followed file, and its watches on
// the agent's change notices, whose records it awaits on the event loop beside the reader's cancel.
// What each turn makes it do is decided in follower_state.h; here it is carried out.
#include "logintake/file_follower.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "platform/path.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace logintake {
namespace {

using platform::Task;

constexpr size_t kReadBlock = 64 * 1024;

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

FileFollower::FileFollower(std::string path, Start start, platform::CancelEvent& finish,
                           std::optional<MadeFile> made)
    : path_(std::move(path)),
      entryName_(entryNameOf(path_)),
      start_(start),
      made_(made),
      finish_(finish),
      buffer_(kReadBlock) {
  notices_.emplace(sharedNotices(), *this);
}

bool FileFollower::Notices::fold(const platform::Notice& notice) {
  return foldNotice(follower_.told_, notice,
                    {follower_.dirWatch_, follower_.fileWatch_, follower_.entryName_});
}

FileFollower::~FileFollower() { removeWatches(); }

bool FileFollower::follows(const std::string& path) const {
  if (state_ == FollowerState::kStopped) return false;
  struct stat named;
  if (file_.valid()) return ::stat(path.c_str(), &named) == 0 && identity_.is(named);
  if (platform::cleanPath(path) == platform::cleanPath(path_)) return true;
  struct stat ours;
  return ::stat(path.c_str(), &named) == 0 && ::stat(path_.c_str(), &ours) == 0 &&
         FileIdentity::of(ours).is(named);
}

Task<FileFollower::Next> FileFollower::readOn() {
  if (state_ == FollowerState::kWaiting) {
    const Outcome opened = co_await openItsFile();
    if (opened == Outcome::kStopped) co_return stop();
  }
  // Set after a read that took a whole block, when more is likely there: the next read waits for
  // its turn, so that a long line or a long run of lines never holds the loop up.
  bool yieldFirst = false;
  for (;;) {
    Next next{Step::kStopped, {}};
    if (takeBufferedLine(next)) co_return next;
    if (finish_.raised() &&
        (state_ == FollowerState::kFollowing || state_ == FollowerState::kGone)) {
      carryOut(reactTo(state_, told_, true));
      const bool marked = co_await markTheEnd();
      if (!marked) co_return stop();
    }
    const bool finishing =
        state_ == FollowerState::kFinishing || state_ == FollowerState::kFinishingGone;
    // After a read that took less than it asked for, what the file held is read: anything
    // appended since sends a notice, so the next read waits for one instead of finding nothing.
    // A finishing follower reads on to its mark.
    if (!readToEnd_ || finishing) {
      if (yieldFirst) co_await platform::EventLoop::current().yield();
      const Read read = readMore(&yieldFirst);
      if (read == Read::kBytes) continue;
      // Finished: a last line not complete by the mark goes with the rest.
      if (read == Read::kFailed || finishing) co_return stop();
      const AtTheEnd then = atTheEndOfItsFile();
      if (then == AtTheEnd::kStop) co_return stop();
      if (then == AtTheEnd::kReadAgainFromTheStart) continue;
    } else if (state_ == FollowerState::kGone) {
      co_return stop();
    }
    readToEnd_ = false;
    // The size a later shrink is measured against: where the end was found, which the first time
    // is where the held partial line begins.
    recordedSize_ = recordedSize_ ? readPos_ : readPos_ - static_cast<int64_t>(buffer_.held());
    const Outcome waited = co_await awaitNotices();
    if (waited == Outcome::kStopped) co_return stop();
  }
}

// A read found nothing new: the file may have shrunk. Reads it again from its start when
// atTheEnd() says so (kStop if that fails).
AtTheEnd FileFollower::atTheEndOfItsFile() {
  struct stat own;
  if (::fstat(file_.get(), &own) != 0) {
    stopBecause("cannot read it: " + platform::errnoText(errno));
    return AtTheEnd::kStop;
  }
  // Only a heuristic: a file truncated and written past its old size before this notice is
  // handled looks grown, and reading goes on from the old position.
  const bool shrunk = recordedSize_ && *recordedSize_ > 0 && own.st_size < *recordedSize_;
  const AtTheEnd then = atTheEnd(state_, shrunk);
  if (then == AtTheEnd::kReadAgainFromTheStart && !readAgainFromTheStart()) return AtTheEnd::kStop;
  return then;
}

Task<FileFollower::Outcome> FileFollower::openItsFile() {
  // Asked to finish before it ever looked: from its end, it would have nothing to hand out.
  if (finish_.raised() && start_ == Start::kAtEnd) co_return Outcome::kStopped;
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
    sawMissing_ = sawMissing_ || err == ENOENT;
    if (dirWatch_ < 0) {
      // A directory we may not read cannot be watched, and may be opened to us at any moment:
      // it is looked at again on a tick until it can be watched.
      if (watchError != EACCES) {
        co_return stopBecause("cannot watch " + dir + ": " + platform::errnoText(watchError));
      }
      const Outcome ticked = co_await awaitTick();
      if (ticked == Outcome::kStopped) co_return ticked;
      continue;
    }
    told_.entry = told_.dirGone = told_.lost = false;
    for (bool lookAgain = false; !lookAgain;) {
      const bool woken = co_await notices_->news(&finish_);
      static_cast<void>(woken);  // a finish is told by finish_ itself
      const Reaction reaction = reactTo(FollowerState::kWaiting, told_, finish_.raised());
      if (reaction.sayErrors) sayErrors();
      if (reaction.dirGone) co_return stopBecause("its directory " + dir + " is gone");
      if (reaction.next == FollowerState::kStopped) co_return Outcome::kStopped;
      lookAgain = reaction.lookAgain;
    }
  }
  openFailure_.clear();
  ticker_.reset();
  // An entry made or moved in after the watch went on and before the look was told of by now: a
  // file made then holds nothing from before we learned of its name.
  if (dirWatch_ >= 0) notices_->readNow();
  identity_ = FileIdentity::of(st);
  // Made for a file the watcher saw made, it is only that one it reads from its start.
  const bool madeForUs = start_ == Start::kAtStart && (!made_ || made_->file.is(st));
  co_return startReading(readsFromStart(madeForUs, told_.arrival, sawMissing_, st.st_nlink));
}

// Through /proc, the watch is on the very file we opened, whatever the path names by now; without
// /proc, through the path.
int FileFollower::watchOwnFile() {
  const int watch = notices_->watch("/proc/self/fd/" + std::to_string(file_.get()), kFileMask);
  if (watch >= 0 || errno != ENOENT) return watch;
  return notices_->watch(path_, kFileMask);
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
  if (woken == platform::Readable::Woken::kCancelled) co_return Outcome::kStopped;
  if (woken == platform::Readable::Woken::kFailed) {
    co_return stopBecause("cannot wait for changes: " + platform::errnoText(errno));
  }
  co_return Outcome::kGoOn;
}

FileFollower::Outcome FileFollower::startReading(bool fromStart) {
  // Watched before it is read from: whatever is written after the first read sends a notice, and
  // whatever came before is read by it.
  fileWatch_ = watchOwnFile();
  if (fileWatch_ < 0) return stopBecause("cannot watch it: " + platform::errnoText(errno));
  if (dirWatch_ >= 0) notices_->unwatch(std::exchange(dirWatch_, -1));
  told_ = {};
  // Renamed or removed between the open and the watch, it sent its notice to nobody: where it is
  // is looked at as that notice would have made it.
  struct stat named;
  if (::stat(path_.c_str(), &named) != 0 || !identity_.is(named)) told_.changed = true;
  state_ = FollowerState::kFollowing;
  buffer_.clear();
  readToEnd_ = false;
  recordedSize_.reset();
  readPos_ = 0;
  if (fromStart) {
    platform::logMessage("Seeked " + path_ + " - &{Offset:0 Whence:0}");
    return Outcome::kGoOn;
  }
  const off_t endPos = ::lseek(file_.get(), 0, SEEK_END);
  if (endPos < 0) return stopBecause("cannot seek: " + platform::errnoText(errno));
  readPos_ = endPos;
  if (endPos > 0) {
    // Started inside a line the proxy is still writing: its rest is no line of its own.
    char last;
    const ssize_t n =
        platform::retryOnEintr([&] { return ::pread(file_.get(), &last, 1, endPos - 1); });
    if (n < 0) return stopBecause("cannot read it: " + platform::errnoText(errno));
    if (n == 1 && last != '\n') buffer_.skipToNextLine();
  }
  platform::logMessage("Seeked " + path_ + " - &{Offset:0 Whence:2}");
  return Outcome::kGoOn;
}

Task<FileFollower::Outcome> FileFollower::awaitNotices() {
  for (;;) {
    const bool woken = co_await notices_->news(&finish_);
    // Asked to finish while it waited: the next turn sets the mark it reads up to.
    if (!woken || finish_.raised()) co_return Outcome::kGoOn;
    const FollowerState before = state_;
    const Reaction reaction = reactTo(state_, told_, false);
    carryOut(reaction);
    if (state_ == FollowerState::kStopped) co_return Outcome::kStopped;
    if (reaction.readOn || reaction.locate || state_ != before) co_return Outcome::kGoOn;
  }
}

void FileFollower::carryOut(const Reaction& reaction) {
  if (reaction.sayErrors) sayErrors();
  // Its watch is over: the kernel has ended it.
  if (told_.ended) fileWatch_ = -1;
  // Acted on now, whatever it was.
  if (!reaction.markTheEnd) told_ = {};
  state_ = reaction.next;
  if (reaction.locate) locateItsFile(reaction.judged);
}

void FileFollower::locateItsFile(Judged judged) {
  const Whereabouts where = locate(file_.get(), identity_, path_);
  const Verdict verdict = judge(state_, where.kind, judged);
  if (verdict.fatal) {
    platform::logFatalWithStack("Failed to stat file " + path_ + ": " +
                                platform::errnoText(where.statError));
  }
  if (verdict.renamed) {
    platform::logMessage("Following " + path_ + " under its new name " + where.newPath);
    path_ = where.newPath;
    entryName_ = entryNameOf(path_);
  }
  state_ = verdict.next;
}

// The complete lines that the file holds now are all that is left to read: however fast it grows,
// the switch that asked for this never waits for more, and a last line still being written, which
// may be very long, is not read at all. The last newline is looked for from the end back, in blocks
// that are not kept.
Task<bool> FileFollower::markTheEnd() {
  for (;;) {
    struct stat st;
    if (::fstat(file_.get(), &st) != 0) co_return false;
    // Shorter than what was read of it: truncated, though its notice has not been taken yet. What
    // it holds now is read from its start.
    if (st.st_size < readPos_ && !readAgainFromTheStart()) co_return false;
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

FileFollower::Read FileFollower::readMore(bool* filledBlock) {
  *filledBlock = false;
  if (finishAt_ && readPos_ >= *finishAt_) return Read::kNothingNew;
  size_t dropped = 0;
  std::span<char> room = buffer_.room(&dropped);
  if (dropped > 0) {
    platform::logMessage("Dropping a line of " + path_ + ": out of memory after " +
                         std::to_string(dropped) + " bytes");
  }
  if (finishAt_)
    room = room.first(std::min(room.size(), static_cast<size_t>(*finishAt_ - readPos_)));
  const ssize_t n =
      platform::retryOnEintr([&] { return ::read(file_.get(), room.data(), room.size()); });
  if (n < 0) {
    stopBecause("cannot read it: " + platform::errnoText(errno));
    return Read::kFailed;
  }
  if (n == 0) return Read::kNothingNew;
  buffer_.filled(static_cast<size_t>(n));
  readPos_ += n;
  *filledBlock = static_cast<size_t>(n) == room.size();
  readToEnd_ = !*filledBlock;
  return Read::kBytes;
}

bool FileFollower::readAgainFromTheStart() {
  platform::logMessage("Re-opening truncated file " + path_ + " ...");
  // Our descriptor reads the very file that shrank; opening the path again could pick up another
  // one put there meanwhile.
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) {
    stopBecause("cannot seek: " + platform::errnoText(errno));
    return false;
  }
  buffer_.clear();
  readToEnd_ = false;
  recordedSize_.reset();
  readPos_ = 0;
  platform::logMessage("Successfully reopened truncated " + path_);
  return true;
}

void FileFollower::sayErrors() {
  for (const std::string& error : told_.errors) {
    platform::logMessage("Error in Watcher Error channel: " + error);
  }
  told_.errors.clear();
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
  const bool gone = state_ == FollowerState::kGone || state_ == FollowerState::kFinishingGone;
  if (gone && !failed_) platform::logMessage("Stopping tail as file no longer exists: " + path_);
  state_ = FollowerState::kStopped;
  file_.reset();
  removeWatches();
  // Stopped, it takes no more notices: its share of them goes at once.
  notices_.reset();
  ticker_.reset();
  buffer_.release();
  return {Step::kStopped, {}};
}

}  // namespace logintake
