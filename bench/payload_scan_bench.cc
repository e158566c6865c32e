// Cost of the payload scan on a typical proxy line, against one memchr over the same bytes: a
// line without a payload should cost little more than looking for its first "{".
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "logintake/log_reader.h"

namespace {

// About 200 bytes each, as the proxy writes them.
const std::string kPlainLine =
    "2024/01/02 10:15:42 [info] 1234#1234: *5678 client 10.20.30.40:51234 connected to upstream "
    "10.0.0.7:8443, request \"GET /api/v1/blades/7/health HTTP/1.1\", host: \"chassis-a.local\", "
    "upstream_time 0.012 ok";
const std::string kPayloadLine =
    "2024/01/02 10:15:42 [info] 1234#1234: *5678 blade 7 status: {\"fan1\":\"5200\",\"fan2\":"
    "\"5150\",\"temp\":\"41.5\",\"v\":\"2.4.1\",\"colour\":\"#00ff00\",\"sequence\":\"pulse\"} in "
    "3ms from "
    "upstream 10.0.0.7:8443, latency 0.004 s";

void BM_MemchrBaseline(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(line.data(), '\n', line.size()));
  }
}

void BM_FindPayload(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(logintake::findPayload(line));
  }
}

BENCHMARK_CAPTURE(BM_MemchrBaseline, plain_line, kPlainLine);
BENCHMARK_CAPTURE(BM_FindPayload, plain_line, kPlainLine);
BENCHMARK_CAPTURE(BM_MemchrBaseline, payload_line, kPayloadLine);
BENCHMARK_CAPTURE(BM_FindPayload, payload_line, kPayloadLine);

}  // namespace
