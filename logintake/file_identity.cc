// The identity rules' look at the disk: the followed file's link count, what its path names now,
// and the names of its directory.
#include "logintake/file_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logintake/log_file_name.h"
#include "platform/unique_fd.h"

namespace logintake {
namespace {

// Another name of `file` in `dir` that the log file pattern matches, as the watcher would report it
// (`dir`, "/", the name); nothing when it has none there.
std::optional<std::string> matchingNameIn(const std::string& dir, const FileIdentity& file) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return std::nullopt;
  const int dirFd = fd.release();  // closedir closes it
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = (dir == "/" ? "/" : dir + "/") + name;
    if (!isLogFileName(path) || (best && path >= *best)) continue;
    // Through a link, as a path given to the follower would be opened.
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, 0) == 0 && file.is(st)) best = std::move(path);
  }
  ::closedir(listing);
  return best;
}

}  // namespace

bool readsFromStart(bool madeForUs, Arrival arrival, bool sawMissing, nlink_t links) {
  // A link made to a file that has other names brings its old lines along.
  if (links > 1) return false;
  switch (arrival) {
    case Arrival::kCreated:
      return true;
    case Arrival::kMovedIn:
      return false;
    case Arrival::kUnknown:
      return madeForUs || sawMissing;
  }
  return false;
}

Whereabouts locate(int fd, const FileIdentity& file, const std::string& path) {
  struct stat own;
  // No link left: removed, or another file renamed over its last name.
  if (::fstat(fd, &own) != 0 || own.st_nlink == 0) return {Whereabouts::kGone, {}, 0};
  struct stat named;
  if (::stat(path.c_str(), &named) == 0) {
    if (file.is(named)) return {Whereabouts::kAtItsName, {}, 0};
  } else if (errno != ENOENT) {
    return {Whereabouts::kUnknown, {}, errno};
  }
  std::optional<std::string> renamed = matchingNameIn(directoryOf(path), file);
  if (!renamed) return {Whereabouts::kGone, {}, 0};
  return {Whereabouts::kRenamed, std::move(*renamed), 0};
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string entryNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace logintake
