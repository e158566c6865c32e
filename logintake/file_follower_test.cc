// The follower against the real kernel: each test follows a file in a fresh temp dir, asks for
// lines through a task on the event loop, and checks the lines and the log. The loop runs until
// every task waits, so whatever the test did before is handled by then: no test waits on time.
#include "logintake/file_follower.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "logintake/follow_test_util.h"
#include "logintake/test_seams.h"
#include "platform/event_loop.h"
#include "platform/inotify_records.h"

namespace logintake {
namespace {

using platform::test::seekedLine;
using test::append;
using Step = FileFollower::Step;

struct Got {
  Step step;
  std::string line;
};

// Drives one follower on `loop`: ask() starts a task that awaits next() and runs the loop until
// every task waits; answer() runs it again and returns what the task got.
class Following {
 public:
  Following(platform::EventLoop& loop, const std::string& path,
            FileFollower::Start start = FileFollower::Start::kAtEnd,
            std::optional<MadeFile> made = std::nullopt)
      : loop_(loop), follower_(std::make_unique<FileFollower>(path, start, finish_, made)) {}
  // A question still open is answered once the follower is asked to finish, before it goes.
  ~Following() {
    finish_.raise();
    loop_.runUntilIdle();
  }

  void ask() {
    got_.reset();
    loop_.spawn(take(*follower_, got_));
    loop_.runUntilIdle();
  }
  // The answer to the last ask(); a test failure when there is none yet.
  Got answer() {
    loop_.runUntilIdle();
    if (!got_) {
      ADD_FAILURE() << "the follower gave no answer";
      return {Step::kStopped, "<no answer>"};
    }
    return *std::exchange(got_, std::nullopt);
  }
  bool answered() {
    loop_.runUntilIdle();
    return got_.has_value();
  }
  Got next() {
    ask();
    return answer();
  }
  // The next line, or "<no line>" so that a mismatch reads well.
  std::string nextLine() {
    Got got = next();
    return got.step == Step::kLine ? got.line : "<no line>";
  }
  void finish() { finish_.raise(); }
  const FileFollower& follower() const { return *follower_; }

 private:
  static platform::Task<> take(FileFollower& follower, std::optional<Got>& got) {
    const FileFollower::Next next = co_await follower.next();
    got = Got{next.step, std::string(next.line)};
  }

  platform::EventLoop& loop_;
  platform::CancelEvent finish_;
  std::unique_ptr<FileFollower> follower_;
  std::optional<Got> got_;
};

class FileFollowerTest : public ::testing::Test {
 protected:
  FileFollowerTest() { test::makeSharedInstance(); }

  // Starts following `path` (which exists): it is open at its end once the loop idles.
  void startAtEnd(Following& f, const std::string& path) {
    f.ask();
    ASSERT_TRUE(err_.logged(seekedLine(path))) << err_.text();
  }
  void settle() { loop_.runUntilIdle(); }
  // Whether `holds` holds once every task waits again.
  template <class Pred>
  bool settled(Pred holds) {
    settle();
    return holds();
  }

  test::TempDir dir_;
  std::string path_ = dir_.file("log_2024-01-02.txt");
  test::StderrCapture err_{dir_.file("stderr")};
  platform::EventLoop loop_;
};

TEST_F(FileFollowerTest, HandsOverLinesAppendedAfterItsStartWhole) {
  append(path_, "written before the start\n");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  struct Case {
    const char* appended;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first\n", {"first"}},
      {"\n", {""}},
      {"crlf\r\n", {"crlf\r"}},
      {"two\nlines\n", {"two", "lines"}},
      {"{\"fan1\":\"1\"}\n", {"{\"fan1\":\"1\"}"}},
  };
  // The first answer is pending since startAtEnd.
  bool pending = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    append(path_, c.appended);
    for (const std::string& want : c.want) {
      if (!pending) f.ask();
      pending = false;
      Got got = f.answer();
      EXPECT_EQ(got.step, Step::kLine);
      EXPECT_EQ(got.line, want);
    }
  }
  EXPECT_EQ(err_.messages(), std::vector<std::string>{seekedLine(path_)});
}

TEST_F(FileFollowerTest, HoldsAnIncompleteLineUntilItsNewline) {
  append(path_, "x\n");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  // Wait until each piece has been read, so the line really is held across reads.
  append(path_, "par");
  ASSERT_TRUE(settled([&] { return test::readOffset(path_) == 5; }));
  append(path_, "tial");
  ASSERT_TRUE(settled([&] { return test::readOffset(path_) == 9; }));
  append(path_, " line\nnext\n");
  EXPECT_EQ(f.answer().line, "partial line");
  EXPECT_EQ(f.nextLine(), "next");
}

TEST_F(FileFollowerTest, HandsOverLinesLongerThanAnyBufferWhole) {
  append(path_, "");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  const std::string head(3 << 20, 'a');
  append(path_, head);
  ASSERT_TRUE(settled([&] { return test::readOffset(path_) == static_cast<long>(head.size()); }));
  append(path_, "b\nshort\n");
  Got got = f.answer();
  EXPECT_EQ(got.line.size(), head.size() + 1);
  EXPECT_EQ(got.line, head + "b");
  EXPECT_EQ(f.nextLine(), "short");
  // After the buffer has been given back, lines still come through.
  append(path_, "after\n");
  EXPECT_EQ(f.nextLine(), "after");
}

// A file that appears while the follower waits for it was made after the agent learned of its name:
// made there, all it holds is new and read from its start; moved in, it holds lines from before
// and is followed from its end.
TEST_F(FileFollowerTest, WaitsForAMissingFileAndStartsWhereItsArrivalSays) {
  struct Case {
    const char* name;
    bool movedIn;
    const char* whence;
    const char* first;
  };
  const Case cases[] = {{"created", false, "0", "held"}, {"moved in", true, "2", "new"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    Following f(loop_, path_);
    f.ask();
    const std::string waiting = "Waiting for " + path_ + " to appear...";
    ASSERT_TRUE(settled([&] { return err_.logged(waiting); }));
    // Notices for other entries of the directory do not make it look again.
    append(dir_.file("other.txt"), "noise\n");
    append(dir_.file("tmp"), "held\n");
    ASSERT_TRUE(settled([] { return test::unreadNotices() == 0; }));
    if (c.movedIn) {
      ASSERT_EQ(std::rename(dir_.file("tmp").c_str(), path_.c_str()), 0);
    } else {
      append(path_, "held\n");
    }
    const std::string seeked = "Seeked " + path_ + " - &{Offset:0 Whence:" + c.whence + "}";
    ASSERT_TRUE(settled([&] { return err_.logged(seeked); })) << err_.text();
    append(path_, "new\n");
    EXPECT_EQ(f.answer().line, c.first);
    EXPECT_EQ(err_.messages(), (std::vector<std::string>{waiting, seeked}));
    ::ftruncate(STDERR_FILENO, 0);
  }
}

// Whatever appears at the path as the follower sets about waiting for it is found by its one look
// or told by a notice, and either way handled as a notice of it would be: a file made after the
// watch went on is read from its start, one moved in or there before from its end, and an entry
// it cannot follow is said. The moments around the watch are forced through its system call.
TEST_F(FileFollowerTest, AnEntryAppearingAsItStartsToWaitIsHandledAsItsNoticeWouldBe) {
  enum Moment { kBeforeItStarts, kJustBeforeTheWatch, kAsTheWatchGoesOn, kAfterTheLook };
  struct Entry {
    const char* name;
    void (*make)(const std::string& path, const std::string& spare);
    const char* whence;  // "0", "2", or nullptr for an entry it cannot follow
  };
  const Entry entries[] = {
      {"a file made", [](const std::string& p, const std::string&) { append(p, "held\n"); }, "0"},
      {"a file moved in",
       [](const std::string& p, const std::string& spare) {
         append(spare, "held\n");
         std::rename(spare.c_str(), p.c_str());
       },
       "2"},
      {"a named pipe", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0644); },
       nullptr},
      {"a directory", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0755); },
       nullptr},
  };
  const std::string spare = dir_.file("spare");
  const std::string waiting = "Waiting for " + path_ + " to appear...";
  const std::string cannot =
      "Cannot follow " + path_ + ": not a regular file; waiting for it to change...";
  for (const Entry& e : entries) {
    for (const Moment moment :
         {kBeforeItStarts, kJustBeforeTheWatch, kAsTheWatchGoesOn, kAfterTheLook}) {
      SCOPED_TRACE(std::string(e.name) + ", moment " + std::to_string(moment));
      std::filesystem::remove_all(path_);
      ::ftruncate(STDERR_FILENO, 0);
      if (moment == kBeforeItStarts) e.make(path_, spare);
      if (moment == kJustBeforeTheWatch) {
        test::beforeNextWatch([&](const std::string&) { e.make(path_, spare); });
      }
      if (moment == kAsTheWatchGoesOn) {
        test::afterNextWatch([&](const std::string&) { e.make(path_, spare); });
      }
      Following f(loop_, path_);
      f.ask();
      if (moment == kAfterTheLook) {
        ASSERT_EQ(err_.messages(), std::vector<std::string>{waiting});
        e.make(path_, spare);
        settle();
      }
      std::vector<std::string> said;
      if (moment == kAfterTheLook) said.push_back(waiting);
      if (e.whence == nullptr) {
        said.push_back(cannot);
        EXPECT_EQ(err_.messages(), said);
        continue;
      }
      // Made before the watch, it was there when the follower looked: from its end, like any
      // file there at start.
      const bool before = moment == kBeforeItStarts || moment == kJustBeforeTheWatch;
      const std::string whence = before ? "2" : e.whence;
      said.push_back("Seeked " + path_ + " - &{Offset:0 Whence:" + whence + "}");
      EXPECT_EQ(err_.messages(), said);
      append(path_, "new\n");
      EXPECT_EQ(f.answer().line, whence == "0" ? "held" : "new");
    }
  }
}

TEST_F(FileFollowerTest, AFileMadeForItIsReadFromItsStart) {
  append(path_, "first\nsecond\n");
  struct stat made;
  ASSERT_EQ(::stat(path_.c_str(), &made), 0);
  // Without what the watcher knew of the file made, or with it, the file made is read from its
  // start; another file put at its name since is read from its end.
  const std::optional<MadeFile> knew[] = {std::nullopt, MadeFile{FileIdentity::of(made)}};
  for (const std::optional<MadeFile>& what : knew) {
    SCOPED_TRACE(what ? "the file made" : "nothing known of it");
    Following f(loop_, path_, FileFollower::Start::kAtStart, what);
    EXPECT_EQ(f.nextLine(), "first");
    EXPECT_EQ(f.nextLine(), "second");
    ::ftruncate(STDERR_FILENO, 0);
  }
  const std::string other = dir_.file("other");
  append(other, "old\n");
  ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
  Following f(loop_, path_, FileFollower::Start::kAtStart, MadeFile{FileIdentity::of(made)});
  f.ask();
  append(path_, "third\n");
  EXPECT_EQ(f.answer().line, "third");
  EXPECT_EQ(err_.messages(), std::vector<std::string>{seekedLine(path_)});
}

// A new entry that is a link to a file with other names (an old day's file linked under a new
// matching name) brings that file's lines along: it is read from its end, made for us or not.
TEST_F(FileFollowerTest, ALinkToAFileWithOtherNamesIsReadFromItsEnd) {
  const std::string old = dir_.file("log_2024-01-01.txt");
  append(old, "old\n");
  ASSERT_EQ(::link(old.c_str(), path_.c_str()), 0);
  Following f(loop_, path_, FileFollower::Start::kAtStart);
  f.ask();
  append(path_, "new\n");
  EXPECT_EQ(f.answer().line, "new");
  EXPECT_EQ(err_.messages(), std::vector<std::string>{seekedLine(path_)});
}

// What readLogs asks before it starts a second reader: does this path name the file followed?
TEST_F(FileFollowerTest, KnowsItsFileByTheFileItself) {
  const std::string link = dir_.file("hard.txt");
  const std::string other = dir_.file("other.txt");
  append(other, "");
  {
    Following waiting(loop_, path_);
    waiting.ask();
    EXPECT_TRUE(waiting.follower().follows(path_));
    EXPECT_TRUE(waiting.follower().follows(dir_.path() + "//./log_2024-01-02.txt"));
    EXPECT_FALSE(waiting.follower().follows(other));
  }
  append(path_, "");
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  Following f(loop_, path_);
  startAtEnd(f, path_);
  EXPECT_TRUE(f.follower().follows(path_));
  EXPECT_TRUE(f.follower().follows(link)) << "another name of the same file";
  EXPECT_FALSE(f.follower().follows(other));
  // Another file put at its name is not the one it follows.
  ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(f.follower().follows(path_));
  EXPECT_TRUE(f.follower().follows(link));
  // Once it has stopped, it follows nothing.
  EXPECT_EQ(f.answer().step, Step::kStopped);
  EXPECT_FALSE(f.follower().follows(link));
}

// Started inside a line that the writer has not finished, the follower skips the rest of it: on
// its own it is no line, and a payload cut short would end the agent.
TEST_F(FileFollowerTest, StartedInsideALineSkipsToTheNextOne) {
  struct Case {
    const char* before;
    const char* appended;
    const char* first;
  };
  const Case cases[] = {
      {"old\n{\"fan1\":\"1\",\"te", "mp\":\"3\"}\nnext\n", "next"},
      {"old\n", "whole\n", "whole"},
      {"", "first\n", "first"},
      {"no newline at all", " still the same line\nnext\n", "next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ::unlink(path_.c_str());
    append(path_, c.before);
    Following f(loop_, path_);
    startAtEnd(f, path_);
    append(path_, c.appended);
    EXPECT_EQ(f.answer().line, c.first);
    ::ftruncate(STDERR_FILENO, 0);
  }
}

TEST_F(FileFollowerTest, SaysWhyItCannotFollowAPathAndWaitsForItToChange) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string why;
  };
  const Case cases[] = {
      {"a named pipe, which would block an open",
       [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "not a regular file"},
      {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    c.make(path_);
    Following f(loop_, path_);
    f.ask();
    const std::string cannot =
        "Cannot follow " + path_ + ": " + c.why + "; waiting for it to change...";
    ASSERT_TRUE(settled([&] { return err_.logged(cannot); })) << err_.text();
    // A regular file moved in its place is followed from its end.
    append(dir_.file("next"), "held\n");
    std::filesystem::remove_all(path_);
    ASSERT_EQ(std::rename(dir_.file("next").c_str(), path_.c_str()), 0);
    ASSERT_TRUE(settled([&] { return err_.logged(seekedLine(path_)); })) << err_.text();
    append(path_, "new\n");
    EXPECT_EQ(f.answer().line, "new");
    ::ftruncate(STDERR_FILENO, 0);
  }
}

TEST_F(FileFollowerTest, StopsWithAWordWhenItCannotWatch) {
  append(dir_.file("plain"), "");
  struct Case {
    std::string path;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {dir_.file("nodir/x"),
       {"Waiting for " + dir_.file("nodir/x") + " to appear...",
        "Stopping tail of " + dir_.file("nodir/x") + ": cannot watch " + dir_.file("nodir") +
            ": no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = test::openDescriptors();
    Following f(loop_, c.path);
    EXPECT_EQ(f.next().step, Step::kStopped);
    EXPECT_EQ(f.next().step, Step::kStopped);
    EXPECT_EQ(err_.messages(), c.log);
    // The follower let go of all it held.
    EXPECT_EQ(test::openDescriptors(), before);
    ::ftruncate(STDERR_FILENO, 0);
  }
}

TEST(DirectoryOf, Table) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {{"log.txt", "."},
                        {"/log.txt", "/"},
                        {"/var/log/a.txt", "/var/log"},
                        {"logs/a.txt", "logs"},
                        {"a//b", "a/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directoryOf(c.path), c.want);
  }
}

TEST_F(FileFollowerTest, ReadsATruncatedFileAgainFromItsStart) {
  append(path_, "old1\nold2\n");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  append(path_, "new1\n");
  EXPECT_EQ(f.answer().line, "new1");
  f.ask();
  append(path_, "held");
  ASSERT_TRUE(settled([&] { return test::readOffset(path_) == 19; }));
  ASSERT_EQ(::truncate(path_.c_str(), 5), 0);
  // Every complete line of what is left is handed over; the held part is gone with the rest.
  EXPECT_EQ(f.answer().line, "old1");
  append(path_, "x\n");
  EXPECT_EQ(f.nextLine(), "x");
  EXPECT_EQ(err_.messages(), (std::vector<std::string>{
                                 seekedLine(path_),
                                 "Re-opening truncated file " + path_ + " ...",
                                 "Successfully reopened truncated " + path_,
                             }));
}

TEST_F(FileFollowerTest, AFileGrownBackBeforeTheNoticeCountsAsGrown) {
  append(path_, "aaaa\n");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  append(path_, "b\n");
  EXPECT_EQ(f.answer().line, "b");  // the size now on record is 7
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  append(path_, "0123456789\n");
  EXPECT_EQ(f.nextLine(), "789");
  append(path_, "c\n");
  EXPECT_EQ(f.nextLine(), "c");
  EXPECT_EQ(err_.messages(), std::vector<std::string>{seekedLine(path_)});
}

TEST_F(FileFollowerTest, StopsOnceTheFileIsGoneAndLetsGoOfIt) {
  struct Case {
    const char* name;
    std::string (*goAway)(const std::string& path);  // returns the lines still expected
  };
  const Case cases[] = {
      {"unlink", [](const std::string& p) { return std::string(::unlink(p.c_str()) ? "?" : ""); }},
      // Under a name the log file pattern does not match, it is no log file of the agent's.
      {"renamed",
       [](const std::string& p) {
         return std::string(std::rename(p.c_str(), (directoryOf(p) + "/archived").c_str()) ? "?"
                                                                                           : "");
       }},
      {"written, then unlinked",
       [](const std::string& p) {
         append(p, "last\n");
         return std::string(::unlink(p.c_str()) ? "?" : "last");
       }},
      {"written, then moved to another directory",
       [](const std::string& p) {
         append(p, "last\n");
         const std::string away = directoryOf(p) + "/away";
         ::mkdir(away.c_str(), 0755);
         return std::string(std::rename(p.c_str(), (away + "/log_moved.txt").c_str()) ? "?"
                                                                                      : "last");
       }},
      // A smaller file at the same name is no truncation of ours: nothing of it is read.
      {"written, then removed and made anew",
       [](const std::string& p) {
         append(p, "last\n");
         if (::unlink(p.c_str()) != 0) return std::string("?");
         append(p, "x\n");
         return std::string("last");
       }},
      {"written, then another file renamed over it",
       [](const std::string& p) {
         append(p, "last\n");
         append(p + ".new", "x\n");
         return std::string(std::rename((p + ".new").c_str(), p.c_str()) ? "?" : "last");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    append(path_, "old\n");
    const size_t before = test::openDescriptors();
    {
      Following f(loop_, path_);
      startAtEnd(f, path_);
      append(path_, "one\n");
      EXPECT_EQ(f.answer().line, "one");
      // The file goes while the follower waits for a notice, with its last line not yet read:
      // that line still comes, and only then the stop.
      f.ask();
      const std::string still = c.goAway(path_);
      Got got = f.answer();
      if (!still.empty()) {
        EXPECT_EQ(got.line, still);
        got = f.next();
      }
      EXPECT_EQ(got.step, Step::kStopped);
      EXPECT_EQ(err_.messages().back(), "Stopping tail as file no longer exists: " + path_);
      EXPECT_EQ(err_.messages().size(), 2u) << err_.text();
      EXPECT_EQ(test::openDescriptors(), before);
      // A file at the path now is not followed.
      append(path_, "again\n");
      EXPECT_EQ(f.next().step, Step::kStopped);
    }
    ::unlink(path_.c_str());
    ::ftruncate(STDERR_FILENO, 0);
  }
}

// A rotation may leave the file under another name that the log file pattern matches: the proxy
// still writes to it through the descriptor it holds, so the follower keeps it, under that name,
// and stops only once no matching name is left.
TEST_F(FileFollowerTest, KeepsFollowingItsFileUnderANewMatchingName) {
  struct Case {
    const char* name;
    void (*rename)(const std::string& from, const std::string& to);
  };
  const Case cases[] = {
      {"renamed",
       [](const std::string& f, const std::string& t) { std::rename(f.c_str(), t.c_str()); }},
      {"linked, then its old name removed",
       [](const std::string& f, const std::string& t) {
         ::link(f.c_str(), t.c_str());
         ::unlink(f.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string renamed = path_ + ".1";
    append(path_, "");
    // The proxy's own descriptor, opened by the first name.
    platform::UniqueFd proxy(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const auto write = [&](const std::string& text) {
      ASSERT_EQ(::write(proxy.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    const size_t before = test::openDescriptors();
    {
      Following f(loop_, path_);
      startAtEnd(f, path_);
      write("one\n");
      EXPECT_EQ(f.answer().line, "one");
      f.ask();
      write("two\n");
      c.rename(path_, renamed);
      write("three\n");
      EXPECT_EQ(f.answer().line, "two");
      EXPECT_EQ(f.nextLine(), "three");
      write("four\n");
      EXPECT_EQ(f.nextLine(), "four");
      EXPECT_TRUE(f.follower().follows(renamed));
      EXPECT_EQ(f.follower().path(), renamed);
      EXPECT_EQ(err_.messages(),
                (std::vector<std::string>{
                    seekedLine(path_), "Following " + path_ + " under its new name " + renamed}));
      // Its last matching name goes: it is gone, as a file moved away is.
      f.ask();
      ASSERT_EQ(std::rename(renamed.c_str(), dir_.file("archived").c_str()), 0);
      EXPECT_EQ(f.answer().step, Step::kStopped);
      EXPECT_EQ(err_.messages().back(), "Stopping tail as file no longer exists: " + renamed);
      EXPECT_EQ(test::openDescriptors(), before);
    }
    ::unlink(dir_.file("archived").c_str());
    ::ftruncate(STDERR_FILENO, 0);
  }
}

// A follower busy with a long run of reads holds nobody back: the shared notices are read for the
// directory's watcher meanwhile, which hears of a new day's file before the run is over.
TEST_F(FileFollowerTest, ALongRunOfReadsHoldsNoOtherReaderBack) {
  constexpr long kRun = 16 << 20;
  // Started inside a line, which it skips as it reads: the run goes block by block.
  append(path_, "a line the proxy is still writing");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  test::CountingSubscriber watcher("watcher");
  ASSERT_GE(watcher.watch(dir_.path(), IN_CREATE), 0);
  long readWhenTold = -1;
  loop_.spawn([](test::CountingSubscriber& w, std::string path, long& read) -> platform::Task<> {
    const bool told = co_await w.news();
    if (told) read = test::readOffset(path);
  }(watcher, path_, readWhenTold));
  // The question startAtEnd() asked is still open: the follower starts on a long run of that line;
  // once it gives way between two reads, the proxy writes more (read for the follower, not taken
  // while it reads), and then a new day's file is made: the second read of the instance must not
  // wait for the end of the run.
  append(path_, std::string(kRun, 'x'));
  const std::string next = dir_.file("log_next.txt");
  loop_.spawn([](std::string path, std::string next) -> platform::Task<> {
    platform::EventLoop& loop = platform::EventLoop::current();
    for (int turn = 0; turn < 4; ++turn) co_await loop.yield();  // the follower is in its run
    append(path, "more");
    for (int turn = 0; turn < 4; ++turn) co_await loop.yield();  // read, for the follower
    append(next, "");
  }(path_, next));
  settle();
  EXPECT_GT(readWhenTold, 0);
  EXPECT_LT(readWhenTold, kRun / 2) << "told only once the run was over";
}

// A switch asks the old follower to finish: it waits for nothing more, hands out the complete lines
// its file holds at that moment, and stops without a word.
TEST_F(FileFollowerTest, AskedToFinishItHandsOutWhatItsFileHoldsThenStops) {
  struct Case {
    const char* name;
    bool exists;
    const char* unread;  // appended while it waits, before it is asked to finish
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"waiting for the file", false, "", {}},
      {"waiting at the end", true, "", {}},
      {"with lines not yet read", true, "a\nb\npartial", {"a", "b"}},
      // However long a line still being written is, it is not read.
      {"with only a line not yet complete", true, "no newline yet", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path_.c_str());
    if (c.exists) append(path_, "");
    const size_t before = test::openDescriptors();
    {
      Following f(loop_, path_);
      f.ask();
      ASSERT_TRUE(
          err_.logged(c.exists ? seekedLine(path_) : "Waiting for " + path_ + " to appear..."));
      append(path_, c.unread);
      f.finish();
      for (const std::string& want : c.lines) {
        EXPECT_EQ(f.answer().line, want);
        f.ask();
      }
      EXPECT_EQ(f.answer().step, Step::kStopped);
      // Nothing written after it set its mark is read.
      append(path_, "\nlater\n");
      EXPECT_EQ(f.next().step, Step::kStopped);
      EXPECT_EQ(test::openDescriptors(), before);
      EXPECT_EQ(test::inotifyWatches(), 0u);
    }
    EXPECT_EQ(err_.messages().size(), 1u) << "stopped without a word: " << err_.text();
    ::ftruncate(STDERR_FILENO, 0);
  }
}

TEST_F(FileFollowerTest, AskedToFinishItReadsNoFurtherThanTheFileWasThen) {
  append(path_, "");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  append(path_, "a\n");
  f.finish();
  EXPECT_EQ(f.answer().line, "a");
  append(path_, "b\n");
  EXPECT_EQ(f.next().step, Step::kStopped);
}

TEST_F(FileFollowerTest, ReportsALostNoticeAndReadsOn) {
  append(path_, "");
  Following f(loop_, path_);
  startAtEnd(f, path_);
  append(path_, "a\n");
  EXPECT_EQ(f.answer().line, "a");
  // While nobody reads notices, more pile up than the kernel keeps (alternating kinds, so that
  // none merges with the one before it).
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limitFile >> limit;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int rounds = limit / 2 + 100;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(::write(fd, "y", 1), 1);
    ASSERT_EQ(::fchmod(fd, (i % 2) ? 0644 : 0640), 0);
  }
  ASSERT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
  EXPECT_EQ(f.nextLine(), std::string(rounds, 'y'));
  f.ask();
  EXPECT_TRUE(settled([&] {
    return err_.logged("Error in Watcher Error channel: " + std::string(platform::kOverflowText));
  }));
  append(path_, "z\n");
  EXPECT_EQ(f.answer().line, "z");
}

// Fatal ends: the follower logs and exits in a child process; stderr is the child's own.
TEST(FileFollowerDeathTest, AnUnreadableStatusAtANoticeIsFatal) {
  test::TempDir dir;
  const std::string sub = dir.file("d");
  const std::string path = sub + "/f";
  EXPECT_EXIT(
      {
        test::freshNotices();
        std::filesystem::create_directory(sub);
        append(path, "");
        platform::EventLoop loop;
        Following f(loop, path);
        // Once the file is watched and the follower waits for a notice, its path is made to run
        // through a plain file; then an attribute change, at which the follower looks where its
        // file is.
        f.ask();
        std::rename(sub.c_str(), dir.file("e").c_str());
        append(sub, "");
        ::chmod(dir.file("e/f").c_str(), 0600);
        f.answer();
      },
      ::testing::ExitedWithCode(1), "FATAL -- Failed to stat file " + path + ": not a directory\n");
}

TEST(FileFollowerDeathTest, NoInotifyInstanceIsFatal) {
  // The instance that followers share outlives them: only a process of its own has none yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::CancelEvent cancel;
        rlimit few;
        few.rlim_cur = few.rlim_max = 32;
        ::setrlimit(RLIMIT_NOFILE, &few);
        while (::dup(0) >= 0) {
        }
        FileFollower f("log.txt", FileFollower::Start::kAtEnd, cancel);
      },
      ::testing::ExitedWithCode(1),
      "Cannot follow log files: cannot create an inotify instance: too many open files\n"
      ".*FATAL -- failed to create Watcher\n");
}

}  // namespace
}  // namespace logintake
