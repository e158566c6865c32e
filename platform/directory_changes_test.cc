// Tests of the change notification for directories: record decoding on synthetic bytes, then
// watches on fresh temp directories against the real kernel.
#include "platform/directory_changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>

#include "platform/directory_listing.h"
#include "platform/event_loop.h"
#include "platform/queue.h"
#include "platform/system_error_text.h"
#include "platform/test_support.h"

namespace platform {

void PrintTo(const WatchEvent& e, std::ostream* os) {
  *os << "event{\"" << e.path << "\", kinds " << e.kinds << "}";
}
void PrintTo(const WatchError& e, std::ostream* os) { *os << "error{\"" << e.text << "\"}"; }

namespace {

// One kernel record: header, then `name` padded with NULs to `len` bytes (by default the next
// multiple of 16 that leaves room for a NUL, as the kernel does; none for no name).
std::string record(int wd, uint32_t mask, std::string_view name = "", size_t len = SIZE_MAX) {
  if (len == SIZE_MAX) len = name.empty() ? 0 : (name.size() + 16) / 16 * 16;
  inotify_event header{};
  header.wd = wd;
  header.mask = mask;
  header.len = static_cast<uint32_t>(len);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  std::string field(name);
  field.resize(len, '\0');
  return bytes + field;
}

const WatchPaths kTable = {{1, "/var/log/proxy"}, {2, "/"}, {3, "."}, {4, "logs"}};

TEST(DecodeRecords, Batches) {
  const WatchError shortRead{std::string(kShortReadText)};
  const WatchError lost{std::string(kOverflowText), true, {}};
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<WatchItem> want;
  };
  const Case cases[] = {
      {"entry created",
       record(1, IN_CREATE, "log_a.txt"),
       {WatchEvent{"/var/log/proxy/log_a.txt", kCreation}}},
      {"name padding goes",
       record(1, IN_MOVED_TO, "a", 48),
       {WatchEvent{"/var/log/proxy/a", kCreation | kMovedIn}}},
      {"the directory itself", record(1, IN_MOVE_SELF), {WatchEvent{"/var/log/proxy", kRename}}},
      {"root keeps its slash", record(2, IN_CREATE, "x"), {WatchEvent{"//x", kCreation}}},
      {"working directory", record(3, IN_CREATE, "x"), {WatchEvent{"./x", kCreation}}},
      {"relative directory", record(4, IN_DELETE, "x"), {WatchEvent{"logs/x", kRemoval}}},
      {"unknown watch", record(9, IN_CREATE, "x"), {WatchEvent{"/x", kCreation}}},
      {"ignored dropped", record(1, IN_IGNORED), {}},
      {"overflow is an error alone", record(-1, IN_Q_OVERFLOW), {lost}},
      {"several keep their order",
       record(1, IN_CREATE, "a") + record(1, IN_IGNORED) + record(4, IN_MODIFY, "bb") +
           record(-1, IN_Q_OVERFLOW) + record(2, IN_DELETE, "c"),
       {WatchEvent{"/var/log/proxy/a", kCreation}, WatchEvent{"logs/bb", kWrite}, lost,
        WatchEvent{"//c", kRemoval}}},
      {"zero bytes", "", {WatchError{std::string(kEofText)}}},
      {"less than a header", record(1, IN_CREATE).substr(0, 15), {shortRead}},
      {"partial record after a whole one",
       record(1, IN_CREATE, "a") + std::string(8, 'z'),
       {WatchEvent{"/var/log/proxy/a", kCreation}, shortRead}},
      {"name longer than the bytes", record(1, IN_CREATE, "abc").substr(0, 20), {shortRead}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchPaths paths = kTable;
    EXPECT_EQ(decodeRecords(c.bytes, paths), c.want);
  }
}

TEST(DecodeRecords, KindsFromMask) {
  struct Case {
    uint32_t mask;
    unsigned want;
  };
  const Case cases[] = {
      {IN_CREATE, kCreation},
      {IN_CREATE | IN_ISDIR, kCreation},
      {IN_MOVED_TO, kCreation | kMovedIn},
      {IN_DELETE, kRemoval},
      {IN_DELETE_SELF, kRemoval},
      {IN_MODIFY, kWrite},
      {IN_MOVED_FROM, kRename},
      {IN_MOVE_SELF, kRename},
      {IN_ATTRIB, kAttributeChange},
      {IN_ATTRIB | IN_MODIFY, kAttributeChange | kWrite},
      {IN_CLOSE_WRITE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    WatchPaths paths = kTable;
    const std::vector<WatchItem> want = {WatchEvent{"/var/log/proxy/x", c.want}};
    EXPECT_EQ(decodeRecords(record(1, c.mask, "x"), paths), want);
  }
}

TEST(DecodeRecords, DeleteSelfForgetsTheWatch) {
  WatchPaths paths = kTable;
  const std::vector<WatchItem> want = {WatchEvent{"/var/log/proxy", kRemoval},
                                       WatchEvent{"/x", kCreation}};
  EXPECT_EQ(
      decodeRecords(record(1, IN_DELETE_SELF) + record(1, IN_IGNORED) + record(1, IN_CREATE, "x"),
                    paths),
      want);
  EXPECT_EQ(paths.count(1), 0u);
  EXPECT_EQ(paths.size(), kTable.size() - 1);
}

// Takes one item from `watcher` into `out`, on the loop.
Task<> takeNext(DirectoryChanges& watcher, std::optional<WatchItem>& out) {
  WatchItem item = co_await watcher.next();
  out = std::move(item);
}

// Read failures seen through next() on descriptors that are not inotify instances.
TEST(DirectoryChangesNext, ReadFailuresAreReportedAndReadingGoesOn) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd writer(ends[1]);
  std::unique_ptr<DirectoryChanges> pipe = DirectoryChanges::adopt(UniqueFd(ends[0]));
  DirectoryChanges& fromPipe = *pipe;
  // epoll takes no directory: a wait on it fails.
  std::unique_ptr<DirectoryChanges> directory =
      DirectoryChanges::adopt(UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  DirectoryChanges& fromDirectory = *directory;
  EventLoop loop;  // last: its tasks, which wait on the two, end before them
  const auto put = [&](const std::string& bytes) {
    ASSERT_EQ(::write(writer.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  };
  const auto next = [&loop](DirectoryChanges& watcher) {
    std::optional<WatchItem> item;
    loop.spawn(takeNext(watcher, item));
    loop.runUntilIdle();
    return item;
  };

  put("12345");
  EXPECT_EQ(next(fromPipe), WatchItem(WatchError{std::string(kShortReadText)}));
  // Reading goes on: the next whole record is read (a record of no watch of ours would be dropped).
  put(record(-1, IN_Q_OVERFLOW));
  EXPECT_EQ(next(fromPipe), WatchItem(WatchError{std::string(kOverflowText), true, {}}));
  writer.reset();
  EXPECT_EQ(next(fromPipe), WatchItem(WatchError{"EOF"}));
  EXPECT_EQ(next(fromPipe), WatchItem(WatchError{"EOF"})) << "a lasting failure comes again";

  EXPECT_EQ(next(fromDirectory), WatchItem(WatchError{"operation not permitted"}));
}

using test::eventually;
using test::TempDir;

// Fails the test with the system's text unless `rc` is 0.
void ok(int rc, const std::string& what) {
  if (rc != 0) ADD_FAILURE() << what << ": " << errnoText(errno);
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) ADD_FAILURE() << "create " << path << ": " << errnoText(errno);
  UniqueFd closer(fd);
}

bool hasEvent(const std::vector<WatchEvent>& events, const std::string& path, unsigned kind) {
  return std::any_of(events.begin(), events.end(),
                     [&](const WatchEvent& e) { return e.path == path && (e.kinds & kind); });
}

// An instance watching `dir_`, read by a task on the loop that hands the items over on `items_`,
// one at a time, as the directory watcher takes them. A second watched directory holds markers:
// the kernel queues an instance's records in order, so once a marker's creation arrives, every
// record of what the test did before it has been handed out or dropped.
class WatchedDir : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<DirectoryChanges>> created = DirectoryChanges::create();
    ASSERT_TRUE(created.ok()) << created.status().message();
    watcher_ = std::move(created.value());
    ASSERT_TRUE(watcher_->add(markers_.path()).ok());
    ASSERT_TRUE(watcher_->add(dir_.path()).ok());
    loop_.spawn([](DirectoryChanges& watcher, Queue<WatchItem>& items) -> Task<> {
      for (;;) {
        WatchItem item = co_await watcher.next();
        co_await items.send(std::move(item));
      }
    }(*watcher_, items_));
    loop_.runUntilIdle();
  }

  // Events handed out from now until a new marker's creation. Every record of what the test did
  // is queued in the kernel by now, so running the loop until it idles takes them all.
  std::vector<WatchEvent> eventsUntilMarker() {
    const std::string marker = markers_ / std::to_string(++markerCount_);
    touch(marker);
    std::vector<WatchEvent> events;
    bool seen = false;
    loop_.spawn([](Queue<WatchItem>& items, const std::string& marker,
                   std::vector<WatchEvent>& events, bool& seen) -> Task<> {
      while (!seen) {
        WatchItem item = co_await items.receive();
        if (const auto* error = std::get_if<WatchError>(&item)) {
          ADD_FAILURE() << "error: " << error->text;
          continue;
        }
        auto& event = std::get<WatchEvent>(item);
        if (event.path == marker && event.has(kCreation))
          seen = true;
        else
          events.push_back(std::move(event));
      }
    }(items_, marker, events, seen));
    loop_.runUntilIdle();
    EXPECT_TRUE(seen) << "no creation of " << marker;
    return events;
  }

  TempDir markers_;
  TempDir dir_;
  TempDir outside_;  // not watched
  std::unique_ptr<DirectoryChanges> watcher_;
  Queue<WatchItem> items_;
  int markerCount_ = 0;
  EventLoop loop_;  // last: its tasks end before what they use
};

TEST_F(WatchedDir, EveryWayAnEntryAppearsIsACreation) {
  touch(outside_ / "source");
  touch(outside_ / "original");
  touch(dir_ / "draft");
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"log_file.txt", [](const std::string& path) { touch(path); }},
      {"log_moved_in.txt",
       [&](const std::string& path) {
         ok(::rename((outside_ / "source").c_str(), path.c_str()), "rename");
       }},
      {"log_renamed.txt",
       [&](const std::string& path) {
         ok(::rename((dir_ / "draft").c_str(), path.c_str()), "rename");
       }},
      {"log_dir.txt", [](const std::string& path) { ok(::mkdir(path.c_str(), 0755), "mkdir"); }},
      {"log_hard_link.txt",
       [&](const std::string& path) {
         ok(::link((outside_ / "original").c_str(), path.c_str()), "link");
       }},
      {"log_dangling.txt",
       [](const std::string& path) {
         ok(::symlink("/nonexistent/target", path.c_str()), "symlink");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir_ / c.name);
    EXPECT_TRUE(hasEvent(eventsUntilMarker(), dir_ / c.name, kCreation));
  }
}

TEST_F(WatchedDir, OtherChangesAreNoCreation) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    ChangeKind want;
  };
  const Case cases[] = {
      {"log_written.txt",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         UniqueFd file(fd);
         if (::write(fd, "line\n", 5) != 5) ADD_FAILURE() << "write: " << errnoText(errno);
       },
       kWrite},
      {"log_chmod.txt", [](const std::string& path) { ok(::chmod(path.c_str(), 0600), "chmod"); },
       kAttributeChange},
      {"log_removed.txt", [](const std::string& path) { ok(::unlink(path.c_str()), "unlink"); },
       kRemoval},
      {"log_moved_away.txt",
       [&](const std::string& path) {
         ok(::rename(path.c_str(), (outside_ / "moved").c_str()), "rename");
       },
       kRename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    touch(path);
    eventsUntilMarker();
    c.change(path);
    const std::vector<WatchEvent> events = eventsUntilMarker();
    EXPECT_TRUE(hasEvent(events, path, c.want));
    EXPECT_FALSE(hasEvent(events, path, kCreation));
  }
}

TEST_F(WatchedDir, EntryGoneBeforeHandOutIsNotReported) {
  // The reader holds "hold" until the test takes it, so it reads the records of the brief entry
  // only after the entry is gone.
  touch(dir_ / "hold");
  loop_.runUntilIdle();
  touch(dir_ / "log_brief.txt");
  ok(::unlink((dir_ / "log_brief.txt").c_str()), "unlink");
  const std::vector<WatchEvent> events = eventsUntilMarker();
  EXPECT_TRUE(hasEvent(events, dir_ / "hold", kCreation));
  EXPECT_TRUE(hasEvent(events, dir_ / "log_brief.txt", kRemoval));
  EXPECT_FALSE(hasEvent(events, dir_ / "log_brief.txt", kCreation));
}

TEST_F(WatchedDir, RemovedDirectoryEndsReportsSilently) {
  ok(::rmdir(dir_.path().c_str()), "rmdir");
  const std::vector<WatchEvent> events = eventsUntilMarker();
  EXPECT_TRUE(hasEvent(events, dir_.path(), kRemoval));
  for (const WatchEvent& e : events) EXPECT_FALSE(e.has(kCreation)) << e.path;

  ok(::mkdir(dir_.path().c_str(), 0755), "mkdir");
  touch(dir_ / "log_again.txt");
  EXPECT_EQ(eventsUntilMarker(), std::vector<WatchEvent>{});
}

// Each spelling of a directory is cleaned once, when added; its event paths start with that form.
TEST_F(WatchedDir, EventPathsUseTheCleanedDirectory) {
  struct Case {
    std::string added;
    std::string wantPrefix;
    bool fromInside;  // added while the working directory is the directory itself
  };
  const std::string root = outside_.path();
  const Case cases[] = {
      {root + "/a/", root + "/a", false},
      {root + "//b/./", root + "/b", false},
      {root + "/c/no_such/..", root + "/c", false},
      {"", ".", true},
      {"./", ".", true},
  };
  const std::string home = std::filesystem::current_path();
  char sub = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    const std::string dir = root + "/" + sub++;
    ok(::mkdir(dir.c_str(), 0755), "mkdir");
    if (c.fromInside) ok(::chdir(dir.c_str()), "chdir");
    ASSERT_TRUE(watcher_->add(c.added).ok());
    touch(dir + "/entry");
    // The reader checks relative paths against the working directory, so stay until it is done.
    EXPECT_TRUE(hasEvent(eventsUntilMarker(), c.wantPrefix + "/entry", kCreation));
    ok(::chdir(home.c_str()), "chdir");
  }
}

// The directory watcher wants creations only: the kernel is not even asked for the writes, the
// attribute changes and the removals in the directory, so every append to a log file there costs
// no record at all, and the creations are all it is handed.
TEST(DirectoryChangesNext, ChangesOfKindsNotWantedAreNeitherAskedForNorHandedOut) {
  ASSERT_TRUE(ChangeNotices::renewShared().ok());
  TempDir dir;
  EventLoop loop;
  Result<std::unique_ptr<DirectoryChanges>> created = DirectoryChanges::create(kCreation);
  ASSERT_TRUE(created.ok());
  DirectoryChanges& watcher = *created.value();
  ASSERT_TRUE(watcher.add(dir.path()).ok());
  touch(dir / "a");
  const int afterCreation = test::unreadNotices();
  EXPECT_GT(afterCreation, 0);
  for (int i = 0; i < 100; ++i) ok(::truncate((dir / "a").c_str(), i), "truncate");
  ok(::chmod((dir / "a").c_str(), 0600), "chmod");
  EXPECT_EQ(test::unreadNotices(), afterCreation) << "records of kinds nobody asked for";
  // Made again after a removal before the first was taken: the later creation stands for both.
  ok(::unlink((dir / "a").c_str()), "unlink");
  touch(dir / "a");
  touch(dir / "b");
  std::vector<WatchItem> items;
  loop.spawn([](DirectoryChanges& w, std::vector<WatchItem>& out) -> Task<> {
    for (int i = 0; i < 2; ++i) {
      WatchItem item = co_await w.next();
      out.push_back(std::move(item));
    }
  }(watcher, items));
  loop.runUntilIdle();
  EXPECT_EQ(items, (std::vector<WatchItem>{WatchEvent{dir / "a", kCreation},
                                           WatchEvent{dir / "b", kCreation}}));
}

// A reader busy elsewhere gets what it wants kept, and only that: entries its filter turns away
// cost nothing, and past the bound the kept ones go for one error saying changes were lost, with
// when (after the reader last found nothing kept), then what comes next.
TEST(DirectoryChangesNext, WhatIsKeptForABusyReaderIsBounded) {
  ASSERT_TRUE(ChangeNotices::renewShared().ok());
  TempDir dir;
  EventLoop loop;
  Result<std::unique_ptr<DirectoryChanges>> created = DirectoryChanges::create(
      kCreation, [](std::string_view path) { return path.find("keep") != std::string_view::npos; });
  ASSERT_TRUE(created.ok());
  DirectoryChanges& watcher = *created.value();
  ASSERT_TRUE(watcher.add(dir.path()).ok());
  std::vector<WatchItem> items;
  // Takes one item each time the loop gets to it and the test asks.
  const auto takeOne = [&] {
    loop.spawn([](DirectoryChanges& w, std::vector<WatchItem>& out) -> Task<> {
      WatchItem item = co_await w.next();
      out.push_back(std::move(item));
    }(watcher, items));
    loop.runUntilIdle();
  };
  touch(dir / "keep-first");
  takeOne();
  ASSERT_EQ(items.size(), 1u);
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
  for (int i = 0; i < 3000; ++i) touch(dir / ("other-" + std::to_string(i)));
  for (size_t i = 0; i < DirectoryChanges::kMaxKept; ++i) {
    touch(dir / ("keep-" + std::to_string(i)));
    if (i % 256 == 0) watcher.readNow();
  }
  touch(dir / "keep-last");
  watcher.readNow();
  takeOne();
  takeOne();
  ASSERT_EQ(items.size(), 3u);
  const auto* error = std::get_if<WatchError>(&items[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, kTooManyText);
  EXPECT_TRUE(error->lost);
  EXPECT_FALSE(earlier(before, error->lostSince)) << "lost since the reader took the first";
  EXPECT_EQ(items[2], WatchItem(WatchEvent{dir / "keep-last", kCreation}));
}

TEST(DirectoryChangesAdd, Failures) {
  TempDir dir;
  touch(dir / "file");
  struct Case {
    std::string path;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {dir / "missing", "no such file or directory"},
      {dir / "file/sub", "not a directory"},
      {dir / "file", ""},
  };
  Result<std::unique_ptr<DirectoryChanges>> watcher = DirectoryChanges::create();
  ASSERT_TRUE(watcher.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status added = watcher.value()->add(c.path);
    EXPECT_EQ(added.ok(), *c.want == '\0');
    EXPECT_EQ(added.message(), c.want);
  }
}

}  // namespace
}  // namespace platform
