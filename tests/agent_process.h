// Starts the real agent binary for whole-process tests and watches what it writes, with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace agent_test {

using namespace std::chrono_literals;

using platform::test::eventually;
using platform::test::seekedFromStartLine;
using platform::test::seekedLine;
using platform::test::TempDir;

struct Launch {
  std::vector<std::string> args;                         // after the program name
  std::string argv0;                                     // empty: the binary's path
  std::string cwd;                                       // empty: inherited
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the test's environment
  std::vector<std::string> unset;                        // names removed from the environment
  // A command that runs the agent in its place, such as kAsServiceUser or a resource limit.
  std::vector<std::string> via;
};

// Runs the agent as an unprivileged user, as the packaged service does: root would hide every
// permission failure.
inline const std::vector<std::string> kAsServiceUser = {"setpriv", "--reuid=nobody",
                                                        "--regid=nogroup", "--clear-groups"};

// One running agent. Its standard error goes to a pipe that the test reads; the process is
// killed (by its pid) when the object goes away, unless it has already exited.
class AgentProcess {
 public:
  explicit AgentProcess(const Launch& launch);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // All standard error read so far (reads what is available first).
  const std::string& stderrText();
  // Waits until the standard error holds `text` (counted from the start).
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit = 10s);
  // Waits until `text` occurs at least `times` times.
  bool waitForStderrCount(const std::string& text, size_t times,
                          std::chrono::milliseconds limit = 10s);
  // Waits for the process to end; its exit status, or nothing on time-out or death by signal.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 10s);
  // Standard error with the "YYYY/MM/DD HH:MM:SS " prefixes of log lines blanked to "|".
  std::string stderrWithoutTimes();
  // Stops reading the agent's standard error and closes the pipe's last reader: the agent's next
  // log write fails with EPIPE.
  void closeStderr();

 private:
  void drain(int timeoutMs);
  pid_t pid_ = -1;
  int stderrFd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string stderr_;
};

// The path of the agent binary under test: this build's, or the one $AGENT_UNDER_TEST names.
std::string agentBinary();

// Waits until process `pid` holds at least `count` inotify watches on the inode of `path`, as its
// /proc fdinfo shows them.
bool waitForWatch(pid_t pid, const std::string& path, size_t count = 1,
                  std::chrono::milliseconds limit = 10s);

// What process `pid` holds: open descriptors, inotify watches over all its inotify descriptors,
// and threads.
size_t openFdCount(pid_t pid);
size_t inotifyWatchCount(pid_t pid);
size_t threadCount(pid_t pid);
// A "kB" figure of /proc/<pid>/status, such as "VmRSS" or "VmHWM"; nothing if it cannot be read.
std::optional<size_t> statusKiB(pid_t pid, const std::string& field);

// Counts the renames onto one name in a directory as inotify reports them, each from a name of its
// own (as the agent's temporary files are): every rename is then an event of its own, so none is
// missed or counted twice, however fast they come.
class RenameCounter {
 public:
  RenameCounter(const std::string& directory, std::string name);
  ~RenameCounter();
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;

  // The renames so far (reads what is available first).
  size_t count();
  // Waits until at least `n` renames have been counted.
  bool waitFor(size_t n, std::chrono::milliseconds limit = 10s);

 private:
  int fd_ = -1;
  std::string name_;
  size_t count_ = 0;
};

// Whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Appends `text` to the file (created if missing) with one write.
void appendFile(const std::string& path, const std::string& text);
// Lists the names in a directory.
std::vector<std::string> listDir(const std::string& path);
// Runs an operator's command (found on PATH) and waits for it; true when it exits with status 0.
bool run(std::vector<std::string> args);

}  // namespace agent_test
