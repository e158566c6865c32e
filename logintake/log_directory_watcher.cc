// The log directory watcher: sets up the watch on the log directory and forwards the paths of new
// daily log files to readLogs.
#include "logintake/log_directory_watcher.h"

#include <utility>
#include <variant>

#include "platform/directory_guard.h"
#include "platform/event_loop.h"
#include "platform/inotify.h"
#include "platform/log.h"
#include "platform/path.h"

namespace logintake {
namespace {

// The event task: runs for the life of the process. Reads the watcher; writes `newLogNotifier`.
platform::Task<> forwardNewLogs(platform::Inotify& watcher,
                                platform::Queue<LogFile>& newLogNotifier) {
  for (;;) {
    platform::WatchItem item = co_await watcher.next(platform::kCreation);
    if (auto* error = std::get_if<platform::WatchError>(&item)) {
      platform::logLine({"error:", error->text});
      continue;
    }
    auto& event = std::get<platform::WatchEvent>(item);
    if (event.has(platform::kCreation) && isLogFileName(event.path)) {
      LogFile file{std::move(event.path), !event.has(platform::kMovedIn)};
      co_await newLogNotifier.send(std::move(file));
    }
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
  // Every append to the followed file is a write in this directory, which wakes the event task for
  // nothing: it takes its turn after the follower woken by the same append.
  platform::Result<platform::Inotify> created =
      platform::Inotify::create(platform::Readable::Turn::kLast);
  if (!created.ok()) cannotWatch(directory, created.status().message());
  platform::Inotify& watcher = created.value();
  platform::EventLoop& loop = platform::EventLoop::current();
  loop.spawn(forwardNewLogs(watcher, newLogNotifier));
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

bool isLogFileName(std::string_view path) {
  // Same as searching for "log_.*\.txt": the leftmost "log_" of a line leaves the most room for a
  // ".txt" after it, and "." matches anything but a line feed, so only a line feed can end a try.
  constexpr std::string_view kHead = "log_";
  constexpr std::string_view kTail = ".txt";
  size_t from = 0;
  for (;;) {
    const size_t head = path.find(kHead, from);
    if (head == std::string_view::npos) return false;
    const size_t rest = head + kHead.size();
    const size_t lineEnd = path.find('\n', rest);
    const std::string_view line = path.substr(
        rest, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - rest);
    if (line.find(kTail) != std::string_view::npos) return true;
    if (lineEnd == std::string_view::npos) return false;
    from = lineEnd + 1;
  }
}

}  // namespace logintake
