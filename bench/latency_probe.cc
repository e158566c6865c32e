// Latency from an append's write() returning to the agent's rename of the new metrics file, and,
// measured the same way in the same run, from an append to a follower's output on its pipe (the
// follower being `tail -n0 -F` on a file of its own). Samples of the two alternate, a few
// milliseconds apart, so that both see the same load on the machine.
//
// Usage: latency_probe LOG_FILE METRICS_FILE TAIL_FILE SAMPLES SPACING_MS FIRST_FAN
// The agent must already follow LOG_FILE; TAIL_FILE is created when missing. Prints one line of
// key=value pairs, times in microseconds.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/probe_util.h"

namespace {

struct Summary {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
};

Summary summarise(std::vector<int64_t> nanos) {
  Summary s;
  if (nanos.empty()) return s;
  std::sort(nanos.begin(), nanos.end());
  const size_t n = nanos.size();
  auto micros = [](int64_t v) { return static_cast<double>(v) / 1000.0; };
  s.p50 = micros(nanos[(n - 1) / 2]);
  s.p99 = micros(nanos[std::min(n - 1, (n * 99 + 99) / 100 - 1)]);
  s.max = micros(nanos.back());
  int64_t sum = 0;
  for (int64_t v : nanos) sum += v;
  s.mean = micros(sum / static_cast<int64_t>(n));
  return s;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7)
    bench::die("usage: latency_probe LOG_FILE METRICS_FILE TAIL_FILE SAMPLES SPACING_MS FIRST_FAN");
  const std::string logFile = argv[1];
  const std::string metricsFile = argv[2];
  const std::string tailFile = argv[3];
  const int samples = std::atoi(argv[4]);
  const int spacingMs = std::atoi(argv[5]);
  const uint64_t firstFan = std::strtoull(argv[6], nullptr, 10);

  bench::RenameWatch renames(dirName(metricsFile), baseName(metricsFile));
  const int agentLog = bench::openAppend(logFile);

  const int created = ::open(tailFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  bench::check(created >= 0, "open " + tailFile);
  const int tailLog = created;
  bench::Child tail = bench::spawn({"tail", "-n0", "-F", tailFile});
  std::string seen;

  // tail gives no sign that it has reached the end and set up its notices: append until a line
  // comes out. The agent already follows its file, but its first record pays for first touches.
  bool tailReady = false;
  for (int attempt = 0; attempt < 50 && !tailReady; ++attempt) {
    bench::writeAll(tailLog, bench::payloadLine(1));
    tailReady = bench::readUntil(tail.out, "\n", 200, seen);
  }
  if (!tailReady) bench::die("tail printed nothing within 10 s");
  bench::writeAll(agentLog, bench::payloadLine(firstFan));
  if (renames.wait(10000) == 0) bench::die("no metrics rewrite within 10 s of the first append");
  bench::sleepMillis(spacingMs);
  seen.clear();

  std::vector<int64_t> agentNanos, tailNanos;
  int agentMissed = 0, tailMissed = 0;
  auto sampleAgent = [&](uint64_t fan) {
    renames.drain();
    const std::string line = bench::payloadLine(fan);
    bench::writeAll(agentLog, line);
    const int64_t t0 = bench::nowNanos();
    if (renames.wait(5000) > 0) {
      agentNanos.push_back(bench::nowNanos() - t0);
    } else {
      ++agentMissed;
    }
  };
  auto sampleTail = [&](uint64_t fan) {
    bench::writeAll(tailLog, bench::payloadLine(fan));
    const int64_t t0 = bench::nowNanos();
    if (bench::readUntil(tail.out, "\n", 5000, seen)) {
      tailNanos.push_back(bench::nowNanos() - t0);
    } else {
      ++tailMissed;
    }
  };
  for (int i = 0; i < samples; ++i) {
    const uint64_t fan = firstFan + 1 + static_cast<uint64_t>(i);
    // Alternate which goes first, so neither always runs just after the other's wake-ups.
    if (i % 2 == 0) {
      sampleAgent(fan);
      bench::sleepMillis(spacingMs);
      sampleTail(fan);
    } else {
      sampleTail(fan);
      bench::sleepMillis(spacingMs);
      sampleAgent(fan);
    }
    bench::sleepMillis(spacingMs);
  }
  const uint64_t lastFan = firstFan + static_cast<uint64_t>(samples);
  bench::endChild(tail);
  ::close(tailLog);
  ::close(agentLog);

  const bool lastWritten =
      bench::readFile(metricsFile).find(bench::fan1Metric(lastFan)) != std::string::npos;
  const Summary a = summarise(agentNanos);
  const Summary t = summarise(tailNanos);
  std::printf(
      "agent_samples=%zu agent_missed=%d agent_p50_us=%.1f agent_p99_us=%.1f agent_max_us=%.1f "
      "agent_mean_us=%.1f tail_samples=%zu tail_missed=%d tail_p50_us=%.1f tail_p99_us=%.1f "
      "tail_max_us=%.1f tail_mean_us=%.1f last_record_in_file=%d\n",
      agentNanos.size(), agentMissed, a.p50, a.p99, a.max, a.mean, tailNanos.size(), tailMissed,
      t.p50, t.p99, t.max, t.mean, lastWritten ? 1 : 0);
  return lastWritten && agentMissed == 0 && tailMissed == 0 ? 0 : 1;
}
