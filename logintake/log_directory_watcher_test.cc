// Tests of the log directory watcher: the file-name search against a regular-expression engine,
// and watch() itself on fresh temp directories.
#include "logintake/log_directory_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "platform/test_support.h"
#include "platform/unique_fd.h"

namespace logintake {
namespace {

TEST(IsLogFileName, Table) {
  struct Case {
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"/opt/zel/network_proxy/current/log_2020-02-02.txt", true},
      {"/opt/zel/network_proxy/current/catalog_x.txt", true},
      {"/opt/zel/network_proxy/current/log_a.txt.swp", true},
      {"/opt/zel/network_proxy/current/log_.txt", true},
      {"/opt/zel/network_proxy/current/LOG_2020-02-02.txt", false},
      {"/opt/zel/network_proxy/current/log_2020-02-02.TXT", false},
      {"/opt/zel/network_proxy/current/log_2020-02-02txt", false},
      {"/opt/zel/network_proxy/current/archive.txt", false},
      {"/srv/log_store/notes.txt", true},
      {"/srv/log_store/notes", false},
      {"./log_2020-02-02.txt", true},
      {"", false},
      {".txtlog_", false},
      {"log.txt", false},
      {"log_\n.txt", false},
      {"log_x\nlog_.txt", true},
      {"log_\nlog_\nx.txt", false},
      {"log_\xff\x80.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.path)));
    EXPECT_EQ(isLogFileName(c.path), c.want);
  }
}

TEST(IsLogFileName, AgreesWithRegularExpressionSearch) {
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);  // every byte is one character
  const RE2 pattern("log_.*\\.txt", latin1);
  ASSERT_TRUE(pattern.ok()) << pattern.error();

  // Single characters that make up the two words and break them, plus the words themselves often
  // enough that both answers come up many times.
  const std::string_view pieces[] = {"l",  "o",    "g",    "_",    ".",    "t",    "x",   "/",
                                     "\n", "\x80", "\xff", "log_", "log_", ".txt", ".txt"};
  std::mt19937 random(20200202);
  std::uniform_int_distribution<size_t> length(0, 24);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  int matched = 0;
  constexpr int kPaths = 100000;
  for (int i = 0; i < kPaths; ++i) {
    std::string path;
    for (size_t n = length(random); n > 0; --n) path.append(pieces[piece(random)]);
    const bool want = RE2::PartialMatch(path, pattern);
    ASSERT_EQ(isLogFileName(path), want) << testing::PrintToString(path);
    matched += want;
  }
  EXPECT_GT(matched, kPaths / 10);
  EXPECT_LT(matched, kPaths * 9 / 10);
}

using platform::test::eventually;
using platform::test::TempDir;

void touch(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) ADD_FAILURE() << "cannot create " << path;
}

// True once an inotify instance of this process watches `dir`: watch() tells nobody when its add
// is done, but the kernel lists each watch in the instance's fdinfo with its inode in hex.
bool watchedByThisProcess(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  char inode[32];
  std::snprintf(inode, sizeof inode, " ino:%llx ", static_cast<unsigned long long>(st.st_ino));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0 && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> receiveWithin(platform::Queue<std::string>& queue) {
  std::optional<std::string> got;
  eventually([&] { return (got = queue.tryReceive()).has_value(); });
  return got;
}

// Runs watch() on a task that is never joined: watch never returns, so the task stays blocked
// after the test and its queues must outlive everything.
platform::Queue<std::string>& startWatching(const std::string& dir) {
  static auto* done = new platform::Queue<bool>;
  auto* newLogNotifier = new platform::Queue<std::string>;
  std::thread([dir, newLogNotifier] { watch(dir, *newLogNotifier, *done); }).detach();
  return *newLogNotifier;
}

constexpr char kDateTime[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class WatchDeath : public testing::Test {
 protected:
  // The other tests leave tasks behind, and a fork copies only the calling one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In a child process: watch() never returns, and once its directory is removed at the end of the
// test it ends the process. Each failed step exits with its own status.
TEST_F(WatchDeath, SendsTheNewLogFilesOnly) {
  TempDir dir;
  const auto sendsNewLogFiles = [&] {
    platform::Queue<std::string>& newLogNotifier = startWatching(dir.path());
    if (!eventually([&] { return watchedByThisProcess(dir.path()); })) ::_exit(3);
    touch(dir / "log_x.txt");
    if (receiveWithin(newLogNotifier) != dir / "log_x.txt") ::_exit(4);
    touch(dir / "notes.txt");
    touch(dir / "log_y.txt");
    if (receiveWithin(newLogNotifier) != dir / "log_y.txt") ::_exit(5);
    if (::unlink((dir / "log_x.txt").c_str()) != 0) ::_exit(6);
    touch(dir / "log_x.txt");
    // Each creation is sent.
    if (receiveWithin(newLogNotifier) != dir / "log_x.txt") ::_exit(7);
    ::_exit(0);
  };
  EXPECT_EXIT(sendsNewLogFiles(), testing::ExitedWithCode(0), "^$");
}

TEST_F(WatchDeath, ARemovedOrReplacedDirectoryEndsTheProcessNamingIt) {
  TempDir base;
  struct Case {
    const char* name;
    void (*change)(const std::string& dir);
    const char* line;
    bool link = false;  // the directory is a symbolic link to "release1" beside it
  };
  const Case cases[] = {
      {"removed", [](const std::string& d) { std::filesystem::remove_all(d); },
       "is gone: no such file or directory"},
      {"moved away", [](const std::string& d) { std::filesystem::rename(d, d + ".old"); },
       "is gone: no such file or directory"},
      {"another moved in its place",
       [](const std::string& d) {
         std::filesystem::create_directory(d + ".new");
         std::filesystem::rename(d + ".new", d);
       },
       "was replaced"},
      {"its parent moved away",
       [](const std::string& d) {
         const std::filesystem::path parent = std::filesystem::path(d).parent_path();
         std::filesystem::rename(parent, parent.string() + ".old");
       },
       "is gone: no such file or directory"},
      {"a link repointed as a deployment does",
       [](const std::string& d) {
         const std::filesystem::path parent = std::filesystem::path(d).parent_path();
         std::filesystem::create_directory(parent / "release2");
         std::filesystem::create_directory_symlink("release2", parent / "next");
         std::filesystem::rename(parent / "next", d);
       },
       "was replaced", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::to_string(round++);
    const std::string parent = base / name;
    const std::string dir = parent + "/logs";
    if (c.link) {
      std::filesystem::create_directories(parent + "/release1");
      std::filesystem::create_directory_symlink("release1", dir);
    } else {
      std::filesystem::create_directories(dir);
    }
    const auto watchThenChange = [&] {
      startWatching(dir);
      if (!eventually([&] { return watchedByThisProcess(dir); })) ::_exit(3);
      // A neighbour coming and going is no change of the directory.
      touch(dir + ".sibling");
      std::filesystem::remove(dir + ".sibling");
      c.change(dir);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      ::_exit(4);
    };
    // The child runs the test again from its start, in a temporary directory of its own.
    EXPECT_EXIT(watchThenChange(), testing::ExitedWithCode(1),
                std::string(kDateTime) + "Log directory /.*/" + name + "/logs " + c.line + "\n$");
  }
}

TEST_F(WatchDeath, DirectoryThatCannotBeWatchedIsFatal) {
  TempDir dir;
  touch(dir / "file");
  struct Case {
    std::string directory;
    const char* text;
  };
  const Case cases[] = {
      {dir / "missing", "no such file or directory"},
      {dir / "file/sub", "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    platform::Queue<std::string> newLogNotifier;
    platform::Queue<bool> done;
    EXPECT_EXIT(watch(c.directory, newLogNotifier, done), testing::ExitedWithCode(1),
                std::string(kDateTime) + c.text + "\n$");
  }
}

TEST_F(WatchDeath, InstanceThatCannotBeCreatedIsFatal) {
  const auto useUpDescriptors = [] {
    rlimit limit{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    while (::dup(STDERR_FILENO) >= 0) {
    }
  };
  platform::Queue<std::string> newLogNotifier;
  platform::Queue<bool> done;
  EXPECT_EXIT(
      {
        useUpDescriptors();
        watch(".", newLogNotifier, done);
      },
      testing::ExitedWithCode(1), std::string(kDateTime) + "too many open files\n$");
}

// The event task logs an error and goes on: an overflow of the kernel's queue, forced by holding
// the event task in its send while more records arrive than the kernel keeps.
TEST_F(WatchDeath, ErrorIsLoggedAndWatchingGoesOn) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  if (!(limitFile >> queued) || queued > 100000) GTEST_SKIP() << "kernel keeps too many records";
  TempDir dir;
  const auto overflowThenGoOn = [&] {
    platform::Queue<std::string>& newLogNotifier = startWatching(dir.path());
    if (!eventually([&] { return watchedByThisProcess(dir.path()); })) ::_exit(3);
    touch(dir / "log_held.txt");
    if (!eventually([&] { return newLogNotifier.offered() == 1; })) ::_exit(4);
    for (int i = 0; i <= queued; ++i) touch(dir / std::to_string(i));
    if (newLogNotifier.receive() != dir / "log_held.txt") ::_exit(5);
    // Creations are lost until the event task has drained the kernel's queue, so keep making new
    // log files until one comes through.
    int tries = 0;
    std::optional<std::string> after;
    eventually([&] {
      touch(dir / ("log_after_" + std::to_string(tries++) + ".txt"));
      return (after = newLogNotifier.tryReceive()).has_value();
    });
    if (!after || after->rfind(dir / "log_after_", 0) != 0) ::_exit(6);
    ::_exit(0);
  };
  EXPECT_EXIT(overflowThenGoOn(), testing::ExitedWithCode(0),
              std::string(kDateTime) + "error: inotify queue overflowed: changes were lost\n$");
}

}  // namespace
}  // namespace logintake
