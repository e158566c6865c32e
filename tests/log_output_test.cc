// The agent's log as its reader sees it: a reader that goes away costs the agent nothing, and a
// fatal line is the last thing the agent writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

using LogOutput = Pipeline;

// A log read through a pipe whose reader has gone (a crashed log collector): the writes fail and
// the agent goes on. Ended by SIGPIPE instead, it would be a clean exit to its supervisor.
TEST_F(LogOutput, AReaderThatGoesAwayDoesNotEndTheAgent) {
  startFollowing();
  agent->closeStderr();
  BladeStatus invalid;
  invalid.fan1 = "x";
  appendFile(today, statusLine(invalid) + fanLine(1801));
  EXPECT_TRUE(metricsShow(fanSeries(1801)));
  appendFile(logs + "/log_2099-01-01.txt", "");  // another line to write
  appendFile(today, fanLine(1802));
  EXPECT_FALSE(agent->waitExit(200ms).has_value()) << "the agent died";
}

// The directory watcher's fatal line races the follower's own lines; nothing may follow it.
TEST_F(LogOutput, AFatalLineIsTheLastLine) {
  const std::string missing = dir / "missing";
  const std::string fatal = "|Cannot watch log directory " + missing +
                            ": no such file or directory\n|no such file or directory\n";
  for (int run = 0; run < 500; ++run) {
    SCOPED_TRACE(run);
    start({.args = {"-log_directory", missing, "-metrics_filename", metrics}});
    ASSERT_EQ(agent->waitExit(), 1);
    const std::string log = agent->stderrWithoutTimes();
    ASSERT_GE(log.size(), fatal.size());
    ASSERT_EQ(log.substr(log.size() - fatal.size()), fatal) << log;
  }
}

}  // namespace
}  // namespace agent_test
