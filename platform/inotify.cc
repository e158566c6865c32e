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
bool isMissing(const std::string& path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

bool readEmptiedQueue(ssize_t n, size_t asked) {
  // An end of file or a failure is no empty queue: it lasts, and the next wait must find it again.
  if (n < 0) return errno == EAGAIN;
  if (n == 0) return false;
  return asked - static_cast<size_t>(n) >= kHeaderSize + NAME_MAX + 1;
}

bool RecordReader::next(RawRecord& record) {
  const size_t left = bytes_.size() - at_;
  if (left == 0) return false;
  inotify_event header;
  // The bytes need not be aligned for the header, so it is copied out.
  if (left >= kHeaderSize) std::memcpy(&header, bytes_.data() + at_, kHeaderSize);
  if (left < kHeaderSize || header.len > left - kHeaderSize) {
    cutShort_ = true;
    return false;
  }
  const std::string_view name = bytes_.substr(at_ + kHeaderSize, header.len);
  record = RawRecord{header.wd, header.mask, name.substr(0, name.find('\0'))};
  at_ += kHeaderSize + header.len;
  return true;
}

std::vector<WatchItem> decodeRecords(std::string_view bytes, WatchPaths& paths) {
  std::vector<WatchItem> items;
  if (bytes.empty()) {
    items.push_back(WatchError{std::string(kEofText)});
    return items;
  }
  RecordReader reader(bytes);
  for (RawRecord record; reader.next(record);) {
    if (record.mask & IN_Q_OVERFLOW) items.push_back(WatchError{std::string(kOverflowText)});
    const auto watch = paths.find(record.watch);
    std::string path = watch == paths.end() ? std::string() : watch->second;
    if (!record.name.empty()) {
      path.push_back('/');
      path.append(record.name);
    }
    // The kernel ends the watch after this record; a later watch may get the same number.
    if ((record.mask & IN_DELETE_SELF) && watch != paths.end()) paths.erase(watch);
    // IN_IGNORED closes a watch and says nothing about an entry; an overflow record has no path.
    if (record.mask & (IN_IGNORED | IN_Q_OVERFLOW)) continue;
    items.push_back(WatchEvent{std::move(path), kindsOf(record.mask)});
  }
  if (reader.cutShort()) items.push_back(WatchError{std::string(kShortReadText)});
  return items;
}

Inotify::Inotify(std::unique_ptr<ChangeNotices> own, ChangeNotices& notices, Readable::Turn turn)
    : own_(std::move(own)),
      subscriber_(std::make_unique<ChangeNotices::Subscriber>(notices, "watcher", turn)) {}

Result<Inotify> Inotify::create(Readable::Turn turn) {
  Result<ChangeNotices*> notices = ChangeNotices::shared();
  if (!notices.ok()) return notices.status();
  return Inotify(nullptr, *notices.value(), turn);
}

Inotify Inotify::adopt(UniqueFd fd) {
  auto own = std::make_unique<ChangeNotices>(std::move(fd));
  ChangeNotices& notices = *own;
  return Inotify(std::move(own), notices, Readable::Turn::kFirst);
}

Status Inotify::add(std::string_view directory) {
  std::string cleaned = cleanPath(directory);
  const int wd = subscriber_->watch(cleaned, kWatchMask);
  if (wd < 0) return Status::failure(errnoText(errno));
  paths_[wd] = std::move(cleaned);
  return Status();
}

Task<WatchItem> Inotify::next(unsigned wanted) {
  for (;;) {
    while (handedOut_ < records_.size()) {
      const Notice& notice = records_[handedOut_++];
      if (notice.watch < 0) co_return WatchError{std::string(notice.error)};
      // IN_IGNORED closes a watch and says nothing about an entry.
      if (notice.mask & IN_IGNORED) continue;
      const auto watch = paths_.find(notice.watch);
      const unsigned kinds = kindsOf(notice.mask);
      // Every append to a followed log file is a write in its directory: those are dropped here,
      // with no text built and no look at the disk, when the receiver wants none.
      if (wanted != kAllKinds && (kinds & wanted) == 0) {
        if ((notice.mask & IN_DELETE_SELF) && watch != paths_.end()) paths_.erase(watch);
        continue;
      }
      std::string path = watch == paths_.end() ? std::string() : watch->second;
      if (!notice.name.empty()) {
        path.push_back('/');
        path.append(notice.name);
      }
      // The kernel ends the watch after this record; a later watch may get the same number.
      if ((notice.mask & IN_DELETE_SELF) && watch != paths_.end()) paths_.erase(watch);
      // Checked now rather than when the batch was read, so that an entry already gone by the
      // time the receiver wants it is not reported.
      if (!(kinds & (kRemoval | kRename)) && isMissing(path)) continue;
      co_return WatchEvent{std::move(path), kinds};
    }
    std::span<const Notice> records = co_await subscriber_->next();
    records_ = records;
    handedOut_ = 0;
  }
}

}  // namespace platform
