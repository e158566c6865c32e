// Change notification for directories, for one reader (the log directory's watcher): what changed
// in a watched directory, as a path and a set of change kinds, one item at a time, through the
// shared change notices (change_notices.h). What its reader has not taken yet is kept folded: only
// the kinds and names it wants, in order, and no more than a bound.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/change_notices.h"
#include "platform/event_loop.h"
#include "platform/inotify_records.h"
#include "platform/status.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace platform {

struct WatchEvent {
  WatchEvent() = default;
  WatchEvent(std::string path, unsigned kinds) : path(std::move(path)), kinds(kinds) {}

  // The watched directory's cleaned path, then "/" and the entry's name when the change is about
  // an entry; never cleaned again, so a watch on "/" gives "//name".
  std::string path;
  unsigned kinds = 0;  // ChangeKind bits

  // For a creation as next() hands it out: the file the entry named then (through a link), when
  // it could be looked up; its birth (zero where the file system keeps none) tells it from a file
  // made later with the number of a removed one.
  struct File {
    dev_t device;
    ino_t inode;
    timespec birth;
  };
  std::optional<File> file;

  bool has(ChangeKind kind) const { return (kinds & kind) != 0; }
  bool operator==(const WatchEvent& other) const {
    return path == other.path && kinds == other.kinds;
  }
};

struct WatchError {
  std::string text;   // what gets logged
  bool lost = false;  // changes were lost: what they would have said must be looked for
  // When `lost`: the changes lost came after this moment, by the coarse wall clock
  // (CLOCK_REALTIME_COARSE) that file systems stamp new files with.
  timespec lostSince{};

  bool operator==(const WatchError& other) const {
    return text == other.text && lost == other.lost;
  }
};

using WatchItem = std::variant<WatchEvent, WatchError>;

// Watch descriptor -> the cleaned directory path that was added for it.
using WatchPaths = std::map<int, std::string>;

// The reader's rule for one record of a watch: nothing for IN_IGNORED, which ends a watch and says
// nothing of an entry; else an event whose path is that of its watch in `paths` ("" for a watch
// not in it), then "/" and the entry's name when the record has one. A record with IN_DELETE_SELF
// removes its watch from `paths`, since the kernel ends the watch after it and may give its number
// to a later one. Checks nothing on disk.
std::optional<WatchEvent> eventOf(const RawRecord& record, WatchPaths& paths);

// The bytes of one read through the reader's rules, in record order: an error for an overflow
// record (and no event), eventOf() for the others; no bytes give the "EOF" error, and bytes that
// end inside a record the short-read error after the items before them. For the table test and the
// fuzz target: the agent goes through RecordReader and eventOf() record by record as it reads.
std::vector<WatchItem> decodeRecords(std::string_view bytes, WatchPaths& paths);

// Text of the error that stands for items dropped because the reader had not taken them.
inline constexpr std::string_view kTooManyText =
    "too many changes while the agent was busy: changes were lost";

class DirectoryChanges {
 public:
  // How many items are kept for a reader that does not take them; past that they are all dropped
  // for one lost error (kTooManyText), which tells the reader to look for itself.
  static constexpr size_t kMaxKept = 1024;

  // Subscribes to the process's change notices (made if they do not exist yet), for the changes of
  // the kinds in `wanted` (ChangeKind bits) whose path `keep` (if given) accepts; the kernel is
  // asked for those kinds only. Its reader waits its `turn` among the readers of one read. Fails
  // with the system's text ("too many open files").
  static Result<std::unique_ptr<DirectoryChanges>> create(
      unsigned wanted = kAllKinds, std::function<bool(std::string_view path)> keep = nullptr,
      Readable::Turn turn = Readable::Turn::kFirst);
  // Over an instance of its own over `fd` (made non-blocking): lets tests feed next() from a pipe
  // or another descriptor.
  static std::unique_ptr<DirectoryChanges> adopt(UniqueFd fd, unsigned wanted = kAllKinds);
  ~DirectoryChanges();
  DirectoryChanges(const DirectoryChanges&) = delete;
  DirectoryChanges& operator=(const DirectoryChanges&) = delete;

  // Watches the directory `directory` names once cleaned ("" is "."), for the wanted changes of
  // its entries and of itself. Events of the watch carry the cleaned path. Fails with the system's
  // text ("no such file or directory").
  Status add(std::string_view directory);

  // Waits until a change or an error can be handed out and returns it, oldest first. Creations,
  // writes and attribute changes whose path no longer exists when they are handed out are dropped.
  // So is a creation whose entry another has taken since, whose own creation is still to come: it
  // is looked for, with what the kernel holds read first, once the file the entry names now is
  // found (WatchEvent::file), so that a file put there after that look is not taken for the one
  // made. Only one task may call it at a time.
  Task<WatchItem> next();

  // Reads what the kernel holds now into what is kept (ChangeNotices::readNow).
  void readNow();

 private:
  class Folder;
  DirectoryChanges(std::unique_ptr<ChangeNotices> own, ChangeNotices& notices, unsigned wanted,
                   std::function<bool(std::string_view)> keep, Readable::Turn turn);
  bool fold(const Notice& notice);
  void keepItem(WatchItem item);
  // Finds the file `created` names now, and whether a later creation of its entry is kept.
  bool supersede(WatchEvent& created);

  std::unique_ptr<ChangeNotices> own_;  // adopted only; goes after the subscriber
  unsigned wanted_;
  std::function<bool(std::string_view)> keep_;
  std::unique_ptr<Folder> folder_;
  WatchPaths paths_;
  std::deque<WatchItem> kept_;
  timespec keptEmptySince_{};  // when kept_ was last found empty
};

}  // namespace platform
