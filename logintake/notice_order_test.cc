// The directory watcher's notice and the follower's own, delivered in each order they can come:
// the real watcher, readLogs and its followers on one loop, with the test as the proxy (it writes
// numbered status lines through its own descriptor) and as the publisher (it takes every record,
// or, busy, none until the end). The test holds one of the two readers of the shared change
// notices while the other acts on what one read gave them both, then lets it go, with the proxy
// writing in between; no sleep decides the order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

namespace logintake {
namespace {

using platform::test::seekedFromStartLine;
using platform::test::seekedLine;

enum class First { kWatcher, kFollower };

// One agent's log intake on a loop of its own, over a fresh log directory.
class Intake {
 public:
  Intake() {
    EXPECT_TRUE(platform::ChangeNotices::renewShared().ok());
    ::mkdir(logs_.c_str(), 0755);
  }
  ~Intake() {
    for (const int fd : proxies_) ::close(fd);
  }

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

  test::TempDir dir_;
  const std::string logs_ = dir_.file("logs");
  const std::string today_ = logs_ + "/log_2024-01-02.txt";
  const std::string tomorrow_ = logs_ + "/log_2024-01-03.txt";

 private:
  test::StderrCapture err_{dir_.file("stderr")};
  std::vector<int> proxies_;
  std::vector<int> published_;
  platform::Queue<LogFile> newLogNotifier_;
  platform::Queue<metrics::ProxyPayload> metricHandler_;
  platform::Queue<bool> done_;
  platform::EventLoop loop_;  // last: its tasks end before what they use
};

struct Scenario {
  const char* name;
  bool todayAtStart;  // false: the agent waits for today's file
  // Done once records 1 and 2 are written (or, without today's file, instead of them): what
  // changes the directory. Returns the writer the proxy goes on with.
  std::function<int(Intake&, int proxy)> change;
  // Where the proxy writes between the two deliveries, and where once both readers have acted
  // and every record before has been taken.
  std::function<void(Intake&, int proxy)> between;
  std::function<void(Intake&, int proxy)> after;
  std::function<std::vector<int>(First, bool busy)> published;
  std::function<std::vector<std::string>(const Intake&)> said;
};

const std::vector<int> kAll = {1, 2, 3, 4};
void write3(Intake& in, int proxy) { in.write(proxy, 3); }
void write4(Intake& in, int proxy) { in.write(proxy, 4); }
std::vector<int> all(First, bool) { return kAll; }

const Scenario kScenarios[] = {
    {"renamed to another matching name", true,
     [](Intake& in, int proxy) {
       std::rename(in.today_.c_str(), (in.today_ + ".1").c_str());
       return proxy;
     },
     write3, write4, all,
     [](const Intake& in) {
       return std::vector<std::string>{"Following " + in.today_ + " under its new name " +
                                       in.today_ + ".1"};
     }},
    {"linked under another matching name, then its old name removed", true,
     [](Intake& in, int proxy) {
       ::link(in.today_.c_str(), (in.today_ + ".1").c_str());
       ::unlink(in.today_.c_str());
       return proxy;
     },
     write3, write4, all,
     [](const Intake& in) {
       return std::vector<std::string>{"Following " + in.today_ + " under its new name " +
                                       in.today_ + ".1"};
     }},
    // The newcomer is followed from its end: its record 90 from before the move is not read, nor
    // record 3 unless the switch to it was made before.
    {"another file renamed over it", true,
     [](Intake& in, int) {
       const std::string incoming = in.dir_.file("incoming");
       in.write(in.openWriter(incoming), 90);
       std::rename(incoming.c_str(), in.today_.c_str());
       return in.openWriter(in.today_);
     },
     write3, write4,
     [](First first, bool busy) {
       return first == First::kWatcher && !busy ? kAll : std::vector<int>{1, 2, 4};
     },
     [](const Intake& in) {
       return std::vector<std::string>{"Stopping tail as file no longer exists: " + in.today_,
                                       seekedLine(in.today_)};
     }},
    {"removed, then made anew", true,
     [](Intake& in, int) {
       ::unlink(in.today_.c_str());
       return in.openWriter(in.today_);
     },
     write3, write4, all,
     [](const Intake& in) {
       return std::vector<std::string>{"Stopping tail as file no longer exists: " + in.today_,
                                       seekedFromStartLine(in.today_)};
     }},
    // Start-up's path and the watcher's both name it: read once, from its first line.
    {"made while waited for", false,
     [](Intake& in, int) {
       const int proxy = in.openWriter(in.today_);
       in.write(proxy, 1);
       in.write(proxy, 2);
       return proxy;
     },
     write3, write4, all,
     [](const Intake& in) { return std::vector<std::string>{seekedFromStartLine(in.today_)}; }},
    // Copied and truncated, refilled with record 3, then the next day's file made with record 4:
    // the refilled line is read whichever comes first.
    {"truncated and refilled, then a new day's file", true,
     [](Intake& in, int proxy) {
       ::truncate(in.today_.c_str(), 0);
       in.write(proxy, 3);
       const int next = in.openWriter(in.tomorrow_);
       in.write(next, 4);
       return next;
     },
     [](Intake& in, int next) { in.write(next, 5); },
     [](Intake& in, int next) { in.write(next, 6); },
     [](First, bool) { return std::vector<int>{1, 2, 3, 4, 5, 6}; },
     [](const Intake& in) {
       return std::vector<std::string>{"Re-opening truncated file " + in.today_ + " ...",
                                       "Successfully reopened truncated " + in.today_,
                                       seekedFromStartLine(in.tomorrow_)};
     }},
};

TEST(NoticeOrder, EveryRecordOnceAndEveryStateSaidWhicheverNoticeComesFirst) {
  for (const Scenario& s : kScenarios) {
    for (const First first : {First::kWatcher, First::kFollower}) {
      for (const bool busy : {false, true}) {
        SCOPED_TRACE(std::string(s.name) +
                     (first == First::kWatcher ? ", watcher first" : ", follower first") +
                     (busy ? ", publisher busy" : ""));
        Intake in;
        int proxy = -1;
        if (s.todayAtStart) proxy = in.openWriter(in.today_);
        in.start(busy);
        if (s.todayAtStart) {
          in.write(proxy, 1);
          in.write(proxy, 2);
        }
        in.settle();
        in.forgetWhatWasSaid();
        proxy = s.change(in, proxy);
        in.deliver(first, [&] { s.between(in, proxy); });
        if (busy) in.startPublisher();
        in.settle();
        s.after(in, proxy);
        EXPECT_EQ(in.published(), s.published(first, busy));
        EXPECT_EQ(in.said(), s.said(in));
      }
    }
  }
}

}  // namespace
}  // namespace logintake
