// A long run of day switches under load through the real binary: what the agent holds (open
// descriptors, inotify watches, threads, resident memory) must be the same after thousands of
// switches as after the first few. AGENT_SOAK_SWITCHES sets the number of switches (default 2000).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // freed memory sits in the runtime's quarantine
#else
constexpr bool kSanitized = false;
#endif

int soakSwitches() {
  const char* text = std::getenv("AGENT_SOAK_SWITCHES");
  const long n = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return n > 0 ? static_cast<int>(n) : 2000;
}

struct Holdings {
  size_t fds, watches, threads, rssKiB;
};

Holdings holdings(pid_t pid) {
  return {openFdCount(pid), inotifyWatchCount(pid), threadCount(pid),
          statusKiB(pid, "VmRSS").value_or(0)};
}

// What the agent holds once at rest. A look at the log directory after a removal there, or a
// rewrite of the metrics file, holds a descriptor for a moment: two samples in a row must agree.
Holdings atRest(pid_t pid) {
  Holdings last = holdings(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(10ms);
    const Holdings now = holdings(pid);
    if (now.fds == last.fds && now.watches == last.watches && now.threads == last.threads) {
      return now;
    }
    last = now;
  }
  return last;
}

using Soak = Pipeline;

TEST_F(Soak, DaySwitchesUnderLoadKeepDescriptorsThreadsAndMemoryConstant) {
  constexpr int kWarmUp = 50;
  const int switches = soakSwitches();
  startFollowing();
  const pid_t pid = agent->pid();

  std::string current = today;
  Holdings before{};
  for (int day = 1; day <= kWarmUp + switches; ++day) {
    // The new day starts while the reader is still busy with a burst of the old day's lines, so
    // the switch often has to cancel a reader in the middle of a hand-over.
    std::string burst;
    for (int i = 0; i < 10; ++i) burst += "proxy noise without a status object\n" + fanLine(-day);
    appendFile(current, burst);
    const std::string next = logs + "/log_day" + std::to_string(day) + ".txt";
    appendFile(next, "");
    ASSERT_TRUE(agent->waitForStderr(seekedFromStartLine(next) + "\n")) << "switch " << day;
    // The old reader has ended by now; only the new file's record can be the last one.
    appendFile(next, fanLine(day));
    ASSERT_TRUE(metricsShow(fanSeries(day))) << "switch " << day;
    ::unlink(current.c_str());
    current = next;
    if (day == kWarmUp) before = atRest(pid);
  }
  const Holdings after = atRest(pid);
  std::printf(
      "%d switches: descriptors %zu -> %zu, inotify watches %zu -> %zu, threads %zu -> %zu, "
      "VmRSS %zu -> %zu KiB\n",
      switches, before.fds, after.fds, before.watches, after.watches, before.threads, after.threads,
      before.rssKiB, after.rssKiB);
  EXPECT_EQ(after.fds, before.fds);
  EXPECT_EQ(after.watches, before.watches);
  EXPECT_EQ(after.watches, 2 + guardWatches(logs))
      << "the log directory's for its entries, the current file's, and its guard's on every "
         "directory from the root to the log directory";
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.threads, 1u) << "every task runs on the event loop's one thread";
  // Room for allocator slack; a leak of a few KiB per switch (a stack, a read buffer) exceeds it
  // over the default number of switches.
  if (!kSanitized) {
    EXPECT_LE(after.rssKiB, before.rssKiB + 4096);
  }
  EXPECT_FALSE(agent->waitExit(10ms).has_value()) << agent->stderrText();
}

}  // namespace
}  // namespace agent_test
