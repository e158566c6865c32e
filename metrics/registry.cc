// Series lookup is a linear scan: a family holds a handful of series at most.
#include "metrics/registry.h"

#include <algorithm>
#include <cassert>

namespace metrics {

Gauge& GaugeFamily::add(std::initializer_list<std::string_view> label_values) {
  assert(label_values.size() == label_names_.size());
  for (size_t i = 0; i < live_; ++i) {
    const std::vector<std::string>& have = series_[i].label_values;
    if (std::equal(have.begin(), have.end(), label_values.begin(), label_values.end()))
      return series_[i].gauge;
  }
  if (live_ == series_.size()) series_.emplace_back();
  Series& slot = series_[live_++];
  slot.label_values.resize(label_values.size());
  std::copy(label_values.begin(), label_values.end(), slot.label_values.begin());
  slot.gauge = Gauge();
  return slot.gauge;
}

GaugeFamily& Registry::addFamily(std::string name, std::string help,
                                 std::vector<std::string> label_names) {
  return families_.emplace_back(std::move(name), std::move(help), std::move(label_names));
}

Gauge& Registry::addGauge(std::string name, std::string help) {
  // Nothing else can reach this family, so its one series is never moved.
  return addFamily(std::move(name), std::move(help), {}).add({});
}

}  // namespace metrics
