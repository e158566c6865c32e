// Change notification for directories: the reader's rules for records, and what is kept for a
// reader until it takes it.
#include "platform/directory_changes.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <utility>

#include "platform/directory_listing.h"
#include "platform/path.h"
#include "platform/system_error_text.h"

namespace platform {
namespace {

// Only a missing entry counts: a check that fails for another reason (a directory on the way
// that may not be searched) keeps the event rather than lose a creation.
bool isMissing(const std::string& path) {
  struct stat st;
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The wall clock as the file systems stamp new files with it: its coarse reading, one tick of the
// kernel's timer behind the finest one at most.
timespec fileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// What a directory's own watch must always ask for, whatever its reader wants: its end, which
// the path table follows.
constexpr uint32_t kOwnEnd = IN_DELETE_SELF | IN_MOVE_SELF;

// What the kernel is asked for to tell `wanted`. A reader of creations is also sent the removals,
// which it does not want: a name made, removed and made again before anyone reads would otherwise
// be one record, the kernel merging two identical ones in a row, where it is two creations.
uint32_t kernelMask(unsigned wanted) {
  uint32_t mask = maskFor(wanted) | kOwnEnd;
  if (wanted & kCreation) mask |= IN_DELETE;
  return mask;
}

}  // namespace

std::optional<WatchEvent> eventOf(const RawRecord& record, WatchPaths& paths) {
  const auto watch = paths.find(record.watch);
  std::string path = watch == paths.end() ? std::string() : watch->second;
  if (!record.name.empty()) {
    path.push_back('/');
    path.append(record.name);
  }
  if ((record.mask & IN_DELETE_SELF) && watch != paths.end()) paths.erase(watch);
  if (record.mask & IN_IGNORED) return std::nullopt;
  return WatchEvent(std::move(path), kindsOf(record.mask));
}

std::vector<WatchItem> decodeRecords(std::string_view bytes, WatchPaths& paths) {
  std::vector<WatchItem> items;
  walkRecords(
      bytes,
      [&](const RawRecord& record) {
        if (std::optional<WatchEvent> event = eventOf(record, paths)) {
          items.emplace_back(std::move(*event));
        }
      },
      [&](std::string_view text, bool lost) {
        items.emplace_back(WatchError{std::string(text), lost, {}});
      });
  return items;
}

class DirectoryChanges::Folder final : public ChangeNotices::Subscriber {
 public:
  Folder(ChangeNotices& notices, DirectoryChanges& changes, Readable::Turn turn)
      : Subscriber(notices, "watcher", turn), changes_(changes) {}

 private:
  bool fold(const Notice& notice) override { return changes_.fold(notice); }
  DirectoryChanges& changes_;
};

DirectoryChanges::DirectoryChanges(std::unique_ptr<ChangeNotices> own, ChangeNotices& notices,
                                   unsigned wanted, std::function<bool(std::string_view)> keep,
                                   Readable::Turn turn)
    : own_(std::move(own)),
      wanted_(wanted),
      keep_(std::move(keep)),
      folder_(std::make_unique<Folder>(notices, *this, turn)),
      keptEmptySince_(fileClockNow()) {}

DirectoryChanges::~DirectoryChanges() = default;

Result<std::unique_ptr<DirectoryChanges>> DirectoryChanges::create(
    unsigned wanted, std::function<bool(std::string_view path)> keep, Readable::Turn turn) {
  Result<ChangeNotices*> notices = ChangeNotices::shared();
  if (!notices.ok()) return notices.status();
  return std::unique_ptr<DirectoryChanges>(
      new DirectoryChanges(nullptr, *notices.value(), wanted, std::move(keep), turn));
}

std::unique_ptr<DirectoryChanges> DirectoryChanges::adopt(UniqueFd fd, unsigned wanted) {
  auto own = std::make_unique<ChangeNotices>(std::move(fd));
  ChangeNotices& notices = *own;
  return std::unique_ptr<DirectoryChanges>(
      new DirectoryChanges(std::move(own), notices, wanted, nullptr, Readable::Turn::kFirst));
}

Status DirectoryChanges::add(std::string_view directory) {
  std::string cleaned = cleanPath(directory);
  const int wd = folder_->watch(cleaned, kernelMask(wanted_));
  if (wd < 0) return Status::failure(errnoText(errno));
  paths_[wd] = std::move(cleaned);
  return Status();
}

void DirectoryChanges::readNow() { folder_->readNow(); }

bool DirectoryChanges::supersede(WatchEvent& created) {
  // The file first, then what the kernel holds: another put at the entry before the look has its
  // record among those read now, and one put there after it is not the file found.
  struct statx st;
  if (::statx(AT_FDCWD, created.path.c_str(), 0, STATX_INO | STATX_BTIME, &st) == 0) {
    const timespec birth = (st.stx_mask & STATX_BTIME)
                               ? timespec{st.stx_btime.tv_sec, st.stx_btime.tv_nsec}
                               : timespec{};
    created.file = WatchEvent::File{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, birth};
  }
  folder_->readNow();
  for (const WatchItem& later : kept_) {
    const auto* event = std::get_if<WatchEvent>(&later);
    if (event != nullptr && event->has(kCreation) && event->path == created.path) return true;
  }
  return false;
}

bool DirectoryChanges::fold(const Notice& notice) {
  if (notice.watch < 0) {
    WatchError error{std::string(notice.error), notice.lost, folder_->notices().lastEmptied()};
    keepItem(std::move(error));
    return true;
  }
  std::optional<WatchEvent> event =
      eventOf(RawRecord{notice.watch, notice.mask, notice.name}, paths_);
  // A reader that wants creations only is not woken for every append to the file it follows.
  if (!event || (event->kinds & wanted_) == 0) return false;
  if (keep_ && !keep_(event->path)) return false;
  keepItem(std::move(*event));
  return true;
}

void DirectoryChanges::keepItem(WatchItem item) {
  if (kept_.size() < kMaxKept) {
    kept_.push_back(std::move(item));
    return;
  }
  // What is dropped came after the kept items were last taken, and after any loss among them.
  timespec since = keptEmptySince_;
  for (const WatchItem& k : kept_) {
    const auto* error = std::get_if<WatchError>(&k);
    if (error != nullptr && error->lost && earlier(error->lostSince, since)) {
      since = error->lostSince;
    }
  }
  kept_.clear();
  kept_.push_back(WatchError{std::string(kTooManyText), true, since});
  kept_.push_back(std::move(item));
}

Task<WatchItem> DirectoryChanges::next() {
  for (;;) {
    while (!kept_.empty()) {
      WatchItem item = std::move(kept_.front());
      kept_.pop_front();
      if (kept_.empty()) keptEmptySince_ = fileClockNow();
      if (auto* event = std::get_if<WatchEvent>(&item)) {
        // Checked now rather than when the record was read, so that an entry already gone by the
        // time the reader wants it is not reported.
        if (!(event->kinds & (kRemoval | kRename)) && isMissing(event->path)) continue;
        if (event->has(kCreation) && supersede(*event)) continue;
      }
      co_return item;
    }
    const bool woken = co_await folder_->news();
    static_cast<void>(woken);
  }
}

}  // namespace platform
