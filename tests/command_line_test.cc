// The command line and today's log path, seen from outside the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "tests/agent_process.h"

namespace agent_test {
namespace {

// The whole listing is compared with standard error byte for byte, tabs and line breaks included.
// The single %s is where the program name goes.
const char kUsage[] =
    "Usage of %s:\n"
    "  -log_directory string\n"
    "    \tThe directory to watch for log files (default \"/opt/zel/network_proxy/current\")\n"
    "  -metrics_filename string\n"
    "    \tThe file to output metrics (default "
    "\"/opt/node_exporter/textfile_collector/zel.prom\")\n";

// Replaces the two characters of "%s" by plain text substitution, so a percent sign in the program
// name would stay as it is.
std::string usage(const std::string& program) {
  std::string text = kUsage;
  text.replace(text.find("%s"), 2, program);
  return text;
}

TEST(CommandLine, BadLinesAndHelpExitWithStatusTwoBeforeTouchingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the listing alone
  };
  // One dash or two introduce the same flag, and an error names it with one dash and without its
  // value: "--x=1" is reported as -x. A third dash or an empty name is a syntax error instead.
  const Case cases[] = {
      {{"-log_directory"}, "flag needs an argument: -log_directory\n"},
      {{"-metrics_filename"}, "flag needs an argument: -metrics_filename\n"},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--x=1"}, "flag provided but not defined: -x\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-h=1"}, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A metrics path that would show up if anything were written, and a program name as invoked.
    std::vector<std::string> args = {"-metrics_filename", dir / "m.prom"};
    // The case goes last: a flag that lacks its value must have nothing after it, or
    // "-log_directory" would take "-metrics_filename" as its directory.
    args.insert(args.end(), c.args.begin(), c.args.end());
    AgentProcess agent({.args = args, .argv0 = "./some dir/agent"});
    EXPECT_EQ(agent.waitExit(), 2);
    EXPECT_EQ(agent.stderrText(), c.message + usage("./some dir/agent"));
    EXPECT_TRUE(listDir(dir.path()).empty());
  }
}

TEST(CommandLine, ArgumentsAfterTheOptionsAreNotRead) {
  // "extra" stops parsing, so the bogus option after it is never looked at and the agent runs.
  TempDir dir;
  AgentProcess agent({.args = {"-log_directory", dir.path(), "extra", "-bogus"}});
  EXPECT_TRUE(agent.waitForStderr("Waiting for " + dir.path() + "/log_"));
  // The agent has no reason to exit, so the test gives it a short time to do so wrongly.
  EXPECT_FALSE(agent.waitExit(200ms).has_value());
}

// Shifts the clock and formats it as UTC, which gives the local date of a zone with that fixed
// offset without changing this process's TZ. At 12:00 UTC on 1 May, 14 * 3600 gives 02:00 on 2
// May.
std::string utcDatePlus(long seconds) {
  std::time_t when = std::time(nullptr) + seconds;
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(TodayLogPath, DirectoryValuesAreCleaned) {
  TempDir dir;
  ::mkdir((dir / "logs").c_str(), 0755);
  ::mkdir((dir / "other").c_str(), 0755);
  const std::string date = utcDatePlus(0);
  struct Case {
    std::string directory;
    std::string cwd;
    std::string want;
  };
  // A ".." cancels the element before it, so "logs/.." comes down to the working directory and
  // leaves the bare file name. A leading ".." has nothing to cancel and stays.
  const Case cases[] = {
      {dir / "logs/", "", dir / "logs/log_" + date + ".txt"},
      {dir.path() + "//logs/./", "", dir / "logs/log_" + date + ".txt"},
      {dir / "logs/../other", "", dir / "other/log_" + date + ".txt"},
      {"", dir.path(), "log_" + date + ".txt"},
      {".", dir.path(), "log_" + date + ".txt"},
      {"logs/..", dir.path(), "log_" + date + ".txt"},
      {"../other", dir / "logs", "../other/log_" + date + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    AgentProcess agent(
        {.args = {"-log_directory=" + c.directory, "-metrics_filename", dir / "m.prom"},
         .cwd = c.cwd,
         .env = {{"TZ", "UTC"}}});
    EXPECT_TRUE(agent.waitForStderr("Waiting for " + c.want + " to appear...\n"))
        << agent.stderrText();
  }
}

TEST(TodayLogPath, DateIsTheLocalOne) {
  // At any moment one of these zones is on another date than UTC.
  TempDir dir;
  struct Case {
    std::string tz;
    long offset;
  };
  // The first zone is on the next date from 10:00 UTC on, the second on the previous one until
  // 11:00 UTC, so together they cover the day. An empty or unknown zone counts as UTC.
  const Case cases[] = {
      {"Pacific/Kiritimati", 14 * 3600},
      {"Pacific/Pago_Pago", -11 * 3600},
      {"", 0},
      {"UTC", 0},
      {"No/Such_Zone", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    const std::string want = dir / "log_" + utcDatePlus(c.offset) + ".txt";
    AgentProcess agent({.args = {"-log_directory", dir.path(), "-metrics_filename", dir / "m"},
                        .env = {{"TZ", c.tz}}});
    EXPECT_TRUE(agent.waitForStderr("Waiting for " + want + " to appear...\n"))
        << agent.stderrText();
  }
}

}  // namespace
}  // namespace agent_test
