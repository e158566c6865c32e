// The log directory watcher: sets up the watch on the log directory and forwards the paths of new
// daily log files to readLogs.
#include "logintake/log_directory_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "logintake/log_file_name.h"
#include "platform/directory_changes.h"
#include "platform/directory_guard.h"
#include "platform/directory_listing.h"
#include "platform/event_loop.h"
#include "platform/log.h"
#include "platform/path.h"

namespace logintake {
namespace {

// The log files of the directory that the watcher knows of, each by its name and its file: what it
// found there when its watch went on, and each it told readLogs of since. When changes were lost,
// what is there and not known came meanwhile.
class KnownLogFiles {
 public:
  // `directory`: the cleaned path its events carry.
  explicit KnownLogFiles(std::string directory) : directory_(std::move(directory)) {}

  // Notes every log file there now.
  void listAll() {
    platform::Result<std::vector<platform::DirectoryEntry>> listed = list();
    // Unreadable now, it was watched a moment ago: which files came later is then told by their
    // birth alone.
    complete_ = listed.ok();
    if (!complete_) return;
    for (const platform::DirectoryEntry& entry : listed.value()) {
      known_[entry.name] = File{entry.device, entry.inode};
      noteFileAt(prefix() + entry.name);
    }
  }

  // Notes the file at `path`, one of its entries, as readLogs is told of it.
  void note(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    known_[path.substr(prefix().size())] = File{st.st_dev, st.st_ino};
    noteFileAt(path);
  }

  // Whether `file` (as an entry leads to it, through a link) is one the watcher knew already under
  // some name: one of its new names is no file made there.
  bool knows(const platform::WatchEvent::File& file) const {
    return files_.count(Born{file.device, file.inode, file.birth.tv_sec, file.birth.tv_nsec}) > 0;
  }

  // Whether the file at `path` was found by the last look after lost changes: its creation,
  // still to come from the kernel, was acted on by that look.
  bool foundByLastLook(const std::string& path) const {
    if (lastLook_.empty()) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 &&
           lastLook_.count({path.substr(prefix().size()), File{st.st_dev, st.st_ino}}) > 0;
  }

  // Looks for log files that came after changes were lost (`since`): of those, the newest, to be
  // followed as its lost creation would have made it; nothing when none came. Notes them all.
  // Fails with the system's text when the directory cannot be listed.
  platform::Result<std::optional<LogFile>> lookAgain(const timespec& since) {
    lastLook_.clear();
    platform::Result<std::vector<platform::DirectoryEntry>> listed = list();
    if (!listed.ok()) return listed.status();
    const platform::DirectoryEntry* newest = nullptr;
    for (const platform::DirectoryEntry& entry : listed.value()) {
      const File file{entry.device, entry.inode};
      const auto known = known_.find(entry.name);
      if (known != known_.end() && known->second == file) continue;
      // Without a listing to tell what was there, only a file made after the loss is new.
      if (!complete_ && !(entry.hasBirth && !platform::earlier(entry.birth, since))) continue;
      lastLook_.insert({entry.name, file});
      known_[entry.name] = file;
      noteFileAt(prefix() + entry.name);
      if (newest == nullptr || platform::earlier(cameAt(*newest), cameAt(entry))) newest = &entry;
    }
    if (newest == nullptr) return std::optional<LogFile>();
    // Made after the loss, it holds nothing from before the agent could have known of it, and is
    // read from its start as a new day's file is; one born in the very tick the loss began counts
    // as made after it, a new day's first lines being worth more than the rare file made elsewhere
    // in those few milliseconds and moved in. One that may be older (moved in, linked, or on a file
    // system that keeps no birth) is read from its end: nothing it held is replayed.
    const bool created =
        newest->hasBirth && !platform::earlier(newest->birth, since) && newest->links == 1;
    return std::optional<LogFile>(LogFile(prefix() + newest->name, created));
  }

 private:
  struct File {
    dev_t device;
    ino_t inode;
    bool operator==(const File&) const = default;
    auto operator<=>(const File&) const = default;
  };

  // A file, told from one made later with the number of a removed one by its birth (zero where the
  // file system keeps none).
  struct Born {
    dev_t device;
    ino_t inode;
    time_t seconds;
    long nanoseconds;
    auto operator<=>(const Born&) const = default;
  };
  void noteFileAt(const std::string& path) {
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return;
    const bool born = (st.stx_mask & STATX_BTIME) != 0;
    files_.insert(Born{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino,
                       born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0});
  }
  static timespec cameAt(const platform::DirectoryEntry& entry) {
    return entry.hasBirth ? entry.birth : entry.change;
  }
  // What an entry's name follows in the paths the watcher sends: "DIR/", or "//" for the root.
  std::string prefix() const { return directory_ + "/"; }
  platform::Result<std::vector<platform::DirectoryEntry>> list() const {
    const std::string before = prefix();
    return platform::listDirectory(directory_, [&](std::string_view name) {
      return isLogFileName(before + std::string(name));
    });
  }

  std::string directory_;
  bool complete_ = false;
  std::map<std::string, File> known_;  // each log file's entry, by its name
  std::set<Born> files_;               // the files they lead to, through links
  std::set<std::pair<std::string, File>> lastLook_;
};

// The event task: runs for the life of the process. Reads the watcher; writes `newLogNotifier`.
platform::Task<> forwardNewLogs(platform::DirectoryChanges& watcher, std::string directory,
                                platform::Queue<LogFile>& newLogNotifier) {
  KnownLogFiles known(platform::cleanPath(directory));
  known.listAll();
  for (;;) {
    platform::WatchItem item = co_await watcher.next();
    if (auto* error = std::get_if<platform::WatchError>(&item)) {
      platform::logLine({"error:", error->text});
      if (!error->lost) continue;
      // A new day's file may have been among what was lost: the directory is looked at instead.
      const std::string dir = platform::cleanPath(directory);
      platform::Result<std::optional<LogFile>> looked = known.lookAgain(error->lostSince);
      if (!looked.ok()) {
        platform::logMessage("After lost notices, cannot look at " + dir +
                             " again: " + looked.status().message());
        continue;
      }
      if (!looked.value()) {
        platform::logMessage("After lost notices, no new log file came into " + dir);
        continue;
      }
      LogFile found = std::move(*looked.value());
      platform::logMessage("After lost notices, following " + found.path + ", which came into " +
                           dir + " meanwhile");
      co_await newLogNotifier.send(std::move(found));
      continue;
    }
    auto& event = std::get<platform::WatchEvent>(item);
    if (!event.has(platform::kCreation) || !isLogFileName(event.path)) continue;
    if (known.foundByLastLook(event.path)) continue;
    // A file the watcher knew already under another name (today's file, linked or renamed here
    // before anything could read it) brings its old lines along: it was not made here now.
    bool created = !event.has(platform::kMovedIn);
    if (event.file && known.knows(*event.file)) created = false;
    known.note(event.path);
    LogFile file(std::move(event.path), created);
    if (created && event.file) {
      file.made = MadeFile{FileIdentity{event.file->device, event.file->inode}};
    }
    co_await newLogNotifier.send(std::move(file));
  }
}

// Runs for the life of the process. A watch stays on the directory it was set on, so once the
// path names another directory (or none) the agent would follow nothing, and say nothing: it ends
// instead, and its supervisor starts it afresh on whatever the path names then.
platform::Task<> guardDirectory(platform::DirectoryGuard& guard, const std::string& directory) {
  const std::string dir = platform::cleanPath(directory);
  for (;;) {
    const platform::DirectoryGuard::News news = co_await guard.wait();
    if (news.ended) platform::logFatal("Log directory " + dir + " " + news.text);
    platform::logMessage("Cannot watch log directory " + dir +
                         " for removal or replacement: " + news.text);
  }
}

// The fatal line of a failed set-up holds the system's text alone; the line before it says what
// failed, and where.
[[noreturn]] void cannotWatch(const std::string& directory, const std::string& text) {
  platform::logMessage("Cannot watch log directory " + platform::cleanPath(directory) + ": " +
                       text);
  platform::logFatal(text);
}

}  // namespace

platform::Task<> watch(std::string directory, platform::Queue<LogFile>& newLogNotifier,
                       platform::Queue<bool>& done) {
  // Creations of log files only: the kernel is not asked for the writes in the directory, so that
  // neither the followed file's appends nor a busy neighbour's (an access log) cost a record; the
  // followed file's growth is told by its own watch. Its turn comes after the follower woken by
  // the same read.
  platform::Result<std::unique_ptr<platform::DirectoryChanges>> created =
      platform::DirectoryChanges::create(platform::kCreation, isLogFileName,
                                         platform::Readable::Turn::kLast);
  if (!created.ok()) cannotWatch(directory, created.status().message());
  platform::DirectoryChanges& watcher = *created.value();
  platform::EventLoop& loop = platform::EventLoop::current();
  loop.spawn(forwardNewLogs(watcher, directory, newLogNotifier));
  // The guard takes the directory the path names before the watch is set on it: a directory
  // replaced in between is then one the guard sees go, where the other way round the watch would
  // stay on the old one while the guard kept the new. Its own watches go on after this one.
  platform::Result<platform::DirectoryGuard> guard = platform::DirectoryGuard::create(directory);
  platform::Status added = watcher.add(directory);
  if (!added.ok()) cannotWatch(directory, added.message());
  if (guard.ok()) {
    loop.spawn(guardDirectory(guard.value(), directory));
  } else {
    platform::logMessage("Cannot watch log directory " + platform::cleanPath(directory) +
                         " for removal or replacement: " + guard.status().message());
  }
  // Nobody sends on `done`; the facility and the event task live as long as the process.
  for (;;) co_await done.receive();
}

}  // namespace logintake
