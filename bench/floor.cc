// The floor under the agent's per-record cost: the system calls of one metrics file rewrite and
// nothing else (open of a fresh temporary name, one write per family, close, chmod, rename), run
// in a loop in a given directory. The whole-process bench compares the agent's records per second
// with this figure, measured in the same directory in the same run.
//
// Usage: metrics_floor DIR [ITERATIONS]
// Prints one line: "rewrites=N seconds=S rewrites_per_second=R cpu_seconds=C".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

int main(int argc, char** argv) {
  if (argc < 2) bench::die("usage: metrics_floor DIR [ITERATIONS]");
  const std::string dir = argv[1];
  const long iterations = argc > 2 ? std::atol(argv[2]) : 20000;
  const std::string target = dir + "/floor.prom";
  bench::Rewriter rewriter(target);

  const double cpuAtStart = bench::ownCpuSeconds();
  const int64_t start = bench::nowNanos();
  for (long i = 0; i < iterations; ++i) rewriter.rewrite();
  const double seconds = static_cast<double>(bench::nowNanos() - start) / 1e9;
  const double cpu = bench::ownCpuSeconds() - cpuAtStart;
  std::printf("rewrites=%ld seconds=%.4f rewrites_per_second=%.0f cpu_seconds=%.4f\n", iterations,
              seconds, static_cast<double>(iterations) / seconds, cpu);
  return 0;
}
