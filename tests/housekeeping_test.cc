// Log housekeeping beside a running agent: the README's recipes keep it on today's file and lose
// nothing; a log compressed, copied or unpacked inside the log directory takes it over, which it
// says, and does what the README says it does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipeline_fixture.h"
#include "tests/readme_block.h"

namespace agent_test {
namespace {

// The name of the daily log file `daysAgo` days before today, in UTC (the agent's zone here).
std::string dayLog(int daysAgo) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
  std::tm tm{};
  gmtime_r(&when, &tm);
  char name[32];
  std::strftime(name, sizeof name, "log_%Y-%m-%d.txt", &tm);
  return name;
}

// Sets a file's time of last write `hours` hours back.
void lastWrittenHoursAgo(const std::string& path, int hours) {
  const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(hours) * 3600;
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Housekeeping : public Pipeline {
 protected:
  // Debian's logrotate settings (without the files of other packages it includes) and the
  // README's stanza for the proxy's logs, on this test's directories.
  std::string logrotateConfig(const std::string& archive) {
    std::string config;
    std::ifstream debian("/etc/logrotate.conf");
    for (std::string line; std::getline(debian, line);)
      if (line.rfind("include", 0) != 0) config += line + "\n";
    std::optional<std::string> stanza = readmeBlock("tests/housekeeping_test.cc: logrotate");
    if (!stanza) return "";
    config += replaced(replaced(*stanza, "/opt/zel/network_proxy/current", logs),
                       "/opt/zel/network_proxy/archive", archive);
    return config;
  }
};

// Each recipe runs while the proxy writes today's file, with the two days before it still in the
// log directory (last written more than a day ago, as logrotate's minage wants). Every line of
// today's is published, the agent says nothing but its start, and the older days are in the
// archive, compressed, and gone from the log directory.
TEST_F(Housekeeping, TheReadmeRecipesKeepTheAgentOnTodaysFileAndLoseNothing) {
  struct Case {
    const char* recipe;
    std::vector<std::string> archived;  // the names in the archive, for the days 2 and 1 ago
  };
  const Case cases[] = {
      {"cron", {dayLog(2) + ".gz", dayLog(1) + ".gz"}},
      {"logrotate", {dayLog(2) + ".1.gz", dayLog(1) + ".1.gz"}},
  };
  constexpr int kLines = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipe);
    const std::string archive = dir / "archive";
    std::filesystem::remove_all(archive);
    const std::vector<std::string> olderDays = {dayLog(2), dayLog(1)};
    for (const std::string& name : olderDays) {
      appendFile(logs + "/" + name, "2026/12/15 23:59:59 [proxy] " + name + "\n" + fanLine(7));
      lastWrittenHoursAgo(logs + "/" + name, 30);
    }
    startFollowing();
    RenameCounter renames(dir / "metrics", "blade.prom");

    std::thread proxy([&] {
      for (int i = 1; i <= kLines; ++i) {
        appendFile(today, fanLine(i));
        std::this_thread::sleep_for(1ms);  // the proxy's pace, not a wait for the agent
      }
    });
    ShellRun run;
    if (std::string(c.recipe) == "cron") {
      std::optional<std::string> script = readmeBlock("tests/housekeeping_test.cc: cron");
      ASSERT_TRUE(script.has_value());
      run = runShell(withLine(withLine(*script, "logdir=", "logdir=" + logs),
                              "archive=", "archive=" + archive),
                     dir.path());
    } else {
      // A logrotate that has seen these files on an earlier day: its first sight only notes them.
      const std::string state = dir / "logrotate.state";
      std::ofstream(state) << "logrotate state -- version 2\n"
                           << "\"" << logs << "/" << olderDays[0] << "\" 2000-1-1-0:0:0\n"
                           << "\"" << logs << "/" << olderDays[1] << "\" 2000-1-1-0:0:0\n"
                           << "\"" << today << "\" 2000-1-1-0:0:0\n";
      std::ofstream(dir / "logrotate.conf") << logrotateConfig(archive);
      run =
          runShell("logrotate -s '" + state + "' '" + (dir / "logrotate.conf") + "'\n", dir.path());
    }
    proxy.join();
    EXPECT_EQ(run.status, 0) << run.output;

    EXPECT_TRUE(renames.waitFor(kLines)) << renames.count() << "\n" << agent->stderrText();
    EXPECT_TRUE(metricsShow(fanSeries(kLines)));
    EXPECT_FALSE(renames.waitFor(kLines + 1, 200ms)) << "a record published twice";
    EXPECT_EQ(agent->stderrWithoutTimes(), "|" + seekedLine(today) + "\n");
    EXPECT_EQ(listDir(logs), std::vector<std::string>{"log_" + utcToday() + ".txt"});
    std::vector<std::string> archived = listDir(archive);
    std::sort(archived.begin(), archived.end());
    EXPECT_EQ(archived, c.archived);
    for (size_t i = 0; i < c.archived.size() && i < archived.size(); ++i) {
      const ShellRun unpacked =
          runShell("zcat '" + archive + "/" + archived[i] + "'\n", dir.path());
      EXPECT_EQ(unpacked.output, "2026/12/15 23:59:59 [proxy] " + olderDays[i] + "\n" + fanLine(7));
    }
    agent.reset();
    std::filesystem::remove(today);
  }
}

// What an operator's housekeeping in the log directory makes of a running agent, beside today's
// file: the new entry takes it over and it says so, then reads the new file from its start
// (publishing the old values in it, or ending on a malformed one); today's file is not read again
// until a restart.
TEST_F(Housekeeping, ALogCompressedCopiedOrUnpackedInTheLogDirectoryTakesTheAgentOver) {
  struct Case {
    const char* name;
    const char* command;  // run in the log directory; Y is yesterday's file, O the one before it
    const char* made;     // the new entry's name
    int published;        // the fan of the old status object it publishes; 0: none
    bool ends = false;    // the old log's malformed status object ends the agent
  };
  const Case cases[] = {
      {"gzip of yesterday's log", "gzip Y", "Y.gz", 0},
      {"a copy of yesterday's log", "cp Y Y.bak", "Y.bak", 1111},
      {"gunzip of an older log", "gunzip O.gz", "O", 2222},
      {"a copy of a log with a malformed status object", "cp O.bad O.bad.txt", "O.bad.txt", 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
    const std::string yesterday = dayLog(1), older = dayLog(2);
    appendFile(logs + "/" + yesterday, fanLine(1111));
    std::filesystem::remove(dir / older);
    appendFile(dir / older, fanLine(2222));
    ASSERT_EQ(
        runShell("gzip -c '" + (dir / older) + "' >'" + logs + "/" + older + ".gz'\n", dir.path())
            .status,
        0);
    appendFile(logs + "/" + older + ".bad", "{\"fan1\": broken}\n");
    startFollowing();
    RenameCounter renames(dir / "metrics", "blade.prom");

    const std::string command = replaced(replaced(c.command, "Y", yesterday), "O", older);
    ASSERT_EQ(runShell("cd '" + logs + "' && " + command + "\n", dir.path()).status, 0);
    const std::string made = logs + "/" + replaced(replaced(c.made, "Y", yesterday), "O", older);
    EXPECT_TRUE(agent->waitForStderr("Switching from " + today + " to " + made +
                                     ", which is not a later day's log file\n"))
        << agent->stderrText();
    EXPECT_TRUE(agent->waitForStderr("Seeked " + made + " - &{Offset:0 Whence:0}\n"));
    if (c.ends) {
      EXPECT_TRUE(agent->waitForStderr("Cannot decode a status object from " + made + ": "));
      EXPECT_EQ(agent->waitExit(), 1) << agent->stderrText();
    } else {
      if (c.published != 0) {
        EXPECT_TRUE(metricsShow(fanSeries(c.published))) << agent->stderrText();
        EXPECT_TRUE(renames.waitFor(1));
      }
      // Today's next line is not read; a line added to the new entry is: the agent follows it.
      appendFile(today, fanLine(3333));
      appendFile(made, "\n" + fanLine(4444));
      EXPECT_TRUE(metricsShow(fanSeries(4444))) << agent->stderrText();
      EXPECT_EQ(renames.count(), c.published != 0 ? 2u : 1u) << "today's line published";
    }

    // Restarted, it follows today's file again, from its end.
    agent.reset();
    startFollowing();
    appendFile(today, fanLine(5555));
    EXPECT_TRUE(metricsShow(fanSeries(5555))) << agent->stderrText();
    agent.reset();
  }
}

}  // namespace
}  // namespace agent_test
