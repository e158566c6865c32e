// The decoding of the kernel's inotify records.
#include "platform/inotify_records.h"

#include <limits.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr size_t kHeaderSize = sizeof(inotify_event);
static_assert(kHeaderSize == 16);
static_assert(kOverflowBit == IN_Q_OVERFLOW);
static_assert(kRecordBufferSize >= kHeaderSize + NAME_MAX + 1);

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

uint32_t maskFor(unsigned kinds) {
  uint32_t mask = 0;
  if (kinds & (kCreation | kMovedIn)) mask |= IN_CREATE | IN_MOVED_TO;
  if (kinds & kRemoval) mask |= IN_DELETE | IN_DELETE_SELF;
  if (kinds & kWrite) mask |= IN_MODIFY;
  if (kinds & kRename) mask |= IN_MOVED_FROM | IN_MOVE_SELF;
  if (kinds & kAttributeChange) mask |= IN_ATTRIB;
  return mask;
}

}  // namespace platform
