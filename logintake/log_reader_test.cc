// The payload scan against a regular-expression engine, and the reader stages on real files:
// what they hand over, how they end, and that ending them leaves nothing behind.
#include "logintake/log_reader.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "logintake/follow_test_util.h"

namespace logintake {
namespace {

using testing::append;
using testing::eventually;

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

// A readLogFile task on a temp file, with the test as the receiver of its payload texts.
class ReadLogFileTest : public ::testing::Test {
 protected:
  void start(const std::string& path) {
    returned_ = false;
    reader_ = std::jthread([this, path](std::stop_token stop) {
      readLogFile(path, lines_, std::move(stop));
      returned_ = true;
    });
  }
  // The next payload text, or "<none>" when none is offered in time.
  std::string receive() {
    if (!eventually([&] { return lines_.offered() > 0; })) return "<none>";
    return lines_.tryReceive().value_or("<none>");
  }
  bool seeked(const std::string& path, size_t times = 1) {
    const std::string want = "Seeked " + path + " - &{Offset:0 Whence:2}";
    return eventually([&] {
      size_t n = 0;
      for (const std::string& m : err_.messages()) n += m == want;
      return n >= times;
    });
  }
  // Cancels the reader and waits (with a deadline) until it has returned.
  bool cancelPromptly() {
    reader_.request_stop();
    const bool returned = eventually([&] { return returned_.load(); });
    if (returned) reader_.join();
    return returned;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.file("log_2024-01-02.txt");
  testing::StderrCapture err_{dir_.file("stderr")};
  platform::Queue<std::string> lines_;
  std::atomic<bool> returned_{false};
  std::jthread reader_;
};

TEST_F(ReadLogFileTest, SendsThePayloadTextsOfNewLinesOnly) {
  append(path_, "old {\"fan1\":\"0\"}\n");
  const size_t before = testing::openDescriptors();
  start(path_);
  ASSERT_TRUE(seeked(path_));
  append(path_, "no payload here\n2024 proxy: {\"fan1\":\"1\"} done\r\n{\"fan1\":");
  EXPECT_EQ(receive(), "{\"fan1\":\"1\"}");
  append(path_, "\"2\"}\n");
  EXPECT_EQ(receive(), "{\"fan1\":\"2\"}");
  EXPECT_TRUE(cancelPromptly());
  EXPECT_EQ(lines_.offered(), 0u);
  EXPECT_EQ(testing::openDescriptors(), before);
}

TEST_F(ReadLogFileTest, ACancelWhileHandingOverDropsTheText) {
  append(path_, "");
  const size_t before = testing::openDescriptors();
  start(path_);
  ASSERT_TRUE(seeked(path_));
  append(path_, "{\"fan1\":\"1\"}\n");
  ASSERT_TRUE(eventually([&] { return lines_.offered() == 1; }));
  EXPECT_TRUE(cancelPromptly());
  EXPECT_EQ(lines_.offered(), 0u);
  EXPECT_EQ(testing::openDescriptors(), before);
}

TEST_F(ReadLogFileTest, ACancelEndsAnyWait) {
  struct Case {
    const char* name;
    bool exists;
    std::string logged;
  };
  const Case cases[] = {
      {"waiting for the file", false, "Waiting for " + path_ + " to appear..."},
      {"waiting at the end", true, "Seeked " + path_ + " - &{Offset:0 Whence:2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) append(path_, "");
    const size_t before = testing::openDescriptors();
    start(path_);
    ASSERT_TRUE(eventually([&] { return err_.logged(c.logged); }));
    EXPECT_TRUE(cancelPromptly());
    EXPECT_EQ(testing::openDescriptors(), before);
  }
}

TEST_F(ReadLogFileTest, ReleasesTheFollowerAtOnceWhenItStops) {
  append(path_, "");
  const size_t before = testing::openDescriptors();
  start(path_);
  ASSERT_TRUE(seeked(path_));
  append(path_, "x {\"fan1\":\"1\"}\n");
  EXPECT_EQ(receive(), "{\"fan1\":\"1\"}");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(
      eventually([&] { return err_.logged("Stopping tail as file no longer exists: " + path_); }));
  // Only the cancel event is held while the reader waits for its cancel.
  EXPECT_TRUE(eventually([&] { return testing::openDescriptors() == before + 1; }));
  EXPECT_EQ(testing::inotifyWatches(), 0u);
  EXPECT_FALSE(returned_);
  EXPECT_TRUE(cancelPromptly());
  EXPECT_EQ(testing::openDescriptors(), before);
}

TEST_F(ReadLogFileTest, ManyStartsAndCancelsLeaveNothingBehind) {
  append(path_, "");
  const size_t descriptors = testing::openDescriptors();
  const size_t threads = testing::threads();
  for (int i = 0; i < 200; ++i) {
    start(path_);
    // Every other reader is cancelled before its follower may have opened the file.
    if (i % 2 == 0) {
      ASSERT_TRUE(seeked(path_, static_cast<size_t>(i / 2 + 1)));
    }
    ASSERT_TRUE(cancelPromptly()) << i;
  }
  EXPECT_EQ(testing::openDescriptors(), descriptors);
  EXPECT_EQ(testing::threads(), threads);
  EXPECT_EQ(testing::inotifyWatches(), 0u);
}

// readLogs never returns, so it runs in a child process that reports by its exit status.
TEST(ReadLogsDeathTest, SwitchesFilesAndDecodesEveryPayloadInOrder) {
  testing::TempDir dir;
  const std::string first = dir.file("log_2024-01-01.txt");
  const std::string second = dir.file("log_2024-01-02.txt");
  auto run = [&] {
    testing::StderrCapture err(dir.file("stderr"));
    append(first, "");
    append(second, "");
    auto* logFiles = new platform::Queue<std::string>;
    auto* metricHandler = new platform::Queue<metrics::ProxyPayload>;
    std::thread([=] { readLogs(*logFiles, *metricHandler); }).detach();
    auto fail = [](const char* why) {
      std::printf("%s\n", why);
      std::fflush(stdout);
      ::_exit(3);
    };
    auto expectRecord = [&](const char* fan1) {
      if (!eventually([&] { return metricHandler->offered() > 0; })) fail("no record");
      if (metricHandler->tryReceive()->Fan1 != fan1) fail("wrong record");
    };
    auto following = [&](const std::string& path, size_t times) {
      const std::string want = "Seeked " + path + " - &{Offset:0 Whence:2}";
      if (!eventually([&] {
            size_t n = 0;
            for (const std::string& m : err.messages()) n += m == want;
            return n == times;
          }))
        fail("not followed");
    };

    logFiles->send(first);
    following(first, 1);
    append(first, "{\"fan1\":\"1\"}\n");
    expectRecord("1");

    // While decoding waits for the publisher, everything waits; nothing is lost.
    append(first, "{\"fan1\":\"2\"}\n{\"fan1\":\"3\"}\n");
    expectRecord("2");
    expectRecord("3");

    logFiles->send(second);
    append(first, "{\"fan1\":\"old\"}\n");
    if (!eventually([&] { return testing::readOffset(first) < 0; })) fail("old file held");
    following(second, 1);
    append(second, "{\"fan1\":\"4\"}\n");
    expectRecord("4");

    // The same path again starts a new reader at the end of the file.
    logFiles->send(second);
    append(second, "{\"fan1\":\"5\"}\n");
    following(second, 2);
    append(second, "{\"fan1\":\"6\"}\n");
    if (!eventually([&] { return metricHandler->offered() > 0; })) fail("no record");
    const std::string fan1 = metricHandler->tryReceive()->Fan1;
    if (fan1 != "5" && fan1 != "6") fail("wrong record after restart");
    if (fan1 == "5") expectRecord("6");
    ::_exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace logintake
