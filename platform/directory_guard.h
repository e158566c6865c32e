// Tells when a directory's path stops naming the directory it named: the directory, or any
// directory or link on the way to it, was removed, moved or replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/status.h"
#include "platform/task.h"
#include "platform/ticker.h"
#include "platform/unique_fd.h"
#include "platform/watch_budget.h"

namespace platform {

// Watches every entry the kernel passes through to reach a directory, each for its own change
// alone: every directory on the path ("/" aside, which never moves), the final one included, for
// its move or removal, and every link on the way (a link's target and the links within it
// included) for its move, removal, or a drop of its link count. What else comes and goes in those
// directories is never told, so a busy /tmp or /var/log on the way costs nothing. But the kernel
// tells nothing on a directory's own watch when it is removed while in use (some process's working
// directory, or the log directory with its files held open), so a removal of an entry of the final
// directory makes it look at once, and while the final directory is empty (only then can it be
// removed, or renamed over) it looks every half second. The watches live on an inotify instance of
// the guard's own, so that they never mix with the changes inside the directory.
//
// A part of the path that cannot be watched (a directory the user may search but not list) is
// looked at every half second instead, for as long as it cannot be watched; while every part is
// watched and the final directory holds an entry, nothing ticks. The user's watches are the job's
// first: from its first wait() on, the guard offers its own to the job (watch_budget.h), and once
// it has given them back, or the kernel has refused it one for want of watches, it holds none and
// takes none again, and looks at the whole path every half second until the process ends.
class DirectoryGuard final : public SpareWatches {
 public:
  // Looks up `directory` (cleaned; "" is ".") and keeps which directory it names; the watches go
  // on at the first wait(), so that the job's own may come first. Fails with the system's text
  // when the directory cannot be looked up, is not a directory, or no inotify instance can be had.
  static Result<DirectoryGuard> create(std::string_view directory);

  // Moved only before its first wait().
  DirectoryGuard(DirectoryGuard&& other) noexcept;
  DirectoryGuard& operator=(DirectoryGuard&&) = delete;
  ~DirectoryGuard();

  // What wait() has to tell.
  struct News {
    // The path no longer names the directory it named at create(), or the guard cannot go on:
    // "was replaced"; "is gone: " and the system's text where the path names nothing now ("no
    // such file or directory", "not a directory"); "cannot be reached any more: " and the text of
    // any other failure to look it up ("permission denied"); "cannot be watched: " and a text when
    // the watches or the tick cannot be read. When false, a part of the path cannot be watched,
    // and is looked at every half second from now on: "cannot watch X: " and the system's text
    // for the first such part X, said once for each new first failure.
    bool ended = false;
    std::string text;
  };

  // Sets the watches up at its first call, then waits until there is news. A change on the path
  // that leaves it naming the same directory sets the watches up anew for the route the path
  // takes now. Only one task may call it, and again after news that did not end it.
  Task<News> wait();

  // Removes every watch of the guard for the job's sake, and looks at the path every half second
  // from then on; the next wait() tells "cannot watch X: no space left on device", X the first
  // part it held. True when it held any.
  bool giveBack() override;

  // How often a change of an entry on the path, or a removal inside the final directory, made the
  // guard look the path up again; changes of other entries in the directories on the path do not,
  // nor do the ticks.
  size_t lookups() const { return lookups_; }

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
  };
  // One watched entry of the route: its watch and the path it was added by.
  struct Watched {
    int watch;
    std::string path;
  };

  DirectoryGuard(UniqueFd fd, std::string path)
      : fd_(std::move(fd)),
        readable_(std::make_unique<Readable>(fd_.get())),
        path_(std::move(path)) {}

  // Walks the path as it resolves now, watching each entry before it reads a link's target or
  // goes on inside it, then drops the watches of the previous route that this one does not have.
  // Leaves in unwatched_ whether any part went unwatched, and the first failure's text in
  // failure_ ("" where the walk was only cut short by a change under way).
  void rebuild();
  // Looks the path up: nothing while it names the directory of create(), else how it ended.
  std::optional<std::string> look() const;
  // Whether the records of one read call for a look: a change to an entry of the route, a removal
  // inside the final directory, the end of one of the route's watches, or lost records.
  bool recordsAskForALook(std::string_view bytes) const;
  // Reads all the instance holds, and says whether any of its records call for a look; nothing,
  // with errno set, when a read fails.
  std::optional<bool> readAll(std::vector<char>& buffer);

  UniqueFd fd_;
  std::unique_ptr<Readable> readable_;  // goes before fd_ closes
  std::string path_;                    // cleaned
  Identity identity_{};
  std::vector<Watched> watched_;  // a handful: one per distinct entry of the route, in its order
  std::optional<Ticker> ticker_;  // only while a part of the path is not watched, or empty_
  bool started_ = false;          // wait() has run: the watches are on, and offered
  bool lookDue_ = true;           // the route is to be walked and the path looked up
  bool unwatched_ = false;        // the last walk left a part of the path unwatched
  int finalWatch_ = -1;           // the final directory's, or none
  bool empty_ = false;            // the last look found the final directory holding no entry
  bool shortOfWatches_ = false;   // given back, or refused one: none are taken again
  std::string failure_;           // the last walk's first failure to watch
  std::string said_;              // the last failure told
  size_t lookups_ = 0;
};

}  // namespace platform
