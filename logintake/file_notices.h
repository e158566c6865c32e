// What the change notices told a follower since it last acted on them, folded into one value: a
// follower needs to know that its file grew, changed, moved or went, not each append, so what it
// has not taken costs the same however long it is busy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "logintake/file_identity.h"
#include "platform/change_notices.h"

namespace logintake {

struct FileNotices {
  // Of the followed file, from its own watch, whichever of its names was used.
  bool grew = false;     // written, or truncated
  bool changed = false;  // its attributes: a chmod, a link made or removed, another file renamed
                         // over it
  bool moved = false;    // renamed, or moved to another directory
  bool ended = false;    // its watch ended: deleted once nothing held it open, or its file
                         // system went
  // While it waits for its file, from its directory's watch.
  bool entry = false;    // its entry made, moved in or changed, or the directory's rights changed
  bool dirGone = false;  // the directory removed or moved away, or its watch ended
  Arrival arrival = Arrival::kUnknown;  // how its entry came, the last time one did
  // Of the instance.
  bool lost = false;  // records were lost: any of the above may have happened
  // The instance's errors, in order, to be said; one that comes again in a row is kept once, and
  // no more than kMaxErrors are kept.
  std::vector<std::string> errors;
  static constexpr size_t kMaxErrors = 8;

  bool operator==(const FileNotices&) const = default;
};

// The watches a follower holds, which tell what a notice is about.
struct FollowerWatches {
  int directory = -1;      // its directory's, while it waits for its file
  int file = -1;           // its file's own, while it follows it
  std::string_view entry;  // its entry's name in the directory
};

// Folds `notice` into `into`: true when the follower is to be woken for it.
bool foldNotice(FileNotices& into, const platform::Notice& notice, const FollowerWatches& watches);

}  // namespace logintake
