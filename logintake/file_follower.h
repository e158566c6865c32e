// Follows one log file with inotify and hands out its complete lines, to a task on the event loop.
// The follower has no task of its own: its reader awaits next(), which waits only for the
// follower's inotify descriptor or for being asked to finish, and yields between reads of a long
// run.
// It knows its file by the file itself once it has opened it, not by its name.
#pragma once

#include <sys/types.h>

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
#include "platform/ticker.h"
#include "platform/unique_fd.h"

namespace logintake {

// The directory whose notices tell that `path` appeared: the text before its last "/", "." when
// there is none, "/" for an entry of the root.
std::string directoryOf(const std::string& path);

class FileFollower {
 public:
  enum class Step { kLine, kStopped };
  struct Next {
    Step step;
    std::string_view line;  // kLine only: valid until the next call of next()
  };
  // Where reading begins at the first open. A file created after the agent learned of its name
  // holds nothing from before, so all of it is read; any other starts at its end.
  enum class Start { kAtEnd, kAtStart };

  // Borrows the inotify instance that followers share (the first follower creates it; a failure
  // there logs "FATAL -- failed to create Watcher" with a stack dump and ends the process); touches
  // nothing else. `finish` must outlive the follower; once it is raised, the follower waits for
  // nothing more: it hands out the complete lines of what its file holds at that moment, then
  // stops without a word (at once when it has no file open).
  FileFollower(std::string path, Start start, platform::CancelEvent& finish);
  // Removes its watches and gives the shared instance back.
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  const std::string& path() const { return path_; }

  // Whether `path` names the file this follower follows: the one it has open (the same device and
  // inode), or, before it has opened one, the path it waits for. False once it has stopped.
  bool follows(const std::string& path) const;

  // Awaitable: the next complete line appended to the file (without its "\n"), waiting for the
  // file to appear, to become readable and then to grow. Opens the file on the first call,
  // starting at its end (past a partial last line), or at its start when the follower was made
  // for a file just created or saw its path created while it waited; "Seeked PATH - ..." says
  // which. A directory it may not watch is looked at again every half second. Reads the file from
  // its start again when it shrinks. A line too large for memory is dropped with a log line.
  // kStopped, with a log line, once the file is removed or moved away (or another file took its
  // name) and read to its end, or a system call fails; without one once it has finished. The file
  // and its watches are then released and every further call returns kStopped. A line already
  // read costs no wait and no system call.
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
  enum class Outcome { kReadOn, kAtEnd, kStopped, kAskedToFinish };

  bool takeBufferedLine(Next& next);
  platform::Task<Next> readOn();
  platform::Task<Outcome> openPath();
  platform::Task<bool> markTheEnd();  // false: nothing complete is left to read
  Outcome startReading(bool fromStart);
  platform::Task<Outcome> awaitTick();
  platform::Task<Outcome> awaitGrowth();
  Outcome handleChange();
  platform::Task<Outcome> awaitNotices();  // kReadOn: a batch of notices was read
  void readNotices();
  Outcome fillBuffer(bool* filledBlock);  // kReadOn: bytes were read; kAtEnd: none are left
  bool makeRoomToRead();
  Outcome stopBecause(const std::string& why);
  Outcome stopAsGone();
  void removeWatches();
  Next stop();

  // How our entry last came to be, as the directory's notices told while we waited for it.
  enum class Arrival { kUnknown, kCreated, kMovedIn };

  std::string path_;
  std::string entry_;  // the path of our entry in the directory watch's notices: "d/" and its name
  Start start_;
  platform::CancelEvent& finish_;
  int inotify_;                                // shared, borrowed for the follower's life
  std::optional<platform::Readable> notices_;  // goes before the instance is given back
  platform::WatchPaths watches_;               // "d" for the directory's watch, "f" for the file's
  platform::UniqueFd file_;
  dev_t device_ = 0;  // the open file's identity
  ino_t inode_ = 0;
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  // While the directory may not be watched, what ends each wait for the path to change.
  std::optional<platform::Ticker> ticker_;
  bool opened_ = false;  // the first open (and its move to the end) is done
  bool stopped_ = false;
  std::string openFailure_;  // why the path could not be opened, as last logged
  Arrival arrival_ = Arrival::kUnknown;

  // Notices of the last batch read from the instance, merged.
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
  int64_t finishAt_ = -1;      // once asked to finish: the file's size then, where reading ends
};

}  // namespace logintake
