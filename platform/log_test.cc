/*
 * Checks the log's text directly through formatLogLine() and through captured standard error, and
 * the two fatal calls as death tests. The fixture pins the local zone to UTC so that a fixed time
 * gives fixed text. The death tests don't use it, so they match the date-time by shape or not at
 * all.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/local_time.h"
#include "platform/test_support.h"

namespace platform {
namespace {

class LogLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    // Reads TZ, so it must come after setenv; the zone stays set for the whole process.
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
    // 1580526245 is 11045 s, or 3 h 4 min 5 s, past midnight UTC on 1 February 2020.
    EXPECT_EQ(formatLogLine(1580526245, c.message), c.want);
  }
}

TEST_F(LogLine, LineFormJoinsWithSpaces) {
  testing::internal::CaptureStderr();
  // The first operand's own trailing space and the joining one before the empty operand give two
  // spaces.
  logLine({"Got invalid value for Fan1: ", ""});
  logLine({"error:", "EOF"});
  // logLine() adds its newline even after "b\n", hence the blank line, which carries no prefix.
  logLine({"a", "b\n"});
  const std::string blanked = test::withoutTimes(testing::internal::GetCapturedStderr());
  EXPECT_EQ(blanked, "|Got invalid value for Fan1:  \n|error: EOF\n|a b\n\n");
}

// Each statement runs in a child process, so _exit(1) does not end the test run.
TEST(LogDeath, FatalExitsWithStatusOneAndLogsTheTextAlone) {
  EXPECT_EXIT(
      logFatal("no such file or directory"), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} no such file or directory\n$");
  EXPECT_EXIT(logFatalWithStack("failed to create Watcher"), testing::ExitedWithCode(1),
              "FATAL -- failed to create Watcher\n");
}

TEST(LogDeath, TheStackDumpNamesTheAgentsFunctionsDemangled) {
  // The logger's own frame, named from the dynamic symbol table, is the innermost but for a
  // sanitizer's interceptor of backtrace; the test's body, private to this file, has no name there.
  EXPECT_EXIT(logFatalWithStack("failed to create Watcher"), testing::ExitedWithCode(1),
              "FATAL -- failed to create Watcher\n"
              "(#[0-9]+ [^\n]*\n)?"
              "#[0-9]+ platform::logFatalWithStack\\(std::basic_string_view<char, "
              "std::char_traits<char> >\\)\\+0x[0-9a-f]+ \\([^\n]*\\+0x[0-9a-f]+\\)\n"
              "#[0-9]+ [^\n]*\n");
}

}  // namespace
}  // namespace platform
