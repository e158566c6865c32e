// Series lookup is a linear scan: a family holds a handful of series at most.
#include "metrics/registry.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace metrics {

Gauge& GaugeFamily::add(std::initializer_list<std::string_view> labelValues) {
  assert(labelValues.size() == labelNames_.size());
  const std::string_view* const values = labelValues.begin();
  const size_t count = labelValues.size();
  for (size_t i = 0; i < live_; ++i) {
    const std::string* have = series_[i].labelValues.data();
    size_t same = 0;
    while (same < count && sameText(have[same], values[same])) ++same;
    if (same == count) return series_[i].gauge;
  }
  if (live_ == series_.size()) series_.emplace_back().labelValues.resize(count);
  Series& slot = series_[live_++];
  // A slot often gets back the values it held before it was emptied: those stay as they are.
  for (size_t j = 0; j < count; ++j) {
    if (sameText(slot.labelValues[j], values[j])) continue;
    slot.labelValues[j].assign(values[j]);
    ++slot.labelEdits;
  }
  slot.gauge = Gauge();
  return slot.gauge;
}

void GaugeFamily::setOnly(std::initializer_list<std::string_view> labelValues, double value) {
  if (live_ == 1) {
    const std::string* have = series_[0].labelValues.data();
    const std::string_view* const values = labelValues.begin();
    size_t same = 0;
    while (same < labelValues.size() && sameText(have[same], values[same])) ++same;
    if (same == labelValues.size()) {
      series_[0].gauge.set(value);
      return;
    }
  }
  clear();
  add(labelValues).set(value);
}

uint64_t Registry::nextId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

GaugeFamily& Registry::addFamily(std::string name, std::string help,
                                 std::vector<std::string> labelNames) {
  ++familyCount_;
  return families_.emplace_back(std::move(name), std::move(help), std::move(labelNames));
}

Gauge& Registry::addGauge(std::string name, std::string help) {
  // Nothing else can reach this family, so its one series is never moved.
  return addFamily(std::move(name), std::move(help), {}).add({});
}

}  // namespace metrics
