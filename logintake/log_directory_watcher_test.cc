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
#include <functional>
#include <optional>
#include <random>

#include "logintake/follow_test_util.h"
#include "logintake/log_file_name.h"
#include "platform/change_notices.h"
#include "platform/event_loop.h"
#include "platform/inotify_records.h"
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

using platform::test::TempDir;

void touch(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) ADD_FAILURE() << "cannot create " << path;
}

// watch() on an event loop of its own, with the test as the receiver of what it sends. The kernel
// queues its records as the test makes its changes, so running the loop until every task waits
// hands out all there is to hand out.
class Watcher {
 public:
  void start(const std::string& dir) {
    loop_.spawn(watch(dir, newLogNotifier_, done_));
    loop_.runUntilIdle();
  }
  // The path offered now, with " (moved in)" after it for a file that was not made there.
  std::optional<std::string> sent() {
    const std::optional<LogFile> file = logintake::test::takeOffered(loop_, newLogNotifier_);
    if (!file) return std::nullopt;
    return file->created ? file->path : file->path + " (moved in)";
  }
  platform::EventLoop& loop() { return loop_; }

 private:
  platform::Queue<LogFile> newLogNotifier_;
  platform::Queue<bool> done_;
  platform::EventLoop loop_;  // last: its tasks end before what they use
};

class Watching : public testing::Test, public Watcher {};

TEST_F(Watching, SendsTheNewLogFilesOnly) {
  TempDir dir;
  start(dir.path());
  touch(dir / "log_x.txt");
  EXPECT_EQ(sent(), dir / "log_x.txt");
  touch(dir / "notes.txt");
  touch(dir / "log_y.txt");
  EXPECT_EQ(sent(), dir / "log_y.txt");
  EXPECT_EQ(sent(), std::nullopt);
  ASSERT_EQ(::unlink((dir / "log_x.txt").c_str()), 0);
  touch(dir / "log_x.txt");
  EXPECT_EQ(sent(), dir / "log_x.txt") << "each creation is sent";
  // Moved in, a file holds lines from before: readLogs follows it from its end.
  touch(dir / "elsewhere");
  ASSERT_EQ(::rename((dir / "elsewhere").c_str(), (dir / "log_z.txt").c_str()), 0);
  EXPECT_EQ(sent(), dir / "log_z.txt (moved in)");
}

// What several changes at one entry, all read at once, come to: the file the entry names when the
// watcher hands it on decides, and one sent as made is sent with that file, which the follower
// checks before it reads it from its start.
TEST(WatchingChangesAtOneEntry, TheFileTheEntryNamesDecides) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const TempDir& elsewhere)> change;
    std::vector<std::string> sent;  // relative to the directory
  };
  const Case cases[] = {
      {"made, removed and made again: once, made",
       [](const TempDir& d, const TempDir&) {
         touch(d / "log_new.txt");
         ::unlink((d / "log_new.txt").c_str());
         touch(d / "log_new.txt");
       },
       {"log_new.txt"}},
      {"made, then another renamed over it: once, moved in",
       [](const TempDir& d, const TempDir& e) {
         touch(d / "log_new.txt");
         touch(e / "incoming");
         std::filesystem::rename(e / "incoming", d / "log_new.txt");
       },
       {"log_new.txt (moved in)"}},
      {"a file it knew linked under a new name, its old name removed: no file made there",
       [](const TempDir& d, const TempDir&) {
         ::link((d / "log_old.txt").c_str(), (d / "log_old.txt.1").c_str());
         ::unlink((d / "log_old.txt").c_str());
       },
       {"log_old.txt.1 (moved in)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir elsewhere;
    touch(dir / "log_old.txt");
    std::optional<Watcher> watcher_;
    Watcher& watcher = watcher_.emplace();
    watcher.start(dir.path());
    c.change(dir, elsewhere);
    std::vector<std::string> sent;
    for (std::optional<std::string> path = watcher.sent(); path; path = watcher.sent()) {
      sent.push_back(path->substr(dir.path().size() + 1));
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// Makes a file and waits until the clock that stamped its birth has moved on: what the watcher
// reads from now on is told apart from it by time.
void madeTicksAgo(const std::string& path) {
  touch(path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(platform::test::eventually([&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec > st.st_ctim.tv_sec ||
           (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
  }));
}

// An overflow of the kernel's queue, made while no task runs (the agent stopped, or starved): the
// error is logged, the directory is looked at again, and the newest log file that came meanwhile
// is sent as its lost creation would have been, once; watching goes on.
TEST(WatchingAfterAnOverflow, TheLogFileThatCameMeanwhileIsSentOnce) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  if (!(limitFile >> queued) || queued > 100000) GTEST_SKIP() << "kernel keeps too many records";
  struct Case {
    const char* name;
    // Done before the watch goes on, and after the burst that overflows the queue, while no task
    // runs.
    std::function<void(const TempDir&dir, const TempDir&elsewhere)> before, after;
    std::optional<std::string> sent;  // relative to the directory
  };
  const auto nothing = [](const TempDir&, const TempDir&) {};
  const Case cases[] = {
      {"nothing came", nothing, nothing, std::nullopt},
      {"a new day's file made", nothing,
       [](const TempDir& dir, const TempDir&) { touch(dir / "log_new.txt"); }, "log_new.txt"},
      {"two made: the newer", nothing,
       [](const TempDir& dir, const TempDir&) {
         touch(dir / "log_b.txt");
         touch(dir / "log_a.txt");
       },
       "log_a.txt"},
      {"one moved in from elsewhere: it holds lines from before",
       [](const TempDir&, const TempDir& elsewhere) { madeTicksAgo(elsewhere / "made-before"); },
       [](const TempDir& dir, const TempDir& elsewhere) {
         std::filesystem::rename(elsewhere / "made-before", dir / "log_moved.txt");
       },
       "log_moved.txt (moved in)"},
      {"one that was there already, written to", nothing,
       [](const TempDir& dir, const TempDir&) {
         logintake::test::append(dir / "log_old.txt", "more\n");
       },
       std::nullopt},
      {"one that was not a log file renamed to one", nothing,
       [](const TempDir& dir, const TempDir&) {
         std::filesystem::rename(dir / "notes", dir / "log_renamed.txt");
       },
       "log_renamed.txt (moved in)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir elsewhere;
    logintake::test::StderrCapture err(elsewhere / "stderr");
    touch(dir / "log_old.txt");
    madeTicksAgo(dir / "notes");
    // A loop of its own, whose tasks end before the directory goes.
    std::optional<Watcher> watcher_;
    Watcher& watcher = watcher_.emplace();
    const auto sent = [&] { return watcher.sent(); };
    c.before(dir, elsewhere);
    // Fresh notices: nothing an earlier case left queued, and none read since what `before` made.
    ASSERT_TRUE(platform::ChangeNotices::renewShared().ok());
    watcher.start(dir.path());
    for (int i = 0; i <= queued; ++i) touch(dir / std::to_string(i));
    c.after(dir, elsewhere);
    EXPECT_EQ(sent(), c.sent ? std::optional<std::string>(dir / *c.sent) : std::nullopt);
    const std::string said = c.sent ? "After lost notices, following " +
                                          dir / std::string(c.sent->substr(0, c.sent->find(' '))) +
                                          ", which came into " + dir.path() + " meanwhile"
                                    : "After lost notices, no new log file came into " + dir.path();
    EXPECT_EQ(err.messages(),
              (std::vector<std::string>{"error: " + std::string(platform::kOverflowText), said}));
    touch(dir / "log_after.txt");
    EXPECT_EQ(sent(), dir / "log_after.txt") << "watching goes on";
  }
}

// A file the look after lost notices found is not sent again when the record of its creation,
// read after the loss, comes to the watcher after the look.
TEST_F(Watching, AFileFoundAfterAnOverflowIsNotSentAgainForItsOwnRecord) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  if (!(limitFile >> queued) || queued > 100000) GTEST_SKIP() << "kernel keeps too many records";
  ASSERT_TRUE(platform::ChangeNotices::renewShared().ok());
  TempDir dir;
  TempDir elsewhere;
  logintake::test::StderrCapture err(elsewhere / "stderr");
  start(dir.path());
  platform::ChangeNotices& notices = *platform::ChangeNotices::shared().value();
  for (int i = 0; i <= queued; ++i) touch(dir / std::to_string(i));
  // The overflow is read, but the watcher does not act on it before the new file's own record.
  notices.hold("watcher");
  loop().runUntilIdle();
  touch(dir / "log_new.txt");
  loop().runUntilIdle();
  notices.release("watcher");
  EXPECT_EQ(sent(), dir / "log_new.txt");
  EXPECT_EQ(sent(), std::nullopt);
  EXPECT_EQ(err.count("After lost notices, following " + dir / "log_new.txt" +
                      ", which came into " + dir.path() + " meanwhile"),
            1u);
}

// Matches the start of a log line; from the second character on, of a line after the first.
const std::string kDateTime = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Starts watch() on `loop`; for the child of a death test, which runs the loop itself.
void startWatch(const std::string& dir, platform::EventLoop& loop) {
  static platform::Queue<LogFile> newLogNotifier;
  static platform::Queue<bool> done;
  loop.spawn(watch(dir, newLogNotifier, done));
}

TEST(WatchDeath, DirectoryThatCannotBeWatchedIsFatal) {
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
    EXPECT_EXIT(
        {
          test::freshNotices();
          platform::EventLoop loop;
          startWatch(c.directory, loop);
          loop.runUntilIdle();
        },
        testing::ExitedWithCode(1),
        std::string(kDateTime) + "Cannot watch log directory " + c.directory + ": " + c.text +
            "\n" + kDateTime.substr(1) + c.text + "\n$");
  }
}

TEST(WatchDeath, InstanceThatCannotBeCreatedIsFatal) {
  // The instance that the watcher and the followers share outlives them: only a process of its
  // own has none yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::EventLoop loop;
        startWatch(".", loop);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 32;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        while (::dup(STDERR_FILENO) >= 0) {
        }
        loop.runUntilIdle();
      },
      testing::ExitedWithCode(1),
      kDateTime + "Cannot watch log directory .: too many open files\n" + kDateTime.substr(1) +
          "too many open files\n$");
}

TEST(WatchDeath, ARemovedOrReplacedDirectoryEndsTheProcessNamingIt) {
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
      // The link stays as it was: only the directory it names goes.
      {"a link's directory removed",
       [](const std::string& d) {
         std::filesystem::remove_all(std::filesystem::path(d).parent_path() / "release1");
       },
       "is gone: no such file or directory", true},
      {"a link's directory moved away",
       [](const std::string& d) {
         const std::filesystem::path parent = std::filesystem::path(d).parent_path();
         std::filesystem::rename(parent / "release1", parent / "release1.old");
       },
       "is gone: no such file or directory", true},
      // Its removal is told by the directory itself only once no file in it is open any more,
      // and the proxy may hold its log open for ever.
      {"a link's directory removed while a file in it is held open",
       [](const std::string& d) {
         const std::filesystem::path release = std::filesystem::path(d).parent_path() / "release1";
         const int held = ::open((release / "log.txt").c_str(), O_WRONLY | O_CREAT, 0644);
         if (held < 0) ::_exit(4);
         std::filesystem::remove_all(release);
       },
       "is gone: no such file or directory", true},
      {"a link's directory replaced under its name",
       [](const std::string& d) {
         const std::filesystem::path parent = std::filesystem::path(d).parent_path();
         std::filesystem::rename(parent / "release1", parent / "release1.old");
         std::filesystem::create_directory(parent / "release1");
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
    EXPECT_EXIT(
        {
          test::freshNotices();
          platform::EventLoop loop;
          startWatch(dir, loop);
          loop.runUntilIdle();
          // A neighbour coming and going is no change of the directory.
          touch(dir + ".sibling");
          std::filesystem::remove(dir + ".sibling");
          loop.runUntilIdle();
          c.change(dir);
          // The directory is empty, so the guard looks every half second rather than at once.
          test::eventually(
              [&] {
                loop.runUntilIdle();
                return false;
              },
              std::chrono::seconds(2));
          ::_exit(3);
        },
        testing::ExitedWithCode(1),
        std::string(kDateTime) + "Log directory " + dir + " " + c.line + "\n$");
  }
}

// Releases kept in a directory of their own, the link beside it: a release removed while the proxy
// holds its log open is told by the releases' directory, not by the release itself.
TEST(WatchDeath, AReleaseRemovedElsewhereWhileItsLogIsOpenEndsTheProcess) {
  TempDir base;
  const std::string release = base / "releases/r1";
  const std::string dir = base / "current";
  std::filesystem::create_directories(release);
  std::filesystem::create_directory_symlink("releases/r1", dir);
  EXPECT_EXIT(
      {
        test::freshNotices();
        platform::EventLoop loop;
        startWatch(dir, loop);
        loop.runUntilIdle();
        const int held = ::open((release + "/log.txt").c_str(), O_WRONLY | O_CREAT, 0644);
        if (held < 0) ::_exit(4);
        std::filesystem::remove_all(release);
        test::eventually(
            [&] {
              loop.runUntilIdle();
              return false;
            },
            std::chrono::seconds(2));
        ::_exit(3);
      },
      testing::ExitedWithCode(1),
      kDateTime + "Log directory " + dir + " is gone: no such file or directory\n$");
}

}  // namespace
}  // namespace logintake
