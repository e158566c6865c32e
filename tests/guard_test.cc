// The guard of the log directory's path, seen through the real binary: what it costs beside busy
// directories, what it does where it may not watch, and that it leaves the job its watches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;

// How often process `pid` went to sleep and was woken again.
size_t wakes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return 0;
}

// The timers process `pid` holds: the guard's half-second look, while it looks.
size_t timers(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  size_t n = 0;
  for (const std::string& fd : listDir(fds)) {
    std::error_code ec;
    if (fs::read_symlink(fds + "/" + fd, ec).string() == "anon_inode:[timerfd]") ++n;
  }
  return n;
}

// A deployment in BASE: releases side by side in BASE/releases, BASE/current naming one, the log
// directory BASE/current/logs.
class Guard : public Pipeline {
 protected:
  void deploy(const std::string& at) {
    base = at;
    fs::create_directories(base + "/releases/v1/logs");
    fs::create_directories(base + "/releases/v2/logs");
    fs::create_directory_symlink("releases/v1", base + "/current");
    logs = base + "/current/logs";
    today = logs + "/log_" + utcToday() + ".txt";
  }
  // `ln -sfn` repoints a link by renaming a new one over it; `mv -T` as a deploy script does.
  static bool repoint(const std::string& link, const std::string& target, bool withMv) {
    if (!withMv) return run({"ln", "-sfn", target, link});
    return run({"ln", "-s", target, link + ".new"}) && run({"mv", "-T", link + ".new", link});
  }
  // Waits for the agent to end with status 1, its last line `line`.
  void expectEnd(const std::string& line) {
    ASSERT_EQ(agent->waitExit(), 1) << agent->stderrText();
    const std::string log = agent->stderrWithoutTimes();
    EXPECT_EQ(log.substr(log.rfind('|')), "|" + line + "\n") << log;
  }
  std::string unwatchedLine(const std::string& part, const std::string& text) const {
    return "Cannot watch log directory " + logs + " for removal or replacement: cannot watch " +
           part + ": " + text + "\n";
  }

  std::string base;
};

// Creations and removals as fast as two threads go, in the directory that holds the link and in
// the release that holds the log directory: the agent is not woken for any of them.
TEST_F(Guard, BusyDirectoriesOnTheWayDoNotWakeTheAgent) {
  deploy(dir / "srv");
  startFollowing();
  constexpr size_t kRounds = 20000;  // a creation and a removal each
  const std::vector<std::string> busy = {base + "/churn", base + "/releases/v1/churn"};
  const size_t before = wakes(agent->pid());
  std::vector<std::thread> threads;
  for (const std::string& path : busy) {
    threads.emplace_back([&path] {
      for (size_t i = 0; i < kRounds; ++i) {
        std::ofstream{path};
        ::unlink(path.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const size_t woken = wakes(agent->pid()) - before;
  const size_t changes = 2 * kRounds * busy.size();
  EXPECT_LT(woken, changes / 1000) << woken << " wakes for " << changes << " changes";
  // Still on guard.
  ASSERT_TRUE(repoint(base + "/current", "releases/v2", false));
  expectEnd("Log directory " + logs + " was replaced");
}

// The service's user may search a directory on the way but not list it, so that it cannot watch
// it: said once, and looked at every half second, a deploy there is still told.
TEST_F(Guard, APartThatCannotBeWatchedIsLookedAtEveryHalfSecond) {
  letServiceUserIn();
  struct Case {
    const char* name;
    bool releaseInPlace;  // the release made in srv itself, closed too, rather than in releases/
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the link in it repointed by ln -sfn", false,
       [this] { ASSERT_TRUE(repoint(base + "/current", "releases/v2", false)); }},
      {"the link in it repointed by mv -T", false,
       [this] { ASSERT_TRUE(repoint(base + "/current", "releases/v2", true)); }},
      // No watch can tell: the release and the directory that holds it are both closed.
      {"the release in it moved away and made anew", true,
       [this] {
         fs::rename(base + "/v1", base + "/v1.old");
         fs::create_directories(base + "/v1/logs");
       }},
      // Watched from the next look on, with no tick left.
      {"opened to the user, then the link repointed", false,
       [this] {
         ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
         ASSERT_TRUE(eventually([&] { return timers(agent->pid()) == 0; }));
         ASSERT_TRUE(repoint(base + "/current", "releases/v2", false));
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string srv = dir / ("srv" + std::to_string(round++));
    if (c.releaseInPlace) {
      base = srv;
      fs::create_directories(base + "/v1/logs");
      ASSERT_EQ(::chmod((base + "/v1").c_str(), 0711), 0);
      fs::create_directory_symlink("v1", base + "/current");
      logs = base + "/current/logs";
      today = logs + "/log_" + utcToday() + ".txt";
    } else {
      deploy(srv);
    }
    ASSERT_EQ(::chmod(srv.c_str(), 0711), 0);
    startFollowing({.via = kAsServiceUser});
    ASSERT_TRUE(agent->waitForStderr(unwatchedLine(srv, "permission denied")))
        << agent->stderrText();
    EXPECT_TRUE(eventually([&] { return timers(agent->pid()) == 1; }));
    appendFile(today, fanLine(3100 + round));
    ASSERT_TRUE(metricsShow(fanSeries(3100 + round))) << agent->stderrText();
    c.change();
    expectEnd("Log directory " + logs + " was replaced");
    const std::string log = agent->stderrText();
    EXPECT_EQ(log.find("for removal or replacement"), log.rfind("for removal or replacement"))
        << log;
  }
}

// With two or three inotify watches for the user, the log directory's and the followed file's
// come first; the guard says what it does not watch and looks at the path every half second. With
// just enough for the watcher's and all of the guard's, the follower, which asks last, is given
// the guard's back.
TEST_F(Guard, TheJobsWatchesComeFirst) {
  const std::string limit = "/proc/sys/user/max_inotify_watches";
  if (!run({"unshare", "-U", "-r", "sh", "-c", "echo 2 >" + limit})) {
    GTEST_SKIP() << "no user namespace of the test's own, or its watch limit cannot be set";
  }
  // The guard's watches in this layout: the directories on the way to BASE, then `current`,
  // `releases`, the release and its `logs`.
  const int guardFits = 1 + static_cast<int>(guardWatches(dir / "limit")) + 4;
  for (const int watches : {2, 3, guardFits}) {
    SCOPED_TRACE(watches);
    deploy(dir / ("limit" + std::to_string(watches)));
    const std::vector<std::string> within = {
        "unshare", "-U", "-r",
        "sh",      "-c", "echo " + std::to_string(watches) + " >" + limit + " && exec \"$@\"",
        "sh"};
    startFollowing({.via = within});
    appendFile(today, fanLine(4000 + watches));
    ASSERT_TRUE(metricsShow(fanSeries(4000 + watches))) << agent->stderrText();
    const std::string topmost = "/" + std::next(fs::path(dir.path()).begin())->string();
    const std::string tomorrow = logs + "/log_2099-01-01.txt";
    appendFile(tomorrow, fanLine(5000 + watches));
    ASSERT_TRUE(agent->waitForStderr(seekedFromStartLine(tomorrow) + "\n")) << agent->stderrText();
    ASSERT_TRUE(metricsShow(fanSeries(5000 + watches))) << agent->stderrText();
    ASSERT_TRUE(agent->waitForStderr(unwatchedLine(topmost, "no space left on device")))
        << agent->stderrText();
    ASSERT_TRUE(repoint(base + "/current", "releases/v2", true));
    expectEnd("Log directory " + logs + " was replaced");
    const std::string log = agent->stderrText();
    EXPECT_EQ(log.find("Stopping tail"), std::string::npos) << log;
  }
}

// An empty log directory that some process is in (a shell's working directory) gives no notice when
// it is removed or another is renamed over it: the agent, waiting for today's file there, would
// wait in a directory nothing can be written to any more. It looks while the directory is empty.
TEST_F(Guard, AnEmptyLogDirectoryInUseReplacedIsToldWhileTheAgentWaits) {
  letServiceUserIn();
  const std::function<void(const std::string& logs)> replacements[] = {
      [](const std::string& logs) {
        fs::remove(logs);
        fs::create_directory(logs);
      },
      [](const std::string& logs) {
        fs::create_directory(logs + ".new");
        fs::rename(logs + ".new", logs);
      },
  };
  int round = 0;
  for (const auto& replace : replacements) {
    SCOPED_TRACE(round);
    deploy(dir / ("e" + std::to_string(round++)));
    const std::string release = base + "/releases/v1/logs";
    const int inUse = ::open(release.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(inUse, 0);
    start({.via = kAsServiceUser});
    ASSERT_TRUE(agent->waitForStderr("Waiting for " + today + " to appear...\n"))
        << agent->stderrText();
    replace(release);
    expectEnd("Log directory " + logs + " was replaced");
    ::close(inUse);
  }
}

// A new release the service's user may not enter is no release gone: the line says what is true.
TEST_F(Guard, ALogDirectoryOutOfReachIsNotCalledGone) {
  letServiceUserIn();
  struct Case {
    const char* name;
    std::function<void(const std::string& release)> make;
    std::string said;
  };
  const Case cases[] = {
      {"closed to the user",
       [](const std::string& r) {
         fs::create_directories(r + "/logs");
         ASSERT_EQ(::chmod(r.c_str(), 0700), 0);
       },
       "cannot be reached any more: permission denied"},
      {"without logs", [](const std::string& r) { fs::create_directory(r); },
       "is gone: no such file or directory"},
      {"a file in its place", [](const std::string& r) { appendFile(r, ""); },
       "is gone: not a directory"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deploy(dir / ("d" + std::to_string(round++)));
    startFollowing({.via = kAsServiceUser});
    c.make(base + "/releases/v3");
    ASSERT_TRUE(repoint(base + "/current", "releases/v3", true));
    expectEnd("Log directory " + logs + " " + c.said);
  }
}

}  // namespace
}  // namespace agent_test
