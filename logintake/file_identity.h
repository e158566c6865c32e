// Which file a follower follows, and where that file is now: the rules by which the follower knows
// its file by the file itself (device and inode), not by its name.
//
// - A path names the followed file when it leads to the same device and inode, under any name.
// - The file keeps being followed while it has a name in its directory that the log file pattern
//   matches: renamed there (`mv log_D.txt log_D.txt.1`), or left with another such name after one
//   of its hard links went, it is followed under that name. It is gone once it has no link at all,
//   or none of its names in the directory matches.
// - Another file at the followed name is no truncation of the followed one: the followed one was
//   removed or moved away (and may be found under another name, as above).
// - Where reading begins at the first open: a file made after the agent learned of its name holds
//   nothing from before, so all of it is read; a file moved in, one found already there, and one
//   with other names (a hard link made to an existing file) are read from their end. The file
//   made is the one the watcher found at its entry when it handed it on: another put at the name
//   since (renamed over it, or linked there with its other names gone) is not. Known limit: a
//   file made elsewhere, moved in and then given another matching name by a link and the removal
//   of its first, all before the agent reads its notices again, looks made there to the notices.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace logintake {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool is(const struct stat& st) const { return st.st_dev == device && st.st_ino == inode; }
};

// What the watcher knew of a file it saw made in the log directory: the file it found at the entry
// as it handed it on, another's creation there not having come by then.
struct MadeFile {
  FileIdentity file;
};

// How the entry a follower waited for came to be, as the directory's notices told.
enum class Arrival { kUnknown, kCreated, kMovedIn };

// Whether the first open of a file reads it from its start: `madeForUs` when the follower was
// started for a file the watcher saw created; `arrival` and `sawMissing` (the path was missing at a
// look) as the follower saw it while it waited; `links`, the file's link count at the open.
bool readsFromStart(bool madeForUs, Arrival arrival, bool sawMissing, nlink_t links);

// Where the followed file is now.
struct Whereabouts {
  enum Kind { kAtItsName, kRenamed, kGone, kUnknown } kind = kUnknown;
  std::string newPath;  // kRenamed: the name it has now
  int statError = 0;    // kUnknown: why the path's status could not be read
};

// Where the file open as `fd`, of identity `file`, followed as `path`, is now: still at `path`, at
// another matching name of the same directory (the least in byte order, when it has several), or
// gone. kUnknown when `path` cannot be looked up for a reason other than its absence.
Whereabouts locate(int fd, const FileIdentity& file, const std::string& path);

// The directory whose notices tell that `path` appeared: the text before its last "/", "." when
// there is none, "/" for an entry of the root.
std::string directoryOf(const std::string& path);

// The last element of `path`: its entry's name in directoryOf(path).
std::string entryNameOf(const std::string& path);

}  // namespace logintake
