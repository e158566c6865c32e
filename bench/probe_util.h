// Small pieces shared by the whole-process bench helpers: the monotonic clock, whole writes,
// waiting for a rename in a directory, reading a process's CPU ticks, and starting child programs
// on pipes. The helpers end only the children they started, by pid.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

// The four family texts of the metrics file for the record 1200/1300/45.5/1.2.3/red/solid, in
// the order the agent writes them: 639 bytes in all.
inline constexpr std::string_view kFamilies[] = {
    "# HELP blade_colours The currently configured colours for the Blade LED strip\n"
    "# TYPE blade_colours gauge\n"
    "blade_colours{colour=\"red\",sequence=\"solid\"} 1.0\n",
    "# HELP blade_fan_speed_rpm Current speed of the fan in the blade chassis\n"
    "# TYPE blade_fan_speed_rpm gauge\n"
    "blade_fan_speed_rpm{fan=\"1\"} 1200.0\n"
    "blade_fan_speed_rpm{fan=\"2\"} 1300.0\n",
    "# HELP blade_firmware_version The firmware version currently deployed to the blade\n"
    "# TYPE blade_firmware_version gauge\n"
    "blade_firmware_version{version=\"1.2.3\"} 1.0\n",
    "# HELP blade_temperature_celcius Current temperature of the blade chassis\n"
    "# TYPE blade_temperature_celcius gauge\n"
    "blade_temperature_celcius 45.5\n",
};

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline void check(bool ok, const std::string& what) {
  if (!ok) die(what + ": " + std::strerror(errno));
}

inline int64_t nowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CPU time this process has used so far, in seconds, user and system together.
inline double ownCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline void sleepMillis(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

inline void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    check(n > 0, "write");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// utime + stime of `pid` in clock ticks, -1 when it cannot be read. The command name may hold
// spaces, so the fields are counted from its closing parenthesis.
inline int64_t cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

inline double ticksToSeconds(int64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// True when every thread of `pid` is stopped (state T), as after SIGSTOP has taken effect.
inline bool allThreadsStopped(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool stopped = true;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = readFile(dir + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
      stopped = false;
  }
  ::closedir(d);
  return stopped;
}

// Stops `pids` (children or processes this bench started) and waits until every thread of each is
// stopped, so that what is appended next piles up unread.
inline void stopAll(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) check(::kill(p, SIGSTOP) == 0, "SIGSTOP");
  const int64_t deadline = nowNanos() + 5000000000;
  for (pid_t p : pids) {
    while (!allThreadsStopped(p)) {
      if (nowNanos() > deadline) die("process " + std::to_string(p) + " did not stop");
      sleepMillis(1);
    }
  }
}

inline void continueAll(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) check(::kill(p, SIGCONT) == 0, "SIGCONT");
}

// Watches one directory for renames onto one name, each a completed rewrite. A notice that arrives
// while an identical one is still unread is merged into it, so a count is a lower bound.
class RenameWatch {
 public:
  RenameWatch(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    check(fd_ >= 0, "inotify_init1");
    check(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) >= 0, "inotify_add_watch " + dir);
  }
  ~RenameWatch() { ::close(fd_); }
  RenameWatch(const RenameWatch&) = delete;
  RenameWatch& operator=(const RenameWatch&) = delete;

  // Waits up to `timeoutMs` for notices and returns how many renames onto the name they held
  // (0 on timeout). Sets overflowed() when the kernel dropped notices.
  int wait(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    check(r >= 0, "poll");
    if (r == 0) return 0;
    return drain();
  }

  // Reads whatever notices are queued without waiting.
  int drain() {
    int renames = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return renames;
      check(n > 0, "read inotify");
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && name_ == e->name) ++renames;
      }
    }
  }
  bool overflowed() const { return overflowed_; }

 private:
  int fd_ = -1;
  std::string name_;
  bool overflowed_ = false;
};

// A child program whose standard output (and, with `stdinFd`, standard input) is a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
};

// Starts `argv` with stdin from `stdinFd` (or /dev/null when -1) and stdout into a new pipe; the
// child's stderr stays ours.
// Starts `argv` with its standard output on a pipe. Where the bench keeps the programs it measures
// on a CPU of their own (BENCH_SUBJECT_CPU), the child runs there, not on the probe's.
inline Child spawn(std::vector<std::string> argv, int stdinFd = -1) {
  if (const char* cpu = std::getenv("BENCH_SUBJECT_CPU"); cpu != nullptr && *cpu != '\0') {
    argv.insert(argv.begin(), {"taskset", "-c", cpu});
  }
  int pipeFds[2];
  check(::pipe2(pipeFds, O_CLOEXEC) == 0, "pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  const int err = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  errno = err;
  check(err == 0, "spawn " + argv[0]);
  ::close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

inline void endChild(Child& child) {
  if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
  }
  if (child.out >= 0) ::close(child.out);
  child.out = -1;
}

// Reads from `fd` until `needle` has been seen, or `timeoutMs` passes (false). `seen` keeps the
// tail of what was read so a needle split across reads is still found; it is cleared on success.
inline bool readUntil(int fd, std::string_view needle, int timeoutMs, std::string& seen) {
  const int64_t deadline = nowNanos() + int64_t{timeoutMs} * 1000000;
  char buf[64 * 1024];
  for (;;) {
    const size_t found = seen.find(needle);
    if (found != std::string::npos) {
      seen.erase(0, found + needle.size());
      return true;
    }
    if (seen.size() > needle.size()) seen.erase(0, seen.size() - needle.size());
    const int64_t left = (deadline - nowNanos()) / 1000000;
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(left));
    while (r < 0 && errno == EINTR);
    check(r >= 0, "poll");
    if (r == 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the writer is gone
    seen.append(buf, static_cast<size_t>(n));
  }
}

// The payload line of the worked example, with `fan1` as the first fan's speed.
inline std::string payloadLine(uint64_t fan1) {
  return "2026/12/15 10:00:00 [proxy] status {\"fan1\":\"" + std::to_string(fan1) +
         "\",\"fan2\":\"1300\",\"temp\":\"45.5\",\"v\":\"1.2.3\",\"colour\":\"red\","
         "\"sequence\":\"solid\"}\n";
}

// The first fan's line in the metrics file as the agent writes it for `fan1` (below 10^6).
inline std::string fan1Metric(uint64_t fan1) {
  return "blade_fan_speed_rpm{fan=\"1\"} " + std::to_string(fan1) + ".0\n";
}

inline int openAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  check(fd >= 0, "open " + path);
  return fd;
}

// The rest of one rewrite once the temporary file `fd` is open: the four family writes, close,
// chmod 0644 and the rename onto `target`, exactly the agent's system calls. Dies on a failure.
inline void finishRewrite(int fd, const std::string& tmp, const std::string& target) {
  for (std::string_view family : kFamilies) {
    check(::write(fd, family.data(), family.size()) == static_cast<ssize_t>(family.size()),
          "write");
  }
  check(::close(fd) == 0, "close");
  check(::chmod(tmp.c_str(), 0644) == 0, "chmod");
  check(::rename(tmp.c_str(), target.c_str()) == 0, "rename");
}

// One metrics file rewrite with the naive system calls: a temporary name of the target's base
// name and nine drawn digits, created exclusively (a clash draws again), then finishRewrite; or,
// `least`, the fewest calls one can have: created with mode 0644, the whole text in one write,
// close, rename.
class Rewriter {
 public:
  Rewriter(std::string target, bool least)
      : target_(std::move(target)),
        tmp_(target_ + "000000000"),
        least_(least),
        state_(static_cast<uint32_t>(nowNanos()) ^ static_cast<uint32_t>(::getpid())) {
    for (std::string_view family : kFamilies) text_ += family;
  }

  void rewrite() {
    char* const digits = tmp_.data() + tmp_.size() - 9;
    for (;;) {
      state_ = state_ * 1664525u + 1013904223u;
      uint32_t v = state_ % 1000000000u;
      for (int d = 8; d >= 0; --d, v /= 10) digits[d] = static_cast<char>('0' + v % 10);
      const int fd =
          ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, least_ ? 0644 : 0600);
      if (fd < 0 && errno == EEXIST) continue;
      check(fd >= 0, "open " + tmp_);
      if (!least_) {
        finishRewrite(fd, tmp_, target_);
        return;
      }
      check(::write(fd, text_.data(), text_.size()) == static_cast<ssize_t>(text_.size()), "write");
      check(::close(fd) == 0, "close");
      check(::rename(tmp_.c_str(), target_.c_str()) == 0, "rename");
      return;
    }
  }

 private:
  std::string target_;
  std::string tmp_;
  bool least_;
  std::string text_;
  uint32_t state_;
};

}  // namespace bench
