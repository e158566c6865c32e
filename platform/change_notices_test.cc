// The shared inotify instance against the real kernel: who is offered which record, that the
// kernel is read whatever a subscriber does, and how tests hold a subscriber back.
#include "platform/change_notices.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/test_support.h"
#include "platform/watch_budget.h"

namespace platform {
namespace {

using test::TempDir;

void append(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// How many watches this process holds, over all its instances.
size_t watchesHeld() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo", ec)) {
    std::ifstream info(e.path());
    for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

// What a subscriber was offered: "NAME:MASK" for a record (its IN_* bits as names), "!TEXT" for an
// error, "!!TEXT" for the error of lost records.
std::string describe(const Notice& n) {
  if (n.watch < 0) return (n.lost ? "!!" : "!") + std::string(n.error);
  std::string kinds;
  const std::pair<uint32_t, const char*> names[] = {
      {IN_CREATE, "create"}, {IN_MODIFY, "modify"},     {IN_ATTRIB, "attrib"},
      {IN_DELETE, "delete"}, {IN_MOVED_TO, "moved-to"}, {IN_IGNORED, "ignored"}};
  for (const auto& [bit, name] : names) {
    if (n.mask & bit) kinds += std::string(kinds.empty() ? "" : "|") + name;
  }
  return std::string(n.name) + ":" + kinds;
}

// A subscriber that folds what it is offered into a text, and asks to be woken for all of it. Its
// task takes the text each time the test lets it.
class Reader final : public ChangeNotices::Subscriber {
 public:
  Reader(ChangeNotices& notices, EventLoop& loop, std::string_view role)
      : Subscriber(notices, role), loop_(loop) {}
  ~Reader() override {
    stop_.raise();
    loop_.runUntilIdle();
  }

  // Starts a task that waits to be woken and takes what was folded by then.
  void take() {
    got_.reset();
    loop_.spawn(waitFor(*this, stop_, got_));
    loop_.runUntilIdle();
  }
  // What the last take() got by now (nothing when it has not been woken).
  std::optional<std::string> got() {
    loop_.runUntilIdle();
    return got_;
  }
  // What was folded and not taken yet.
  const std::string& folded() const { return folded_; }

 private:
  bool fold(const Notice& notice) override {
    folded_ += (folded_.empty() ? "" : " ") + describe(notice);
    return true;
  }
  static Task<> waitFor(Reader& r, CancelEvent& stop, std::optional<std::string>& got) {
    const bool woken = co_await r.news(&stop);
    if (!woken) co_return;
    got = std::exchange(r.folded_, {});
  }

  EventLoop& loop_;
  CancelEvent stop_;
  std::string folded_;
  std::optional<std::string> got_;
};

class ChangeNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    notices_.emplace(UniqueFd(fd));
  }

  TempDir dir_;
  std::optional<ChangeNotices> notices_;
  EventLoop loop_;  // last: its tasks end before what they use
};

// The directory watcher and a follower waiting in the same directory share the kernel's watch;
// each is offered only what it asked for, and the watch lasts as long as anyone holds it.
TEST_F(ChangeNoticesTest, AWatchSharedByTwoGivesEachItsOwnKinds) {
  const size_t before = watchesHeld();
  {
    Reader everything(*notices_, loop_, "watcher");
    std::optional<Reader> creations;
    creations.emplace(*notices_, loop_, "follower");
    const int a = everything.watch(dir_.path(), IN_CREATE | IN_MODIFY | IN_DELETE);
    const int b = creations->watch(dir_.path(), IN_CREATE);
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, b) << "one kernel watch";
    EXPECT_EQ(watchesHeld(), before + 1);
    everything.take();
    creations->take();
    append(dir_ / "f", "x");
    EXPECT_EQ(everything.got(), "f:create f:modify");
    EXPECT_EQ(creations->got(), "f:create");
    // One gives its share up; the other's records go on.
    creations.reset();
    EXPECT_EQ(watchesHeld(), before + 1);
    everything.take();
    ::unlink((dir_ / "f").c_str());
    EXPECT_EQ(everything.got(), "f:delete");
    everything.unwatch(a);
    EXPECT_EQ(watchesHeld(), before);
  }
}

// A subscriber that never waits (busy with a backlog, or stopped) holds nobody back: the kernel is
// read for the others all the same, and what is offered to it is folded where it can take it later.
TEST_F(ChangeNoticesTest, NobodyWaitsForABusySubscriber) {
  Reader quick(*notices_, loop_, "watcher");
  Reader busy(*notices_, loop_, "follower");
  ASSERT_GE(quick.watch(dir_.path(), IN_CREATE), 0);
  ASSERT_GE(busy.watch(dir_.path(), IN_CREATE | IN_MODIFY), 0);
  for (const char* name : {"a", "b", "c"}) {
    quick.take();
    append(dir_ / name, "x");
    EXPECT_EQ(quick.got(), std::string(name) + ":create");
  }
  EXPECT_EQ(busy.folded(), "a:create a:modify b:create b:modify c:create c:modify");
  busy.take();
  EXPECT_EQ(busy.got(), "a:create a:modify b:create b:modify c:create c:modify");
}

TEST_F(ChangeNoticesTest, AHeldRoleActsOnlyOnceReleased) {
  Reader watcher(*notices_, loop_, "watcher");
  Reader follower(*notices_, loop_, "follower");
  ASSERT_GE(watcher.watch(dir_.path(), IN_CREATE), 0);
  ASSERT_GE(follower.watch(dir_.path(), IN_CREATE), 0);
  watcher.take();
  follower.take();
  notices_->hold("follower");
  append(dir_ / "f", "");
  EXPECT_EQ(watcher.got(), "f:create");
  EXPECT_EQ(follower.got(), std::nullopt);
  EXPECT_EQ(follower.folded(), "f:create") << "folded while held";
  notices_->release("follower");
  EXPECT_EQ(follower.got(), "f:create");
}

// A subscriber that must know what the kernel said up to now reads at once, without waiting for
// the reading task's turn.
TEST_F(ChangeNoticesTest, ReadNowFoldsWhatTheKernelHolds) {
  Reader reader(*notices_, loop_, "follower");
  ASSERT_GE(reader.watch(dir_.path(), IN_CREATE), 0);
  append(dir_ / "f", "");
  EXPECT_EQ(reader.folded(), "");
  notices_->readNow();
  EXPECT_EQ(reader.folded(), "f:create");
}

// Errors of the instance reach every subscriber. One that lasts (an end of file) is met again each
// time a subscriber asks again, not in a loop of its own: the loop idles meanwhile.
TEST(ChangeNotices, ErrorsGoToEverySubscriber) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd writer(ends[1]);
  ChangeNotices notices{UniqueFd(ends[0])};
  EventLoop loop;
  Reader a(notices, loop, "a");
  Reader b(notices, loop, "b");
  a.take();
  b.take();
  ASSERT_EQ(::write(writer.get(), "12345", 5), 5);
  EXPECT_EQ(a.got(), "!" + std::string(kShortReadText));
  EXPECT_EQ(b.got(), "!" + std::string(kShortReadText));
  writer.reset();
  for (int i = 0; i < 2; ++i) {
    a.take();
    b.take();
    EXPECT_EQ(a.got(), "!EOF");
    EXPECT_EQ(b.got(), "!EOF");
  }
}

// The kernel's overflow record stands for records lost by every subscriber.
TEST_F(ChangeNoticesTest, AnOverflowIsEveryonesLoss) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limitFile >> limit;
  if (limit > 100000) GTEST_SKIP() << "the kernel keeps too many records";
  Reader a(*notices_, loop_, "a");
  Reader b(*notices_, loop_, "b");
  ASSERT_GE(a.watch(dir_.path(), IN_CREATE), 0);
  // No task runs meanwhile: more entries are made than the kernel keeps.
  for (int i = 0; i <= limit; ++i) append(dir_ / std::to_string(i), "");
  b.take();
  const std::optional<std::string> got = b.got();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "!!" + std::string(kOverflowText)) << "`b` watches nothing";
  EXPECT_NE(a.folded().find("!!" + std::string(kOverflowText)), std::string::npos);
}

// The user's watches used up: the holders of spare watches give theirs back, and the watch the job
// asked for is had. In a user namespace of the test's own, with room for one watch.
TEST(ChangeNoticesDeathTest, AWatchRefusedForLackOfRoomIsAskedForAgainOnceSpareOnesAreGiven) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a user namespace needs a process of one thread; the sanitizer runs one more";
#endif
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  EXPECT_EXIT(
      {
        if (!test::limitInotifyWatches(1)) ::_exit(3);
        // A holder of a spare watch on `a`, in an instance of its own as the guard's is.
        struct Spare final : SpareWatches {
          int fd = ::inotify_init1(IN_CLOEXEC);
          int watch = ::inotify_add_watch(fd, "a", IN_DELETE_SELF);
          bool giveBack() override { return ::inotify_rm_watch(fd, watch) == 0; }
        };
        if (::chdir(dir.path().c_str()) != 0) ::_exit(4);
        Spare spare;
        if (spare.watch < 0) ::_exit(5);
        offerSpareWatches(spare);
        ChangeNotices notices{UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))};
        EventLoop loop;
        Reader job(notices, loop, "follower");
        const int watch = job.watch("b", IN_CREATE);
        withdrawSpareWatches(spare);
        ::_exit(watch >= 0 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
