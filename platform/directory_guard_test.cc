// Tests of the directory guard against the real kernel: layouts of links and directories, changes
// made to them, and what wait() makes of each, stepped on the event loop.
#include "platform/directory_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/test_support.h"
#include "platform/unique_fd.h"

namespace {

// The watches that this test binary refuses: one path, with one errno, until cleared. Root may
// watch what it may not list, and its watches are many; the guard is told otherwise here.
struct Refusal {
  std::string path;
  int error = 0;
};
Refusal& refusal() {
  static Refusal refused;
  return refused;
}

}  // namespace

// This binary's own inotify_add_watch(), which the code under test calls in place of the C
// library's.
extern "C" int inotify_add_watch(int fd, const char* path, uint32_t mask) {
  using Real = int (*)(int, const char*, uint32_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
  if (refusal().error != 0 && refusal().path == path) {
    errno = refusal().error;
    return -1;
  }
  return real(fd, path, mask);
}

namespace platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void makeDirs(const std::string& root, std::initializer_list<const char*> dirs) {
  for (const char* d : dirs) fs::create_directories(root + "/" + d);
}
void makeLink(const std::string& root, const std::string& name, const std::string& target) {
  fs::create_directory_symlink(target, root + "/" + name);
}
// As `ln -sfn TARGET NAME` did before it learnt to swap: the old link goes, then the new one comes.
void lnSfn(const std::string& root, const std::string& name, const std::string& target) {
  fs::remove(root + "/" + name);
  makeLink(root, name, target);
}
// As `mv -T` of a link made beside it: the new link moves over the old one in one step.
void mvT(const std::string& root, const std::string& name, const std::string& target) {
  makeLink(root, name + ".new", target);
  fs::rename(root + "/" + name + ".new", root + "/" + name);
}
void touch(const std::string& path) { std::ofstream(path) << "x\n"; }

// The entry at `path` (a link itself, not what it names) as /proc/self/fdinfo shows a watched
// inode: "sdev:ino", in hex, with the device in the kernel's own encoding.
std::string inodeKey(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing " + path;
  char key[64];
  std::snprintf(key, sizeof key, "%x:%lx", (major(st.st_dev) << 20) | minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  return key;
}

// Every inode this process watches, over all its inotify descriptors, once per watch.
std::multiset<std::string> watchedInodes() {
  std::multiset<std::string> keys;
  for (const auto& fd : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream in(fd.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("inotify wd:", 0) != 0) continue;
      const size_t ino = line.find(" ino:") + 5;
      const size_t sdev = line.find(" sdev:") + 6;
      keys.insert(line.substr(sdev, line.find(' ', sdev) - sdev) + ":" +
                  line.substr(ino, line.find(' ', ino) - ino));
    }
  }
  return keys;
}

// The directories on the way to `root` and root itself, "/" left out: root's parent's parent, ...
std::vector<std::string> onTheWay(const std::string& root) {
  std::vector<std::string> dirs;
  for (fs::path p = fs::path(root); p != p.root_path(); p = p.parent_path()) {
    dirs.push_back(p.string());
  }
  return dirs;
}

// How many timers this process holds: the guard's half-second look, while it looks.
size_t timerCount() {
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:[timerfd]") ++n;
  }
  return n;
}

// wait() on the loop, again after each piece of news that does not end it. The kernel queues its
// records as the test makes a change, so running the loop until every task waits handles them
// all: no step depends on timing, but for the half-second look, which the test waits for.
class Guarded {
 public:
  explicit Guarded(DirectoryGuard guard) : guard_(std::move(guard)) {
    loop_.spawn([](DirectoryGuard& guard, std::optional<std::string>& said,
                   std::vector<std::string>& unwatched) -> Task<> {
      for (;;) {
        DirectoryGuard::News news = co_await guard.wait();
        if (news.ended) {
          said = std::move(news.text);
          co_return;
        }
        unwatched.push_back(std::move(news.text));
      }
    }(guard_, said_, unwatched_));
    loop_.runUntilIdle();
  }
  // What ended wait() once the changes made so far are handled; nothing while it waits on.
  const std::optional<std::string>& said() {
    loop_.runUntilIdle();
    return said_;
  }
  // Waits, through the half-second looks, until wait() has ended.
  const std::optional<std::string>& saidInTime() {
    test::eventually([&] { return said().has_value(); });
    return said_;
  }
  // What wait() told of parts it could not watch, in order.
  const std::vector<std::string>& unwatched() {
    loop_.runUntilIdle();
    return unwatched_;
  }
  DirectoryGuard& guard() { return guard_; }
  size_t lookups() const { return guard_.lookups(); }

 private:
  DirectoryGuard guard_;
  std::optional<std::string> said_;
  std::vector<std::string> unwatched_;
  EventLoop loop_;  // last: its task ends before the guard goes
};

// One change to the layout, and what the guard makes of it.
struct Step {
  const char* what;
  std::function<void(const std::string& root)> change;
  // What wait() says; nothing where the path still names the same directory.
  std::optional<std::string> said;
  // The entries then watched (relative to the layout's root: directories and links), besides the
  // root and the directories on the way to it; only while the guard waits on.
  std::vector<const char*> watched = {};
};

struct Case {
  const char* name;
  std::function<void(const std::string& root)> layout;
  const char* path;  // relative to the root
  std::vector<const char*> watched;
  std::vector<Step> steps;
};

const std::string kReplaced = "was replaced";
const std::string kGone = "is gone: no such file or directory";

// A deployment: releases side by side, `current` naming one of them, the logs inside it. Each log
// directory holds a log: an empty one is looked at every half second.
void releases(const std::string& root) {
  makeDirs(root, {"releases/v1/logs", "releases/v2/logs"});
  touch(root + "/releases/v1/logs/log_old.txt");
  touch(root + "/releases/v2/logs/log_old.txt");
  makeLink(root, "current", "releases/v1");
}
const std::vector<const char*> kReleaseRoute = {"current", "releases", "releases/v1",
                                                "releases/v1/logs"};

TEST(DirectoryGuard, ChangesOnThePath) {
  const Case cases[] = {
      {"the link above repointed by ln -sfn",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"", [](auto& r) { lnSfn(r, "current", "releases/v2"); }, kReplaced}}},
      {"the link above repointed by mv -T",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"", [](auto& r) { mvT(r, "current", "releases/v2"); }, kReplaced}}},
      {"the link above repointed through other directories to the same one, and back",
       [](auto& r) {
         releases(r);
         makeDirs(r, {"aliases"});
         makeLink(r, "aliases/live", "../releases/v1");
       },
       "current/logs",
       kReleaseRoute,
       {{"through aliases/live",
         [](auto& r) { mvT(r, "current", "aliases/live"); },
         std::nullopt,
         {"current", "aliases", "aliases/live", "releases", "releases/v1", "releases/v1/logs"}},
        // The old route is left behind: aliases is watched no more.
        {"straight again", [](auto& r) { lnSfn(r, "current", "releases/v1"); }, std::nullopt,
         kReleaseRoute},
        {"through aliases/live again",
         [](auto& r) { mvT(r, "current", "aliases/live"); },
         std::nullopt,
         {"current", "aliases", "aliases/live", "releases", "releases/v1", "releases/v1/logs"}},
        // The new route is watched: the link within it repointed is seen.
        {"aliases/live repointed", [](auto& r) { mvT(r, "aliases/live", "../releases/v2"); },
         kReplaced}}},
      {"a directory above moved away",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"", [](auto& r) { fs::rename(r + "/releases", r + "/old"); }, kGone}}},
      {"a directory above removed",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"", [](auto& r) { fs::remove_all(r + "/releases/v1"); }, kGone}}},
      // Moved away and made anew in one batch of records.
      {"a directory above replaced",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"",
         [](auto& r) {
           fs::rename(r + "/releases", r + "/old");
           makeDirs(r, {"releases/v1/logs"});
         },
         kReplaced}}},
      {"a plain directory above replaced by a link to the same directory",
       [](auto& r) { makeDirs(r, {"srv/logs"}); },
       "srv/logs",
       {"srv", "srv/logs"},
       {{"",
         [](auto& r) {
           fs::rename(r + "/srv", r + "/store");
           makeLink(r, "srv", "store");
         },
         std::nullopt,
         {"srv", "store", "store/logs"}},
        {"", [](auto& r) { fs::rename(r + "/store/logs", r + "/store/old"); }, kGone}}},
      {"a link inside the link's target repointed",
       [](auto& r) {
         releases(r);
         makeDirs(r, {"store/a", "store/b"});
         fs::remove_all(r + "/releases/v1/logs");
         makeLink(r, "releases/v1/logs", "../../store/a");
       },
       "current/logs",
       {"current", "releases", "releases/v1", "releases/v1/logs", "store", "store/a"},
       {{"", [](auto& r) { lnSfn(r, "releases/v1/logs", "../../store/b"); }, kReplaced}}},
      {"an absolute link repointed",
       [](auto& r) {
         makeDirs(r, {"releases/v1/logs", "releases/v2/logs"});
         makeLink(r, "current", r + "/releases/v1");
       },
       "current/logs",
       kReleaseRoute,
       {{"", [](auto& r) { mvT(r, "current", r + "/releases/v2"); }, kReplaced}}},
      // "up/../v1" leads to the parent of what "up" names, not to the root's own v1: a decoy
      // there is never looked at, and "up" repointed moves the path.
      {"\"..\" after a link",
       [](auto& r) {
         makeDirs(r, {"releases/x", "releases/v1/logs", "v1/logs", "other/x", "other/v1/logs"});
         makeLink(r, "up", "releases/x");
         makeLink(r, "current", "up/../v1");
       },
       "current/logs",
       {"current", "up", "releases", "releases/x", "releases/v1", "releases/v1/logs"},
       {{"the decoy removed",
         [](auto& r) { fs::remove_all(r + "/v1"); },
         std::nullopt,
         {"current", "up", "releases", "releases/x", "releases/v1", "releases/v1/logs"}},
        {"", [](auto& r) { lnSfn(r, "up", "other/x"); }, kReplaced}}},
      // Its other names keep the link's inode: only its link count tells.
      {"a link with other names",
       [](auto& r) {
         releases(r);
         fs::create_hard_link(r + "/current", r + "/current.a");
         fs::create_hard_link(r + "/current", r + "/current.b");
       },
       "current/logs",
       kReleaseRoute,
       {{"one other name removed", [](auto& r) { fs::remove(r + "/current.a"); }, std::nullopt,
         kReleaseRoute},
        {"repointed by mv -T", [](auto& r) { mvT(r, "current", "releases/v2"); }, kReplaced}}},
      {"the log directory, emptied, replaced by one moved over it",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"",
         [](auto& r) {
           fs::remove(r + "/releases/v1/logs/log_old.txt");
           makeDirs(r, {"releases/v1/new"});
           fs::rename(r + "/releases/v1/new", r + "/releases/v1/logs");
         },
         kReplaced}}},
      // The path names nothing the kernel will reach, though no entry of it is gone.
      {"the link above made a loop",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"", [](auto& r) { mvT(r, "current", "current"); },
         "cannot be reached any more: too many levels of symbolic links"}}},
      // Several changes read in one batch: noise first, then the one that counts.
      {"noise and a repointed link together",
       releases,
       "current/logs",
       kReleaseRoute,
       {{"",
         [](auto& r) {
           touch(r + "/releases/v1/notes");
           makeLink(r, "previous", "releases/v2");
           mvT(r, "current", "releases/v2");
         },
         kReplaced}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = fs::canonical(dir.path());
    c.layout(root);
    touch(root + "/" + c.path + "/log_old.txt");  // a log, as in releases()
    auto expectWatched = [&](const std::vector<const char*>& rels) {
      std::multiset<std::string> want;
      for (const std::string& d : onTheWay(root)) want.insert(inodeKey(d));
      for (const char* rel : rels) want.insert(inodeKey(root + "/" + rel));
      EXPECT_EQ(watchedInodes(), want);
      // Every part watched: nothing ticks.
      EXPECT_EQ(timerCount(), 0u);
    };
    Result<DirectoryGuard> created = DirectoryGuard::create(root + "/" + c.path);
    ASSERT_TRUE(created.ok()) << created.status().message();
    Guarded guarded(std::move(created.value()));
    expectWatched(c.watched);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      step.change(root);
      ASSERT_EQ(guarded.said(), step.said);
      if (!step.said) expectWatched(step.watched);
    }
  }
}

// Other entries of the directories on the path come and go, the logs are written, a directory's
// attributes change: not a look.
TEST(DirectoryGuard, NoiseBesideThePathCostsNoLookup) {
  TempDir dir;
  const std::string root = fs::canonical(dir.path());
  releases(root);
  Result<DirectoryGuard> created = DirectoryGuard::create(root + "/current/logs");
  ASSERT_TRUE(created.ok()) << created.status().message();
  Guarded guarded(std::move(created.value()));
  const std::string sibling = root + ".sibling";  // beside the root, in a directory above it
  touch(sibling);
  fs::remove(sibling);
  for (const char* d : {"", "/releases", "/releases/v1"}) {
    touch(root + d + "/noise");
    fs::rename(root + d + "/noise", root + d + "/noise2");
    fs::create_directory(root + d + "/sub");
    fs::remove(root + d + "/sub");
  }
  mvT(root, "previous", "releases/v2");
  const std::string logs = root + "/releases/v1/logs";
  touch(logs + "/log_a.txt");
  std::ofstream(logs + "/log_a.txt", std::ios::app) << "more\n";
  fs::rename(logs + "/log_a.txt", logs + "/log_b.txt");
  fs::permissions(logs, fs::perms::owner_all);
  fs::remove_all(root + "/releases/v2");
  EXPECT_EQ(guarded.said(), std::nullopt);
  EXPECT_EQ(guarded.lookups(), 0u);
  fs::remove_all(logs);
  EXPECT_EQ(guarded.said(), kGone);
}

// A directory in use is removed with no word on its own watch until the use ends: the proxy's log
// (or the follower's) held open in it is enough. The removals inside it tell, and the looks after
// them (every half second once it is empty) see the directory go, which comes once they have been
// handled.
TEST(DirectoryGuard, ADirectoryRemovedInUseIsSeenByTheLooksAfterItsEntriesGo) {
  struct Case {
    const char* name;
    const char* removed;  // relative to the root, with all it holds, once the log file is gone
    std::optional<std::string> said;
  };
  const Case cases[] = {
      {"the log directory", "releases/v1/logs", kGone},
      {"the release that holds it", "releases/v1", kGone},
      // The looks after it find the path as it was, and end.
      {"a log file alone", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = fs::canonical(dir.path());
    releases(root);
    const std::string log = root + "/releases/v1/logs/log_a.txt";
    touch(log);
    std::ifstream held(log);
    Result<DirectoryGuard> created = DirectoryGuard::create(root + "/current/logs");
    ASSERT_TRUE(created.ok()) << created.status().message();
    Guarded guarded(std::move(created.value()));
    EXPECT_EQ(timerCount(), 0u);
    fs::remove(log);
    EXPECT_EQ(guarded.said(), std::nullopt);
    EXPECT_EQ(guarded.lookups(), 1u);
    if (c.removed != nullptr) fs::remove_all(root + "/" + c.removed);
    if (c.said) {
      EXPECT_EQ(guarded.saidInTime(), c.said);
    } else {
      EXPECT_TRUE(test::eventually([&] {
        guarded.said();
        return timerCount() == 0;
      }));
      EXPECT_EQ(guarded.said(), std::nullopt);
    }
  }
}

// An empty directory in use (a shell's working directory, or an open descriptor) tells nothing on
// its own watch when it is removed, and only IN_ATTRIB, which a directory's watch cannot ask for
// without hearing its every entry touched, when another is renamed over it. So while the final
// directory is empty the guard looks every half second, and only then.
TEST(DirectoryGuard, AnEmptyDirectoryInUseIsLookedAtUntilItHoldsAnEntry) {
  struct Case {
    const char* name;
    std::function<void(const std::string& logs)> change;
    std::string said;
  };
  const Case cases[] = {
      {"removed", [](auto& logs) { fs::remove(logs); }, kGone},
      {"removed and made anew",
       [](auto& logs) {
         fs::remove(logs);
         fs::create_directory(logs);
       },
       kReplaced},
      {"another renamed over it",
       [](auto& logs) {
         fs::create_directory(logs + ".new");
         fs::rename(logs + ".new", logs);
       },
       kReplaced},
  };
  for (const Case& c : cases) {
    for (const bool entryCameAndWent : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (entryCameAndWent ? ", after an entry came and went" : ""));
      TempDir dir;
      const std::string root = fs::canonical(dir.path());
      releases(root);
      const std::string logs = root + "/releases/v1/logs";
      fs::remove(logs + "/log_old.txt");
      const UniqueFd inUse(::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(inUse.valid());
      Result<DirectoryGuard> created = DirectoryGuard::create(root + "/current/logs");
      ASSERT_TRUE(created.ok()) << created.status().message();
      Guarded guarded(std::move(created.value()));
      EXPECT_EQ(timerCount(), 1u);
      if (entryCameAndWent) {
        // An entry stops the looks, and its removal starts them again, for as long as it takes.
        touch(logs + "/log_a.txt");
        EXPECT_TRUE(test::eventually([&] {
          guarded.said();
          return timerCount() == 0;
        }));
        fs::remove(logs + "/log_a.txt");
        EXPECT_EQ(guarded.said(), std::nullopt);
        EXPECT_EQ(timerCount(), 1u);
      }
      c.change(logs);
      EXPECT_EQ(guarded.saidInTime(), c.said);
    }
  }
}

// A directory on the path that the user may search but not list cannot be watched: said once, and
// looked at every half second for as long as it cannot be watched, the rest watched as ever.
TEST(DirectoryGuard, WhatCannotBeWatchedIsLookedAtEveryHalfSecond) {
  struct Case {
    const char* name;
    const char* refused;  // relative to the root
    bool lifted;          // read access given back before the change
    std::function<void(const std::string& root)> change;
  };
  const Case cases[] = {
      // Nothing but the look can tell: the entries that are watched are neither moved nor removed.
      {"the release moved away and made anew", "releases/v1", false,
       [](auto& r) {
         fs::rename(r + "/releases/v1", r + "/releases/old");
         makeDirs(r, {"releases/v1/logs"});
       }},
      {"the directory that holds the releases moved away and made anew", "releases", false,
       [](auto& r) {
         fs::rename(r + "/releases", r + "/old");
         makeDirs(r, {"releases/v1/logs"});
       }},
      // Watched again at the next look: the change is told by a watch, before any tick.
      {"read access given back, then the link repointed", "releases", true,
       [](auto& r) { mvT(r, "current", "releases/v2"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = fs::canonical(dir.path());
    releases(root);
    const std::string refused = root + "/" + c.refused;
    refusal() = {refused, EACCES};
    Result<DirectoryGuard> created = DirectoryGuard::create(root + "/current/logs");
    ASSERT_TRUE(created.ok()) << created.status().message();
    Guarded guarded(std::move(created.value()));
    EXPECT_EQ(guarded.unwatched(),
              std::vector<std::string>{"cannot watch " + refused + ": permission denied"});
    std::multiset<std::string> want;
    for (const std::string& d : onTheWay(root)) want.insert(inodeKey(d));
    for (const char* rel : kReleaseRoute) {
      if (rel != std::string(c.refused)) want.insert(inodeKey(root + "/" + rel));
    }
    EXPECT_EQ(watchedInodes(), want);
    EXPECT_EQ(timerCount(), 1u);
    if (c.lifted) {
      refusal() = {};
      EXPECT_TRUE(test::eventually([&] {
        guarded.said();
        return timerCount() == 0;
      }));
      c.change(root);
      EXPECT_EQ(guarded.said(), kReplaced);
    } else {
      // Looked at again and again, and said no more.
      EXPECT_TRUE(test::eventually([&] {
        guarded.said();
        return timerCount() == 1 && guarded.unwatched().size() == 1 && guarded.lookups() == 0;
      }));
      c.change(root);
      EXPECT_EQ(guarded.saidInTime(), kReplaced);
    }
    refusal() = {};
    EXPECT_EQ(guarded.unwatched().size(), 1u);
  }
}

// The user's watches used up, or the job in want of one: the guard holds none and takes none
// again, and looks at the whole path every half second.
TEST(DirectoryGuard, ShortOfWatchesItKeepsNone) {
  struct Case {
    const char* name;
    const char* refused;  // relative to the root: the walk finds no watch left there
  };
  const Case cases[] = {
      {"the kernel refuses one on the way", "current"},
      {"given back to the job", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = fs::canonical(dir.path());
    releases(root);
    makeDirs(root, {"aliases"});
    makeLink(root, "aliases/live", "../releases/v1");
    if (c.refused != nullptr) refusal() = {root + "/" + c.refused, ENOSPC};
    Result<DirectoryGuard> created = DirectoryGuard::create(root + "/current/logs");
    ASSERT_TRUE(created.ok()) << created.status().message();
    Guarded guarded(std::move(created.value()));
    if (c.refused == nullptr) {
      EXPECT_EQ(guarded.unwatched(), std::vector<std::string>{});
      // Offered at its first wait(), it is asked with every other holder.
      EXPECT_TRUE(reclaimSpareWatches());
    }
    // The first part it watches no more: the topmost directory on the way.
    EXPECT_EQ(guarded.unwatched(),
              std::vector<std::string>{"cannot watch " + onTheWay(root).back() +
                                       ": no space left on device"});
    refusal() = {};
    EXPECT_EQ(watchedInodes(), std::multiset<std::string>{});
    EXPECT_EQ(timerCount(), 1u);
    EXPECT_FALSE(guarded.guard().giveBack());
    // A new route to the same directory is not watched either.
    mvT(root, "current", "aliases/live");
    EXPECT_EQ(guarded.said(), std::nullopt);
    EXPECT_EQ(watchedInodes(), std::multiset<std::string>{});
    mvT(root, "aliases/live", "../releases/v2");
    EXPECT_EQ(guarded.saidInTime(), kReplaced);
    EXPECT_EQ(guarded.unwatched().size(), 1u);
  }
}

// Puts the working directory back when the test ends.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : back_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~InDirectory() { fs::current_path(back_); }

 private:
  fs::path back_;
};

// Paths with no name of their own, looked up from the working directory.
TEST(DirectoryGuard, PathsFromTheWorkingDirectory) {
  struct Case {
    const char* path;
    std::function<void(const std::string& root)> change;
    std::optional<std::string> said;
    std::vector<const char*> watched;  // relative to the root, before the change
  };
  const Case cases[] = {
      // The working directory is the one "" (that is ".") names wherever it is moved.
      {"", [](auto& r) { fs::rename(r + "/cwd", r + "/moved"); }, std::nullopt, {"cwd"}},
      // ".." follows the working directory: moved within its parent, it names the same one.
      {"..", [](auto& r) { fs::rename(r + "/cwd", r + "/moved"); }, std::nullopt, {"cwd", "."}},
      {"..",
       [](auto& r) { fs::rename(r + "/cwd", r + "/elsewhere/cwd"); },
       kReplaced,
       {"cwd", "."}},
      // The directory ".." names holds the entry; its own move changes nothing.
      {"../elsewhere",
       [](auto& r) {
         fs::rename(r + "/elsewhere", r + "/old");
         makeLink(r, "elsewhere", "cwd");
       },
       kReplaced,
       {"cwd", "elsewhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.path + "\"");
    TempDir dir;
    const std::string root = fs::canonical(dir.path());
    makeDirs(root, {"cwd", "elsewhere"});
    touch(root + "/cwd/file");
    touch(root + "/elsewhere/file");
    InDirectory in(root + "/cwd");
    Result<DirectoryGuard> created = DirectoryGuard::create(c.path);
    ASSERT_TRUE(created.ok()) << created.status().message();
    Guarded guarded(std::move(created.value()));
    std::multiset<std::string> want;
    for (const char* rel : c.watched) want.insert(inodeKey(root + "/" + rel));
    EXPECT_EQ(watchedInodes(), want);
    c.change(root);
    EXPECT_EQ(guarded.said(), c.said);
  }
}

// The root is never moved or removed: nothing to watch, and nothing to look at.
TEST(DirectoryGuard, TheRootIsNotWatched) {
  Result<DirectoryGuard> created = DirectoryGuard::create("/");
  ASSERT_TRUE(created.ok()) << created.status().message();
  Guarded guarded(std::move(created.value()));
  EXPECT_EQ(guarded.said(), std::nullopt);
  EXPECT_EQ(watchedInodes(), std::multiset<std::string>{});
  EXPECT_EQ(timerCount(), 0u);
}

TEST(DirectoryGuard, CreateFailsWhereThePathNamesNoDirectory) {
  TempDir dir;
  touch(dir / "file");
  makeLink(dir.path(), "loop", "loop");
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {dir / "missing", "no such file or directory"},
      {dir / "file", "not a directory"},
      {dir / "file/sub", "not a directory"},
      {dir / "loop", "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<DirectoryGuard> created = DirectoryGuard::create(c.path);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.status().message(), c.text);
  }
}

}  // namespace
}  // namespace platform
