// Tests of the directory guard against the real kernel: layouts of links and directories, changes
// made to them, and what wait() makes of each, stepped on the event loop.
#include "platform/directory_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The directory `path` names as /proc/self/fdinfo shows a watched inode: "sdev:ino", in hex, with
// the device in the kernel's own encoding.
std::string inodeKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing " + path;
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

// The directories `root` lies in, each holding the next one's entry: "/", then down to root's.
std::vector<std::string> above(const std::string& root) {
  std::vector<std::string> dirs;
  for (fs::path p = fs::path(root).parent_path();; p = p.parent_path()) {
    dirs.push_back(p.string());
    if (p == p.root_path()) break;
  }
  return dirs;
}

// wait() on the loop. The kernel queues its records as the test makes a change, so running the
// loop until every task waits handles them all: no step depends on timing.
class Guarded {
 public:
  explicit Guarded(DirectoryGuard guard) : guard_(std::move(guard)) {
    loop_.spawn([](DirectoryGuard& guard, std::optional<std::string>& said) -> Task<> {
      std::string how = co_await guard.wait();
      said = std::move(how);
    }(guard_, said_));
    loop_.runUntilIdle();
  }
  // What wait() said once the changes made so far are handled; nothing while it waits on.
  const std::optional<std::string>& said() {
    loop_.runUntilIdle();
    return said_;
  }
  size_t lookups() const { return guard_.lookups(); }

 private:
  DirectoryGuard guard_;
  std::optional<std::string> said_;
  EventLoop loop_;  // last: its task ends before the guard goes
};

// One change to the layout, and what the guard makes of it.
struct Step {
  const char* what;
  std::function<void(const std::string& root)> change;
  // What wait() says; nothing where the path still names the same directory.
  std::optional<std::string> said;
  // The directories then watched (relative to the layout's root, "." for the root itself), besides
  // those above the root; only while the guard waits on.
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

// A deployment: releases side by side, `current` naming one of them, the logs inside it.
void releases(const std::string& root) {
  makeDirs(root, {"releases/v1/logs", "releases/v2/logs"});
  makeLink(root, "current", "releases/v1");
}
const std::vector<const char*> kReleaseRoute = {".", "releases", "releases/v1", "releases/v1/logs"};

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
         {".", "aliases", "releases", "releases/v1", "releases/v1/logs"}},
        // The old route is left behind: aliases is watched no more.
        {"straight again", [](auto& r) { lnSfn(r, "current", "releases/v1"); }, std::nullopt,
         kReleaseRoute},
        {"through aliases/live again",
         [](auto& r) { mvT(r, "current", "aliases/live"); },
         std::nullopt,
         {".", "aliases", "releases", "releases/v1", "releases/v1/logs"}},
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
       {".", "srv", "srv/logs"},
       {{"",
         [](auto& r) {
           fs::rename(r + "/srv", r + "/store");
           makeLink(r, "srv", "store");
         },
         std::nullopt,
         {".", "store", "store/logs"}},
        {"", [](auto& r) { fs::rename(r + "/store/logs", r + "/store/old"); }, kGone}}},
      {"a link inside the link's target repointed",
       [](auto& r) {
         releases(r);
         makeDirs(r, {"store/a", "store/b"});
         fs::remove_all(r + "/releases/v1/logs");
         makeLink(r, "releases/v1/logs", "../../store/a");
       },
       "current/logs",
       {".", "releases", "releases/v1", "store", "store/a"},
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
       {".", "releases", "releases/x", "releases/v1", "releases/v1/logs"},
       {{"the decoy removed",
         [](auto& r) { fs::remove_all(r + "/v1"); },
         std::nullopt,
         {".", "releases", "releases/x", "releases/v1", "releases/v1/logs"}},
        {"", [](auto& r) { lnSfn(r, "up", "other/x"); }, kReplaced}}},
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
    auto expectWatched = [&](const std::vector<const char*>& rels) {
      std::multiset<std::string> want;
      for (const std::string& d : above(root)) want.insert(inodeKey(d));
      for (const char* rel : rels) want.insert(inodeKey(root + "/" + rel));
      EXPECT_EQ(watchedInodes(), want);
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

// Other entries of the watched directories come and go, the logs are written: not a look.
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
      {"../elsewhere",
       [](auto& r) {
         fs::rename(r + "/elsewhere", r + "/old");
         makeLink(r, "elsewhere", "cwd");
       },
       kReplaced,
       {"cwd", ".", "elsewhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.path + "\"");
    TempDir dir;
    const std::string root = fs::canonical(dir.path());
    makeDirs(root, {"cwd", "elsewhere"});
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

TEST(DirectoryGuard, TheRootIsOneWatch) {
  Result<DirectoryGuard> created = DirectoryGuard::create("/");
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(watchedInodes(), std::multiset<std::string>{inodeKey("/")});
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
