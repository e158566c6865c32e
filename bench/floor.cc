// The floor under the agent's per-record cost: the system calls of one metrics file rewrite and
// nothing else (open of a fresh temporary name, one write per family, close, chmod, rename), run
// in a loop in a given directory. The whole-process bench compares the agent's records per second
// with this figure, measured in the same directory in the same run.
//
// Usage: metrics_floor DIR [ITERATIONS [least]]
// Prints one line: "rewrites=N seconds=S rewrites_per_second=R cpu_seconds=C". With "least", the
// fewest system calls a rewrite can have (open with the final mode, one write, close, rename, in
// least.prom): the ceiling of what any writer of one file per record can do against the floor.
//
// Usage: metrics_floor follow LOG_FILE METRICS_FILE
// Until killed, the floor under the agent's latency: waits with inotify for LOG_FILE to grow, reads
// what was appended, and rewrites METRICS_FILE once as above, for each wake. The bench times it
// with the latency probe, beside the agent and tail.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/probe_util.h"

namespace {

constexpr size_t kFileBytes = 639;

constexpr size_t totalBytes() {
  size_t n = 0;
  for (std::string_view f : bench::kFamilies) n += f.size();
  return n;
}
static_assert(totalBytes() == kFileBytes, "the worked example's file is 639 bytes");

}  // namespace

[[noreturn]] void follow(const std::string& logFile, const std::string& metricsFile) {
  const int notices = ::inotify_init1(IN_CLOEXEC);
  bench::check(notices >= 0 && ::inotify_add_watch(notices, logFile.c_str(), IN_MODIFY) >= 0,
               "inotify on " + logFile);
  const int log = ::open(logFile.c_str(), O_RDONLY | O_CLOEXEC);
  bench::check(log >= 0 && ::lseek(log, 0, SEEK_END) >= 0, "open " + logFile);
  bench::Rewriter rewriter(metricsFile, false);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    bench::check(::read(notices, buffer.data(), buffer.size()) > 0, "read notices");
    while (::read(log, buffer.data(), buffer.size()) > 0) {
    }
    rewriter.rewrite();
  }
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "follow") follow(argv[2], argv[3]);
  if (argc < 2) bench::die("usage: metrics_floor DIR [ITERATIONS] | follow LOG_FILE METRICS_FILE");
  const std::string dir = argv[1];
  const long iterations = argc > 2 ? std::atol(argv[2]) : 20000;
  const bool least = argc > 3 && std::string_view(argv[3]) == "least";
  bench::Rewriter rewriter(dir + (least ? "/least.prom" : "/floor.prom"), least);

  const double cpuAtStart = bench::ownCpuSeconds();
  const int64_t start = bench::nowNanos();
  for (long i = 0; i < iterations; ++i) rewriter.rewrite();
  const double seconds = static_cast<double>(bench::nowNanos() - start) / 1e9;
  const double cpu = bench::ownCpuSeconds() - cpuAtStart;
  std::printf("rewrites=%ld seconds=%.4f rewrites_per_second=%.0f cpu_seconds=%.4f\n", iterations,
              seconds, static_cast<double>(iterations) / seconds, cpu);
  return 0;
}
