// Series lookup is a linear scan: a family holds a handful of series at most.
#include "metrics/registry.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace metrics {

Gauge& GaugeFamily::add(std::initializer_list<std::string_view> labelValues) {
  assert(labelValues.size() == labelNames_.size());
  for (size_t i = 0; i < live_; ++i) {
    const std::vector<std::string>& have = series_[i].labelValues;
    if (std::equal(have.begin(), have.end(), labelValues.begin(), labelValues.end(), sameText))
      return series_[i].gauge;
  }
  if (live_ == series_.size()) series_.emplace_back();
  Series& slot = series_[live_++];
  slot.labelValues.resize(labelValues.size());
  // A slot often gets back the values it held before it was emptied: those stay as they are.
  auto value = labelValues.begin();
  for (std::string& text : slot.labelValues) {
    if (!sameText(text, *value)) text.assign(*value);
    ++value;
  }
  slot.gauge = Gauge();
  return slot.gauge;
}

uint64_t Registry::nextId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

GaugeFamily& Registry::addFamily(std::string name, std::string help,
                                 std::vector<std::string> labelNames) {
  return families_.emplace_back(std::move(name), std::move(help), std::move(labelNames));
}

Gauge& Registry::addGauge(std::string name, std::string help) {
  // Nothing else can reach this family, so its one series is never moved.
  return addFamily(std::move(name), std::move(help), {}).add({});
}

}  // namespace metrics
