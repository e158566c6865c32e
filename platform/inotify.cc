// Change notification through inotify: the instance, its watch table, and the decoding of the
// kernel's records into events and errors.
#include "platform/inotify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/path.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace platform {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
static_assert(kWatchMask == 4038);

constexpr size_t kHeaderSize = sizeof(inotify_event);
static_assert(kHeaderSize == 16);

// Room for many records per read; the kernel never splits one, and the largest is a header and
// a name of NAME_MAX bytes with its NUL.
constexpr size_t kBufferSize = 16 * 1024;
static_assert(kBufferSize >= kHeaderSize + NAME_MAX + 1);

unsigned kindsOf(uint32_t mask) {
  unsigned kinds = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) kinds |= kCreation;
  if (mask & IN_MOVED_TO) kinds |= kMovedIn;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) kinds |= kRemoval;
  if (mask & IN_MODIFY) kinds |= kWrite;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) kinds |= kRename;
  if (mask & IN_ATTRIB) kinds |= kAttributeChange;
  return kinds;
}

// Only a missing entry counts: a check that fails for another reason (a directory on the way
// that may not be searched) keeps the event rather than lose a creation.
ssize_t readRetrying(int fd, char* buffer, size_t size) {
  return retryOnEintr([&] { return ::read(fd, buffer, size); });
}

bool isMissing(const std::string& path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

std::vector<WatchItem> decodeRecords(std::string_view bytes, WatchPaths& paths) {
  std::vector<WatchItem> items;
  if (bytes.empty()) {
    items.push_back(WatchError{std::string(kEofText)});
    return items;
  }
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    if (left < kHeaderSize) {
      items.push_back(WatchError{std::string(kShortReadText)});
      break;
    }
    // The bytes need not be aligned for the header, so it is copied out.
    inotify_event header;
    std::memcpy(&header, bytes.data() + at, kHeaderSize);
    if (header.len > left - kHeaderSize) {
      items.push_back(WatchError{std::string(kShortReadText)});
      break;
    }
    std::string_view name = bytes.substr(at + kHeaderSize, header.len);
    name = name.substr(0, name.find('\0'));  // the kernel pads names with NULs
    at += kHeaderSize + header.len;

    if (header.mask & IN_Q_OVERFLOW) items.push_back(WatchError{std::string(kOverflowText)});
    const auto watch = paths.find(header.wd);
    std::string path = watch == paths.end() ? std::string() : watch->second;
    if (!name.empty()) {
      path.push_back('/');
      path.append(name);
    }
    // The kernel ends the watch after this record; a later watch may get the same number.
    if ((header.mask & IN_DELETE_SELF) && watch != paths.end()) paths.erase(watch);
    // IN_IGNORED closes a watch and says nothing about an entry; an overflow record has no path.
    if (header.mask & (IN_IGNORED | IN_Q_OVERFLOW)) continue;
    items.push_back(WatchEvent{std::move(path), kindsOf(header.mask)});
  }
  return items;
}

Inotify::Inotify(UniqueFd fd, Readable::Turn turn)
    : fd_(std::move(fd)),
      readable_(std::make_unique<Readable>(fd_.get(), turn)),
      buffer_(kBufferSize) {}

Result<Inotify> Inotify::create(Readable::Turn turn) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Status::failure(errnoText(errno));
  return Inotify(UniqueFd(fd), turn);
}

Inotify Inotify::adopt(UniqueFd fd) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return Inotify(std::move(fd), Readable::Turn::kFirst);
}

Status Inotify::add(std::string_view directory) {
  std::string cleaned = cleanPath(directory);
  const int wd = ::inotify_add_watch(fd_.get(), cleaned.c_str(), kWatchMask);
  if (wd < 0) return Status::failure(errnoText(errno));
  paths_[wd] = std::move(cleaned);
  return Status();
}

Task<WatchItem> Inotify::next(unsigned wanted) {
  for (;;) {
    while (handedOut_ < pending_.size()) {
      WatchItem& item = pending_[handedOut_++];
      const WatchEvent* event = std::get_if<WatchEvent>(&item);
      // Every append to a followed log file is a write in its directory: those are dropped here,
      // with no look at the disk, when the receiver wants none.
      if (event && wanted != kAllKinds && (event->kinds & wanted) == 0) continue;
      // Checked now rather than when the batch was read, so that an entry already gone by the
      // time the receiver wants it is not reported.
      if (event && !event->has(kRemoval) && !event->has(kRename) && isMissing(event->path)) {
        continue;
      }
      co_return std::move(item);
    }
    pending_.clear();
    handedOut_ = 0;
    const Readable::Woken woken = co_await readable_->wait();
    if (woken == Readable::Woken::kFailed) co_return WatchError{errnoText(errno)};
    const ssize_t n = readRetrying(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) co_return WatchError{errnoText(errno)};
    pending_ = decodeRecords(std::string_view(buffer_.data(), static_cast<size_t>(n)), paths_);
  }
}

}  // namespace platform
