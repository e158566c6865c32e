// What a busy host does to the kernel's queue of change notices, tested at its limit: the queue
// made small for the agent (the limit is read when an instance is made, so it is lowered for the
// agent's start only, and restored at once), then filled the ways a real host fills it. These tests
// change a setting of the whole machine for a moment and run alone (RUN_SERIAL), as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/fault_soak/queue_limit.h"
#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

// The kernel's limit of queued notices for the instances made while it is set: through the fault
// soak's own turn-taking, so that no soak running beside these tests keeps a value set here.
class QueueLimit {
 public:
  explicit QueueLimit(int events) : set_(limit_.lower(events).empty()) {}
  bool set() const { return set_; }

 private:
  fault_soak::QueueLimit limit_;
  bool set_;
};

class BusyHost : public Pipeline {
 protected:
  // Starts the agent on today's file with a queue of `limit` notices, and waits until it follows.
  void startWithQueueOf(int limit) {
    QueueLimit small(limit);
    if (!small.set()) GTEST_SKIP() << "cannot set the kernel's limit of queued notices (not root?)";
    startFollowing();
  }
  // Entries that are no log files, made one after another: more records than the small queue keeps.
  void makeEntries(int n, const std::string& prefix = "junk-") {
    for (int i = 0; i < n; ++i) appendFile(logs + "/" + prefix + std::to_string(i), "");
  }
  void stop() { ASSERT_EQ(::kill(agent->pid(), SIGSTOP), 0); }
  void resume() { ASSERT_EQ(::kill(agent->pid(), SIGCONT), 0); }

  std::string lostLine(const std::string& found) const {
    return found.empty() ? "After lost notices, no new log file came into " + logs + "\n"
                         : "After lost notices, following " + found + ", which came into " + logs +
                               " meanwhile\n";
  }
  static constexpr int kSmallQueue = 64;
  const std::string next = logs + "/log_2100-01-01.txt";
};

// The followed file goes ("Stopping tail"); then the queue overflows while the agent is stopped.
// A follower that has stopped holds nobody back: the agent looks at the directory again, and
// follows the new day's file, whether it came during the loss or after it.
TEST_F(BusyHost, AfterTheFollowedFileWentAnOverflowLosesNoDay) {
  for (const bool duringTheLoss : {true, false}) {
    SCOPED_TRACE(duringTheLoss ? "the new day made during the loss" : "the new day made after it");
    ::unlink(next.c_str());
    startWithQueueOf(kSmallQueue);
    if (IsSkipped()) return;
    appendFile(today, fanLine(1));
    ASSERT_TRUE(metricsShow(fanSeries(1))) << agent->stderrText();
    ASSERT_EQ(::unlink(today.c_str()), 0);
    ASSERT_TRUE(agent->waitForStderr("Stopping tail as file no longer exists: " + today + "\n"));
    stop();
    makeEntries(4 * kSmallQueue);
    if (duringTheLoss) appendFile(next, fanLine(2));
    resume();
    ASSERT_TRUE(agent->waitForStderr(lostLine(duringTheLoss ? next : ""))) << agent->stderrText();
    if (!duringTheLoss) appendFile(next, fanLine(2));
    EXPECT_TRUE(agent->waitForStderr(seekedFromStartLine(next) + "\n")) << agent->stderrText();
    EXPECT_TRUE(metricsShow(fanSeries(2))) << agent->stderrText();
    agent.reset();
    for (const std::string& name : listDir(logs)) ::unlink((logs + "/" + name).c_str());
  }
}

// The agent stopped while the proxy writes today's file and a burst of entries overflows the queue:
// today's records are all published, then the new day's file made meanwhile is followed from its
// start; one moved in meanwhile holds lines from before, and is followed from its end.
TEST_F(BusyHost, AnOverflowWhileStoppedIsLookedAtAgain) {
  for (const bool movedIn : {false, true}) {
    SCOPED_TRACE(movedIn ? "moved in" : "made");
    // Made before the agent starts, and a tick of the clock that stamps files before it: a file
    // moved in holds lines older than the loss.
    appendFile(dir / "elsewhere", fanLine(9999));
    struct stat made;
    ASSERT_EQ(::stat((dir / "elsewhere").c_str(), &made), 0);
    ASSERT_TRUE(eventually([&] {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > made.st_ctim.tv_sec ||
             (now.tv_sec == made.st_ctim.tv_sec && now.tv_nsec > made.st_ctim.tv_nsec);
    }));
    startWithQueueOf(kSmallQueue);
    if (IsSkipped()) return;
    platform::UniqueFd proxy(::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(proxy.valid());
    stop();
    std::string burst;
    for (int i = 1; i <= 500; ++i) burst += fanLine(i);
    ASSERT_EQ(::write(proxy.get(), burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    makeEntries(4 * kSmallQueue);
    if (movedIn) {
      ASSERT_EQ(std::rename((dir / "elsewhere").c_str(), next.c_str()), 0);
    } else {
      appendFile(next, fanLine(1001));
    }
    resume();
    ASSERT_TRUE(agent->waitForStderr(lostLine(next))) << agent->stderrText();
    EXPECT_TRUE(
        agent->waitForStderr((movedIn ? seekedLine(next) : seekedFromStartLine(next)) + "\n"))
        << agent->stderrText();
    if (movedIn) appendFile(next, fanLine(1001));
    EXPECT_TRUE(metricsShow(fanSeries(1001))) << agent->stderrText();
    const std::string said = agent->stderrText();
    EXPECT_NE(said.find("error: inotify queue overflowed: changes were lost\n"), std::string::npos)
        << said;
    agent.reset();
    for (const std::string& name : listDir(logs)) ::unlink((logs + "/" + name).c_str());
    ::unlink((dir / "elsewhere").c_str());
  }
}

// The look after lost notices cannot list the log directory, closed to the agent's user meanwhile:
// it says so, and goes on.
TEST_F(BusyHost, ALookAfterLostNoticesThatCannotListTheDirectoryIsSaid) {
  letServiceUserIn();
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  {
    QueueLimit small(kSmallQueue);
    if (!small.set()) GTEST_SKIP() << "cannot set the kernel's limit of queued notices (not root?)";
    startFollowing({.via = kAsServiceUser});
  }
  stop();
  makeEntries(4 * kSmallQueue);
  ASSERT_EQ(::chmod(logs.c_str(), 0711), 0);
  resume();
  EXPECT_TRUE(agent->waitForStderr("After lost notices, cannot look at " + logs +
                                   " again: permission denied\n"))
      << agent->stderrText();
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  appendFile(today, fanLine(7));
  EXPECT_TRUE(metricsShow(fanSeries(7))) << agent->stderrText();
}

// While the agent publishes a backlog, the proxy writes two files of the log directory in turn, as
// fast as it can, and a new day's file comes in the middle of it: the new day is followed once the
// backlog is published, and nothing of today's file is lost.
TEST_F(BusyHost, ABusyPublisherMissesNoNewDay) {
  startWithQueueOf(1024);
  if (IsSkipped()) return;
  // The test's own count of the agent's rewrites is not to overflow: its queue is made large.
  std::optional<RenameCounter> counter;
  {
    QueueLimit large(1 << 20);
    counter.emplace(dir / "metrics", "blade.prom");
  }
  RenameCounter& renames = *counter;
  platform::UniqueFd proxy(::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  platform::UniqueFd access(
      ::open((logs + "/access.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(proxy.valid() && access.valid());
  constexpr int kBacklog = 20000;
  std::string burst;
  for (int i = 1; i <= kBacklog; ++i) burst += fanLine(i);
  ASSERT_EQ(::write(proxy.get(), burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  // The storm: one line to each file in turn, for a second and a half, the new day's file made
  // half way.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  bool made = false;
  for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
    const int fd = n % 2 == 0 ? proxy.get() : access.get();
    ASSERT_EQ(::write(fd, "noise\n", 6), 6);
    if (!made && std::chrono::steady_clock::now() > end - 750ms) {
      appendFile(next, fanLine(kBacklog + 1));
      made = true;
    }
  }
  EXPECT_TRUE(agent->waitForStderr(seekedFromStartLine(next) + "\n", 60s)) << agent->stderrText();
  EXPECT_TRUE(metricsShow(fanSeries(kBacklog + 1), 60s)) << agent->stderrText();
  EXPECT_TRUE(renames.waitFor(kBacklog + 1, 60s)) << renames.count();
  EXPECT_EQ(agent->stderrText().find("lost"), std::string::npos) << agent->stderrText();
}

}  // namespace
}  // namespace agent_test
