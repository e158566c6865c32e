#include "platform/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/local_time.h"

namespace platform {
namespace {

class LogLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    settleLocalZone();
  }
};

TEST_F(LogLine, PrefixAndNewline) {
  struct Case {
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"hello", "2020/02/01 03:04:05 hello\n"},
      {"ends in newline\n", "2020/02/01 03:04:05 ends in newline\n"},
      {"", "2020/02/01 03:04:05 \n"},
      {"two\n\n", "2020/02/01 03:04:05 two\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(formatLogLine(1580526245, c.message), c.want);
  }
}

TEST_F(LogLine, LineFormJoinsWithSpaces) {
  testing::internal::CaptureStderr();
  logLine({"Got invalid value for Fan1: ", ""});
  logLine({"error:", "EOF"});
  logLine({"a", "b\n"});
  std::string out = testing::internal::GetCapturedStderr();
  // Every line starts with the 19-byte date-time and a space; blank them out to compare.
  std::string blanked;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size() - 1;
    std::string line = out.substr(at, end + 1 - at);
    if (line.size() > 20 && line[4] == '/' && line[13] == ':' && line[19] == ' ') {
      blanked += "|" + line.substr(20);
    } else {
      blanked += line;
    }
    at = end + 1;
  }
  EXPECT_EQ(blanked, "|Got invalid value for Fan1:  \n|error: EOF\n|a b\n\n");
}

TEST(LogDeath, FatalExitsWithStatusOneAndLogsTheTextAlone) {
  EXPECT_EXIT(
      logFatal("no such file or directory"), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} no such file or directory\n$");
  EXPECT_EXIT(logFatalWithStack("failed to create Watcher"), testing::ExitedWithCode(1),
              "FATAL -- failed to create Watcher\n");
}

}  // namespace
}  // namespace platform
