// Follows one log file with inotify and hands out its complete lines, to a task on the event loop.
// The follower has no task of its own: its reader awaits next(), which waits only for the
// follower's change notices or for being asked to finish, and yields between reads of a long run.
// It knows its file by the file itself once it has opened it, not by its name (file_identity.h).
//
// Its states (FollowerState, follower_state.h, which decides each move as a pure function):
//   kWaiting        no file open: its path is missing or cannot be opened. It waits for a notice of
//                   its entry (or a tick, while its directory cannot be watched), then looks again.
//   kFollowing      its file open and watched: it reads to the end, then waits for notices.
//   kGone           its file was removed, moved away or replaced: it reads what the file holds to
//                   its end, then stops, saying "Stopping tail as file no longer exists: PATH".
//   kFinishing      a switch asked it to finish: it reads up to the last complete line its file
//                   held at that moment, waits for nothing, and stops without a word;
//   kFinishingGone    the same, its file gone by then: it stops saying so.
//   kStopped        it holds nothing; every further call answers kStopped.
// It starts in kWaiting, and goes to kFollowing once its file is open. A system call that fails
// stops it from any state, saying why ("Stopping tail of PATH: TEXT").
//
// What it does for each kind of notice, by state (the notices are folded as they come into one
// FileNotices; when several came, the first row that applies decides; every error of the notices
// is said, "Error in Watcher Error channel: TEXT"):
//
//   told                   kWaiting             kFollowing                     kGone
//   asked to finish        stop                 look where it is, then         kFinishingGone
//                                               kFinishing or kFinishingGone
//   its watch ended        -                    kGone                          -
//   attributes changed     -                    look where it is (a path that  read on
//   (a chmod, a link made                       cannot be looked up is fatal:
//   or removed, another                         "FATAL -- Failed to stat file
//   file renamed over it)                       PATH: TEXT"), read on
//   moved                  -                    look where it is (a path that  read on
//                                               cannot be looked up: gone),
//                                               read on
//   notices lost           look again           look where it is, read on      read on
//   written (through any   -                    read on                        read on
//   of its names)
//   its entry made,        look again           -                              -
//   moved in or changed,
//   or its directory's
//   rights changed
//   its directory gone     stop, saying so      -                              -
// (kFinishing, kFinishingGone and kStopped wait for no notice.)
//
// Where it is, once looked at: at its name, nothing changes; under a new matching name in its
// directory, it is followed there ("Following OLD under its new name NEW"); gone, kGone.
// At the end of its file (a read found nothing new), kFollowing and kGone look at its size, and
// read it again from its start when it shrank ("Re-opening truncated file PATH ...", "Successfully
// reopened truncated PATH"); else kFollowing waits for notices, and kGone stops.
#pragma once

#include <sys/types.h>

#include <coroutine>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logintake/file_identity.h"
#include "logintake/file_notices.h"
#include "logintake/follower_state.h"
#include "logintake/line_buffer.h"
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
  // `made`, for a follower started kAtStart for a file the watcher saw made: the file must be that
  // one to be read from its start (file_identity.h).
  FileFollower(std::string path, Start start, platform::CancelEvent& finish,
               std::optional<MadeFile> made = std::nullopt);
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
  // file to appear, to become readable and then to grow, as the states above say. The first call
  // opens the file, starting at its end (past a partial last line), or at its start when the
  // follower was made for a file just created or saw its path created while it waited; "Seeked
  // PATH - ..." says which. A directory it may not watch is looked at again every half second. A
  // line too large for memory is dropped with a log line. kStopped once it has stopped; its file
  // and watches are then released and every further call returns kStopped. A line already read
  // costs no wait and no system call.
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
  // How a step that may wait or fail ended.
  enum class Outcome { kGoOn, kStopped };
  // What a read of the file gave.
  enum class Read { kBytes, kNothingNew, kFailed };

  // A line already read, or the stop: what next() hands out at once. Inline, as every line comes
  // this way.
  bool takeBufferedLine(Next& next) {
    if (state_ == FollowerState::kStopped) {
      next = {Step::kStopped, {}};
      return true;
    }
    if (!buffer_.takeLine(next.line)) return false;
    next.step = Step::kLine;
    return true;
  }
  platform::Task<Next> readOn();
  // kWaiting: until its file is open, and it is kFollowing; or it stops.
  platform::Task<Outcome> openItsFile();
  platform::Task<Outcome> awaitTick();
  Outcome startReading(bool fromStart);
  int watchOwnFile();  // the watch, or -1 with errno set
  // Waits for notices (or to be asked to finish) and carries out what they make it do.
  platform::Task<Outcome> awaitNotices();
  void carryOut(const Reaction& reaction);
  // Looks where its file is now, as `judged`, and moves to the state that says.
  void locateItsFile(Judged judged);
  // kFinishing: the end of the last complete line its file holds now; false when it holds none.
  platform::Task<bool> markTheEnd();
  Read readMore(bool* filledBlock);
  AtTheEnd atTheEndOfItsFile();
  bool readAgainFromTheStart();  // false: stopped
  void sayErrors();
  void removeWatches();
  Outcome stopBecause(const std::string& why);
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
  std::optional<MadeFile> made_;
  platform::CancelEvent& finish_;
  FollowerState state_ = FollowerState::kWaiting;
  bool failed_ = false;  // stopped by a failure, which it has said

  std::optional<Notices> notices_;
  FileNotices told_;  // what the notices told since it last acted on them
  int dirWatch_ = -1;
  int fileWatch_ = -1;

  // kWaiting: what the last look found, and what ends each wait while the directory may not be
  // watched.
  std::string openFailure_;
  bool sawMissing_ = false;  // the path was missing at a look: made after we learned of its name
  std::optional<platform::Ticker> ticker_;

  platform::UniqueFd file_;
  FileIdentity identity_;
  LineBuffer buffer_;
  bool readToEnd_ = false;  // the last read took less than it asked for
  int64_t readPos_ = 0;     // file offset just past the last byte read
  // Where the end was first found after an open: what a later shrink is measured against.
  std::optional<int64_t> recordedSize_;
  std::optional<int64_t> finishAt_;  // kFinishing: where reading ends
};

}  // namespace logintake
