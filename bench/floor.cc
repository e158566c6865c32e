// The floor under the agent's per-record cost: the system calls of one metrics file rewrite and
// nothing else (open of a fresh temporary name, one write per family, close, chmod, rename), run
// in a loop in a given directory. The whole-process bench compares the agent's records per second
// with this figure, measured in the same directory in the same run.
//
// Usage: metrics_floor DIR [ITERATIONS]
// Prints one line: "rewrites=N seconds=S rewrites_per_second=R".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The same name shape as the agent's temporary files: the base name and nine digits.
  std::string tmp = target + "000000000";
  char* const digits = tmp.data() + tmp.size() - 9;
  uint32_t state = static_cast<uint32_t>(bench::nowNanos()) ^ static_cast<uint32_t>(::getpid());

  const int64_t start = bench::nowNanos();
  for (long i = 0; i < iterations; ++i) {
    state = state * 1664525u + 1013904223u;
    uint32_t v = state % 1000000000u;
    for (int d = 8; d >= 0; --d, v /= 10) digits[d] = static_cast<char>('0' + v % 10);
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      --i;
      continue;
    }
    bench::check(fd >= 0, "open " + tmp);
    bench::finishRewrite(fd, tmp, target);
  }
  const double seconds = static_cast<double>(bench::nowNanos() - start) / 1e9;
  std::printf("rewrites=%ld seconds=%.4f rewrites_per_second=%.0f\n", iterations, seconds,
              static_cast<double>(iterations) / seconds);
  return 0;
}
