// The fold of one change notice into what a follower has not acted on yet.
#include "logintake/file_notices.h"

#include <sys/inotify.h>

namespace logintake {
namespace {

// Records that end a watch.
constexpr uint32_t kWatchEnded = IN_IGNORED | IN_UNMOUNT;

}  // namespace

bool foldNotice(FileNotices& into, const platform::Notice& notice, const FollowerWatches& watches) {
  if (notice.watch < 0) {
    if (into.errors.empty() || into.errors.back() != notice.error) {
      if (into.errors.size() < FileNotices::kMaxErrors) into.errors.emplace_back(notice.error);
    }
    // Records may have been lost: whatever it waits for may have happened.
    if (notice.lost) into.lost = true;
    return true;
  }
  const uint32_t mask = notice.mask;
  if (notice.watch == watches.file) {
    into.grew = into.grew || (mask & IN_MODIFY);
    into.changed = into.changed || (mask & IN_ATTRIB);
    into.moved = into.moved || (mask & IN_MOVE_SELF);
    // Deleted (the kernel tells that only once nothing holds the file open), or its file system
    // went: its watch is over.
    into.ended = into.ended || (mask & (IN_DELETE_SELF | kWatchEnded));
    return true;
  }
  if (notice.watch != watches.directory) return false;  // a watch given up since
  if (notice.name.empty()) {
    // The directory itself: removed or moved, or its rights changed, which may let us in.
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | kWatchEnded)) {
      into.dirGone = true;
    } else {
      into.entry = true;
    }
    return true;
  }
  if (notice.name != watches.entry) return false;
  into.entry = true;
  if (mask & IN_MOVED_TO) {
    into.arrival = Arrival::kMovedIn;
  } else if (mask & IN_CREATE) {
    into.arrival = Arrival::kCreated;
  }
  return true;
}

}  // namespace logintake
