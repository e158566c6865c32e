/*
 * Starts an agent process, records its standard error and its end, and reads what a process holds
 * from /proc. The constructor sets up a pipe, an eventfd and a pidfd, then starts a thread that
 * polls all three until the process is reaped and its output is read or given up. That thread
 * alone reaps the process and, while it runs, closes the pipe; other threads ask for the closing
 * through a flag and the eventfd. Lines, the end and the times of closing and SIGTERM are shared
 * under one mutex, and the accessors hand out copies.
 */
#include "tests/fault_soak/agent_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace fault_soak {
namespace {

// "YYYY/MM/DD HH:MM:SS ", the agent's prefix of every log line.
bool hasTimePrefix(std::string_view line) {
  // A 'd' stands for any digit and every other character for itself. The shape is 20 characters
  // long, the length that monitor() cuts off a line.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// A directory that cannot be opened counts as 0, the same as an empty one.
size_t countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  ::closedir(d);
  return n;
}

}  // namespace

AgentInstance::AgentInstance(int id, const std::vector<std::string>& via, const std::string& binary,
                             const std::vector<std::string>& args, Journal& journal)
    : id_(id), journal_(journal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // The read end is made non-blocking so that the monitor can read until the pipe is empty. The
  // agent's write end is not affected and still blocks.
  stderrFd_ = fds[0];
  ::fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::vector<std::string> argv = via;
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  // The pointers lead into the strings of argv, so argv must be complete before they are taken and
  // must outlive the spawn.
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  // Today's path is the UTC date's, which is the name the soak gives today's file.
  env.emplace_back("TZ=UTC");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The actions run in the order they are added: the pipe must become standard error before every
  // higher descriptor, the pipe's original one among them, is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // Whatever the soak inherited stays out of the agent's descriptor count.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Taken before the spawn, so that no line or end can carry an earlier time than the start.
  started_ = now();
  const int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  // Our copy of the write end is closed next; while it stayed open, the pipe would never give its
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0)
    throw std::runtime_error(std::string("cannot start the agent: ") + std::strerror(rc));
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  // Last, because the thread uses the descriptors and the pid without a lock.
  thread_ = std::thread([this] { monitor(); });
}

AgentInstance::~AgentInstance() {
  // Only at an abort: the soak itself ends every agent with SIGTERM and waits for it.
  signal(SIGKILL);
  // The thread polls these descriptors, so it must be over before they are closed.
  if (thread_.joinable()) thread_.join();
  if (pidFd_ >= 0) ::close(pidFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

void AgentInstance::monitor() {
  const std::string who = "agent#" + std::to_string(id_);
  // Holds the start of a line whose newline has not been read yet, from one read to the next.
  std::string partial;
  // Reads until the pipe is empty (false) or at its end (true). Every line found in one go gets
  // the same time t.
  auto take = [&](double t) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(stderrFd_, buf, sizeof buf);
      if (n <= 0) return n == 0;  // true at end of file
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        const bool prefixed = hasTimePrefix(line);
        if (prefixed) line.erase(0, 20);
        journal_.add(who, prefixed ? line : "| " + line, t);
        std::lock_guard lock(mu_);
        lines_.push_back({t, std::move(line), prefixed});
      }
    }
  };
  bool ended = false;
  bool eof = false;
  double endedAt = 0;
  while (!(ended && (eof || stderrFd_ < 0))) {
    // Once reaped, the pidfd stays readable: it is left out.
    pollfd p[3] = {{ended ? -1 : pidFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    // A pipe at its end would report a hang-up at every poll and make the loop spin, so it is left
    // out from then on.
    const nfds_t count = stderrFd_ >= 0 && !eof ? 3 : 2;
    // After the end, what it wrote last is read, then the pipe gives its end of file.
    const int timeout = ended ? 200 : -1;
    const int r = ::poll(p, count, timeout);
    if (r < 0 && errno == EINTR) continue;
    const double t = now();
    // Reading resets the eventfd's counter; otherwise poll would return at once from then on.
    if ((p[1].revents & POLLIN) != 0) {
      uint64_t wakes;
      (void)!::read(wakeFd_, &wakes, sizeof wakes);
    }
    // What is already in the pipe is taken before it closes, so only later lines are lost.
    if (closeRequested_ && stderrFd_ >= 0) {
      take(t);
      ::close(stderrFd_);
      std::lock_guard lock(mu_);
      stderrFd_ = -1;
      stderrClosedAt_ = t;
    }
    if (count == 3 && (p[2].revents & (POLLIN | POLLHUP)) != 0) eof = take(t);
    if (!ended && (p[0].revents & POLLIN) != 0) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) {
        ended = true;
        endedAt = t;
        // An exit with status 1 gives {t, false, 1}, a SIGKILL {t, true, 9}.
        AgentEnd e{t, WIFSIGNALED(status),
                   WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)};
        journal_.add(who,
                     e.signalled ? "ended by signal " + std::to_string(e.code)
                                 : "exited with status " + std::to_string(e.code),
                     t);
        std::lock_guard lock(mu_);
        end_ = e;
      }
    }
    // The end of file may never come, if some other process still holds the write end: 200 ms of
    // silence is enough, and 2 s after the end is the limit even if output goes on.
    if (ended && r == 0) break;  // nothing more within the grace period
    if (ended && now() - endedAt > 2) break;
  }
}

// With 5 lines so far, from = 3 gives the last two, and 5 or more gives none, so a caller can keep
// a count as its cursor.
std::vector<AgentLine> AgentInstance::linesFrom(size_t from) const {
  std::lock_guard lock(mu_);
  if (from >= lines_.size()) return {};
  return std::vector<AgentLine>(lines_.begin() + static_cast<ptrdiff_t>(from), lines_.end());
}

std::optional<AgentEnd> AgentInstance::end() const {
  std::lock_guard lock(mu_);
  return end_;
}

void AgentInstance::closeStderr() {
  // Set before the wake-up: a thread woken first could miss the flag and go back to an endless
  // poll.
  closeRequested_ = true;
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

std::optional<double> AgentInstance::stderrClosedAt() const {
  std::lock_guard lock(mu_);
  return stderrClosedAt_;
}

void AgentInstance::signal(int sig) {
  std::lock_guard lock(mu_);
  if (end_) return;
  // The pidfd names this very process even if its pid were reused.
  ::syscall(SYS_pidfd_send_signal, pidFd_, sig, nullptr, 0);
  // Only the first SIGTERM sets the time; later ones are sent but leave it alone.
  if (sig == SIGTERM && !terminatedAt_) terminatedAt_ = now();
}

std::optional<double> AgentInstance::terminatedAt() const {
  std::lock_guard lock(mu_);
  return terminatedAt_;
}

std::optional<Holdings> holdings(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Holdings h;
  std::ifstream status(proc + "/status");
  if (!status) return std::nullopt;
  bool sawRss = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) h.threads = std::strtoull(line.c_str() + 8, nullptr, 10);
    if (line.rfind("VmRSS:", 0) == 0) {
      h.rssKiB = std::strtoull(line.c_str() + 6, nullptr, 10);
      sawRss = true;
    }
  }
  if (!sawRss) return std::nullopt;  // a zombie has no memory left to show
  h.fds = countEntries(proc + "/fd");
  DIR* d = ::opendir((proc + "/fdinfo").c_str());
  if (d == nullptr) return std::nullopt;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // The kernel lists one "inotify wd:" line for each watch of an inotify descriptor. A
    // descriptor closed in the meantime adds none.
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++h.watches;
  }
  ::closedir(d);
  return h;
}

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ns = 0;
  // A file that could not be opened fails here too, so it needs no check of its own. A count of
  // 1500000000 ns gives 1.5.
  if (!(schedstat >> ns)) return std::nullopt;
  return static_cast<double>(ns) / 1e9;
}

}  // namespace fault_soak
