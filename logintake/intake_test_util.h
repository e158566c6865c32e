// One agent's log intake on an event loop of its own, over a fresh log directory, for tests that
// act as the proxy and as the publisher around the real watcher, readLogs and followers: they
// change the directory, choose when the loop runs, and watch what is published and said.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "logintake/follow_test_util.h"
#include "logintake/log_directory_watcher.h"
#include "logintake/log_reader.h"
#include "metrics/payload.h"
#include "platform/change_notices.h"
#include "platform/event_loop.h"
#include "platform/queue.h"
#include "platform/task.h"

namespace logintake::test {

// Which reader of the shared change notices acts first on what one read told them both.
enum class First { kWatcher, kFollower };

class Intake {
 public:
  // `freshNotices`: over change notices of its own, so that nothing an earlier test left queued is
  // read; otherwise over the process's, whose records of watches given up since are dropped.
  explicit Intake(bool freshNotices = true) {
    if (freshNotices) {
      EXPECT_TRUE(platform::ChangeNotices::renewShared().ok());
    }
    ::mkdir(logs_.c_str(), 0755);
  }
  ~Intake() {
    for (const int fd : proxies_) ::close(fd);
  }
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Starts the watcher and readLogs, and hands readLogs today's path as start-up does; the
  // publisher takes every record from the start unless `busy`.
  void start(bool busy) {
    loop_.spawn(watch(logs_, newLogNotifier_, done_));
    loop_.spawn(readLogs(newLogNotifier_, metricHandler_));
    loop_.spawn([](platform::Queue<LogFile>& q, std::string today) -> platform::Task<> {
      LogFile file{std::move(today), false};
      co_await q.send(std::move(file));
    }(newLogNotifier_, today_));
    if (!busy) startPublisher();
    loop_.runUntilIdle();
  }
  // The publisher, from now on taking every record at once; records hold their number in fan1.
  void startPublisher() {
    loop_.spawn(
        [](platform::Queue<metrics::ProxyPayload>& q, std::vector<int>& out) -> platform::Task<> {
          for (;;) {
            metrics::ProxyPayload record = co_await q.receive();
            out.push_back(std::stoi(record.Fan1));
          }
        }(metricHandler_, published_));
  }

  // A writer of `path` as the proxy holds one: opened once (made if missing), appended to.
  int openWriter(const std::string& path) {
    proxies_.push_back(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    return proxies_.back();
  }
  void write(int writer, int record) {
    const std::string line = "{\"fan1\":\"" + std::to_string(record) + "\"}\n";
    ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Runs the loop until every task waits: whatever the kernel was told so far has been read and
  // acted on.
  void settle() { loop_.runUntilIdle(); }

  // Lets the reader that comes `first` act on what the change made the kernel say, holding the
  // other until `between` has run.
  void deliver(First first, const std::function<void()>& between) {
    platform::ChangeNotices& notices = *platform::ChangeNotices::shared().value();
    const char* second = first == First::kWatcher ? "follower" : "watcher";
    notices.hold(second);
    settle();
    between();
    notices.release(second);
    settle();
  }

  const std::vector<int>& published() {
    settle();
    return published_;
  }
  std::vector<std::string> said() const { return err_.messages(); }
  void forgetWhatWasSaid() { ::ftruncate(STDERR_FILENO, 0); }

  TempDir dir_;
  const std::string logs_ = dir_.file("logs");
  const std::string today_ = logs_ + "/log_2024-01-02.txt";
  const std::string tomorrow_ = logs_ + "/log_2024-01-03.txt";

 private:
  StderrCapture err_{dir_.file("stderr")};
  std::vector<int> proxies_;
  std::vector<int> published_;
  platform::Queue<LogFile> newLogNotifier_;
  platform::Queue<metrics::ProxyPayload> metricHandler_;
  platform::Queue<bool> done_;
  platform::EventLoop loop_;  // last: its tasks end before what they use
};

}  // namespace logintake::test
