// The shared inotify instance against the real kernel: who is given which record, when the instance
// is read again, and how tests hold a reader back.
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
#include "platform/inotify.h"
#include "platform/test_support.h"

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

// What a subscriber was given: "NAME:MASK" for a record (its IN_* bits as names), "!TEXT" for an
// error.
std::string describe(const Notice& n) {
  if (n.watch < 0) return "!" + std::string(n.error);
  std::string kinds;
  const std::pair<uint32_t, const char*> names[] = {
      {IN_CREATE, "create"}, {IN_MODIFY, "modify"},     {IN_ATTRIB, "attrib"},
      {IN_DELETE, "delete"}, {IN_MOVED_TO, "moved-to"}, {IN_IGNORED, "ignored"}};
  for (const auto& [bit, name] : names) {
    if (n.mask & bit) kinds += std::string(kinds.empty() ? "" : "|") + name;
  }
  return std::string(n.name) + ":" + kinds;
}

// A subscriber on the loop whose task takes one batch of records each time the test lets it.
class Reader {
 public:
  Reader(ChangeNotices& notices, EventLoop& loop, std::string_view role)
      : subscriber_(notices, role), loop_(loop) {}
  ~Reader() {
    stop_.raise();
    loop_.runUntilIdle();
  }
  ChangeNotices::Subscriber& subscriber() { return subscriber_; }

  // Starts a task that waits for the next batch and notes it; the batch is taken as the task
  // ends, and given back at the next take().
  void take() {
    got_.reset();
    loop_.spawn(waitFor(subscriber_, stop_, got_));
    loop_.runUntilIdle();
  }
  // The batch taken by now ("" for none yet), each notice described, separated by spaces.
  std::optional<std::string> got() {
    loop_.runUntilIdle();
    return got_;
  }

 private:
  static Task<> waitFor(ChangeNotices::Subscriber& s, CancelEvent& stop,
                        std::optional<std::string>& got) {
    std::span<const Notice> records = co_await s.next(&stop);
    if (stop.raised()) co_return;
    std::string text;
    for (const Notice& n : records) text += (text.empty() ? "" : " ") + describe(n);
    got = text;
  }

  ChangeNotices::Subscriber subscriber_;
  EventLoop& loop_;
  CancelEvent stop_;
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
// each is given only what it asked for, and the watch lasts as long as anyone holds it.
TEST_F(ChangeNoticesTest, AWatchSharedByTwoGivesEachItsOwnKinds) {
  const size_t before = watchesHeld();
  {
    Reader everything(*notices_, loop_, "watcher");
    std::optional<Reader> creations;
    creations.emplace(*notices_, loop_, "follower");
    const int a = everything.subscriber().watch(dir_.path(), IN_CREATE | IN_MODIFY | IN_DELETE);
    const int b = creations->subscriber().watch(dir_.path(), IN_CREATE);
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
    everything.subscriber().unwatch(a);
    EXPECT_EQ(watchesHeld(), before);
  }
}

// A busy reader holds the next read back, for everyone: meanwhile the kernel merges repeated
// records into one, so a file written many times is one record, however long the wait.
TEST_F(ChangeNoticesTest, TheInstanceIsReadAgainOnceEveryoneTookTheirs) {
  Reader quick(*notices_, loop_, "watcher");
  Reader busy(*notices_, loop_, "follower");
  ASSERT_GE(quick.subscriber().watch(dir_.path(), IN_CREATE | IN_MODIFY), 0);
  ASSERT_GE(busy.subscriber().watch(dir_.path(), IN_CREATE), 0);
  quick.take();
  busy.take();
  append(dir_ / "f", "x");
  EXPECT_EQ(quick.got(), "f:create f:modify");
  EXPECT_EQ(busy.got(), "f:create");
  // `busy` has not asked again: it still reads what it was given.
  quick.take();
  for (int i = 0; i < 100; ++i) append(dir_ / "f", "x");
  EXPECT_EQ(quick.got(), std::nullopt);
  busy.take();
  EXPECT_EQ(quick.got(), "f:modify");
  EXPECT_EQ(busy.got(), std::nullopt) << "nothing of its kinds";
}

TEST_F(ChangeNoticesTest, AHeldRoleActsOnlyOnceReleased) {
  Reader watcher(*notices_, loop_, "watcher");
  Reader follower(*notices_, loop_, "follower");
  ASSERT_GE(watcher.subscriber().watch(dir_.path(), IN_CREATE), 0);
  ASSERT_GE(follower.subscriber().watch(dir_.path(), IN_CREATE), 0);
  watcher.take();
  follower.take();
  notices_->hold("follower");
  append(dir_ / "f", "");
  EXPECT_EQ(watcher.got(), "f:create");
  EXPECT_EQ(follower.got(), std::nullopt);
  notices_->release("follower");
  EXPECT_EQ(follower.got(), "f:create");
}

// Errors of the instance reach every reader, and a lasting one comes again.
TEST(ChangeNotices, ErrorsGoToEveryReader) {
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

// The kernel's overflow record stands for records lost by every reader.
TEST_F(ChangeNoticesTest, AnOverflowIsEveryonesError) {
  Reader a(*notices_, loop_, "a");
  Reader b(*notices_, loop_, "b");
  ASSERT_GE(a.subscriber().watch(dir_.path(), IN_MODIFY | IN_ATTRIB), 0);
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limitFile >> limit;
  UniqueFd fd(::open((dir_ / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  for (int i = 0; i < limit / 2 + 10; ++i) {
    ASSERT_EQ(::write(fd.get(), "y", 1), 1);
    ASSERT_EQ(::fchmod(fd.get(), (i % 2) ? 0644 : 0640), 0);
  }
  // `b` watches nothing: the first thing it is given is the overflow, once `a` has read up to it.
  b.take();
  for (int batch = 0; batch < 100 && !b.got(); ++batch) a.take();
  EXPECT_EQ(b.got(), "!" + std::string(kOverflowText));
}

}  // namespace
}  // namespace platform
