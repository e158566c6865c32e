// Throughput drivers of the whole-process bench. Each appends to a log file that is already being
// followed, in large writes, and times until the last line's effect shows:
//
//   throughput_probe payload LOG_FILE METRICS_FILE COUNT FIRST_FAN AGENT_PID
//       COUNT payload lines with distinct fan speeds; done when the last one's speed is in the
//       metrics file.
//   throughput_probe paced LOG_FILE METRICS_FILE COUNT FIRST_FAN AGENT_PID
//       COUNT payload lines, each appended once the one before is in the metrics file: every
//       record has a wake of the agent's to itself.
//   throughput_probe plain LOG_FILE METRICS_FILE COUNT MARKER_FAN AGENT_PID live|catchup
//       COUNT proxy lines of 200 bytes without a payload, then one payload line; done when its
//       speed is in the metrics file.
//   throughput_probe tailgrep FILE COUNT MARKER_FAN live|catchup
//       The same lines into FILE, followed by `tail -n0 -F FILE | grep --line-buffered fan1`
//       started here; done when grep prints the payload line.
//
// "live" times from the first append, so the writer's own time is part of the figure (and on a
// busy machine it is most of it). "catchup" stops the follower (SIGSTOP), appends everything,
// then lets it go on (SIGCONT) and times from there: the follower's own pace on data already in
// the page cache.
//   throughput_probe soak LOG_DIR METRICS_FILE AGENT_STDERR SWITCHES FIRST_FAN
//       SWITCHES new log files, one after the other; on each, waits for the agent's "Seeked"
//       line, appends one payload line and waits for its rewrite, then removes the previous file.
//   throughput_probe observe DIR NAME
//       Until killed, watches and reads DIR/NAME after each rename onto it, as "payload" does: the
//       floors run under it, so that both sides pay for the same observer.
//
// Each prints one line of key=value pairs; CPU figures are utime+stime in seconds from
// /proc/PID/stat before and after.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/probe_util.h"

namespace {

constexpr size_t kWriteSize = 1 << 20;
constexpr size_t kPlainLine = 200;

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Appends `data` in writes of at most kWriteSize bytes.
void appendInBlocks(int fd, std::string_view data) {
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kWriteSize);
    bench::writeAll(fd, data.substr(0, n));
    data.remove_prefix(n);
  }
}

// A block of `count` distinct proxy access lines of exactly kPlainLine bytes each (newline
// included). One line in eight carries a small JSON object of its own, without "fan1", so the
// payload scan sees braces as well as lines without any.
std::string plainLines(size_t count) {
  static const char* const kMethods[] = {"GET", "POST", "PUT", "GET", "HEAD", "GET"};
  static const char* const kPaths[] = {"/api/v2/devices",  "/healthz", "/static/app.js",
                                       "/api/v2/sessions", "/metrics", "/login"};
  static const int kStatus[] = {200, 200, 304, 404, 200, 502, 200, 301};
  std::string out;
  out.reserve(count * kPlainLine);
  char line[512];
  uint32_t rnd = 12345;
  for (size_t i = 0; i < count; ++i) {
    rnd = rnd * 1664525u + 1013904223u;
    const unsigned sec = static_cast<unsigned>(i % 86400);
    int n = std::snprintf(
        line, sizeof line,
        "2026/12/15 %02u:%02u:%02u [proxy] 10.%u.%u.%u:%u -> backend-%u:8080 %s %s/%u HTTP/1.1 "
        "%d %uB %u.%ums",
        sec / 3600, sec / 60 % 60, sec % 60, rnd >> 24, (rnd >> 16) & 255, (rnd >> 8) & 255,
        1024 + rnd % 60000, rnd % 7, kMethods[i % 6], kPaths[(i / 6) % 6], rnd % 100000,
        kStatus[i % 8], rnd % 50000, rnd % 300, rnd % 10);
    if (i % 8 == 3) {
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                         " upstream {\"addr\":\"10.0.0.%u:8080\",\"retries\":%u}", rnd % 250,
                         rnd % 3);
    }
    n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                       " ua=\"Mozilla/5.0 (X11; Linux x86_64)\" req=");
    // Pad with a request id to the fixed length.
    static const char kHex[] = "0123456789abcdef";
    uint32_t id = rnd ^ static_cast<uint32_t>(i * 2654435761u);
    while (static_cast<size_t>(n) < kPlainLine - 1) {
      line[n++] = kHex[id & 15];
      id = id * 1103515245u + 12345u;
    }
    out.append(line, kPlainLine - 1);
    out += '\n';
  }
  return out;
}

// Gives the file its pages for `bytes` more beyond its end without changing its size, so that the
// timed appends copy bytes instead of allocating pages: the time then goes to the follower under
// test rather than to the writer. Where the file system cannot, the appends allocate as usual.
void reserve(int fd, size_t bytes) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end >= 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(bytes));
}

// The whole of `count` plain lines, cycling through one block of distinct lines.
std::string plainInput(size_t count) {
  const size_t blockLines = std::min<size_t>(count, 16384);
  const std::string block = plainLines(blockLines);
  std::string out;
  out.reserve(count * kPlainLine);
  for (size_t done = 0; done < count; done += blockLines)
    out.append(block, 0, std::min(blockLines, count - done) * kPlainLine);
  return out;
}

// Waits until the metrics file holds `want`; false after `quietMs` without any rename. The kernel
// merges a rename notice into an unread one for the same name, so notices cannot be counted: the
// file is read after each batch instead, at most once a millisecond so that the probe takes little
// of the CPU that the agent needs.
bool awaitMetric(bench::RenameWatch& renames, const std::string& metricsFile,
                 const std::string& want, int quietMs) {
  for (;;) {
    if (renames.wait(quietMs) == 0 && !renames.overflowed()) return false;
    if (bench::readFile(metricsFile).find(want) != std::string::npos) return true;
    bench::sleepMillis(1);
  }
}

double seconds(int64_t nanos) { return static_cast<double>(nanos) / 1e9; }

int payload(const std::string& logFile, const std::string& metricsFile, long count,
            uint64_t firstFan, pid_t agent) {
  std::string input;
  input.reserve(static_cast<size_t>(count) * 140);
  for (long i = 0; i < count; ++i) input += bench::payloadLine(firstFan + static_cast<uint64_t>(i));
  const std::string want = bench::fan1Metric(firstFan + static_cast<uint64_t>(count - 1));
  bench::RenameWatch renames(dirName(metricsFile), baseName(metricsFile));
  const int fd = bench::openAppend(logFile);

  const int64_t cpu0 = bench::cpuTicks(agent);
  const int64_t t0 = bench::nowNanos();
  appendInBlocks(fd, input);
  const bool ok = awaitMetric(renames, metricsFile, want, 10000);
  const int64_t elapsed = bench::nowNanos() - t0;
  const int64_t cpu = bench::cpuTicks(agent) - cpu0;
  ::close(fd);
  std::printf("records=%ld seconds=%.4f records_per_second=%.0f cpu_seconds=%.2f ok=%d\n", count,
              seconds(elapsed), static_cast<double>(count) / seconds(elapsed),
              bench::ticksToSeconds(cpu), ok ? 1 : 0);
  return ok ? 0 : 1;
}

int paced(const std::string& logFile, const std::string& metricsFile, long count, uint64_t firstFan,
          pid_t agent) {
  bench::RenameWatch renames(dirName(metricsFile), baseName(metricsFile));
  const int fd = bench::openAppend(logFile);
  const int64_t cpu0 = bench::cpuTicks(agent);
  const int64_t t0 = bench::nowNanos();
  bool ok = true;
  for (long i = 0; i < count && ok; ++i) {
    const uint64_t fan = firstFan + static_cast<uint64_t>(i);
    bench::writeAll(fd, bench::payloadLine(fan));
    ok = awaitMetric(renames, metricsFile, bench::fan1Metric(fan), 10000);
  }
  const int64_t elapsed = bench::nowNanos() - t0;
  const int64_t cpu = bench::cpuTicks(agent) - cpu0;
  ::close(fd);
  std::printf("records=%ld seconds=%.4f cpu_seconds=%.2f ok=%d\n", count, seconds(elapsed),
              bench::ticksToSeconds(cpu), ok ? 1 : 0);
  return ok ? 0 : 1;
}

int plain(const std::string& logFile, const std::string& metricsFile, long count,
          uint64_t markerFan, pid_t agent, bool catchUp) {
  std::string input = plainInput(static_cast<size_t>(count));
  input += bench::payloadLine(markerFan);
  const std::string want = bench::fan1Metric(markerFan);
  bench::RenameWatch renames(dirName(metricsFile), baseName(metricsFile));
  const int fd = bench::openAppend(logFile);

  reserve(fd, input.size());
  const int64_t cpu0 = bench::cpuTicks(agent);
  if (catchUp) bench::stopAll({agent});
  int64_t t0 = bench::nowNanos();
  appendInBlocks(fd, input);
  const int64_t written = bench::nowNanos() - t0;
  if (catchUp) {
    t0 = bench::nowNanos();
    bench::continueAll({agent});
  }
  const bool ok = awaitMetric(renames, metricsFile, want, 30000);
  const int64_t elapsed = bench::nowNanos() - t0;
  const int64_t cpu = bench::cpuTicks(agent) - cpu0;
  ::close(fd);
  const double lines = static_cast<double>(count + 1);
  std::printf(
      "lines=%.0f seconds=%.4f write_seconds=%.4f lines_per_second=%.0f mb_per_second=%.1f "
      "cpu_seconds=%.2f cpu_seconds_per_million=%.3f ok=%d\n",
      lines, seconds(elapsed), seconds(written), lines / seconds(elapsed),
      static_cast<double>(input.size()) / 1e6 / seconds(elapsed), bench::ticksToSeconds(cpu),
      bench::ticksToSeconds(cpu) / (lines / 1e6), ok ? 1 : 0);
  return ok ? 0 : 1;
}

int tailGrep(const std::string& file, long count, uint64_t markerFan, bool catchUp) {
  std::string input = plainInput(static_cast<size_t>(count));
  const std::string marker = bench::payloadLine(markerFan);
  input += marker;
  const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  bench::check(created >= 0, "open " + file);
  const int fd = created;

  bench::Child tail = bench::spawn({"tail", "-n0", "-F", file});
  bench::Child grep = bench::spawn({"grep", "--line-buffered", "fan1"}, tail.out);
  ::close(tail.out);
  tail.out = -1;

  // Neither program tells when it is ready: append a payload line until one comes out.
  std::string seen;
  bool ready = false;
  for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
    bench::writeAll(fd, bench::payloadLine(1));
    ready = bench::readUntil(grep.out, "\n", 200, seen);
  }
  if (!ready) bench::die("tail | grep printed nothing within 10 s");
  bench::sleepMillis(50);
  seen.clear();
  // Drain what the warm-up may still have in the pipe.
  while (bench::readUntil(grep.out, "\n", 50, seen)) {
  }
  seen.clear();

  reserve(fd, input.size());
  const int64_t cpu0 = bench::cpuTicks(tail.pid) + bench::cpuTicks(grep.pid);
  if (catchUp) bench::stopAll({tail.pid, grep.pid});
  int64_t t0 = bench::nowNanos();
  appendInBlocks(fd, input);
  const int64_t written = bench::nowNanos() - t0;
  if (catchUp) {
    t0 = bench::nowNanos();
    bench::continueAll({tail.pid, grep.pid});
  }
  const bool ok = bench::readUntil(grep.out, marker, 60000, seen);
  const int64_t elapsed = bench::nowNanos() - t0;
  const int64_t cpu = bench::cpuTicks(tail.pid) + bench::cpuTicks(grep.pid) - cpu0;
  bench::endChild(grep);
  bench::endChild(tail);
  ::close(fd);
  const double lines = static_cast<double>(count + 1);
  std::printf(
      "lines=%.0f seconds=%.4f write_seconds=%.4f lines_per_second=%.0f mb_per_second=%.1f "
      "cpu_seconds=%.2f cpu_seconds_per_million=%.3f ok=%d\n",
      lines, seconds(elapsed), seconds(written), lines / seconds(elapsed),
      static_cast<double>(input.size()) / 1e6 / seconds(elapsed), bench::ticksToSeconds(cpu),
      bench::ticksToSeconds(cpu) / (lines / 1e6), ok ? 1 : 0);
  return ok ? 0 : 1;
}

// Follows the agent's standard error (redirected to a file) for a given text.
class TextWatch {
 public:
  explicit TextWatch(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bench::check(fd_ >= 0, "open " + path);
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bench::check(notify_ >= 0, "inotify_init1");
    bench::check(::inotify_add_watch(notify_, path.c_str(), IN_MODIFY) >= 0, "watch " + path);
  }
  ~TextWatch() {
    ::close(fd_);
    ::close(notify_);
  }

  // Waits until `text` has been appended since the previous success; false after `timeoutMs`.
  bool waitFor(const std::string& text, int timeoutMs) {
    const int64_t deadline = bench::nowNanos() + int64_t{timeoutMs} * 1000000;
    for (;;) {
      char buf[64 * 1024];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) held_.append(buf, static_cast<size_t>(n));
      const size_t at = held_.find(text);
      if (at != std::string::npos) {
        held_.erase(0, at + text.size());
        return true;
      }
      if (held_.size() > text.size()) held_.erase(0, held_.size() - text.size());
      const int64_t left = (deadline - bench::nowNanos()) / 1000000;
      if (left <= 0) return false;
      pollfd p{notify_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0) {
        char events[4096];
        while (::read(notify_, events, sizeof events) > 0) {
        }
      }
    }
  }

 private:
  int fd_ = -1;
  int notify_ = -1;
  std::string held_;
};

int soak(const std::string& logDir, const std::string& metricsFile, const std::string& agentStderr,
         long switches, uint64_t firstFan) {
  bench::RenameWatch renames(dirName(metricsFile), baseName(metricsFile));
  TextWatch agentLog(agentStderr);
  std::string previous;
  const int64_t t0 = bench::nowNanos();
  long done = 0;
  for (; done < switches; ++done) {
    // Named after the first speed too, so that a later run never reuses a name: a file that
    // already exists would not be announced as new.
    const std::string path =
        logDir + "/log_soak_" + std::to_string(firstFan) + "_" + std::to_string(done) + ".txt";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bench::check(fd >= 0, "open " + path);
    if (!agentLog.waitFor("Seeked " + path + " - ", 10000)) {
      std::fprintf(stderr, "no Seeked line for %s\n", path.c_str());
      ::close(fd);
      break;
    }
    // Distinct from the previous record, so the file shows that this one went through.
    const uint64_t fan = firstFan + static_cast<uint64_t>(done % 500000);
    renames.drain();
    bench::writeAll(fd, bench::payloadLine(fan));
    ::close(fd);
    if (!awaitMetric(renames, metricsFile, bench::fan1Metric(fan), 10000)) {
      std::fprintf(stderr, "no rewrite for the record in %s\n", path.c_str());
      break;
    }
    if (!previous.empty()) ::unlink(previous.c_str());
    previous = path;
  }
  const double elapsed = seconds(bench::nowNanos() - t0);
  std::printf("switches=%ld seconds=%.1f switches_per_second=%.0f ok=%d\n", done, elapsed,
              static_cast<double>(done) / elapsed, done == switches ? 1 : 0);
  return done == switches ? 0 : 1;
}

// Watches the renames onto DIR/NAME and reads the file after each, as payload() does while it times
// the agent, until it is killed: the floors run under the same observer as the agent, whose notices
// and reads cost the writer too.
int observe(const std::string& dir, const std::string& name) {
  bench::RenameWatch renames(dir, name);
  for (;;) {
    if (renames.wait(1000) > 0) (void)bench::readFile(dir + "/" + name);
    bench::sleepMillis(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "payload")
    return payload(a[1], a[2], std::atol(a[3].c_str()), std::strtoull(a[4].c_str(), nullptr, 10),
                   std::atoi(a[5].c_str()));
  if (a.size() == 6 && a[0] == "paced")
    return paced(a[1], a[2], std::atol(a[3].c_str()), std::strtoull(a[4].c_str(), nullptr, 10),
                 std::atoi(a[5].c_str()));
  if (a.size() == 7 && a[0] == "plain")
    return plain(a[1], a[2], std::atol(a[3].c_str()), std::strtoull(a[4].c_str(), nullptr, 10),
                 std::atoi(a[5].c_str()), a[6] == "catchup");
  if (a.size() == 5 && a[0] == "tailgrep")
    return tailGrep(a[1], std::atol(a[2].c_str()), std::strtoull(a[3].c_str(), nullptr, 10),
                    a[4] == "catchup");
  if (a.size() == 6 && a[0] == "soak")
    return soak(a[1], a[2], a[3], std::atol(a[4].c_str()),
                std::strtoull(a[5].c_str(), nullptr, 10));
  if (a.size() == 3 && a[0] == "observe") return observe(a[1], a[2]);
  bench::die(
      "usage: throughput_probe payload|paced|plain|tailgrep|soak|observe ... (see the file's "
      "comment)");
}
