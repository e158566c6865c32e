// The directory guard: a walk of the path as the kernel resolves it, leaving a watch in every
// directory it passes through, and the reading of those watches.
#include "platform/directory_guard.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/inotify_records.h"
#include "platform/path.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace platform {
namespace {

// A directory on the route: its own move or removal. The final directory gets nothing more, so
// that the proxy's files coming and going there never wake the guard.
constexpr uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF;
// A directory that holds an entry of the path: that entry made, removed, or moved in or out, as a
// link repointed with `ln -sfn` (removed, then made) or with `mv -T` (another moved over it) is.
constexpr uint32_t kEntryMask = kSelfMask | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The kernel gives up a lookup with ELOOP after following this many links.
constexpr int kMaxLinks = 40;

// Room for many records per read; the kernel never splits one, and the largest is a header and a
// name of NAME_MAX bytes with its NUL.
constexpr size_t kBufferSize = 16 * 1024;
static_assert(kBufferSize >= sizeof(inotify_event) + NAME_MAX + 1);

// Puts the names of `path` on `left` so that its first name comes off first. "." and the empty
// names of "//" and of a trailing "/" stay in the directory they are in, so they go.
void pushNames(std::string_view path, std::vector<std::string>& left) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(begin, end - begin);
    if (!name.empty() && name != ".") left.emplace_back(name);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

std::string entryPath(const std::string& directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  std::string path = directory;
  if (path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// What the link at `path` holds; false when it cannot be read.
bool readLink(const std::string& path, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) == sizeof buffer) return false;
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

Result<DirectoryGuard> DirectoryGuard::create(std::string_view directory, std::string* partly) {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd.valid()) return Status::failure(errnoText(errno));
  DirectoryGuard guard(std::move(fd), cleanPath(directory));
  // Watched first, looked up after: a change in between is seen by the look, or told by a watch.
  guard.rebuild(partly);
  struct stat st;
  if (::stat(guard.path_.c_str(), &st) != 0) return Status::failure(errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Status::failure(errnoText(ENOTDIR));
  guard.identity_ = {st.st_dev, st.st_ino};
  return guard;
}

void DirectoryGuard::rebuild(std::string* partly) {
  std::vector<Watched> route;
  // The kernel keeps one watch per directory in an instance: a directory met again on the route
  // (two entries in it, or a link leading back through it) shares it, with the bits of each role.
  auto watch = [&](const std::string& directory, uint32_t mask, std::string_view entry) {
    const int wd = ::inotify_add_watch(fd_.get(), directory.c_str(), mask | IN_ONLYDIR);
    if (wd < 0) {
      if (partly != nullptr && partly->empty()) {
        *partly = "cannot watch " + directory + ": " + errnoText(errno);
      }
      return;
    }
    auto it =
        std::find_if(route.begin(), route.end(), [&](const Watched& w) { return w.watch == wd; });
    if (it == route.end()) it = route.insert(route.end(), Watched{wd, 0, {}});
    // Each add sets the mask anew, taking away the bits of an earlier role on this route.
    const uint32_t both = it->mask | mask;
    if (both != mask) ::inotify_add_watch(fd_.get(), directory.c_str(), both | IN_ONLYDIR);
    it->mask = both;
    if (!entry.empty() &&
        std::find(it->entries.begin(), it->entries.end(), entry) == it->entries.end()) {
      it->entries.emplace_back(entry);
    }
  };

  // Each directory is watched before the entry in it is looked at: whatever changes after the look
  // is told. The directory is named by the route walked so far, free of links, so that ".." after
  // a link leads where the kernel's does: to the parent of the link's target.
  std::string directory = path_.front() == '/' ? "/" : ".";
  std::vector<std::string> left;
  pushNames(path_, left);
  int links = 0;
  bool reached = true;
  while (reached && !left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == "..") {
      // What a directory's ".." names changes only when the directory itself moves.
      watch(directory, kSelfMask, {});
      directory = cleanPath(directory + "/..");
      continue;
    }
    watch(directory, kEntryMask, name);
    std::string at = entryPath(directory, name);
    struct stat st;
    std::string target;
    if (::lstat(at.c_str(), &st) != 0) {
      reached = false;
    } else if (S_ISLNK(st.st_mode)) {
      reached = ++links <= kMaxLinks && readLink(at, target) && !target.empty();
      // Read from the directory that holds the link, or from the root. (A new string moved in:
      // assigning the literal draws a false -Wrestrict from g++ 12 at -O3.)
      if (reached && target.front() == '/') directory = std::string(1, '/');
      if (reached) pushNames(target, left);
    } else if (S_ISDIR(st.st_mode)) {
      directory = std::move(at);
    } else {
      reached = false;
    }
  }
  // Cut short, the route holds what it got to: the look that follows says what became of the path,
  // and the entry it stopped at is watched already.
  if (reached) watch(directory, kSelfMask, {});
  for (const Watched& old : watched_) {
    const bool kept = std::any_of(route.begin(), route.end(),
                                  [&](const Watched& w) { return w.watch == old.watch; });
    if (!kept) ::inotify_rm_watch(fd_.get(), old.watch);
  }
  watched_ = std::move(route);
}

bool DirectoryGuard::touchesPath(std::string_view bytes) const {
  RecordReader reader(bytes);
  for (RawRecord record; reader.next(record);) {
    if (record.mask & IN_Q_OVERFLOW) return true;  // changes were lost
    const auto watched = std::find_if(watched_.begin(), watched_.end(),
                                      [&](const Watched& w) { return w.watch == record.watch; });
    // A watch that an earlier route had, its closing IN_IGNORED among its records.
    if (watched == watched_.end()) continue;
    if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) return true;
    if (!record.name.empty() && std::find(watched->entries.begin(), watched->entries.end(),
                                          record.name) != watched->entries.end()) {
      return true;
    }
  }
  // A record cut short cannot be read: look rather than miss a change.
  return reader.cutShort();
}

Task<std::string> DirectoryGuard::wait() {
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    const Readable::Woken woken = co_await readable_->wait();
    if (woken == Readable::Woken::kFailed) co_return "cannot be watched: " + errnoText(errno);
    const ssize_t n = retryOnEintr([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (readEmptiedQueue(n, buffer.size())) readable_->drained();
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) co_return "cannot be watched: " + (n < 0 ? errnoText(errno) : std::string("EOF"));
    // Other entries of the watched directories (the root's, /tmp's, a release's) come and go all
    // the time: they cost this read and nothing more.
    if (!touchesPath({buffer.data(), static_cast<size_t>(n)})) continue;
    ++lookups_;
    // The route first, then the look: a change made while the route is set up anew is either seen
    // by the look, or lands on a watch already in place and wakes the guard again.
    rebuild(nullptr);
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) co_return "is gone: " + errnoText(errno);
    // A removed directory still answers to "." with no link left to it.
    if (st.st_nlink == 0) co_return "is gone: " + errnoText(ENOENT);
    if (Identity{st.st_dev, st.st_ino} != identity_) co_return "was replaced";
  }
}

}  // namespace platform
