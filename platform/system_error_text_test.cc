/*
 * Compares errnoText's result with the exact text expected for each error number in a table, for
 * known and unknown numbers alike.
 */
#include "platform/system_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace platform {
namespace {

TEST(ErrnoText, Table) {
  struct Case {
    int errnum;
    const char* want;
  };
  // EDOTDOT's text keeps its capitals; 0 and 100000 are expected back as bare numbers.
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {ENOSPC, "no space left on device"},
      {EMFILE, "too many open files"},
      {EINTR, "interrupted system call"},
      {EDOTDOT, "RFS specific error"},
      {0, "errno 0"},
      {100000, "errno 100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(errnoText(c.errnum), c.want);
  }
}

}  // namespace
}  // namespace platform
