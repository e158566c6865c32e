/*
 * Runs one fixed date through directories that are absolute, relative, empty or untidy, and
 * compares the whole path.
 */
#include "agent/today_log_path.h"

#include <gtest/gtest.h>

#include "agent/options.h"

namespace agent {
namespace {

TEST(TodayLogPath, CleaningTable) {
  struct Case {
    const char* directory;
    const char* want;
  };
  const Case cases[] = {
      {kDefaultLogDirectory, "/opt/zel/network_proxy/current/log_2020-02-01.txt"},
      {"/var/log/proxy/", "/var/log/proxy/log_2020-02-01.txt"},
      {"/var//log/./proxy", "/var/log/proxy/log_2020-02-01.txt"},
      {"/var/log/proxy/../other", "/var/log/other/log_2020-02-01.txt"},
      {"/", "/log_2020-02-01.txt"},
      {"/..", "/log_2020-02-01.txt"},
      {"", "log_2020-02-01.txt"},
      {".", "log_2020-02-01.txt"},
      {"logs/..", "log_2020-02-01.txt"},
      {"../logs", "../logs/log_2020-02-01.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    // The directory is cleaned together with the file name: "logs/.." becomes
    // "logs/../log_2020-02-01.txt", where the first two parts cancel and the bare name is left.
    EXPECT_EQ(todayLogPath(c.directory, "2020-02-01"), c.want);
  }
}

}  // namespace
}  // namespace agent
