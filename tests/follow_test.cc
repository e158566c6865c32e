// Following today's log file through the real binary: what is read, what is held back, and the
// follower's own log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

using Follow = Pipeline;

TEST_F(Follow, OnlyLinesAppendedAfterTheOpenAreRead) {
  // A malformed payload already in the file would end the agent if it were ever read.
  appendFile(today, "{\"fan1\": broken}\n" + fanLine(1111));
  startFollowing();
  appendFile(today, "an ordinary proxy line\n" + fanLine(1201));
  ASSERT_TRUE(metricsShow(fanSeries(1201))) << agent->stderrText();
  EXPECT_FALSE(agent->waitExit(100ms).has_value()) << agent->stderrText();
}

TEST_F(Follow, MissingFileIsWaitedForThenFollowedFromItsEnd) {
  start();
  ASSERT_TRUE(agent->waitForStderr("Waiting for " + today + " to appear...\n"));
  appendFile(today, "");
  ASSERT_TRUE(agent->waitForStderr("Seeked " + today + " - &{Offset:0 Whence:2}\n"));
  // The creation of a matching file also reaches the directory watcher, which may start a new
  // reader for the same path a moment later; that one starts at the end again, so a line written
  // before it opened the file is not read. Write until one line gets through.
  bool shown = false;
  for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
    appendFile(today, fanLine(1202));
    shown = metricsShow(fanSeries(1202), 500ms);
  }
  EXPECT_TRUE(shown) << agent->stderrText();
}

TEST_F(Follow, AnIncompleteLineIsHandedOverOnceWhole) {
  startFollowing();
  const std::string line = fanLine(1234);
  const size_t cut = line.find("34\"");
  appendFile(today, line.substr(0, cut));
  // Halves on their own hold no payload; only the whole line sets the fan to 1234.
  appendFile(today, line.substr(cut));
  EXPECT_TRUE(metricsShow(fanSeries(1234))) << agent->stderrText();
}

TEST_F(Follow, ALineWrittenOneByteAtATimeCountsOnce) {
  startFollowing();
  for (char c : fanLine(4321)) appendFile(today, std::string(1, c));
  EXPECT_TRUE(metricsShow(fanSeries(4321))) << agent->stderrText();
}

TEST_F(Follow, TruncationReopensAndReadsFromTheBeginning) {
  startFollowing();
  appendFile(today, std::string(4096, 'x') + "\n" + fanLine(1301));
  ASSERT_TRUE(metricsShow(fanSeries(1301)));
  // Rewrite the file shorter than what was read: every complete line of it is read.
  int fd = ::open(today.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  const std::string again = fanLine(1302);
  ASSERT_EQ(::write(fd, again.data(), again.size()), static_cast<ssize_t>(again.size()));
  ::close(fd);
  EXPECT_TRUE(agent->waitForStderr("Re-opening truncated file " + today + " ...\n"));
  EXPECT_TRUE(agent->waitForStderr("Successfully reopened truncated " + today + "\n"));
  EXPECT_TRUE(metricsShow(fanSeries(1302))) << agent->stderrText();
}

TEST_F(Follow, RemovalAndMoveStopTheFollower) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved away" : "removed");
    startFollowing();
    if (move)
      ASSERT_EQ(std::rename(today.c_str(), (dir / "archived").c_str()), 0);
    else
      ASSERT_EQ(::unlink(today.c_str()), 0);
    EXPECT_TRUE(agent->waitForStderr("Stopping tail as file no longer exists: " + today + "\n"))
        << agent->stderrText();
    EXPECT_FALSE(agent->waitExit(50ms).has_value());
    agent.reset();
  }
}

// The follower does not open a path again by itself; a file created anew at the path is a new log
// file to the directory watcher, which hands it over, and it is followed from its end.
TEST_F(Follow, AFileCreatedAgainAfterItWentIsFollowedAgain) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved away" : "removed");
    startFollowing();
    appendFile(today, fanLine(1401));
    ASSERT_TRUE(metricsShow(fanSeries(1401)));
    if (move)
      ASSERT_EQ(std::rename(today.c_str(), (dir / "archived").c_str()), 0);
    else
      ASSERT_EQ(::unlink(today.c_str()), 0);
    ASSERT_TRUE(agent->waitForStderr("Stopping tail as file no longer exists: " + today + "\n"));
    // Created whole under another name and moved into place, so the malformed payload is in the
    // file before anything can open it: it is never read, or the agent would end.
    appendFile(dir / "incoming", "{\"fan1\": broken}\n");
    ASSERT_EQ(std::rename((dir / "incoming").c_str(), today.c_str()), 0);
    ASSERT_TRUE(agent->waitForStderrCount("Seeked " + today + " - &{Offset:0 Whence:2}\n", 2))
        << agent->stderrText();
    if (move) appendFile(dir / "archived", "{\"fan1\": broken}\n");  // no longer read
    appendFile(today, fanLine(1402));
    EXPECT_TRUE(metricsShow(fanSeries(1402))) << agent->stderrText();
    EXPECT_FALSE(agent->waitExit(50ms).has_value()) << agent->stderrText();
    agent.reset();
    ::unlink(today.c_str());
  }
}

TEST_F(Follow, APayloadThatDoesNotDecodeEndsTheAgentWithItsErrorText) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {R"(x {"fan1":"1"} {"fan2":"2"} y)", "invalid character '{' after top-level value"},
      {R"({"fan1":"1",})", "invalid character '}' looking for beginning of object key string"},
      {"{\"fan1\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {R"({"fan1":1200,"fan2":"1"})",
       "json: cannot unmarshal number into ProxyPayload field Fan1 of type string"},
      {R"({"fan1":"1","Temp":true})",
       "json: cannot unmarshal bool into ProxyPayload field Temp of type string"},
      {R"({"fan1":"1", "v": tru})", "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    startFollowing();
    appendFile(today, c.line + "\n");
    EXPECT_EQ(agent->waitExit(), 1);
    const std::string err = agent->stderrWithoutTimes();
    EXPECT_EQ(err.substr(err.rfind("\n|", err.size() - 2) + 1), "|" + c.error + "\n");
    EXPECT_FALSE(readFile(metrics).has_value()) << "no record may reach the publisher";
    agent.reset();
    ::unlink(today.c_str());
  }
}

}  // namespace
}  // namespace agent_test
