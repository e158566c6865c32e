// The kernel's inotify records as one read of an instance holds them, and the kinds of change they
// stand for: the one decoding that every reader of an instance (the shared change notices, the
// directory guard) goes through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// IN_Q_OVERFLOW, without <sys/inotify.h> in every includer.
inline constexpr uint32_t kOverflowBit = 0x00004000;

// Texts of the errors an instance's reader makes itself; the others are the system's.
inline constexpr std::string_view kOverflowText = "inotify queue overflowed: changes were lost";
inline constexpr std::string_view kShortReadText = "short read of inotify records";
inline constexpr std::string_view kEofText = "EOF";

// One record of the kernel's: the watch, the mask, and the entry's name (without the NULs that pad
// it) for a change about an entry of a watched directory.
struct RawRecord {
  int watch = -1;
  uint32_t mask = 0;
  std::string_view name;  // into the bytes read
};

// Takes the records of one read's bytes one at a time, in order.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(bytes) {}
  // The next whole record; false once the bytes are used up, or where they end inside a record,
  // which cutShort() then tells.
  bool next(RawRecord& record);
  bool cutShort() const { return cutShort_; }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  bool cutShort_ = false;
};

// Walks the records of one read's bytes in order: `onRecord(const RawRecord&)` for each whole
// record but an overflow record, `onError(std::string_view text, bool lost)` for an overflow
// (lost), for no bytes at all ("EOF": a read of an instance never returns none) and for bytes that
// end inside a record (the short-read error, after the records before it).
template <class OnRecord, class OnError>
void walkRecords(std::string_view bytes, OnRecord&& onRecord, OnError&& onError);

// Whether a read of an inotify descriptor that asked for `asked` bytes and got `n` (-1 with errno
// EAGAIN: nothing) left nothing queued: the kernel hands out as many whole records as fit, so room
// left for the largest record means none was waiting.
bool readEmptiedQueue(ssize_t n, size_t asked);

// Room for many records per read; the kernel never splits one, and the largest is a header and a
// name of NAME_MAX bytes with its NUL.
inline constexpr size_t kRecordBufferSize = 16 * 1024;

// Kinds of change, as bits.
enum ChangeKind : unsigned {
  kCreation = 1u << 0,         // IN_CREATE, IN_MOVED_TO
  kRemoval = 1u << 1,          // IN_DELETE, IN_DELETE_SELF
  kWrite = 1u << 2,            // IN_MODIFY
  kRename = 1u << 3,           // IN_MOVED_FROM, IN_MOVE_SELF
  kAttributeChange = 1u << 4,  // IN_ATTRIB
  // Set beside kCreation for IN_MOVED_TO: an entry moved in holds what was written before, where
  // one just created is empty.
  kMovedIn = 1u << 5,
};
inline constexpr unsigned kAllKinds =
    kCreation | kRemoval | kWrite | kRename | kAttributeChange | kMovedIn;

// The kinds of change of a record's mask.
unsigned kindsOf(uint32_t mask);

// The records a reader must ask the kernel for to be told of `kinds` (ChangeKind bits).
uint32_t maskFor(unsigned kinds);

template <class OnRecord, class OnError>
void walkRecords(std::string_view bytes, OnRecord&& onRecord, OnError&& onError) {
  if (bytes.empty()) {
    onError(kEofText, false);
    return;
  }
  RecordReader reader(bytes);
  for (RawRecord record; reader.next(record);) {
    if (record.mask & kOverflowBit) {
      onError(kOverflowText, true);
    } else {
      onRecord(record);
    }
  }
  if (reader.cutShort()) onError(kShortReadText, false);
}

}  // namespace platform
