// New daily log files in the log directory, seen through the real binary.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

using Watcher = Pipeline;

std::string seeked(const std::string& path) { return seekedLine(path) + "\n"; }
std::string seekedFromStart(const std::string& path) { return seekedFromStartLine(path) + "\n"; }

TEST_F(Watcher, ANewLogFileReplacesTheCurrentOne) {
  startFollowing();
  const std::string tomorrow = logs + "/log_2099-01-01.txt";
  // Written as the file is made, before the follower can open it: the day's first record.
  appendFile(tomorrow, fanLine(7777));
  ASSERT_TRUE(agent->waitForStderr(seekedFromStart(tomorrow))) << agent->stderrText();
  ASSERT_TRUE(metricsShow(fanSeries(7777))) << agent->stderrText();
  // The old file is no longer read: a malformed payload there would end the agent.
  appendFile(today, "{\"fan1\": broken}\n");
  appendFile(tomorrow, fanLine(8888));
  ASSERT_TRUE(metricsShow(fanSeries(8888))) << agent->stderrText();
  EXPECT_FALSE(agent->waitExit(100ms).has_value()) << agent->stderrText();
}

TEST_F(Watcher, OnlyCreationsUnderMatchingNamesAreSent) {
  startFollowing();
  for (const char* name :
       {"LOG_2020-02-02.txt", "log_2020-02-02.TXT", "log_2020-02-02txt", "archive.txt", "notes"})
    appendFile(logs + "/" + name, "x\n");
  appendFile(today, "more\n");  // a write to a matching file is no creation
  ASSERT_EQ(std::rename((logs + "/notes").c_str(), (dir / "away").c_str()), 0);
  // Sent: moved in under a matching name, a dangling symbolic link, a plain new file.
  appendFile(dir / "incoming", "");
  ASSERT_EQ(std::rename((dir / "incoming").c_str(), (logs + "/log_moved.txt").c_str()), 0);
  ASSERT_TRUE(agent->waitForStderr(seeked(logs + "/log_moved.txt"))) << agent->stderrText();
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (logs + "/log_link.txt").c_str()), 0);
  ASSERT_TRUE(agent->waitForStderr("Waiting for " + logs + "/log_link.txt to appear...\n"));
  appendFile(logs + "/catalog_x.txt", "");
  ASSERT_TRUE(agent->waitForStderr(seekedFromStart(logs + "/catalog_x.txt")));
  // Paths are handed over in the order of their creation, so nothing else was sent before. Only
  // the first leaves a day's file, which is said.
  EXPECT_EQ(agent->stderrWithoutTimes(),
            "|" + seeked(today) + "|Switching from " + today + " to " + logs +
                "/log_moved.txt, which is not a later day's log file\n|" +
                seeked(logs + "/log_moved.txt") + "|Waiting for " + logs +
                "/log_link.txt to appear...\n" + "|" + seekedFromStart(logs + "/catalog_x.txt"));
}

TEST_F(Watcher, EventPathsComeFromTheCleanedDirectory) {
  ::mkdir((dir / "logs/sub").c_str(), 0755);
  struct Case {
    std::string directory;
    std::string cwd;
    std::string created;
    std::string announced;
  };
  const Case cases[] = {
      {"", logs, logs + "/log_a.txt", "./log_a.txt"},
      {".", logs, logs + "/log_b.txt", "./log_b.txt"},
      {dir.path() + "//logs/./sub/../", "", logs + "/log_c.txt", logs + "/log_c.txt"},
      {"sub/", logs, logs + "/sub/log_d.txt", "sub/log_d.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    start({.args = {"-log_directory=" + c.directory, "-metrics_filename", metrics}, .cwd = c.cwd});
    ASSERT_TRUE(agent->waitForStderr("Waiting for "));
    // The watcher's watch and the one of the follower that waits for today's file.
    ASSERT_TRUE(waitForWatch(agent->pid(), c.created.substr(0, c.created.rfind('/')), 2));
    appendFile(c.created, "");
    EXPECT_TRUE(agent->waitForStderr(seekedFromStart(c.announced))) << agent->stderrText();
    agent.reset();
  }
}

TEST_F(Watcher, AnUnwatchableDirectoryEndsTheAgent) {
  appendFile(dir / "plain", "");
  letServiceUserIn();
  ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);
  struct Case {
    std::string directory;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing", "no such file or directory"},
      {dir / "plain/sub", "not a directory"},
      // Read access taken from the service's user: every restart ends here.
      {dir / "closed", "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    start({.args = {"-log_directory", c.directory, "-metrics_filename", metrics},
           .via = kAsServiceUser});
    EXPECT_EQ(agent->waitExit(), 1);
    const std::string err = agent->stderrWithoutTimes();
    // The fatal line is the system's text alone, and last; the line before it names the directory.
    const std::string tail =
        "|Cannot watch log directory " + c.directory + ": " + c.error + "\n|" + c.error + "\n";
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    EXPECT_EQ(err.find("error:"), std::string::npos);
  }
}

TEST_F(Watcher, ARemovedOrReplacedDirectoryEndsTheAgentForItsSupervisorToRestart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& logs)> change;
    std::string line;
  };
  int held = -1;  // the proxy's log, open in the release that goes
  const Case cases[] = {
      {"removed", [](const std::string& d) { std::filesystem::remove_all(d); },
       "is gone: no such file or directory"},
      {"replaced by the next release behind its link",
       [this](const std::string& d) {
         std::filesystem::create_directory(dir / "release2");
         std::filesystem::create_directory_symlink(dir / "release2", dir / "next");
         std::filesystem::rename(dir / "next", d);
       },
       "was replaced"},
      // The link stays; the release it names goes, and no notice in the link's directory says so.
      {"its release removed behind the link",
       [this](const std::string&) { std::filesystem::remove_all(dir / "release1"); },
       "is gone: no such file or directory"},
      // The proxy holds its log open: the release's own removal is not told while it does.
      {"its release removed behind the link while the proxy writes to it",
       [this, &held](const std::string&) {
         held = ::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         std::filesystem::remove_all(dir / "release1");
       },
       "is gone: no such file or directory"},
      {"its release moved away behind the link",
       [this](const std::string&) {
         std::filesystem::rename(dir / "release1", dir / "release1.old");
       },
       "is gone: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs);
    std::filesystem::remove_all(dir / "release1.old");
    std::filesystem::remove_all(dir / "release1");
    std::filesystem::remove_all(dir / "release2");
    // Deployments point the log directory at a release through a symbolic link.
    std::filesystem::create_directory(dir / "release1");
    std::filesystem::create_directory_symlink(dir / "release1", logs);
    startFollowing();
    c.change(logs);
    const std::optional<int> status = agent->waitExit();
    // Closed only once the agent has ended, or the test would prove nothing.
    if (held >= 0) ::close(std::exchange(held, -1));
    ASSERT_EQ(status, 1) << agent->stderrText();
    const std::string log = agent->stderrWithoutTimes();
    EXPECT_EQ(log.substr(log.rfind('|')), "|Log directory " + logs + " " + c.line + "\n") << log;
  }
}

// Releases side by side in ROOT/releases, ROOT/current naming one: the log directory set to a
// path through the link, as a deployment lays it out.
class Deployed : public Pipeline {
 protected:
  void deploy(const std::string& root) {
    base = root;
    std::filesystem::create_directories(base + "/releases/v1/logs");
    std::filesystem::create_directories(base + "/releases/v2/logs");
    std::filesystem::create_directory_symlink("releases/v1", base + "/current");
    logs = base + "/current/logs";
    today = logs + "/log_" + utcToday() + ".txt";
  }
  // `ln -s TARGET NAME.new && mv -T NAME.new NAME`, the link swapped in one step.
  static bool swapLink(const std::string& target, const std::string& name) {
    return run({"ln", "-s", target, name + ".new"}) && run({"mv", "-T", name + ".new", name});
  }

  std::string base;
};

TEST_F(Deployed, TheLinkAboveTheLogDirectoryRepointedEndsTheAgent) {
  struct Case {
    const char* name;
    bool swap;  // a new link moved over the old one, rather than `ln -sfn`
    bool held;  // the proxy holds its log in the old release open
  };
  const Case cases[] = {
      {"ln -sfn", false, false},
      {"mv -T", true, false},
      {"ln -sfn, the log held open", false, true},
      {"mv -T, the log held open", true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deploy(dir / std::to_string(round++));
    startFollowing();
    appendFile(today, fanLine(round));
    ASSERT_TRUE(metricsShow(fanSeries(round))) << agent->stderrText();
    const int held = c.held ? ::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    const std::string current = base + "/current";
    ASSERT_TRUE(c.swap ? swapLink("releases/v2", current)
                       : run({"ln", "-sfn", "releases/v2", current}));
    const std::optional<int> status = agent->waitExit();
    // Closed only once the agent has ended, or the test would prove nothing.
    if (held >= 0) ::close(held);
    ASSERT_EQ(status, 1) << agent->stderrText();
    const std::string log = agent->stderrWithoutTimes();
    EXPECT_EQ(log.substr(log.rfind('|')), "|Log directory " + logs + " was replaced\n") << log;
    agent.reset();
  }
}

TEST_F(Deployed, TheLinkAboveRepointedToTheSameDirectoryChangesNothing) {
  deploy(dir.path());
  std::filesystem::create_directory(base + "/aliases");
  std::filesystem::create_directory_symlink("../releases/v1", base + "/aliases/live");
  startFollowing();
  ASSERT_TRUE(swapLink("aliases/live", base + "/current"));
  appendFile(today, fanLine(4242));
  ASSERT_TRUE(metricsShow(fanSeries(4242))) << agent->stderrText();
  EXPECT_FALSE(agent->waitExit(100ms).has_value()) << agent->stderrText();
  // The path now leads through aliases, which is watched from then on.
  ASSERT_TRUE(swapLink("../releases/v2", base + "/aliases/live"));
  ASSERT_EQ(agent->waitExit(), 1) << agent->stderrText();
  const std::string log = agent->stderrWithoutTimes();
  EXPECT_EQ(log.substr(log.rfind('|')), "|Log directory " + logs + " was replaced\n") << log;
}

// The service's user may pass through a directory on the way but not list it: that directory's
// entry goes unwatched, which the agent says once, and it follows the logs all the same.
TEST_F(Watcher, ADirectoryOnTheWayThatCannotBeWatchedIsSaidOnce) {
  letServiceUserIn();
  const std::string srv = dir / "srv";
  ASSERT_EQ(::mkdir(srv.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(srv.c_str(), 0711), 0);
  logs = srv + "/logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  today = logs + "/log_" + utcToday() + ".txt";
  startFollowing({.via = kAsServiceUser});
  const std::string said = "Cannot watch log directory " + logs +
                           " for removal or replacement: cannot watch " + srv +
                           ": permission denied\n";
  ASSERT_TRUE(agent->waitForStderr(said)) << agent->stderrText();
  appendFile(today, fanLine(5151));
  ASSERT_TRUE(metricsShow(fanSeries(5151))) << agent->stderrText();
  EXPECT_FALSE(agent->waitExit(100ms).has_value()) << agent->stderrText();
  const std::string log = agent->stderrText();
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// Whatever the old file holds up, the switch to a new day's file goes through at once: the old
// follower gives way between any two reads and never waits where a switch cannot reach it.
TEST_F(Watcher, ASwitchIsNotHeldUpByTheOldFile) {
  // The long line costs no disk on tmpfs, and the deadlines below leave room for a loaded machine:
  // an old follower stuck in open() or in the line would never switch at all.
  TempDir shm(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "");
  logs = shm / "logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  today = logs + "/log_" + utcToday() + ".txt";
  const std::string tomorrow = logs + "/log_2099-01-01.txt";
  // Made in the background while the agent is busy with the old file; dropped at the end.
  std::thread writer;
  std::atomic<bool> stopWriting{false};
  struct Case {
    const char* name;
    std::function<void()> holdUp;  // puts the old follower where it used to be stuck
  };
  const Case cases[] = {
      {"a named pipe under the day's name, which would block an open for ever",
       [&] {
         ASSERT_EQ(::mkfifo(today.c_str(), 0644), 0);
         start();
         ASSERT_TRUE(agent->waitForStderr("Cannot follow " + today +
                                          ": not a regular file; waiting for it to change...\n"))
             << agent->stderrText();
       }},
      {"a line of hundreds of MiB still being written",
       [&] {
         startFollowing();
         writer = std::thread([&] {
           const int fd = ::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
           const std::string chunk(4 << 20, 'x');
           for (int i = 0; i < 64 && !stopWriting; ++i)
             if (::write(fd, chunk.data(), chunk.size()) <= 0) break;
           ::close(fd);
         });
         // The follower is inside the line once the file outgrows what a read takes at once.
         ASSERT_TRUE(eventually([&] {
           struct stat st {};
           return ::stat(today.c_str(), &st) == 0 && st.st_size > (64 << 20);
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.holdUp();
    appendFile(tomorrow, "");
    EXPECT_TRUE(agent->waitForStderr(seekedFromStart(tomorrow), 10s)) << agent->stderrText();
    appendFile(tomorrow, fanLine(1701));
    EXPECT_TRUE(metricsShow(fanSeries(1701), 10s)) << agent->stderrText();
    stopWriting = true;
    if (writer.joinable()) writer.join();
    stopWriting = false;
    agent.reset();
    std::filesystem::remove(today);
    std::filesystem::remove(tomorrow);
    std::filesystem::remove(metrics);
  }
}

size_t countLinks(pid_t pid, const std::string& prefix) {
  size_t n = 0;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : listDir(fdDir)) {
    char target[4096];
    ssize_t len = ::readlink((fdDir + "/" + name).c_str(), target, sizeof target);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

TEST_F(Watcher, ManyDaySwitchesKeepOneFollowerAndLoseNoRecord) {
  constexpr int kSwitches = 1500;
  startFollowing();
  appendFile(today, fanLine(1));
  ASSERT_TRUE(metricsShow(fanSeries(1)));
  const size_t threads = threadCount(agent->pid());
  for (int day = 2; day <= kSwitches; ++day) {
    const std::string path = logs + "/log_day" + std::to_string(day) + ".txt";
    appendFile(path, "");
    ASSERT_TRUE(agent->waitForStderr(seekedFromStart(path))) << "switch " << day;
    appendFile(path, fanLine(day));
    ASSERT_TRUE(metricsShow(fanSeries(day))) << "switch " << day;
  }
  const pid_t pid = agent->pid();
  EXPECT_EQ(countLinks(pid, logs + "/"), 1u) << "exactly one open log file";
  EXPECT_EQ(countLinks(pid, "anon_inode:inotify"), 2u)
      << "the one the watcher and the follower share, and the guard's";
  EXPECT_EQ(inotifyWatchCount(pid), 2 + guardWatches(logs))
      << "on the directory (the watcher's and the follower's), on the current file, and the "
         "guard's on every directory below the root down to the log directory";
  EXPECT_EQ(threadCount(pid), threads);
}

}  // namespace
}  // namespace agent_test
