// Series lookup is a linear scan: a family holds a handful of series at most.
#include "metrics/registry.h"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace metrics {
namespace {

// What a reused label value keeps of the memory an earlier, longer value took.
constexpr size_t kKeptCapacity = 64 * 1024;

bool sameValues(const std::vector<std::string>& have,
                std::initializer_list<std::string_view> values) {
  const std::string_view* const want = values.begin();
  for (size_t i = 0; i < values.size(); ++i) {
    if (!sameText(have[i], want[i])) return false;
  }
  return true;
}

}  // namespace

Gauge& GaugeFamily::add(std::initializer_list<std::string_view> labelValues) {
  assert(labelValues.size() == labelNames_.size());
  const std::string_view* const values = labelValues.begin();
  const size_t count = labelValues.size();
  for (size_t i = 0; i < live_; ++i) {
    if (sameValues(series_[i].labelValues, labelValues)) return series_[i].gauge;
  }
  if (live_ == series_.size()) series_.emplace_back().labelValues.resize(count);
  Series& slot = series_[live_++];
  // A slot often gets back the values it held before it was emptied: those stay as they are.
  for (size_t j = 0; j < count; ++j) {
    std::string& held = slot.labelValues[j];
    if (sameText(held, values[j])) continue;
    if (held.capacity() > kKeptCapacity && values[j].size() <= kKeptCapacity) {
      // The memory of a huge value (a status object of a line of megabytes) goes back with it.
      std::string(values[j]).swap(held);
    } else {
      held.assign(values[j]);
    }
    ++slot.labelEdits;
  }
  slot.gauge = Gauge();
  return slot.gauge;
}

void GaugeFamily::setOnly(std::initializer_list<std::string_view> labelValues, double value) {
  if (live_ == 1 && sameValues(series_[0].labelValues, labelValues)) {
    series_[0].gauge.set(value);
    return;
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
