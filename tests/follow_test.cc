// Following today's log file through the real binary: what is read, what is held back, and the
// follower's own log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/unique_fd.h"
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

// Started before today's file exists, the agent waits for it; the directory watcher then names the
// same file once more. Everything the proxy writes from the file's creation on is published once,
// in order, by the one reader that opened it: the first line, written as the file is made,
// included.
TEST_F(Follow, AFileMadeAfterTheStartIsReadWholeAndOnce) {
  constexpr int kLines = 300;
  start();
  ASSERT_TRUE(agent->waitForStderr("Waiting for " + today + " to appear...\n"));
  ASSERT_TRUE(waitForWatch(agent->pid(), logs, 2)) << "the watcher's and the follower's";
  RenameCounter renames(dir / "metrics", "blade.prom");
  const int fd = ::open(today.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= kLines; ++i) {
    const std::string line = fanLine(i);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::this_thread::sleep_for(2ms);  // the proxy's pace, not a wait for the agent
  }
  ::close(fd);
  ASSERT_TRUE(renames.waitFor(kLines)) << renames.count() << "\n"
                                       << readFile(metrics).value_or("") << agent->stderrText();
  EXPECT_TRUE(metricsShow(fanSeries(kLines)));
  EXPECT_FALSE(renames.waitFor(kLines + 1, 200ms)) << "a record published twice";
  EXPECT_EQ(agent->stderrWithoutTimes(),
            "|Waiting for " + today + " to appear...\n|" + seekedFromStartLine(today) + "\n");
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

// A rotation that leaves the file under another name the log file pattern matches, made while the
// agent is busy with a burst (stopped meanwhile, so that every notice of it waits together): the
// proxy's descriptor still writes to the file, and what it writes afterwards is published.
TEST_F(Follow, AFileRenamedToAMatchingNameWhileBusyIsStillFollowed) {
  struct Case {
    const char* name;
    void (*rename)(const std::string& from, const std::string& to);
  };
  const Case cases[] = {
      {"renamed",
       [](const std::string& f, const std::string& t) { std::rename(f.c_str(), t.c_str()); }},
      {"linked, then its old name removed",
       [](const std::string& f, const std::string& t) {
         ::link(f.c_str(), t.c_str());
         ::unlink(f.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((today + ".1").c_str());
    startFollowing();
    platform::UniqueFd proxy(::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(proxy.valid());
    const auto write = [&](const std::string& text) {
      ASSERT_EQ(::write(proxy.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    ASSERT_EQ(::kill(agent->pid(), SIGSTOP), 0);
    std::string burst;
    for (int i = 1; i <= 3000; ++i) burst += fanLine(i);
    write(burst);
    c.rename(today, today + ".1");
    ASSERT_EQ(::kill(agent->pid(), SIGCONT), 0);
    ASSERT_TRUE(metricsShow(fanSeries(3000), 30s)) << agent->stderrText();
    // Written once the burst is all read: only a follower still on the file reads it.
    write(fanLine(4242));
    EXPECT_TRUE(metricsShow(fanSeries(4242))) << agent->stderrText();
    EXPECT_TRUE(
        agent->waitForStderr("Following " + today + " under its new name " + today + ".1\n"))
        << agent->stderrText();
    EXPECT_EQ(agent->stderrText().find("Stopping tail"), std::string::npos) << agent->stderrText();
    agent.reset();
  }
}

// The proxy writes the followed file through another of its names: a hard link outside the log
// directory, one inside it that the pattern does not match or does, one made as the agent waited
// for today's file, or the name the file is left with after many moves, each a link then the old
// name's removal, made one at a time. Nothing is written through the name the agent followed it
// by, and every record is published.
TEST_F(Follow, WritesThroughAnotherNameOfTheFileAreHeard) {
  struct Case {
    const char* name;
    bool waiting;  // the agent starts before today's file exists
    // Makes the file's other names and opens the proxy's descriptor on one of them.
    std::function<int(const std::string& today, const TempDir& dir)> open;
  };
  const auto writerOn = [](const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  };
  const Case cases[] = {
      {"a link outside the log directory", false,
       [&](const std::string& t, const TempDir& d) {
         ::link(t.c_str(), (d / "outside.log").c_str());
         return writerOn(d / "outside.log");
       }},
      {"a link in it that is no log file's name", false,
       [&](const std::string& t, const TempDir&) {
         const std::string other = t.substr(0, t.rfind('/')) + "/proxy.out";
         ::link(t.c_str(), other.c_str());
         return writerOn(other);
       }},
      {"a link in it with a log file's name", false,
       [&](const std::string& t, const TempDir&) {
         const std::string other = t.substr(0, t.rfind('/')) + "/log_current.txt";
         ::link(t.c_str(), other.c_str());
         return writerOn(other);
       }},
      {"linked to today's name as the agent waits for it", true,
       [&](const std::string& t, const TempDir&) {
         const std::string other = t.substr(0, t.rfind('/')) + "/proxy.out";
         const int fd = ::open(other.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
         ::link(other.c_str(), t.c_str());
         return fd;
       }},
      {"moved six times by a link and a removal", false,
       [&](const std::string& t, const TempDir&) {
         const int fd = writerOn(t);
         std::string at = t;
         for (int move = 1; move <= 6; ++move) {
           const std::string next = t + "." + std::to_string(move);
           ::link(at.c_str(), next.c_str());
           ::unlink(at.c_str());
           at = next;
         }
         return fd;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : listDir(logs)) ::unlink((logs + "/" + name).c_str());
    ::unlink((dir / "outside.log").c_str());
    if (c.waiting) {
      start();
      ASSERT_TRUE(agent->waitForStderr("Waiting for " + today + " to appear...\n"));
    } else {
      startFollowing();
    }
    platform::UniqueFd proxy(c.open(today, dir));
    ASSERT_TRUE(proxy.valid());
    if (c.waiting) {
      ASSERT_TRUE(agent->waitForStderr(seekedLine(today) + "\n"));
    }
    for (int record = 1; record <= 3; ++record) {
      const std::string line = fanLine(1500 + record);
      ASSERT_EQ(::write(proxy.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      EXPECT_TRUE(metricsShow(fanSeries(1500 + record))) << agent->stderrText();
    }
    EXPECT_EQ(agent->stderrText().find("Stopping tail"), std::string::npos) << agent->stderrText();
    agent.reset();
  }
}

// Another file put at the followed name is no truncation of the followed one, however much smaller
// it is: the followed file is read to its end and let go, and the other one, moved in with lines
// from before, is followed from its end.
TEST_F(Follow, AnotherFileAtTheNameIsNoTruncation) {
  startFollowing();
  RenameCounter renames(dir / "metrics", "blade.prom");
  appendFile(today, std::string(4096, 'x') + "\n" + fanLine(1351));
  ASSERT_TRUE(metricsShow(fanSeries(1351)));
  // A malformed payload in the newcomer would end the agent if it were ever read.
  appendFile(dir / "incoming", "{\"fan1\": broken}\n");
  appendFile(today, fanLine(1352));
  ASSERT_EQ(std::rename((dir / "incoming").c_str(), today.c_str()), 0);
  ASSERT_TRUE(agent->waitForStderrCount(seekedLine(today) + "\n", 2)) << agent->stderrText();
  appendFile(today, fanLine(1353));
  EXPECT_TRUE(metricsShow(fanSeries(1353))) << agent->stderrText();
  EXPECT_EQ(renames.count(), 3u) << "1352, written before the other file came, is read too";
  EXPECT_EQ(agent->stderrText().find("truncated"), std::string::npos) << agent->stderrText();
  EXPECT_FALSE(agent->waitExit(50ms).has_value()) << agent->stderrText();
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
    ASSERT_TRUE(agent->waitForStderrCount(seekedLine(today) + "\n", 2)) << agent->stderrText();
    if (move) appendFile(dir / "archived", "{\"fan1\": broken}\n");  // no longer read
    appendFile(today, fanLine(1402));
    EXPECT_TRUE(metricsShow(fanSeries(1402))) << agent->stderrText();
    EXPECT_FALSE(agent->waitExit(50ms).has_value()) << agent->stderrText();
    agent.reset();
    ::unlink(today.c_str());
  }
}

// As the packaged service runs: a log file (or a directory on its way) that the service user may
// not read is said, with the system's text, and followed as soon as a change makes it readable.
TEST_F(Follow, AFileThatCannotBeReadIsSaidAndFollowedOnceItCanBe) {
  const std::string tomorrow = logs + "/log_2099-01-01.txt";
  struct Case {
    const char* name;
    std::string path;      // the file that cannot be read
    bool createdLater;     // a new day's file, made once the agent runs
    std::string lockedUp;  // what is taken away from the service user, and given back
    mode_t lockedMode, openMode;
  };
  const Case cases[] = {
      {"owned by the proxy, mode 0640", today, false, today, 0640, 0644},
      {"its directory may be read but not searched", today, false, logs, 0754, 0755},
      {"a new day's file, mode 0640", tomorrow, true, tomorrow, 0640, 0644},
  };
  letServiceUserIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appendFile(today, fanLine(1));
    if (c.createdLater) {
      startFollowing({.via = kAsServiceUser});
      // Made whole under another name, so that it is never readable before it is in place.
      const std::string incoming = dir / "incoming";
      appendFile(incoming, "");
      ASSERT_EQ(::chmod(incoming.c_str(), c.lockedMode), 0);
      ASSERT_EQ(std::rename(incoming.c_str(), c.path.c_str()), 0);
    } else {
      ASSERT_EQ(::chmod(c.lockedUp.c_str(), c.lockedMode), 0);
      start({.via = kAsServiceUser});
    }
    const std::string cannot =
        "Cannot follow " + c.path + ": permission denied; waiting for it to change...\n";
    ASSERT_TRUE(agent->waitForStderr(cannot)) << agent->stderrText();
    ASSERT_EQ(::chmod(c.lockedUp.c_str(), c.openMode), 0);
    ASSERT_TRUE(agent->waitForStderr(seekedLine(c.path) + "\n")) << agent->stderrText();
    appendFile(c.path, fanLine(1501));
    EXPECT_TRUE(metricsShow(fanSeries(1501))) << agent->stderrText();
    EXPECT_EQ(agent->stderrText().find(cannot), agent->stderrText().rfind(cannot)) << "said once";
    agent.reset();
    std::filesystem::remove(today);
    std::filesystem::remove(tomorrow);
  }
}

// A new day's file that appears while the log directory is closed to the service user for a moment
// is waited for, not given up: it is followed, from its start, once the directory opens again.
TEST_F(Follow, ANewFileInADirectoryClosedForAMomentIsFollowedOnceItOpens) {
  letServiceUserIn();
  startFollowing({.via = kAsServiceUser});
  const std::string tomorrow = logs + "/log_2099-01-01.txt";
  ASSERT_EQ(::chmod(logs.c_str(), 0), 0);
  appendFile(tomorrow, fanLine(1601));
  ASSERT_TRUE(agent->waitForStderr("Cannot follow " + tomorrow +
                                   ": permission denied; waiting for it to change...\n"))
      << agent->stderrText();
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  ASSERT_TRUE(agent->waitForStderr(seekedFromStartLine(tomorrow) + "\n")) << agent->stderrText();
  EXPECT_TRUE(metricsShow(fanSeries(1601))) << agent->stderrText();
  EXPECT_EQ(agent->stderrText().find("Stopping tail"), std::string::npos) << agent->stderrText();
}

// Lines written just before the file goes are read before the follower stops. The agent is held
// stopped while the lines are written and the file goes, so that it sees the write and the removal
// in one batch of notices, with the lines not yet read.
TEST_F(Follow, LinesWrittenJustBeforeTheFileGoesAreRead) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved away" : "removed");
    startFollowing();
    appendFile(today, fanLine(1));
    ASSERT_TRUE(metricsShow(fanSeries(1)));
    ASSERT_EQ(::kill(agent->pid(), SIGSTOP), 0);
    BladeStatus x1, x2;
    x1.fan1 = "x1";
    x2.fan1 = "x2";
    appendFile(today, statusLine(x1) + statusLine(x2));
    if (move)
      ASSERT_EQ(std::rename(today.c_str(), (dir / "archived").c_str()), 0);
    else
      ASSERT_EQ(::unlink(today.c_str()), 0);
    ASSERT_EQ(::kill(agent->pid(), SIGCONT), 0);
    // The publisher logs the records in its own task, so its lines may come after the stop.
    EXPECT_TRUE(agent->waitForStderr("Stopping tail as file no longer exists: " + today + "\n"))
        << agent->stderrText();
    EXPECT_TRUE(agent->waitForStderr("Got invalid value for Fan1:  x1\n")) << agent->stderrText();
    EXPECT_TRUE(agent->waitForStderr("Got invalid value for Fan1:  x2\n")) << agent->stderrText();
    agent.reset();
    ::unlink((dir / "archived").c_str());
  }
}

// Started while the proxy is halfway through a line, the agent skips the rest of that line: on its
// own it may hold a "{" and a "}" around "fan1" and still be no status object.
TEST_F(Follow, StartedInsideALineTheRestOfItIsNotAStatusObject) {
  appendFile(today, "earlier line\nproxy {\"a\":\"");
  startFollowing();
  appendFile(today, "b\",\"m\":{\"k\":\"v\"},\"fan1\":\"5\"}\n" + fanLine(1601));
  EXPECT_TRUE(metricsShow(fanSeries(1601))) << agent->stderrText();
  EXPECT_FALSE(agent->waitExit(50ms).has_value()) << agent->stderrText();
}

// The fatal line holds the reader's text alone, as it always has; the line before it says which
// file the status object came from.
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
    EXPECT_EQ(
        err.substr(err.find("|Cannot decode")),
        "|Cannot decode a status object from " + today + ": " + c.error + "\n|" + c.error + "\n");
    EXPECT_FALSE(readFile(metrics).has_value()) << "no record may reach the publisher";
    agent.reset();
    ::unlink(today.c_str());
  }
}

}  // namespace
}  // namespace agent_test
