// Tests of the metrics file's replacement against the real kernel in a fresh directory, with
// faults injected through FileOps.
#include "metrics/metrics_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/system_error_text.h"
#include "platform/test_support.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

using platform::test::TempDir;

// Directory iteration has no set order, so the names are sorted to let a test compare the whole
// listing at once. A temporary file left behind then shows up as an extra element.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. The tests
// therefore compare against text that is not empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
  // the bytes are in the file before the caller's next step. An existing file is truncated but
  // keeps its inode and mode.
  std::ofstream(path, std::ios::binary) << text;
}

// Whether `name` is `before`, nine digits and `after`.
bool isTempName(std::string_view name, std::string_view before, std::string_view after) {
  // The exact length comes first: it keeps the substr below in range and stops `before` and
  // `after` from matching overlapping characters. With "node" and ".prom" the name must have 4 + 9
  // + 5 = 18 characters.
  if (name.size() != before.size() + 9 + after.size()) return false;
  if (!name.starts_with(before) || !name.ends_with(after)) return false;
  const std::string_view digits = name.substr(before.size(), 9);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Uses lstat, so a symbolic link is reported as a link and not as its target. The result keeps the
// file type bits, which is why callers compare with S_IFREG | 0644; 0 stands for a path that
// cannot be examined.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Real calls, recording the names opened and the calls made, with one step made to fail on request.
class FaultyOps : public FileOps {
 public:
  // The chosen step fails on each call until `fail` is changed, except kWrite, which fails only
  // the write numbered `failingWrite`. There is no step for unlink: it is not overridden, so
  // cleanup is always real and never appears in `calls`.
  enum Step { kNothing, kOpen, kWrite, kClose, kChmod, kRename };
  Step fail = kNothing;
  int error = EIO;
  int failingWrite = 1;  // which write fails, counted from 1
  // Caps what one write takes, to force short writes; the default leaves the size as it is.
  size_t maxWrite = SIZE_MAX;
  int interruptOpen = 0;   // opens that report EINTR first
  int interruptWrite = 0;  // writes that report EINTR first
  std::vector<std::string> opened;
  std::vector<std::string> calls;
  // Counts writes only while `fail` is kWrite, and leaves out those that reported EINTR. Assigning
  // a fresh FaultyOps is what sets it back to 0.
  int writes = 0;

  int open(const char* path, int flags, mode_t mode) override {
    opened.push_back(path);
    calls.push_back("open");
    // The name is recorded before this check, so an interrupted open counts in `opened` as well.
    // The test for > 0 stops the counter from running below zero.
    if (interruptOpen > 0 && interruptOpen--) return failWith(EINTR);
    if (fail == kOpen) return failWith(error);
    return FileOps::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    calls.push_back("write");
    if (interruptWrite > 0 && interruptWrite--) return failWith(EINTR);
    // The order of the && matters: the counter moves only when write faults are asked for. With
    // failingWrite 3 and maxWrite 20, two writes put 40 bytes in the file and the third fails.
    if (fail == kWrite && ++writes == failingWrite) return failWith(error);
    return FileOps::write(fd, data, std::min(size, maxWrite));
  }
  int close(int fd) override {
    calls.push_back("close");
    // The writer gives up its ownership of the descriptor before calling close, so a simulated
    // failure that skipped the real call would leak it.
    const int r = FileOps::close(fd);  // the descriptor goes either way, as on Linux
    return fail == kClose ? failWith(error) : r;
  }
  int fchmod(int fd, mode_t mode) override {
    calls.push_back("fchmod");
    return fail == kChmod ? failWith(error) : FileOps::fchmod(fd, mode);
  }
  int rename(const char* from, const char* to) override {
    calls.push_back("rename");
    return fail == kRename ? failWith(error) : FileOps::rename(from, to);
  }

 private:
  static int failWith(int e) {
    errno = e;
    return -1;
  }
};

class ReplaceFile : public ::testing::Test {
 protected:
  ReplaceFile() {
    // Families are added as b, a, c and the label values as y, x, while kText lists them sorted,
    // so each comparison with kText also checks the order of the output.
    registry_.addGauge("b", "h").set(2);
    registry_.addGauge("a", "h").set(1);
    GaugeFamily& c = registry_.addFamily("c", "h", {"l"});
    c.add({"y"}).set(4);
    c.add({"x"}).set(3);
  }

  static constexpr const char* kText =
      "# HELP a h\n# TYPE a gauge\na 1.0\n"
      "# HELP b h\n# TYPE b gauge\nb 2.0\n"
      "# HELP c h\n# TYPE c gauge\nc{l=\"x\"} 3.0\nc{l=\"y\"} 4.0\n";

  // Makes a new writer for each call, so the umask is read and the paths are worked out anew each
  // time. The names come from the process-wide generator and cannot be predicted, so tests using
  // this helper check their form only.
  platform::Status replace(const std::string& path) {
    return MetricsFileWriter(path, ops_).replace(registry_);
  }

  TempDir dir_;
  Registry registry_;
  FaultyOps ops_;
};

// The process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces, which the destructor puts back. A copy would restore it
  // a second time, hence the deleted copy operations.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

TEST_F(ReplaceFile, WritesAFileOfMode0644WhateverTheUmaskAndTheOldFile) {
  const std::string path = dir_ / "m.prom";
  writeFile(path, "old");
  ::chmod(path.c_str(), 0600);
  // The second hard link keeps the old inode reachable: writing into the old file in place would
  // change "other" too.
  ASSERT_EQ(::link(path.c_str(), (dir_ / "other").c_str()), 0);
  // Must be set before replace(), whose writer reads the umask when it is constructed, and is put
  // back before the assertions so that a failing one cannot leave it changed for later tests.
  const mode_t oldMask = ::umask(077);
  const platform::Status status = replace(path);
  ::umask(oldMask);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(readFile(path), kText);
  EXPECT_EQ(modeOf(path), S_IFREG | 0644);
  EXPECT_EQ(readFile(dir_ / "other"), "old");  // a new file, not the old one rewritten
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"m.prom", "other"}));
  ASSERT_EQ(ops_.opened.size(), 1u);
  EXPECT_TRUE(isTempName(ops_.opened[0], dir_ / "m.prom", "")) << ops_.opened[0];
}

TEST_F(ReplaceFile, ReplacesASymbolicLinkNotItsTarget) {
  writeFile(dir_ / "target", "old");
  ASSERT_EQ(::symlink("target", (dir_ / "m").c_str()), 0);
  ASSERT_TRUE(replace(dir_ / "m").ok());
  EXPECT_TRUE(S_ISREG(modeOf(dir_ / "m")));
  EXPECT_EQ(readFile(dir_ / "m"), kText);
  EXPECT_EQ(readFile(dir_ / "target"), "old");
}

TEST_F(ReplaceFile, TemporaryNames) {
  struct Case {
    const char* base;
    const char* before;  // the temporary name around its digits
    const char* after;
  };
  // Only the last "*" gives way to the digits, so "a*b*c" becomes "a*b", nine digits and "c", and
  // a lone "*" becomes the digits alone. The target itself keeps its stars.
  const Case cases[] = {
      {"m.prom", "m.prom", ""},
      {"node*.prom", "node", ".prom"},
      {"a*b*c", "a*b", "c"},
      {"*", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ops_.opened.clear();
    // Written through a messy but equivalent directory part.
    ASSERT_TRUE(replace(dir_.path() + "//./" + c.base).ok());
    EXPECT_EQ(readFile(dir_ / c.base), kText);
    ASSERT_EQ(ops_.opened.size(), 1u);
    EXPECT_TRUE(isTempName(ops_.opened[0], dir_ / c.before, c.after)) << ops_.opened[0];
  }
}

// Each case leaves nothing in the directory but what was there before.
TEST_F(ReplaceFile, PathsThatCannotBeWritten) {
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* failure;
    size_t opens;
  };
  // Only EEXIST is tried again, so an open that fails otherwise is the only one. For "sub" the
  // temporary file is made beside the directory, for "sub/" inside it, and in both cases the
  // rename fails and the file is removed. The long name fits by itself at 250 characters, but with
  // nine digits it reaches 259, above the usual limit of 255. The root is refused before any open.
  const Case cases[] = {
      {"missing directory", dir_ / "none/m", "no such file or directory", 1},
      {"a directory", dir_ / "sub", nullptr, 1},
      {"ends in a slash", dir_ / "sub/", nullptr, 1},
      {"a file as directory", dir_ / "file/m", "not a directory", 1},
      {"name too long", dir_ / std::string(250, 'x'), "file name too long", 1},
      {"root", "/", nullptr, 0},
  };
  writeFile(dir_ / "file", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops_.opened.clear();
    const platform::Status status = replace(c.path);
    EXPECT_FALSE(status.ok());
    if (c.failure != nullptr) {
      EXPECT_NE(status.message().find(c.failure), std::string::npos) << status.message();
    }
    EXPECT_EQ(ops_.opened.size(), c.opens);
    EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"file", "sub"}));
    EXPECT_TRUE(listDir(dir_ / "sub").empty());
    EXPECT_EQ(readFile(dir_ / "file"), "old");
  }
}

TEST_F(ReplaceFile, EmptyPathCreatesAndRemovesATemporaryFileInTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // An empty path is treated as base "." in directory ".", so the temporary name is "." and nine
  // digits. It can be created, but the rename onto an empty path fails and the file is unlinked.
  const platform::Status status = replace("");
  // Listed before changing back, because "." must still mean the test's directory. The working
  // directory is then restored ahead of the checks that could end the test early.
  const std::vector<std::string> left = listDir(".");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_FALSE(status.ok());
  ASSERT_EQ(ops_.opened.size(), 1u);
  EXPECT_TRUE(isTempName(ops_.opened[0], ".", "")) << ops_.opened[0];
  EXPECT_TRUE(left.empty());
}

TEST_F(ReplaceFile, NoDirectoryPartMeansTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const platform::Status status = replace("m");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(readFile(dir_ / "m"), kText);
  ASSERT_EQ(ops_.opened.size(), 1u);
  EXPECT_TRUE(isTempName(ops_.opened[0], "m", "")) << ops_.opened[0];
}

// A failure at any step leaves the old file as it was and no temporary file; the next call, with
// the fault gone, succeeds.
TEST_F(ReplaceFile, EachStepFailing) {
  struct Case {
    const char* name;
    FaultyOps::Step step;
    int failingWrite;
    int error;
    size_t maxWrite = SIZE_MAX;
  };
  const Case cases[] = {
      {"create", FaultyOps::kOpen, 0, EACCES},
      {"write", FaultyOps::kWrite, 1, ENOSPC},
      {"write after short writes", FaultyOps::kWrite, 3, EDQUOT, 20},
      {"chmod", FaultyOps::kChmod, 0, EPERM},
      {"close", FaultyOps::kClose, 0, EIO},
      {"rename", FaultyOps::kRename, 0, EBUSY},
  };
  const std::string path = dir_ / "m";
  // A umask that would take a bit off the mode, so that the mode is set after the write too.
  const ScopedUmask strict(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "old");
    // Starts each case with the write counter and the recorded calls cleared; the fields of the
    // case must be set after this.
    ops_ = FaultyOps();
    ops_.fail = c.step;
    ops_.failingWrite = c.failingWrite;
    ops_.error = c.error;
    ops_.maxWrite = c.maxWrite;
    const platform::Status status = replace(path);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find(platform::errnoText(c.error)), std::string::npos)
        << status.message();
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"m"});

    // Only the fault is lifted. maxWrite stays, so in the short-write case the successful rewrite
    // also goes through in pieces of 20 bytes.
    ops_.fail = FaultyOps::kNothing;
    ASSERT_TRUE(replace(path).ok());
    EXPECT_EQ(readFile(path), kText);
    EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"m"});
  }
}

// The whole text goes in one write. The file is made with its mode where the umask leaves it
// whole; where the umask would take a bit off, the mode is set on the open file, not through its
// path.
TEST_F(ReplaceFile, OneWriteAndTheModeSetOnlyWhereTheUmaskWouldChangeIt) {
  struct Case {
    mode_t umask;
    std::vector<std::string> calls;
  };
  // The mask is compared with 0644 bit by bit: 022 shares no bit with it, while 027 shares 04 and
  // 077 shares 044. In those last two cases the file is created as 0600 and fchmod follows the
  // write.
  const Case cases[] = {
      {022, {"open", "write", "close", "rename"}},
      {0, {"open", "write", "close", "rename"}},
      {027, {"open", "write", "fchmod", "close", "rename"}},
      {077, {"open", "write", "fchmod", "close", "rename"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    // Held in an optional so that the mask can be lifted before the rewrites, which then have to
    // follow what the writer stored at construction.
    std::optional<ScopedUmask> mask(c.umask);
    // The umask is read once, when the writer is made.
    MetricsFileWriter writer(dir_ / "m", ops_);
    mask.reset();
    // The second pass reuses the writer's stored path and kept text, and must make the same calls
    // and give the same file.
    for (int rewrite = 0; rewrite < 2; ++rewrite) {
      ops_.calls.clear();
      ASSERT_TRUE(writer.replace(registry_).ok());
      EXPECT_EQ(ops_.calls, c.calls);
      EXPECT_EQ(readFile(dir_ / "m"), kText);
      EXPECT_EQ(modeOf(dir_ / "m"), S_IFREG | 0644);
    }
  }
}

TEST_F(ReplaceFile, ShortAndInterruptedCallsAreContinued) {
  ops_.maxWrite = 7;
  ops_.interruptOpen = 2;
  ops_.interruptWrite = 2;
  ASSERT_TRUE(replace(dir_ / "m").ok());
  EXPECT_EQ(readFile(dir_ / "m"), kText);
  // Two interrupted opens and the one that succeeds. Retrying happens inside a single draw, so
  // EINTR does not use up a new name.
  EXPECT_EQ(ops_.opened.size(), 3u);
  EXPECT_EQ(ops_.opened[0], ops_.opened[2]);  // retried under the same name
}

// The text is rendered after the temporary file has been opened, so the refused label name shows
// as one open followed by cleanup, with the old file still in place.
TEST_F(ReplaceFile, AFailedCheckWritesNothing) {
  registry_.addFamily("d", "h", {"__reserved"}).add({"v"}).set(1);
  writeFile(dir_ / "m", "old");
  const platform::Status status = replace(dir_ / "m");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(ops_.opened.size(), 1u);
  EXPECT_EQ(readFile(dir_ / "m"), "old");
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"m"});
}

// Predicts the names a writer will try: generators with equal seeds draw equal sequences.
std::vector<std::string> drawNames(uint32_t seed, const std::string& prefix, int count) {
  TempNameGenerator names(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    char digits[9];
    names.draw(digits);
    // draw() writes nine characters and no terminating NUL, so the length has to be given.
    out.push_back(prefix + std::string(digits, 9));
  }
  return out;
}

TEST_F(ReplaceFile, ClashingNamesAreSkipped) {
  const std::vector<std::string> expected = drawNames(42, dir_ / "m", 4);
  for (int i = 0; i < 3; ++i) writeFile(expected[i], "someone else's");
  // A second generator with the same seed, starting again from the first name. The exclusive
  // create meets EEXIST on the three existing files and succeeds on the fourth name.
  TempNameGenerator names(42);
  ASSERT_TRUE(MetricsFileWriter(dir_ / "m", ops_, names).replace(registry_).ok());
  EXPECT_EQ(ops_.opened, expected);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(expected[i]), "someone else's");
  EXPECT_EQ(readFile(dir_ / "m"), kText);
}

TEST_F(ReplaceFile, TenThousandClashesFailWithTheLastClash) {
  ops_.fail = FaultyOps::kOpen;
  ops_.error = EEXIST;
  TempNameGenerator names(7);
  const platform::Status status = MetricsFileWriter(dir_ / "m", ops_, names).replace(registry_);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find(platform::errnoText(EEXIST)), std::string::npos);
  // The writer gives up when its clash count reaches 10000, which happens on the 10000th open, so
  // there is no further attempt.
  ASSERT_EQ(ops_.opened.size(), 10000u);
  // The first eleven names follow the seed; after the eleventh clash the generator is seeded
  // afresh (a chance match of the twelfth is one in a billion).
  const std::vector<std::string> seeded = drawNames(7, dir_ / "m", 12);
  EXPECT_EQ(std::vector<std::string>(ops_.opened.begin(), ops_.opened.begin() + 11),
            std::vector<std::string>(seeded.begin(), seeded.begin() + 11));
  EXPECT_NE(ops_.opened[11], seeded[11]);
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST(TempNameGenerator, NineDigitsWithLeadingZerosKept) {
  TempNameGenerator names(1);
  bool leadingZero = false;
  for (int i = 0; i < 1000; ++i) {
    // One byte more than draw() fills, zeroed beforehand, so that the digits can be used as a C
    // string.
    char digits[10] = {};
    names.draw(digits);
    ASSERT_TRUE(isTempName(digits, "", "")) << digits;
    // A drawn value below 100000000 needs padding to reach nine digits. The seed is fixed, so
    // whether one turns up in 1000 draws is the same on each run.
    leadingZero |= digits[0] == '0';
  }
  EXPECT_TRUE(leadingZero);
}

}  // namespace
}  // namespace metrics
