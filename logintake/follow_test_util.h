// Test helpers for the follower and reader tests: a fresh temp dir, captured stderr, taking what a
// task offers on the event loop, and looks into /proc at the process's own descriptors.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "logintake/file_follower.h"
#include "platform/change_notices.h"
#include "platform/event_loop.h"
#include "platform/queue.h"
#include "platform/test_support.h"

namespace logintake::test {

using platform::test::eventually;
using platform::test::TempDir;
using platform::test::unreadNotices;

// Sends fd 2 to a file for the life of the object, so tests can read what was logged.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& file) : file_(file) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // The messages logged so far, each line without its date-time prefix and newline.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.substr(platform::test::timePrefixLength(line)));
    }
    return out;
  }
  bool logged(const std::string& message) const { return count(message) > 0; }
  // How many times `message` was logged.
  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const std::string& m : messages()) n += m == message;
    return n;
  }

 private:
  std::string file_;
  int saved_;
};

// Kept: what the taker makes of the item at once, before the sender runs again (a std::string
// for a view into the sender's buffer).
template <class T, class Kept>
platform::Task<> takeOrGiveUp(platform::Queue<T>& queue, platform::Queue<bool>& giveUp,
                              std::optional<Kept>& got) {
  std::variant<T, bool> item = co_await platform::receiveEither(queue, giveUp);
  if (item.index() == 0) got.emplace(std::move(std::get<0>(item)));
}

// The item offered on `queue` right now, taken by a task on `loop`; nothing when none is offered,
// in which case the taker ends rather than take a later item unseen.
template <class T, class Kept = T>
std::optional<Kept> takeOffered(platform::EventLoop& loop, platform::Queue<T>& queue) {
  platform::Queue<bool> giveUp;
  std::optional<Kept> got;
  loop.spawn(takeOrGiveUp<T, Kept>(queue, giveUp, got));
  loop.runUntilIdle();
  if (!got) {
    loop.spawn([](platform::Queue<bool>& q) -> platform::Task<> { co_await q.send(true); }(giveUp));
    loop.runUntilIdle();
  }
  return got;
}

// For the child of a death test: the change notices that every follower and watcher of this test
// binary shares, inherited from the parent with whatever earlier tests left queued, are replaced.
inline void freshNotices() {
  if (!platform::ChangeNotices::renewShared().ok()) ::_exit(2);
}

inline void append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

inline size_t countEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline size_t openDescriptors() { return countEntries("/proc/self/fd"); }

// Followers share an inotify instance that outlives them; made here, before a test counts
// descriptors, the count taken before a follower and after it compares what the follower holds.
inline void makeSharedInstance() {
  platform::CancelEvent cancel;
  FileFollower first("log.txt", FileFollower::Start::kAtEnd, cancel);
}

// A subscriber of the change notices that asks to be woken for every record and counts them: the
// directory watcher's stand-in where a test needs another reader beside a follower.
class CountingSubscriber final : public platform::ChangeNotices::Subscriber {
 public:
  explicit CountingSubscriber(std::string_view role)
      : Subscriber(*platform::ChangeNotices::shared().value(), role) {}
  size_t count() const { return count_; }

 private:
  bool fold(const platform::Notice&) override {
    ++count_;
    return true;
  }
  size_t count_ = 0;
};

// The read offset of this process's descriptor open on `path`; -1 when none is.
inline long readOffset(const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    long pos;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return -1;
}

// The watches a follower holds on its file: the file's own, which tells its writes and where it is.
constexpr size_t kWatchesOfOneFollower = 1;

// How many inotify watches this process holds, over all its instances.
inline size_t inotifyWatches() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream info(e.path());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++n;
  }
  return n;
}

}  // namespace logintake::test
