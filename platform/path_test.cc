/*
 * Runs cleanPath() over a table of rooted and relative paths, covering ".." at the root, leading
 * ".." and names that merely begin with dots.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "a/../../b" the first ".." removes "a" and the second has nothing to remove, so it stays:
  // "../b".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"logs/..", "."},
      {"../logs", "../logs"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"/var//log/./proxy", "/var/log/proxy"},
      {"/var/log/proxy/../other", "/var/log/other"},
      {"/var/log/proxy/", "/var/log/proxy"},
      {"..a/b", "..a/b"},
      {".a/..b/...", ".a/..b/..."},
      {"/a/b/../../..", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
    EXPECT_EQ(cleanPath(cleanPath(c.in)), c.want) << "cleaning must be idempotent";
  }
}

}  // namespace
}  // namespace platform
