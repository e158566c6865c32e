// The cost of writing the metrics file against what cannot be avoided: value texts against a plain
// std::to_chars, the text from the template against gathering and rendering it anew, and a whole
// rewrite against a loop of the same system calls with texts at hand.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics_file.h"
#include "metrics/publisher.h"
#include "metrics/registry.h"

namespace metrics {
namespace {

const double kValues[] = {1200, 1300, 45.5, 1, 0.0001, 1.2e6, 36.6, 9007199254740992.0};

void BM_ToCharsBaseline(benchmark::State& state) {
  char buf[32];
  for (auto _ : state) {
    for (double v : kValues) {
      auto r = std::to_chars(buf, buf + sizeof(buf), v);
      benchmark::DoNotOptimize(r.ptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kValues));
}
BENCHMARK(BM_ToCharsBaseline);

void BM_FormatValue(benchmark::State& state) {
  for (auto _ : state) {
    for (double v : kValues) {
      ValueText text = formatValue(v);
      benchmark::DoNotOptimize(text.size);
    }
  }
  state.SetItemsProcessed(state.iterations() * std::size(kValues));
}
BENCHMARK(BM_FormatValue);

// The families of the worked example, as the publisher sets them; returns the fan family.
GaugeFamily& fillWorkedExample(Registry& registry) {
  GaugeFamily& fan_speed = registry.addFamily(
      "blade_fan_speed_rpm", "Current speed of the fan in the blade chassis", {"fan"});
  Gauge& temperature =
      registry.addGauge("blade_temperature_celcius", "Current temperature of the blade chassis");
  GaugeFamily& version =
      registry.addFamily("blade_firmware_version",
                         "The firmware version currently deployed to the blade", {"version"});
  GaugeFamily& colours = registry.addFamily(
      "blade_colours", "The currently configured colours for the Blade LED strip",
      {"colour", "sequence"});
  fan_speed.add({"1"}).set(1200);
  fan_speed.add({"2"}).set(1300);
  temperature.set(45.5);
  version.add({"1.2.3"}).set(1);
  colours.add({"red", "solid"}).set(1);
  return fan_speed;
}

void BM_GatherFamilies(benchmark::State& state) {
  Registry registry;
  fillWorkedExample(registry);
  for (auto _ : state) {
    auto families = gatherFamilies(registry);
    benchmark::DoNotOptimize(families.ok());
  }
}
BENCHMARK(BM_GatherFamilies);

void BM_RenderFamilies(benchmark::State& state) {
  Registry registry;
  fillWorkedExample(registry);
  auto families = gatherFamilies(registry);
  std::string text;
  for (auto _ : state) {
    for (const FamilySnapshot& family : families.value()) {
      text.clear();
      renderFamily(family, text);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * 639);
}
BENCHMARK(BM_RenderFamilies);

// The text per record from the template, with the first fan's speed changing as in the
// whole-process bench; against BM_GatherFamilies plus BM_RenderFamilies.
void BM_ExpositionText(benchmark::State& state) {
  Registry registry;
  GaugeFamily& fans = fillWorkedExample(registry);
  ExpositionText text;
  double fan1 = 100000;
  for (auto _ : state) {
    fans.add({"1"}).set(fan1++);
    auto rendered = text.render(registry);
    benchmark::DoNotOptimize(rendered.value().data());
  }
  state.SetBytesProcessed(state.iterations() * 639);
}
BENCHMARK(BM_ExpositionText);

// A fresh directory on tmpfs, so that the disk plays no part in the figures.
class ShmDir {
 public:
  ShmDir() {
    char dir[] = "/dev/shm/metrics_file_bench.XXXXXX";
    if (mkdtemp(dir) != nullptr) path_ = dir;
  }
  ~ShmDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The floor: the system calls of one rewrite, with the four family texts ready.
void BM_SyscallBaseline(benchmark::State& state) {
  ShmDir dir;
  Registry registry;
  fillWorkedExample(registry);
  std::vector<std::string> texts;
  auto families = gatherFamilies(registry);
  for (const FamilySnapshot& family : families.value()) {
    renderFamily(family, texts.emplace_back());
  }
  const std::string path = dir.path() + "/zel.prom";
  const std::string tmp = path + "123456789";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) state.SkipWithError("open");
    for (const std::string& text : texts) {
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        state.SkipWithError("write");
    }
    ::close(fd);
    ::chmod(tmp.c_str(), 0644);
    if (::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename");
  }
}
BENCHMARK(BM_SyscallBaseline);

// The system calls of the agent's rewrite: one write, the mode set on the descriptor.
void BM_SyscallOneWrite(benchmark::State& state) {
  ShmDir dir;
  Registry registry;
  fillWorkedExample(registry);
  std::string text;
  auto families = gatherFamilies(registry);
  for (const FamilySnapshot& family : families.value()) renderFamily(family, text);
  const std::string path = dir.path() + "/zel.prom";
  const std::string tmp = path + "123456789";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) state.SkipWithError("open");
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      state.SkipWithError("write");
    ::fchmod(fd, 0644);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename");
  }
}
BENCHMARK(BM_SyscallOneWrite);

void BM_ReplaceMetricsFile(benchmark::State& state) {
  ShmDir dir;
  Registry registry;
  fillWorkedExample(registry);
  const std::string path = dir.path() + "/zel.prom";
  for (auto _ : state) {
    if (!replaceMetricsFile(path, registry).ok()) state.SkipWithError("replace");
  }
}
BENCHMARK(BM_ReplaceMetricsFile);

// One record end to end: conversions, family updates and the rewrite.
void BM_Publish(benchmark::State& state) {
  ShmDir dir;
  Publisher publisher(dir.path() + "/zel.prom");
  const ProxyPayload payload{"1200", "1300", "45.5", "1.2.3", "red", "solid"};
  for (auto _ : state) {
    if (!publisher.publish(payload).ok()) state.SkipWithError("publish");
  }
}
BENCHMARK(BM_Publish);

}  // namespace
}  // namespace metrics
