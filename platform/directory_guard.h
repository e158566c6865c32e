// Tells when a directory's path stops naming the directory it named: the directory, or any
// directory or link on the way to it, was removed, moved or replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/status.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace platform {

// Watches every entry the kernel passes through to reach a directory: for each directory entry on
// the path (a link's target and the links within it included), the directory that holds it is
// watched for that entry's creation, removal or move and for its own move or removal; the final
// directory is watched for its own move or removal. The watches live on an inotify instance of the
// guard's own, so that they never mix with the changes inside the directory.
class DirectoryGuard {
 public:
  // Looks up `directory` (cleaned; "" is ".") and sets up the watches along its path. Fails with
  // the system's text when the directory cannot be looked up, is not a directory, or no inotify
  // instance can be had. A directory of the path that cannot be watched (one the user may search
  // but not read) is left out: the guard works without it, and `partly`, when given, takes
  // "cannot watch DIR: TEXT" for the first such directory.
  static Result<DirectoryGuard> create(std::string_view directory, std::string* partly = nullptr);

  // Waits until the path no longer names the directory it named at create(), and says how: "was
  // replaced", or "is gone: " and the system's text of looking the path up; "cannot be watched: "
  // and a text when the watches cannot be read. A change on the path that leaves it naming the
  // same directory sets the watches up anew for the route the path takes now. Only one task may
  // call it.
  Task<std::string> wait();

  // How often a change of an entry on the path made the guard look the path up again; changes of
  // other entries in the watched directories do not.
  size_t lookups() const { return lookups_; }

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
  };
  // One watched directory: its watch, the mask it was given, and the names of the path's entries
  // it holds (none for a directory watched only for its own move or removal).
  struct Watched {
    int watch;
    uint32_t mask;
    std::vector<std::string> entries;
  };

  DirectoryGuard(UniqueFd fd, std::string path)
      : fd_(std::move(fd)),
        readable_(std::make_unique<Readable>(fd_.get())),
        path_(std::move(path)) {}

  // Walks the path as it resolves now, watching each directory before it looks at the entry
  // there, then drops the watches of the previous route that this one does not pass through.
  // `partly` as in create().
  void rebuild(std::string* partly);
  // True when the records in `bytes` tell of a change to an entry on the path, a watched
  // directory's own move or removal, the end of a watch, or lost records.
  bool touchesPath(std::string_view bytes) const;

  UniqueFd fd_;
  std::unique_ptr<Readable> readable_;  // goes before fd_ closes
  std::string path_;                    // cleaned
  Identity identity_{};
  std::vector<Watched> watched_;  // a handful: one per distinct directory on the route
  size_t lookups_ = 0;
};

}  // namespace platform
