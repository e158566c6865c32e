// Change notification for directories through one inotify instance: what changed in a watched
// directory, as a path and a set of change kinds, pulled one item at a time by a single reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/change_notices.h"
#include "platform/event_loop.h"
#include "platform/status.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace platform {

// Kinds of change, as bits of `WatchEvent::kinds`.
enum ChangeKind : unsigned {
  kCreation = 1u << 0,         // IN_CREATE, IN_MOVED_TO
  kRemoval = 1u << 1,          // IN_DELETE, IN_DELETE_SELF
  kWrite = 1u << 2,            // IN_MODIFY
  kRename = 1u << 3,           // IN_MOVED_FROM, IN_MOVE_SELF
  kAttributeChange = 1u << 4,  // IN_ATTRIB
  // Set beside kCreation for IN_MOVED_TO: an entry moved in holds what was written before, where
  // one just created is empty.
  kMovedIn = 1u << 5,
};
inline constexpr unsigned kAllKinds =
    kCreation | kRemoval | kWrite | kRename | kAttributeChange | kMovedIn;

struct WatchEvent {
  // The watched directory's cleaned path, then "/" and the entry's name when the change is about
  // an entry; never cleaned again, so a watch on "/" gives "//name".
  std::string path;
  unsigned kinds = 0;  // ChangeKind bits

  bool has(ChangeKind kind) const { return (kinds & kind) != 0; }
  bool operator==(const WatchEvent&) const = default;
};

struct WatchError {
  std::string text;  // what gets logged
  bool operator==(const WatchError&) const = default;
};

using WatchItem = std::variant<WatchEvent, WatchError>;

// Watch descriptor → the cleaned directory path that was added for it.
using WatchPaths = std::map<int, std::string>;

// Texts of the errors the facility makes itself; the others are the system's.
inline constexpr std::string_view kOverflowText = "inotify queue overflowed: changes were lost";
inline constexpr std::string_view kShortReadText = "short read of inotify records";
inline constexpr std::string_view kEofText = "EOF";

// One record of the kernel's, as a read of an inotify descriptor holds it: the watch, the mask, and
// the entry's name (without the NULs that pad it) for a change about an entry of a directory.
struct RawRecord {
  int watch = -1;
  uint32_t mask = 0;
  std::string_view name;  // into the bytes read
};

// Takes the records of one read's bytes one at a time, in order.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  // The next whole record; false once the bytes are used up, or where they end inside a record,
  // which cutShort() then tells.
  bool next(RawRecord& record);
  bool cutShort() const { return cutShort_; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  bool cutShort_ = false;
};

// Whether a read of an inotify descriptor that asked for `asked` bytes and got `n` (-1 with errno
// EAGAIN: nothing) left nothing queued: the kernel hands out as many whole records as fit, so room
// left for the largest record means none was waiting.
bool readEmptiedQueue(ssize_t n, size_t asked);

// Turns the bytes of one read of an inotify descriptor into items, in record order: an error for
// an overflow record (and no event), nothing for IN_IGNORED, an event for any other record, with
// the path of its watch taken from `paths` ("" for a watch not in it). A record with
// IN_DELETE_SELF removes its watch from `paths`. No bytes give the "EOF" error; bytes that do not
// hold a whole record at the end give the short-read error after the items before them. Checks
// nothing on disk.
std::vector<WatchItem> decodeRecords(std::string_view bytes, WatchPaths& paths);

// The changes in watched directories, through the agent's one inotify instance (ChangeNotices),
// pulled one item at a time by a single reader.
class Inotify {
 public:
  // Subscribes to the process's instance, making it if it does not exist yet; its reader waits its
  // `turn` among the readers of one read. Fails with the system's text ("too many open files").
  static Result<Inotify> create(Readable::Turn turn = Readable::Turn::kFirst);

  // An instance of its own over `fd` (made non-blocking); lets tests feed next() from a pipe or
  // another descriptor.
  static Inotify adopt(UniqueFd fd);

  // Watches the directory `directory` names once cleaned ("" is "."), for creations, removals,
  // writes, renames and attribute changes of its entries and of itself. Events of the watch carry
  // the cleaned path. Fails with the system's text ("no such file or directory").
  Status add(std::string_view directory);

  // Waits until a change or an error can be handed out and returns it. Changes of none of the
  // kinds in `wanted` are dropped unseen; creations, writes and attribute changes whose path no
  // longer exists when they are handed out are dropped too. After an error, the next call reads
  // again. Only one task may call it at a time.
  Task<WatchItem> next(unsigned wanted = kAllKinds);

 private:
  Inotify(std::unique_ptr<ChangeNotices> own, ChangeNotices& notices, Readable::Turn turn);

  std::unique_ptr<ChangeNotices> own_;  // adopted only; goes after the subscriber
  std::unique_ptr<ChangeNotices::Subscriber> subscriber_;
  WatchPaths paths_;
  std::span<const Notice> records_;  // the subscriber's, valid until it is asked for more
  size_t handedOut_ = 0;
};

}  // namespace platform
