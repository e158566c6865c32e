// The payload scan against a regular-expression engine, and the reader stages on real files:
// what they hand over, how they end, and that ending them leaves nothing behind.
#include "logintake/log_reader.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "logintake/follow_test_util.h"
#include "platform/event_loop.h"

namespace logintake {
namespace {

using platform::test::seekedLine;
using test::append;

TEST(FindPayload, Table) {
  struct Case {
    const char* line;
    const char* want;  // nullptr: no payload
  };
  const Case cases[] = {
      {"", nullptr},
      {"2024/01/02 proxy: {\"fan1\":\"10\"}", "{\"fan1\":\"10\"}"},
      {"pre {\"fan1\":1} post", "{\"fan1\":1}"},
      {"{\"a\":1} {\"fan1\":2}", "{\"a\":1} {\"fan1\":2}"},    // from the first "{" of the line
      {"{\"fan1\":2} trailing }", "{\"fan1\":2} trailing }"},  // to its last "}"
      {"{\"o\":{\"fan1\":3}}", "{\"o\":{\"fan1\":3}}"},
      {"{\"FAN1\":1} {\"Fan1\":1}", nullptr},
      {"{fan12}", "{fan12}"},
      {"{} fan1", nullptr},  // a "}" before "fan1" but none after
      {"fan1 {}", nullptr},
      {"{fan1}\r", "{fan1}"},
      {"{fan}1}", nullptr},  // "fan1" must lie wholly inside
      {"{fan1", nullptr},
      {"fan1}", nullptr},
      {"}fan1{", nullptr},
      {"{fan1}", "{fan1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::string_view> got = findPayload(c.line);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LeavesTheDays, Table) {
  struct Case {
    const char* from;
    const char* to;
    bool want;
  };
  const Case cases[] = {
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-17.txt", false},  // the next day
      {"/l/log_2026-12-16.txt", "/l/log_2027-01-03.txt", false},  // days later
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-16.txt", false},  // the day's file made anew
      {"log_2026-12-16.txt", "./log_2026-12-17.txt", false},      // start-up's bare name
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-15.txt.gz", true},
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-16.txt.1", true},
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-15.txt", true},  // an earlier day: unpacked, copied
      {"/l/log_2026-12-16.txt", "/l/catalog_x.txt", true},
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-17.TXT.txt", true},
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-1x.txt", true},
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-170.txt", true},
      {"/l/log_2026-12-16.txt", "/l/log_2026-12-17.txt/", true},
      // From a file named for no day, no switch leaves the days.
      {"/l/log_2026-12-16.txt.1", "/l/log_2026-12-16.txt", false},
      {"/l/log_2026-12-16.txt.1", "/l/log_2026-12-16.txt.2", false},
      {"/l/log_current.txt", "/l/log_2026-12-15.txt", false},
      {"/l/log_2026-12-16.txt/x", "/l/catalog_x.txt", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(leavesTheDays(c.from, c.to), c.want);
  }
}

// The pattern, as a regular-expression engine reads it, with every byte one character.
std::optional<std::string> engineMatch(const RE2& pattern, const std::string& line) {
  re2::StringPiece match;
  if (!RE2::PartialMatch(line, pattern, &match)) return std::nullopt;
  return std::string(match);
}

TEST(FindPayload, AgreesWithTheRegularExpressionOnGeneratedLines) {
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 pattern("({.*fan1.*})", latin1);
  ASSERT_TRUE(pattern.ok());
  const char alphabet[] = {'{', '}', 'f', 'a', 'n', '1', 'x', ' ', '\r', '\x80', '\xff'};
  std::mt19937 random(20240102);
  int matched = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    const int length = static_cast<int>(random() % 40);
    for (int j = 0; j < length; ++j) {
      if (random() % 8 == 0) {
        line += "fan1";
      } else {
        line += alphabet[random() % sizeof alphabet];
      }
    }
    SCOPED_TRACE(::testing::PrintToString(line));
    std::optional<std::string_view> got = findPayload(line);
    std::optional<std::string> want = engineMatch(pattern, line);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      ASSERT_EQ(*got, *want);
      // A view into the line, not a copy.
      ASSERT_GE(got->data(), line.data());
      ++matched;
    }
  }
  // Both outcomes were tried often.
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
}

// A readLogFile task on a temp file, on the event loop, with the test as the receiver of its
// payload texts. The loop runs until every task waits, so no test waits on time.
class ReadLogFileTest : public ::testing::Test {
 protected:
  ReadLogFileTest() { test::makeSharedInstance(); }

  void start(const std::string& path) {
    returned_ = false;
    finish_.emplace();
    loop_.spawn(runReader(path, lines_, ended_, *finish_, returned_));
    loop_.runUntilIdle();
  }
  // The payload text the reader offers now, or "<none>".
  std::string receive() {
    return test::takeOffered<std::string_view, std::string>(loop_, lines_).value_or("<none>");
  }
  bool seeked(const std::string& path, size_t times = 1) {
    return err_.count(seekedLine(path)) == times;
  }
  // Whether the reader says it has ended (its follower stopped); it then returns.
  bool ended() {
    const bool said = test::takeOffered(loop_, ended_).has_value();
    loop_.runUntilIdle();
    return said && returned_;
  }
  // Asks the reader's follower to finish, as a switch does; true once the reader has ended.
  bool finish() {
    finish_->raise();
    loop_.runUntilIdle();
    return ended();
  }

  static platform::Task<> runReader(std::string path, platform::Queue<std::string_view>& lines,
                                    platform::Queue<bool>& ended, platform::CancelEvent& finish,
                                    bool& returned) {
    {
      FileFollower follower(std::move(path), FileFollower::Start::kAtEnd, finish);
      co_await readLogFile(follower, lines, ended);
    }
    returned = true;
  }

  test::TempDir dir_;
  std::string path_ = dir_.file("log_2024-01-02.txt");
  test::StderrCapture err_{dir_.file("stderr")};
  platform::Queue<std::string_view> lines_;
  platform::Queue<bool> ended_;
  std::optional<platform::CancelEvent> finish_;
  bool returned_ = false;
  platform::EventLoop loop_;  // last: its tasks end before what they use
};

TEST_F(ReadLogFileTest, SendsThePayloadTextsOfNewLinesOnly) {
  append(path_, "old {\"fan1\":\"0\"}\n");
  const size_t before = test::openDescriptors();
  start(path_);
  ASSERT_TRUE(seeked(path_));
  append(path_, "no payload here\n2024 proxy: {\"fan1\":\"1\"} done\r\n{\"fan1\":");
  EXPECT_EQ(receive(), "{\"fan1\":\"1\"}");
  append(path_, "\"2\"}\n");
  EXPECT_EQ(receive(), "{\"fan1\":\"2\"}");
  EXPECT_TRUE(finish());
  EXPECT_EQ(test::openDescriptors(), before);
}

// The text in hand when a switch comes still goes over, and so do those of the lines the file held
// then: a switch loses nothing that was written before it.
TEST_F(ReadLogFileTest, AskedToFinishItStillHandsOverWhatItsFileHeld) {
  append(path_, "");
  const size_t before = test::openDescriptors();
  start(path_);
  ASSERT_TRUE(seeked(path_));
  append(path_, "{\"fan1\":\"1\"}\n");
  loop_.runUntilIdle();  // the reader now waits with the text in hand
  append(path_, "{\"fan1\":\"2\"}\n{\"fan1\":\"cut short");
  finish_->raise();
  EXPECT_EQ(receive(), "{\"fan1\":\"1\"}");
  EXPECT_EQ(receive(), "{\"fan1\":\"2\"}");
  EXPECT_EQ(receive(), "<none>");
  EXPECT_TRUE(ended());
  EXPECT_EQ(test::openDescriptors(), before);
}

TEST_F(ReadLogFileTest, AskedToFinishItEndsAnyWait) {
  struct Case {
    const char* name;
    bool exists;
    std::string logged;
  };
  const Case cases[] = {
      {"waiting for the file", false, "Waiting for " + path_ + " to appear..."},
      {"waiting at the end", true, seekedLine(path_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) append(path_, "");
    const size_t before = test::openDescriptors();
    start(path_);
    ASSERT_TRUE(err_.logged(c.logged));
    EXPECT_TRUE(finish());
    EXPECT_EQ(test::openDescriptors(), before);
  }
}

TEST_F(ReadLogFileTest, ReleasesTheFollowerAtOnceWhenItStops) {
  append(path_, "");
  const size_t before = test::openDescriptors();
  start(path_);
  ASSERT_TRUE(seeked(path_));
  append(path_, "x {\"fan1\":\"1\"}\n");
  EXPECT_EQ(receive(), "{\"fan1\":\"1\"}");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  loop_.runUntilIdle();
  ASSERT_TRUE(err_.logged("Stopping tail as file no longer exists: " + path_));
  // Nothing is held while the reader waits for readLogs to take its end.
  EXPECT_EQ(test::openDescriptors(), before);
  EXPECT_EQ(test::inotifyWatches(), 0u);
  EXPECT_FALSE(returned_);
  EXPECT_TRUE(finish());
}

TEST_F(ReadLogFileTest, ManyStartsAndFinishesLeaveNothingBehind) {
  append(path_, "");
  const size_t descriptors = test::openDescriptors();
  for (int i = 0; i < 200; ++i) {
    start(path_);
    ASSERT_TRUE(seeked(path_, static_cast<size_t>(i + 1)));
    ASSERT_TRUE(finish()) << i;
  }
  EXPECT_EQ(test::openDescriptors(), descriptors);
  EXPECT_EQ(test::inotifyWatches(), 0u);
}

// readLogs on the loop, with the test in the places of the directory watcher (it sends paths) and
// of the publisher (it takes records, or leaves them waiting as a busy publisher would). Every step
// runs until all tasks wait, so the orders that only timing could bring about before are set here
// by the test.
class ReadLogsTest : public ::testing::Test {
 protected:
  ReadLogsTest() { test::makeSharedInstance(); }
  void SetUp() override {
    append(first_, "");
    append(second_, "");
  }
  void startReadLogs() {
    loop_.spawn(readLogs(logFiles_, metricHandler_));
    loop_.runUntilIdle();
  }

  // Offers `path` on newLogNotifier, as start-up or the directory watcher would (`created`: seen
  // made, so read from its start).
  void offerPath(const std::string& path, bool created = false) {
    loop_.spawn([](platform::Queue<LogFile>& q, LogFile f) -> platform::Task<> {
      co_await q.send(std::move(f));
    }(logFiles_, LogFile{path, created}));
    loop_.runUntilIdle();
  }
  // Fan1 of the record readLogs offers now, or "<none>"; a publisher that takes no record while
  // the test acts is a busy one.
  std::string takeRecord() {
    const std::optional<metrics::ProxyPayload> got = test::takeOffered(loop_, metricHandler_);
    return got ? got->Fan1 : "<none>";
  }
  void write(const std::string& path, const std::string& fan1) {
    append(path, "{\"fan1\":\"" + fan1 + "\"}\n");
    loop_.runUntilIdle();
  }
  size_t seeked(const std::string& path) { return err_.count(seekedLine(path)); }

  test::TempDir dir_;
  std::string first_ = dir_.file("log_2024-01-01.txt");
  std::string second_ = dir_.file("log_2024-01-02.txt");
  test::StderrCapture err_{dir_.file("stderr")};
  platform::Queue<LogFile> logFiles_;
  platform::Queue<metrics::ProxyPayload> metricHandler_;
  platform::EventLoop loop_;  // last: its tasks end before what they use
};

TEST_F(ReadLogsTest, SwitchesFilesAndDecodesEveryPayloadInOrder) {
  startReadLogs();
  offerPath(first_);
  EXPECT_EQ(seeked(first_), 1u);
  write(first_, "1");
  EXPECT_EQ(takeRecord(), "1");
  // While the publisher is busy everything waits, and nothing is lost.
  write(first_, "2");
  write(first_, "3");
  EXPECT_EQ(takeRecord(), "2");
  EXPECT_EQ(takeRecord(), "3");
  EXPECT_EQ(takeRecord(), "<none>");

  offerPath(second_);
  EXPECT_EQ(seeked(second_), 1u);
  EXPECT_LT(test::readOffset(first_), 0) << "the old file is let go";
  write(first_, "old");
  write(second_, "4");
  EXPECT_EQ(takeRecord(), "4");
}

// The old reader holds a payload text it could not hand over yet (the publisher is busy) when the
// next path comes, and its file holds one more line. Both are still decoded, before anything of the
// new file: a switch loses nothing written before it. What the old file gets after that is not
// read.
TEST_F(ReadLogsTest, ASwitchHandsOverWhatTheOldFileHeldFirst) {
  startReadLogs();
  struct Case {
    const char* name;
    bool pathFirst;
  };
  for (const Case c :
       {Case{"the text offered first", false}, Case{"the path offered first", true}}) {
    SCOPED_TRACE(c.name);
    offerPath(first_);
    // "1" waits at the publisher, which takes nothing meanwhile.
    write(first_, "1");
    if (c.pathFirst) offerPath(second_);
    write(first_, "2");
    if (!c.pathFirst) offerPath(second_);
    std::vector<std::string> records;
    for (std::string r = takeRecord(); r != "<none>"; r = takeRecord()) records.push_back(r);
    write(first_, "late");
    write(second_, "3");
    for (std::string r = takeRecord(); r != "<none>"; r = takeRecord()) records.push_back(r);
    EXPECT_EQ(records, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(test::inotifyWatches(), test::kWatchesOfOneFollower)
        << "one follower, of the new file";
    offerPath(first_);  // back where the next case starts
  }
}

// A switch taken before the follower has looked at the notice of what just happened to its file:
// what the old file holds at the switch is still handed over, and a file gone by then is said to
// be, as if the notice had come first.
TEST_F(ReadLogsTest, ASwitchBeforeTheFollowersNoticeReadsAndSaysWhatHappenedToItsFile) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    std::vector<std::string> (*said)(const std::string& path);
  };
  const Case cases[] = {
      {"truncated and refilled",
       [](const std::string& p) {
         ::truncate(p.c_str(), 0);
         append(p, "{\"fan1\":\"3\"}\n");
       },
       [](const std::string& p) {
         return std::vector<std::string>{"Re-opening truncated file " + p + " ...",
                                         "Successfully reopened truncated " + p};
       }},
      {"written, then another file moved over it",
       [](const std::string& p) {
         append(p, "{\"fan1\":\"3\"}\n");
         append(p + ".new", "{\"fan1\":\"90\"}\n");
         std::rename((p + ".new").c_str(), p.c_str());
       },
       [](const std::string& p) {
         return std::vector<std::string>{"Stopping tail as file no longer exists: " + p};
       }},
  };
  startReadLogs();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = dir_.file("log_old" + std::to_string(++n) + ".txt");
    const std::string next = dir_.file("log_next" + std::to_string(n) + ".txt");
    append(old, "");
    append(next, "");
    offerPath(old);
    write(old, "1");
    write(old, "2");
    EXPECT_EQ(takeRecord(), "1");
    EXPECT_EQ(takeRecord(), "2");
    ::ftruncate(STDERR_FILENO, 0);
    c.change(old);
    // Taken before the loop looks at the follower's notices.
    offerPath(next);
    EXPECT_EQ(takeRecord(), "3");
    write(next, "4");
    EXPECT_EQ(takeRecord(), "4");
    EXPECT_EQ(takeRecord(), "<none>");
    std::vector<std::string> said = c.said(old);
    said.push_back(seekedLine(next));
    EXPECT_EQ(err_.messages(), said);
  }
}

// Start-up and the directory's watcher may both name today's file. A second reader for it would
// drop what the first held and start again at the end, losing what came between.
TEST_F(ReadLogsTest, TheFileItFollowsAgainChangesNothing) {
  const std::string link = dir_.file("other-name.txt");
  ASSERT_EQ(::link(second_.c_str(), link.c_str()), 0);
  startReadLogs();
  offerPath(second_);
  write(second_, "4");
  // Offered while "4" waits at the publisher: the reader keeps it.
  offerPath(second_, /*created=*/true);
  offerPath(link);
  write(second_, "5");
  EXPECT_EQ(takeRecord(), "4");
  EXPECT_EQ(takeRecord(), "5");
  EXPECT_EQ(takeRecord(), "<none>") << "read once";
  EXPECT_EQ(seeked(second_), 1u);
  EXPECT_EQ(test::inotifyWatches(), test::kWatchesOfOneFollower);
}

// The agent started before today's file was made: the follower waits for it, the watcher then
// names it too. Everything written to it from its creation on is read, once.
TEST_F(ReadLogsTest, AFileWaitedForAndThenNamedByTheWatcherIsReadWhole) {
  const std::string later = dir_.file("log_2024-01-03.txt");
  startReadLogs();
  offerPath(later);
  ASSERT_TRUE(err_.logged("Waiting for " + later + " to appear..."));
  // Made and written to before the follower has looked at its notice, and named by the watcher
  // before or after the follower opened it.
  struct Case {
    const char* name;
    bool namedFirst;
  };
  for (const Case c : {Case{"named while waited for", true}, Case{"named once open", false}}) {
    SCOPED_TRACE(c.name);
    append(later, "{\"fan1\":\"1\"}\n");  // made, holding the day's first line
    if (!c.namedFirst) loop_.runUntilIdle();
    offerPath(later, /*created=*/true);
    write(later, "2");
    EXPECT_EQ(takeRecord(), "1");
    EXPECT_EQ(takeRecord(), "2");
    EXPECT_EQ(takeRecord(), "<none>");
    EXPECT_EQ(err_.count("Seeked " + later + " - &{Offset:0 Whence:0}"), 1u);
    ::unlink(later.c_str());
    offerPath(first_);
    offerPath(later);
    ::ftruncate(STDERR_FILENO, 0);
  }
}

// A new day's file that the watcher saw made is read from its start: the proxy's first line of the
// day may be in it before the follower opens it.
TEST_F(ReadLogsTest, ANewlyMadeFileIsReadFromItsStart) {
  const std::string later = dir_.file("log_2024-01-03.txt");
  startReadLogs();
  offerPath(first_);
  append(later, "{\"fan1\":\"1\"}\n");
  offerPath(later, /*created=*/true);
  write(later, "2");
  EXPECT_EQ(takeRecord(), "1");
  EXPECT_EQ(takeRecord(), "2");
  EXPECT_EQ(seeked(first_), 1u);
  EXPECT_EQ(err_.count("Seeked " + later + " - &{Offset:0 Whence:0}"), 1u);
}

// Start-up's path and the watcher's both wait before readLogs takes either: they are taken in the
// order they were offered, and the second ends the first one's reader, here before it could even
// open its file. A file made new is still read, up to what it held then: its lines are all new.
TEST_F(ReadLogsTest, TwoPathsOfferedBeforeEitherIsTakenAreTakenInTurn) {
  offerPath(first_);
  offerPath(second_);
  startReadLogs();
  EXPECT_EQ(err_.messages(), std::vector<std::string>{seekedLine(second_)});
  write(first_, "old");
  write(second_, "1");
  EXPECT_EQ(takeRecord(), "1");
  EXPECT_EQ(takeRecord(), "<none>");
  EXPECT_EQ(test::inotifyWatches(), test::kWatchesOfOneFollower);
}

// A new entry that is no later day's file (a compressed or copied old log) still takes the agent
// over, and the switch says so, naming both, before the new file's first line; a later day's file
// says nothing more than its "Seeked".
TEST_F(ReadLogsTest, ASwitchOffTheDaysFilesSaysSo) {
  const std::string gz = dir_.file("log_2024-01-01.txt.gz");
  const std::string later = dir_.file("log_2024-01-03.txt");
  append(gz, "");
  append(later, "");
  startReadLogs();
  offerPath(second_);
  offerPath(gz, /*created=*/true);
  offerPath(second_);
  offerPath(later, /*created=*/true);
  EXPECT_EQ(err_.messages(),
            (std::vector<std::string>{
                seekedLine(second_),
                "Switching from " + second_ + " to " + gz + ", which is not a later day's log file",
                "Seeked " + gz + " - &{Offset:0 Whence:0}", seekedLine(second_),
                "Seeked " + later + " - &{Offset:0 Whence:0}"}));
}

TEST_F(ReadLogsTest, TwoNewFilesOfferedBeforeEitherIsTakenAreBothRead) {
  append(first_, "{\"fan1\":\"1\"}\n");
  offerPath(first_, /*created=*/true);
  offerPath(second_, /*created=*/true);
  startReadLogs();
  write(second_, "2");
  EXPECT_EQ(takeRecord(), "1");
  EXPECT_EQ(takeRecord(), "2");
  EXPECT_EQ(takeRecord(), "<none>");
}

}  // namespace
}  // namespace logintake
