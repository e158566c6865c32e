// Cost of the fan and temperature conversions next to bare std::from_chars on the same texts, which
// does no grammar check of its own and so is the floor.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "metrics/number_parsing.h"

namespace {

constexpr std::string_view kFan = "1200";
constexpr std::string_view kTemp = "45.5";
constexpr std::string_view kLong = "35.49999999999999999999999999999999999999999999999999999999";
constexpr std::string_view kHex = "0x1.6cccccccccccdp5";

void BM_ParseInt64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::parseInt64(kFan));
}
BENCHMARK(BM_ParseInt64);

void BM_FromCharsInt64(benchmark::State& state) {
  for (auto _ : state) {
    int64_t value = 0;
    benchmark::DoNotOptimize(std::from_chars(kFan.data(), kFan.data() + kFan.size(), value));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_FromCharsInt64);

void parseDoubleOn(benchmark::State& state, std::string_view text) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::parseDouble(text));
}

void fromCharsOn(benchmark::State& state, std::string_view text, std::chars_format format) {
  // The baseline starts after the "0x" that from_chars does not take.
  if (format == std::chars_format::hex) text.remove_prefix(2);
  for (auto _ : state) {
    double value = 0;
    benchmark::DoNotOptimize(
        std::from_chars(text.data(), text.data() + text.size(), value, format));
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK_CAPTURE(parseDoubleOn, short_decimal, kTemp);
BENCHMARK_CAPTURE(fromCharsOn, short_decimal, kTemp, std::chars_format::general);
BENCHMARK_CAPTURE(parseDoubleOn, long_decimal, kLong);
BENCHMARK_CAPTURE(fromCharsOn, long_decimal, kLong, std::chars_format::general);
BENCHMARK_CAPTURE(parseDoubleOn, hex, kHex);
BENCHMARK_CAPTURE(fromCharsOn, hex, kHex, std::chars_format::hex);

}  // namespace
