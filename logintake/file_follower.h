// Follows one log file from its end with inotify and hands out its complete lines, to a task on the
// event loop. The follower has no task of its own: its reader awaits next(), which waits only for
// the follower's inotify descriptor or the reader's cancel, and yields between reads of a long run.
#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_event.h"
#include "platform/event_loop.h"
#include "platform/inotify.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace logintake {

// The directory whose notices tell that `path` appeared: the text before its last "/", "." when
// there is none, "/" for an entry of the root.
std::string directoryOf(const std::string& path);

class FileFollower {
 public:
  enum class Step { kLine, kStopped, kCancelled };
  struct Next {
    Step step;
    std::string_view line;  // kLine only: valid until the next call of next()
  };

  // Sets up the follower's inotify instance (a failure there logs "FATAL -- failed to create
  // Watcher" with a stack dump and ends the process); touches nothing else. `cancel` must outlive
  // the follower; once it is raised, every wait and every further read returns kCancelled.
  FileFollower(std::string path, platform::CancelEvent& cancel);
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Awaitable: the next complete line appended to the file (without its "\n"), waiting for the
  // file to appear, to become readable and then to grow. Opens the file on the first call, starting
  // at its end (past a partial last line); reopens it from the start when it shrinks. A line too
  // large for memory is dropped with a log line. kStopped, with a log line, once the file is
  // removed or moved away and read to its end, or a system call fails; the file, its watches and
  // the inotify instance are then released and every further call returns kStopped. kCancelled
  // when the cancel is raised while it waits or between two reads. A line already read costs no
  // wait and no system call.
  class [[nodiscard]] NextLine {
   public:
    explicit NextLine(FileFollower& follower) : follower_(follower) {}
    bool await_ready() { return follower_.takeBufferedLine(next_); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> reader) {
      readOn_.emplace(follower_.readOn());
      return readOn_->await_suspend(reader);
    }
    Next await_resume() { return readOn_ ? readOn_->await_resume() : next_; }

   private:
    FileFollower& follower_;
    Next next_{Step::kStopped, {}};
    std::optional<platform::Task<Next>> readOn_;
  };
  NextLine next() { return NextLine(*this); }

 private:
  enum class Outcome { kReadOn, kAtEnd, kStopped, kCancelled };

  bool takeBufferedLine(Next& next);
  platform::Task<Next> readOn();
  platform::Task<Outcome> openPath(bool seekToEnd);
  Outcome startReading(bool seekToEnd);
  platform::Task<Outcome> awaitGrowth();
  platform::Task<Outcome> handleChange();
  platform::Task<Outcome> awaitNotices();  // kReadOn: a batch of notices was read
  void readNotices();
  Outcome fillBuffer(bool* filledBlock);  // kReadOn: bytes were read; kAtEnd: none are left
  bool makeRoomToRead();
  Outcome stopBecause(const std::string& why);
  Outcome stopAsGone();
  Next stop();

  std::string path_;
  std::string entry_;  // the path of our entry in the directory watch's notices: "d/" and its name
  platform::CancelEvent& cancel_;
  platform::UniqueFd inotify_;
  std::optional<platform::Readable> notices_;  // goes before inotify_ closes
  platform::WatchPaths watches_;               // "d" for the directory's watch, "f" for the file's
  platform::UniqueFd file_;
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  bool opened_ = false;  // the first open (and its move to the end) is done
  bool stopped_ = false;
  std::string openFailure_;  // why the path could not be opened, as last logged

  // Notices of the last batch read from inotify_, merged.
  bool sawEntry_ = false;    // the directory named our entry, or changed itself
  bool sawDirGone_ = false;  // the directory was removed or moved away
  bool sawChange_ = false;   // the file was written or its attributes changed
  bool sawRemoval_ = false;  // the file was removed or moved away
  bool sawOverflow_ = false;
  bool removalPending_ = false;  // read on to the end, then stop

  // buffer_[begin_, end_) holds bytes read but not yet handed out; no "\n" lies in
  // [begin_, scanned_), so a held partial line is never searched twice. While skipping_, the bytes
  // up to the next "\n" belong to a line that is not handed out.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t scanned_ = 0;
  size_t end_ = 0;
  bool skipping_ = false;
  bool readToEnd_ = false;     // the last read took less than it asked for
  int64_t readPos_ = 0;        // file offset just past buffer_[end_ - 1]
  int64_t recordedSize_ = -1;  // -1 until the end was first reached after an open
};

}  // namespace logintake
