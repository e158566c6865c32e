// What every test binary needs around the real kernel: a fresh directory and a deadline-bound
// wait. Header-only, used by tests alone.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace platform::test {

// Polls `done` until it holds or `limit` passes; false on time-out.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (; !done(); std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (std::chrono::steady_clock::now() > end) return false;
  return true;
}

// A fresh directory in `base` (empty: the system's temporary directory), removed with all it
// holds at the end. path() is empty when none could be made, which makes the test's checks fail.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "") {
    std::error_code ec;
    const std::filesystem::path in =
        base.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(base);
    std::string pattern = (in / "agent-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Tests take rights away from entries; give them back so everything can go.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string file(std::string_view name) const { return *this / name; }

 private:
  std::string path_;
};

// Bytes of notices queued in the kernel and not read yet, over this process's inotify instances.
inline int unreadNotices() {
  int total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec) != "anon_inode:inotify") continue;
    int n = 0;
    if (::ioctl(std::stoi(e.path().filename().string()), FIONREAD, &n) == 0) total += n;
  }
  return total;
}

// Puts the calling process (single-threaded: a death test's child) in a user namespace of its own,
// mapped to its own user, in which the user may hold at most `watches` inotify watches. Watches
// count against the namespace their instance was made in: make the instances after this. False
// when the kernel refuses.
inline bool limitInotifyWatches(int watches) {
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  const auto put = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", uid + " " + uid + " 1") &&
         put("/proc/self/gid_map", gid + " " + gid + " 1") &&
         put("/proc/sys/user/max_inotify_watches", std::to_string(watches));
}

// The length of the "YYYY/MM/DD HH:MM:SS " date-time prefix of a log line at the start of `line`:
// 20, or 0 when it has none.
inline size_t timePrefixLength(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return 0;
  }
  return kShape.size();
}

// `log` with the date-time prefix of each line replaced by "|", so that whole logs compare.
inline std::string withoutTimes(std::string_view log) {
  std::string out;
  for (size_t at = 0; at < log.size();) {
    const size_t prefix = timePrefixLength(log.substr(at));
    if (prefix > 0) out += '|';
    at += prefix;
    const size_t end = log.find('\n', at);
    const size_t next = end == std::string_view::npos ? log.size() : end + 1;
    out.append(log.substr(at, next - at));
    at = next;
  }
  return out;
}

// The follower's line for `path` once it has opened the file and moved to its end.
inline std::string seekedLine(std::string_view path) {
  return "Seeked " + std::string(path) + " - &{Offset:0 Whence:2}";
}

// The follower's line for `path` once it has opened a file made after it learned of its name, to
// read it from its start.
inline std::string seekedFromStartLine(std::string_view path) {
  return "Seeked " + std::string(path) + " - &{Offset:0 Whence:0}";
}

// Runs each test under a locale whose decimal mark is a comma, building one into a temporary
// directory when the machine has none installed (skipping when that is impossible); the process
// locale is put back to "C" afterwards.
class CommaDecimalLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return;
    if (dir_.path().empty()) GTEST_SKIP() << "no temporary directory";
    const std::string build =
        "localedef -i de_DE -f UTF-8 " + dir_.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(build.c_str()) == -1) GTEST_SKIP() << "cannot run localedef";
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
      GTEST_SKIP() << "no comma-decimal locale on this machine, and localedef could not make one";
    }
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }

 private:
  TempDir dir_;
};

}  // namespace platform::test
