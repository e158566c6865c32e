// One run of the agent binary as the packaged service runs it (an unprivileged user, TZ=UTC), with
// a thread that timestamps each line of its standard error as it arrives and notes when and how the
// process ends; and what the process holds, read from /proc.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault_soak/journal.h"

namespace fault_soak {

struct AgentLine {
  double t;          // when the soak read it
  std::string text;  // without the "YYYY/MM/DD HH:MM:SS " prefix
  bool prefixed;     // false: no date-time prefix (a stack dump after a fatal line, or a fault)
};

struct AgentEnd {
  double t;        // when the soak saw it end
  bool signalled;  // killed by a signal
  int code;        // exit status, or the signal's number
};

class AgentInstance {
 public:
  // Starts `binary` with `args` through `via` (a command that runs it in its place, such as
  // setpriv), standard input and output on /dev/null and no other descriptor of ours.
  AgentInstance(int id, const std::vector<std::string>& via, const std::string& binary,
                const std::vector<std::string>& args, Journal& journal);
  ~AgentInstance();
  AgentInstance(const AgentInstance&) = delete;
  AgentInstance& operator=(const AgentInstance&) = delete;

  int id() const { return id_; }
  pid_t pid() const { return pid_; }
  double started() const { return started_; }
  // Lines from index `from` on.
  std::vector<AgentLine> linesFrom(size_t from) const;
  std::vector<AgentLine> lines() const { return linesFrom(0); }
  std::optional<AgentEnd> end() const;
  bool running() const { return !end().has_value(); }
  // Closes our end of its standard error: its next log write fails (EPIPE). Lines from then on
  // are not seen.
  void closeStderr();
  std::optional<double> stderrClosedAt() const;
  // Sends `signal` to the process, by its pid, while it has not been reaped.
  void signal(int signal);
  // When SIGTERM was sent by us, if it was.
  std::optional<double> terminatedAt() const;

 private:
  void monitor();

  const int id_;
  Journal& journal_;
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int stderrFd_ = -1;
  int wakeFd_ = -1;
  double started_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<AgentLine> lines_;
  std::optional<AgentEnd> end_;
  std::optional<double> stderrClosedAt_;
  std::optional<double> terminatedAt_;
  std::atomic<bool> closeRequested_{false};
};

// What a process holds, from /proc; nothing when it cannot be read (the process is gone).
struct Holdings {
  size_t fds = 0, watches = 0, threads = 0, rssKiB = 0;
};
std::optional<Holdings> holdings(pid_t pid);

// The CPU time the process has had so far, in seconds, to the nanosecond (the scheduler's own
// count, where the tick-based counts of /proc/PID/stat would round a small share to nothing);
// nothing when it cannot be read.
std::optional<double> cpuSeconds(pid_t pid);

}  // namespace fault_soak
