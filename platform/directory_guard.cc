// The directory guard: a walk of the path as the kernel resolves it, leaving a watch on every
// entry it passes through, the reading of those watches, and the half-second look that stands in
// for a watch it cannot have.
#include "platform/directory_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/inotify_records.h"
#include "platform/path.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace platform {
namespace {

// What the kernel tells on an entry's own watch (set with IN_DONT_FOLLOW, so that a link's is
// the link's), as seen on Linux 6.x:
// - a directory moved away or renamed (`mv dir elsewhere`): IN_MOVE_SELF on it, nothing on what
//   it holds, which is why every directory on the route has a watch of its own;
// - a directory removed (`rm -r`, innermost first): IN_DELETE_SELF, then IN_IGNORED, on each;
// - an entry renamed over (`mv -T new current`, and `ln -sfn`, which makes its link under a
//   temporary name and renames it over the old one): IN_ATTRIB, IN_DELETE_SELF, IN_IGNORED on the
//   entry replaced; a link removed and made anew (older `ln -sfn`) gives the same;
// - a link with another hard link left, replaced or removed under one of its names: IN_ATTRIB
//   alone, for its link count, and the inode lives on: hence IN_ATTRIB for links.
// Entries made, removed or renamed beside them give nothing on these watches: no record is
// queued, and the guard is not woken.
constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// IN_ATTRIB is left out for a directory: on a directory's watch it tells of its entries' changes
// too (a touch, a chmod), which a busy directory has all the time. IN_ONLYDIR refuses an entry
// that became a link since it was looked at.
constexpr uint32_t kDirectoryMask = kSelf | IN_ONLYDIR;
constexpr uint32_t kLinkMask = kSelf | IN_ATTRIB;
// But a directory still in use when it is removed (some process's working directory, or one that
// holds a file still open, as the proxy's log and the follower's own are) gives no IN_DELETE_SELF
// until that use ends, and one renamed over gives IN_ATTRIB alone; `mv` of one in use is told at
// once. Only an empty directory can be removed or renamed over, so the final directory, in use for
// as long as its logs are written, is looked at while it is empty: the removals of its entries
// (IN_DELETE, which `rm -r` gives before it removes the directory) make the guard look at once,
// and every look that finds it empty makes the next one come within half a second.
constexpr uint32_t kFinalMask = kDirectoryMask | IN_DELETE;

// The kernel gives up a lookup with ELOOP after following this many links.
constexpr int kMaxLinks = 40;

// The look that stands in for a watch the guard cannot have: a repoint there is told within it.
constexpr std::chrono::milliseconds kLookAgain(500);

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

// Whether the directory at `path` holds no entry. False where it cannot be opened or read: gone,
// which the look tells, or closed to the user, whose watch fails too and brings the looks anyway.
bool holdsNothing(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  alignas(dirent64) char buffer[1024];
  for (;;) {
    const ssize_t n = retryOnEintr([&] { return ::getdents64(fd.get(), buffer, sizeof buffer); });
    if (n <= 0) return n == 0;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return false;
      at += entry->d_reclen;
    }
  }
}

std::string cannotWatch(const std::string& path, int error) {
  return "cannot watch " + path + ": " + errnoText(error);
}

}  // namespace

Result<DirectoryGuard> DirectoryGuard::create(std::string_view directory) {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd.valid()) return Status::failure(errnoText(errno));
  DirectoryGuard guard(std::move(fd), cleanPath(directory));
  struct stat st;
  if (::stat(guard.path_.c_str(), &st) != 0) return Status::failure(errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Status::failure(errnoText(ENOTDIR));
  guard.identity_ = {st.st_dev, st.st_ino};
  return guard;
}

DirectoryGuard::DirectoryGuard(DirectoryGuard&& other) noexcept
    : SpareWatches(),
      fd_(std::move(other.fd_)),
      readable_(std::move(other.readable_)),
      path_(std::move(other.path_)),
      identity_(other.identity_),
      watched_(std::move(other.watched_)),
      ticker_(std::move(other.ticker_)),
      lookDue_(other.lookDue_),
      unwatched_(other.unwatched_),
      finalWatch_(other.finalWatch_),
      empty_(other.empty_),
      shortOfWatches_(other.shortOfWatches_),
      failure_(std::move(other.failure_)),
      said_(std::move(other.said_)),
      lookups_(other.lookups_) {
  // Offered by its address: a guard that has waited stays where it is.
  assert(!other.started_);
}

DirectoryGuard::~DirectoryGuard() {
  if (started_) withdrawSpareWatches(*this);
}

bool DirectoryGuard::giveBack() {
  shortOfWatches_ = true;
  if (watched_.empty()) return false;
  failure_ = cannotWatch(watched_.front().path, ENOSPC);
  // Each removal queues an IN_IGNORED, which wakes wait() to say so and to start looking.
  for (const Watched& w : watched_) ::inotify_rm_watch(fd_.get(), w.watch);
  watched_.clear();
  finalWatch_ = -1;
  unwatched_ = true;
  lookDue_ = true;
  return true;
}

void DirectoryGuard::rebuild() {
  if (shortOfWatches_) return;
  std::vector<Watched> route;
  std::string failure;
  bool cut = false;  // the walk met a change under way; the look that follows says what it was
  bool refused = false;
  // Watches the entry at `at` before anything inside it or behind it is looked at: whatever
  // changes after the look is told. The kernel keeps one watch per inode in an instance, so an
  // entry met again on the route (a link leading back through a directory) shares it. The watch,
  // or -1.
  auto watch = [&](const std::string& at, uint32_t mask) {
    // The root is never moved or removed.
    if (at == "/") return -1;
    const int wd = ::inotify_add_watch(fd_.get(), at.c_str(), mask);
    if (wd < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) {
        cut = true;
      } else if (error == ENOSPC) {
        refused = true;
        failure = cannotWatch(route.empty() ? at : route.front().path, error);
      } else if (failure.empty()) {
        failure = cannotWatch(at, error);
      }
      return -1;
    }
    if (std::none_of(route.begin(), route.end(), [&](const Watched& w) { return w.watch == wd; })) {
      route.push_back(Watched{wd, at});
    }
    return wd;
  };

  // The directory is named by the route walked so far, free of links, so that ".." after a link
  // leads where the kernel's does: to the parent of the link's target.
  std::string directory = path_.front() == '/' ? "/" : ".";
  std::vector<std::string> left;
  pushNames(path_, left);
  int links = 0;
  bool reached = true;
  while (reached && !refused && !left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == "..") {
      // What a directory's ".." names changes only when the directory itself moves; the working
      // directory, where a relative path starts, is no entry of the route until then.
      watch(directory, kDirectoryMask);
      directory = cleanPath(directory + "/..");
      continue;
    }
    std::string at = entryPath(directory, name);
    struct stat st;
    std::string target;
    if (::lstat(at.c_str(), &st) != 0) {
      reached = false;
      cut = true;
    } else if (S_ISLNK(st.st_mode)) {
      // A link is watched before it is read: a repoint after the read is told.
      watch(at, kLinkMask);
      reached = !refused && ++links <= kMaxLinks && readLink(at, target) && !target.empty();
      cut = cut || !reached;
      // Read from the directory that holds the link, or from the root. (A new string moved in:
      // assigning the literal draws a false -Wrestrict from g++ 12 at -O3.)
      if (reached && target.front() == '/') directory = std::string(1, '/');
      if (reached) pushNames(target, left);
    } else if (S_ISDIR(st.st_mode)) {
      // One the user may search but not list cannot be watched: the walk goes on through it.
      watch(at, kDirectoryMask);
      directory = std::move(at);
    } else {
      reached = false;
      cut = true;
    }
  }
  // The final directory, for its own end: met on the way already, unless the path has no name of
  // its own ("", ".."). The kernel's mask is the one the last add gave.
  finalWatch_ = reached && !refused ? watch(directory, kFinalMask) : -1;
  for (const Watched& old : watched_) {
    const bool kept = !refused && std::any_of(route.begin(), route.end(), [&](const Watched& w) {
      return w.watch == old.watch;
    });
    if (!kept) ::inotify_rm_watch(fd_.get(), old.watch);
  }
  if (refused) {
    // The user's watches are used up, and the job's come first: the guard keeps none.
    for (const Watched& w : route) ::inotify_rm_watch(fd_.get(), w.watch);
    route.clear();
    shortOfWatches_ = true;
  }
  watched_ = std::move(route);
  failure_ = std::move(failure);
  unwatched_ = cut || refused || !failure_.empty();
}

std::optional<std::string> DirectoryGuard::look() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    const int error = errno;
    // Only these say that the path names nothing; any other failure (a new release the agent
    // may not search) leaves the directory where it may well be.
    if (error == ENOENT || error == ENOTDIR) return "is gone: " + errnoText(error);
    return "cannot be reached any more: " + errnoText(error);
  }
  // A removed directory still answers to "." with no link left to it.
  if (st.st_nlink == 0) return "is gone: " + errnoText(ENOENT);
  if (Identity{st.st_dev, st.st_ino} != identity_) return "was replaced";
  return std::nullopt;
}

bool DirectoryGuard::recordsAskForALook(std::string_view bytes) const {
  RecordReader reader(bytes);
  for (RawRecord record; reader.next(record);) {
    if (record.mask & IN_Q_OVERFLOW) return true;  // changes were lost
    // The others are of a watch that an earlier route had, its closing IN_IGNORED among them.
    if (std::any_of(watched_.begin(), watched_.end(),
                    [&](const Watched& w) { return w.watch == record.watch; })) {
      return true;
    }
  }
  // A record cut short cannot be read: look rather than miss a change.
  return reader.cutShort();
}

std::optional<bool> DirectoryGuard::readAll(std::vector<char>& buffer) {
  bool look = false;
  for (;;) {
    const ssize_t n = retryOnEintr([&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    if (n < 0 && errno != EAGAIN) return std::nullopt;
    if (n > 0 && !look) look = recordsAskForALook({buffer.data(), static_cast<size_t>(n)});
    if (readEmptiedQueue(n, buffer.size())) {
      readable_->drained();
      return look;
    }
  }
}

Task<DirectoryGuard::News> DirectoryGuard::wait() {
  if (!started_) {
    started_ = true;
    offerSpareWatches(*this);
  }
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    if (lookDue_) {
      lookDue_ = false;
      // The route first, then the look: a change made while the route is set up anew is either
      // seen by the look, or lands on a watch already in place and wakes the guard again. At the
      // first call, the look also tells what changed since create() took the directory. Its
      // entries are looked at before the path: the final directory found empty is looked at
      // again, and one found holding an entry can go only after a removal inside it, which wakes.
      rebuild();
      empty_ = holdsNothing(path_);
      std::optional<std::string> ended = look();
      if (ended) co_return News{true, std::move(*ended)};
      if (!unwatched_ && !empty_) {
        ticker_.reset();
      } else if (!ticker_) {
        Result<Ticker> made = Ticker::create(kLookAgain);
        if (!made.ok()) co_return News{true, "cannot be watched: " + made.status().message()};
        ticker_.emplace(std::move(made.value()));
      }
    }
    if (!failure_.empty() && failure_ != said_) {
      said_ = failure_;
      co_return News{false, failure_};
    }
    if (ticker_) {
      // The look at the tick tells whatever the records of the watches that are left would.
      const Readable::Woken woken = co_await ticker_->tick(nullptr);
      const std::optional<bool> read =
          woken == Readable::Woken::kReadable ? readAll(buffer) : std::nullopt;
      if (!read) co_return News{true, "cannot be watched: " + errnoText(errno)};
      lookDue_ = true;
      continue;
    }
    const Readable::Woken woken = co_await readable_->wait();
    const std::optional<bool> look =
        woken == Readable::Woken::kReadable ? readAll(buffer) : std::nullopt;
    if (!look) co_return News{true, "cannot be watched: " + errnoText(errno)};
    if (*look) {
      ++lookups_;
      lookDue_ = true;
    }
  }
}

}  // namespace platform
