/*
 * Spawns the agent as a child with its standard error on a pipe, and lets tests wait on what it
 * writes, on its exit and on what /proc shows of it. No thread reads the pipe: the waiting and
 * querying methods drain it into one growing string and search that string from its start. Once
 * the child is reaped its status is kept, and its pid is neither waited on nor signalled again.
 * RenameCounter follows the same pull model on an inotify descriptor, adding to a running total
 * whenever it is asked.
 */
#include "tests/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace agent_test {

std::string agentBinary() {
  // Another build's binary may be put under the same tests, to show what they catch there.
  const char* other = std::getenv("AGENT_UNDER_TEST");
  // An empty AGENT_UNDER_TEST counts as unset.
  return other != nullptr && *other != '\0' ? other : AGENT_BINARY;
}

AgentProcess::AgentProcess(const Launch& launch) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the spawned program; the child gets the write end
  // only as the dup2 copy on descriptor 2, which does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  stderrFd_ = fds[0];
  ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);

  std::vector<std::string> env;
  // Inherited entries that launch.env sets again are dropped first, so each such name does not
  // appear twice with two values. A name in both unset and env ends up set, because env is
  // appended afterwards.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : launch.unset) drop = drop || name == u;
    for (const auto& [k, v] : launch.env) drop = drop || name == k;
    if (!drop) env.push_back(entry);
  }
  for (const auto& [k, v] : launch.env) env.push_back(k + "=" + v);

  // With a wrapper the words run: via, the agent's path, then launch.args, as in "setpriv
  // --reuid=nobody ... agent -log_directory D". launch.argv0 then plays no part.
  std::vector<std::string> args = launch.via;
  if (!launch.via.empty())
    args.push_back(agentBinary());  // the wrapper runs it by its path
  else
    args.push_back(launch.argv0.empty() ? agentBinary() : launch.argv0);
  for (const auto& a : launch.args) args.push_back(a);
  // These pointers reach into the strings of args and env, so neither vector may change before the
  // spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
  // A wrapper replaces itself with the agent, so pid_ is the agent's once it has started.
  const std::string program = launch.via.empty() ? agentBinary() : launch.via[0];
  int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so rc is what gets described, not errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

AgentProcess::~AgentProcess() {
  // After waitExit has reaped the child its pid may belong to another process, hence the check of
  // exited_ before killing.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

// Waits up to timeoutMs for the first bytes, then takes all there is. The descriptor is
// non-blocking, so read ends the loop with -1 on an empty pipe and 0 at end of file.
void AgentProcess::drain(int timeoutMs) {
  if (stderrFd_ < 0) return;
  pollfd p{stderrFd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(stderrFd_, buf, sizeof buf);
    if (n <= 0) return;
    stderr_.append(buf, static_cast<size_t>(n));
  }
}

const std::string& AgentProcess::stderrText() {
  drain(0);
  return stderr_;
}

bool AgentProcess::waitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return waitForStderrCount(text, 1, limit);
}

bool AgentProcess::waitForStderrCount(const std::string& text, size_t times,
                                      std::chrono::milliseconds limit) {
  auto count = [&] {
    size_t n = 0;
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1))
      ++n;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Counting comes before the deadline check, so text that arrived in the last drain still
    // succeeds.
    if (count() >= times) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    drain(static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds limit) {
  if (!exited_) {
    bool ended = eventually(
        [&] {
          // Draining while waiting keeps the pipe from filling up; a full one would block the
          // agent in a write and it would never exit.
          drain(0);
          return ::waitpid(pid_, &status_, WNOHANG) == pid_;
        },
        limit);
    if (!ended) return std::nullopt;
    exited_ = true;
  }
  drain(0);
  drain(50);  // what the process wrote just before it ended
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::string AgentProcess::stderrWithoutTimes() {
  drain(0);
  return platform::test::withoutTimes(stderr_);
}

void AgentProcess::closeStderr() {
  drain(0);
  if (stderrFd_ >= 0) ::close(stderrFd_);
  // Makes later drains do nothing and keeps the destructor from closing the number again; text
  // already read stays available.
  stderrFd_ = -1;
}

RenameCounter::RenameCounter(const std::string& directory, std::string name)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
  // The kernel merges an event with the unread one before it when the two look the same, and two
  // renames onto one name do, cookie aside; the move from a temporary name of its own between
  // them keeps every rename's event apart.
  if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    throw std::runtime_error("cannot watch " + directory + " for renames");
  }
}

RenameCounter::~RenameCounter() { ::close(fd_); }

size_t RenameCounter::count() {
  alignas(inotify_event) char batch[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, batch, sizeof batch);
    // An empty queue gives -1 on this non-blocking descriptor, which ends the count.
    if (n <= 0) return count_;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(batch + at);
      // After an overflow the total would be too low, so the test fails here instead of on a wrong
      // number.
      if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("renames were lost");
      if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name) ++count_;
      // len includes the padding after the name: "blade.prom" with its terminator takes 11 bytes,
      // is padded to 16, and the step is 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

bool RenameCounter::waitFor(size_t n, std::chrono::milliseconds limit) {
  return eventually([&] { return count() >= n; }, limit);
}

bool waitForWatch(pid_t pid, const std::string& path, size_t count,
                  std::chrono::milliseconds limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char ino[32];
  // fdinfo prints inodes in hexadecimal. The blanks on both sides make the match exact: inode 9e7e
  // is not found in "ino:19e7e".
  std::snprintf(ino, sizeof ino, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  return eventually(
      [&] {
        size_t n = 0;
        for (const std::string& fd : listDir(fdinfo)) {
          std::ifstream in(fdinfo + "/" + fd);
          for (std::string line; std::getline(in, line);)
            if (line.rfind("inotify wd:", 0) == 0 && line.find(ino) != std::string::npos) ++n;
        }
        return n >= count;
      },
      limit);
}

size_t openFdCount(pid_t pid) { return listDir("/proc/" + std::to_string(pid) + "/fd").size(); }

size_t inotifyWatchCount(pid_t pid) {
  size_t n = 0;
  const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const std::string& fd : listDir(fdinfo)) {
    std::ifstream in(fdinfo + "/" + fd);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++n;
  }
  return n;
}

size_t threadCount(pid_t pid) { return listDir("/proc/" + std::to_string(pid) + "/task").size(); }

std::optional<size_t> statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    // For "VmRSS:     1234 kB" the parse starts after the colon, skips the blanks and stops before
    // "kB", giving 1234.
    return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return std::nullopt;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void appendFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // A write may take only part of the text; the loop carries on from what is done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec given, a directory that cannot be opened yields an empty list instead of an exception,
  // so the /proc counts of a vanished process are 0.
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  return names;
}

// args must hold at least the command's name, since argv[0] is what gets looked up.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace agent_test
