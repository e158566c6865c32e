// Follows one log file from its end with inotify and hands out its complete lines, pulled by the
// reader's own task: the follower has no thread and blocks only in poll() on its inotify
// descriptor and on the reader's cancel event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_event.h"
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
  FileFollower(std::string path, const platform::CancelEvent& cancel);
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The next complete line appended to the file (without its "\n"), waiting for the file to
  // appear, to become readable and then to grow. Opens the file on the first call, starting at
  // its end (past a partial last line); reopens it from the start when it shrinks. A line too
  // large for memory is dropped with a log line. kStopped, with a log line, once the file is
  // removed or moved away and read to its end, or a system call fails; the file, its watches and
  // the inotify instance are then released and every further call returns kStopped. kCancelled
  // when the cancel is raised while a call waits or between two reads. Runs in the reader's task.
  Next next();

 private:
  enum class Outcome { kReadOn, kAtEnd, kStopped, kCancelled };

  Outcome openPath(bool seekToEnd);
  Outcome startReading(bool seekToEnd);
  Outcome awaitGrowth();
  Outcome handleChange();
  Outcome awaitNotices();  // kReadOn: a batch of notices was read (or none was ready)
  void readNotices();
  Outcome fillBuffer();  // kReadOn: bytes were read; kAtEnd: none are left
  bool makeRoomToRead();
  Outcome stopBecause(const std::string& why);
  Outcome stopAsGone();
  Next stop();

  std::string path_;
  std::string name_;  // the entry's name in directoryOf(path_)
  const platform::CancelEvent& cancel_;
  platform::UniqueFd inotify_;
  platform::UniqueFd file_;
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  bool opened_ = false;  // the first open (and its move to the end) is done
  bool stopped_ = false;
  std::string openFailure_;  // why the path could not be opened, as last logged

  // Notices of the last batch read from inotify_, merged.
  bool sawEntry_ = false;    // the directory named our entry, or changed itself
  bool sawDirGone_ = false;  // the directory's watch ended: it was removed or unmounted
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
  int64_t readPos_ = 0;        // file offset just past buffer_[end_ - 1]
  int64_t recordedSize_ = -1;  // -1 until the end was first reached after an open
};

}  // namespace logintake
