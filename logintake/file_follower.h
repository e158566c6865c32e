// Follows one log file from its end with inotify and hands out its complete lines, pulled by the
// reader's own task: the follower has no thread and blocks only in poll() on its inotify
// descriptor and on the reader's cancel event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace logintake {

// An eventfd that turns readable once raised, so a cancel reaches a task blocked in poll().
class CancelEvent {
 public:
  // A fresh, unraised event; fails with the system's text when no descriptor can be had.
  static platform::Result<CancelEvent> create();

  // Makes fd() readable for good. Safe from any thread, also while another waits.
  void raise() const;
  // Blocks until raise() has been called (at once if it already was).
  void wait() const;
  int fd() const { return fd_.get(); }

 private:
  explicit CancelEvent(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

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
  // Watcher" with a stack dump and ends the process); touches nothing else. `cancelFd` is not
  // owned; once readable, every blocking wait returns kCancelled.
  FileFollower(std::string path, int cancelFd);
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The next complete line appended to the file (without its "\n"), waiting for the file to
  // appear and then for it to grow. Opens the file on the first call, starting at its end;
  // reopens it from the start when it shrinks. kStopped once the file is removed or moved away
  // or a system call fails; the file, its watches and the inotify instance are then released
  // and every further call returns kStopped. kCancelled when the cancel event is readable while
  // a call would block. Runs in the reader's task.
  Next next();

 private:
  enum class Open { kOpened, kStopped, kCancelled };
  enum class Wait { kReadOn, kStopped, kCancelled };

  Open openPath(bool seekToEnd);
  Wait awaitGrowth();
  Wait handleChange();
  Wait awaitNotices();  // kReadOn: a batch of notices was read (or none was ready)
  void readNotices();
  bool fillBuffer(bool* eof);
  void makeRoomToRead();
  void stop();

  std::string path_;
  std::string name_;  // the entry's name in directoryOf(path_)
  int cancelFd_;
  platform::UniqueFd inotify_;
  platform::UniqueFd file_;
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  bool opened_ = false;  // the first open (and its move to the end) is done
  bool stopped_ = false;

  // Notices of the last batch read from inotify_, merged.
  bool sawEntry_ = false;    // the directory named our entry
  bool sawChange_ = false;   // the file was written or its attributes changed
  bool sawRemoval_ = false;  // the file was removed or moved away
  bool sawOverflow_ = false;
  bool removalPending_ = false;  // read on to the end, then stop

  // buffer_[begin_, end_) holds bytes read but not yet handed out; no "\n" lies in
  // [begin_, scanned_), so a held partial line is never searched twice.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t scanned_ = 0;
  size_t end_ = 0;
  int64_t readPos_ = 0;        // file offset just past buffer_[end_ - 1]
  int64_t recordedSize_ = -1;  // -1 until the end was first reached after an open
};

}  // namespace logintake
