// Follows one log file with inotify and hands out its complete lines, to a task on the event loop.
// The follower has no task of its own: its reader awaits next(), which waits only for the
// follower's change notices or for being asked to finish, and yields between reads of a long run.
// It knows its file by the file itself once it has opened it, not by its name (file_identity.h).
//
// What each notice does (the notices are folded as they come, into FileNotices):
//   the file written      (its own watch, through any of its names) read on to the end; a read
//                          that finds nothing new looks at the file's size, which tells a
//                          truncation
//   the file's attributes (a chmod, a link made or removed, another file renamed over it) where
//                          is it now: at its name, renamed (taken as its own name), or gone
//   the file moved        where is it now, as above
//   the file's watch ended gone: what was written before is read, then it stops
//   notices lost          where is it now, and read on to the end
//   an error of the notices said ("Error in Watcher Error channel: TEXT"); following goes on
//   while it waits for its file: its entry created, moved in or changed, or its directory's
//                          rights changed, or notices lost: look again; its directory gone: stop
#pragma once

#include <sys/types.h>

#include <coroutine>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logintake/file_identity.h"
#include "logintake/file_notices.h"
#include "platform/cancel_event.h"
#include "platform/change_notices.h"
#include "platform/event_loop.h"
#include "platform/task.h"
#include "platform/ticker.h"
#include "platform/unique_fd.h"

namespace logintake {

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

  // Subscribes to the process's change notices (the first follower may create them; a failure
  // there logs "FATAL -- failed to create Watcher" with a stack dump and ends the process); touches
  // nothing else. `finish` must outlive the follower; once it is raised, the follower waits for
  // nothing more: it hands out the complete lines of what its file holds at that moment, then
  // stops, saying so only when the file was gone by then (at once when it has no file open).
  FileFollower(std::string path, Start start, platform::CancelEvent& finish);
  // Removes its watches.
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The path it follows: the one it was given, or the name its file was given since.
  const std::string& path() const { return path_; }

  // Whether `path` names the file this follower follows: the one it has open (the same device and
  // inode), or, before it has opened one, the path it waits for. False once it has stopped.
  bool follows(const std::string& path) const;

  // Awaitable: the next complete line appended to the file (without its "\n"), waiting for the
  // file to appear, to become readable and then to grow. Opens the file on the first call,
  // starting at its end (past a partial last line), or at its start when the follower was made
  // for a file just created or saw its path created while it waited; "Seeked PATH - ..." says
  // which. A directory it may not watch is looked at again every half second. Reads the file from
  // its start again when it shrinks. Takes a new matching name of its file in its directory as its
  // own, saying "Following OLD under its new name NEW". A line too large for memory is dropped
  // with a log line. kStopped, with a log line, once the file is gone (no name of it matches in
  // its directory) and read to its end, or a system call fails; without one once it has finished
  // (but for a file gone by then). The file and its watches are then released and every further
  // call returns kStopped. A line already read costs no wait and no system call.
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
  // What led to a look at where the file is, which decides what a path that cannot be looked up
  // means.
  enum class Judged { kAtAnAttributeChange, kAtAMove, kAtAFinish, kAfterLostNotices };

  bool takeBufferedLine(Next& next);
  platform::Task<Next> readOn();
  platform::Task<bool> markTheEnd();  // false: nothing complete is left to read
  platform::Task<Outcome> openPath();
  Outcome startReading(bool fromStart);
  int watchOwnFile(uint32_t mask);  // the watch, or -1 with errno set
  platform::Task<Outcome> awaitTick();
  platform::Task<Outcome> awaitGrowth();
  Outcome lookAtItsSize();
  bool judgeWhereItIs(Judged how);
  bool reopenTruncated();                  // false: stopped
  platform::Task<Outcome> awaitNotices();  // kReadOn: notices came
  void sayErrors();
  Outcome fillBuffer(bool* filledBlock);  // kReadOn: bytes were read; kAtEnd: none are left
  bool makeRoomToRead();
  Outcome stopBecause(const std::string& why);
  void removeWatches();
  Next stop();

  // Its share of the change notices, folded into `told_` as they come; gone once it has stopped.
  class Notices final : public platform::ChangeNotices::Subscriber {
   public:
    Notices(platform::ChangeNotices& notices, FileFollower& follower)
        : Subscriber(notices, "follower"), follower_(follower) {}

   private:
    bool fold(const platform::Notice& notice) override;
    FileFollower& follower_;
  };

  std::string path_;
  std::string entryName_;  // path_'s last element: its entry in the directory's notices
  Start start_;
  platform::CancelEvent& finish_;
  std::optional<Notices> notices_;
  FileNotices told_;  // what the notices told since it last acted on them
  platform::UniqueFd file_;
  FileIdentity identity_;
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  // While the directory may not be watched, what ends each wait for the path to change.
  std::optional<platform::Ticker> ticker_;
  bool opened_ = false;     // the first open (and its move to the end) is done
  bool following_ = false;  // its file is open and watched
  bool stopped_ = false;
  bool failed_ = false;      // stopped by a failure, which it has said
  std::string openFailure_;  // why the path could not be opened, as last logged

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
