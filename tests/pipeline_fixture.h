// A running agent on a temporary log directory and metrics path, with helpers to write proxy log
// lines and wait for what the agent makes of them.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include "tests/agent_process.h"

namespace agent_test {

// Today's date in UTC, which is the agent's local zone in these tests.
inline std::string utcToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The watches the log directory's guard holds for `path`, absolute and reached through no link:
// one on each directory on the way and on the directory itself, each for its own end; none on the
// root.
inline size_t guardWatches(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

struct BladeStatus {
  std::string fan1 = "1200", fan2 = "1300", temp = "45.5", v = "1.2.3", colour = "red",
              sequence = "solid";
};

// A proxy log line that carries `s` as its status object, with the proxy's own text around it.
inline std::string statusLine(const BladeStatus& s) {
  return "2026/12/15 10:00:00 [proxy] blade status " + std::string("{\"fan1\":\"") + s.fan1 +
         "\",\"fan2\":\"" + s.fan2 + "\",\"temp\":\"" + s.temp + "\",\"v\":\"" + s.v +
         "\",\"colour\":\"" + s.colour + "\",\"sequence\":\"" + s.sequence + "\"}\n";
}

inline std::string fanLine(int fan1) {
  BladeStatus s;
  s.fan1 = std::to_string(fan1);
  return statusLine(s);
}

inline std::string fanSeries(int fan1) {
  return "blade_fan_speed_rpm{fan=\"1\"} " + std::to_string(fan1) + ".0\n";
}

class Pipeline : public ::testing::Test {
 protected:
  Pipeline() {
    ::mkdir(logs.c_str(), 0755);
    ::mkdir((dir / "metrics").c_str(), 0755);
  }

  // Lets the service user (kAsServiceUser) reach the test's directory and write its metrics
  // directory, as the packaged service may; the log directory and its files stay root's.
  void letServiceUserIn() {
    const passwd* user = ::getpwnam("nobody");
    const group* group = ::getgrnam("nogroup");
    ASSERT_TRUE(user != nullptr && group != nullptr) << "no user nobody:nogroup";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "metrics").c_str(), user->pw_uid, group->gr_gid), 0);
  }

  void start(Launch launch = {}) {
    if (launch.args.empty()) launch.args = {"-log_directory", logs, "-metrics_filename", metrics};
    launch.env.emplace_back("TZ", "UTC");
    agent = std::make_unique<AgentProcess>(launch);
  }
  // Starts on an existing today's file and waits until its follower sits at its end and the
  // log directory is watched.
  void startFollowing(Launch launch = {}) {
    appendFile(today, "");
    start(launch);
    ASSERT_TRUE(agent->waitForStderr(seekedLine(today) + "\n")) << agent->stderrText();
    ASSERT_TRUE(waitForWatch(agent->pid(), logs));
  }
  // Waits until the metrics file holds `text`.
  bool metricsShow(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          auto content = readFile(metrics);
          return content && content->find(text) != std::string::npos;
        },
        limit);
  }

  TempDir dir;
  std::string logs = dir / "logs";
  std::string metrics = dir / "metrics/blade.prom";
  std::string today = logs + "/log_" + utcToday() + ".txt";
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace agent_test
