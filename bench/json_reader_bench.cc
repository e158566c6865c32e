// Cost of decoding a typical status object, against a plain memchr/copy pass over the same bytes
// as the floor that any reader of the text must pay, and against the first reader, which
// validated the whole text before it decoded.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "metrics/json_reader.h"
#include "tests/oracle/json_reader_oracle.h"

namespace {

constexpr std::string_view kTypical =
    R"({"fan1":"1200","fan2":"1300","temp":"45.5","v":"1.2.3","colour":"red","sequence":"solid"})";

void BM_DecodeTypicalPayload(benchmark::State& state) {
  for (auto _ : state) {
    metrics::ProxyPayload record;
    metrics::JsonFailure failure = metrics::decodePayload(kTypical, record);
    benchmark::DoNotOptimize(failure);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(BM_DecodeTypicalPayload);

void BM_DecodeTypicalPayloadInTwoPasses(benchmark::State& state) {
  for (auto _ : state) {
    metrics::ProxyPayload record;
    metrics::JsonFailure failure = metrics::oracle::decodePayload(kTypical, record);
    benchmark::DoNotOptimize(failure);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(BM_DecodeTypicalPayloadInTwoPasses);

// Finds every quote with memchr and copies each span between two quotes into a reused buffer.
void BM_MemchrCopyBaseline(benchmark::State& state) {
  std::string out;
  out.reserve(kTypical.size());
  for (auto _ : state) {
    out.clear();
    const char* p = kTypical.data();
    const char* end = p + kTypical.size();
    while (const void* q = std::memchr(p, '"', static_cast<size_t>(end - p))) {
      const char* quote = static_cast<const char*>(q);
      out.append(p, static_cast<size_t>(quote - p));
      p = quote + 1;
    }
    out.append(p, static_cast<size_t>(end - p));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(BM_MemchrCopyBaseline);

}  // namespace
