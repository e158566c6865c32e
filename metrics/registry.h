// The agent's own metrics registry: gauges and labelled gauge families, kept in registration order.
// Only the publisher's task touches it, so it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Whether two label values are the same. Short ones, as label values mostly are, are compared as
// two words that between them cover every byte (overlapping in the middle, never reaching past the
// end), which costs less than a call of memcmp. Inline, as every record compares a few.
inline bool sameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  const auto same = [&](auto word, size_t at) {
    decltype(word) u;
    decltype(word) v;
    std::memcpy(&u, x + at, sizeof u);
    std::memcpy(&v, y + at, sizeof v);
    return u == v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return same(uint64_t{}, 0) && same(uint64_t{}, n - 8);
  }
  if (n >= 4) return same(uint32_t{}, 0) && same(uint32_t{}, n - 4);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// One value of a family: a plain double.
class Gauge {
 public:
  void set(double value) { value_ = value; }
  double value() const { return value_; }

 private:
  double value_ = 0;
};

// A gauge family: a name, a help text, label names, and the series that exist right now, each
// identified by its label values (one per label name, in the same order).
class GaugeFamily {
 public:
  struct Series {
    std::vector<std::string> labelValues;
    Gauge gauge;
    // Counts the times add() rewrote the label values of this slot: while it stays, they are the
    // same texts.
    uint64_t labelEdits = 0;
  };

  GaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}
  GaugeFamily(const GaugeFamily&) = delete;
  GaugeFamily& operator=(const GaugeFamily&) = delete;

  // Returns the series for `labelValues`, creating it at 0 when it does not exist. There must be
  // exactly one value per label name. The reference stays valid until the next add() or clear().
  Gauge& add(std::initializer_list<std::string_view> labelValues);
  // Removes every series.
  void clear() { live_ = 0; }
  // Leaves the family holding one series, that of `labelValues`, set to `value`: clear() and then
  // add(labelValues).set(value), with nothing to do but the set when it is the only one already.
  void setOnly(std::initializer_list<std::string_view> labelValues, double value);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  size_t seriesCount() const { return live_; }
  const Series& series(size_t i) const { return series_[i]; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  // Slots past `live_` are removed series kept for their buffers, so that emptying a family and
  // setting one series again, as every record does, allocates nothing.
  std::vector<Series> series_;
  size_t live_ = 0;
};

// The families of one owner, in the order they were added. Families never move once added.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds an empty family and returns it; valid as long as the registry.
  GaugeFamily& addFamily(std::string name, std::string help, std::vector<std::string> labelNames);
  // Adds a single gauge without labels (a family holding one series, at 0) and returns it; valid as
  // long as the registry.
  Gauge& addGauge(std::string name, std::string help);

  size_t familyCount() const { return familyCount_; }
  const GaugeFamily& family(size_t i) const { return families_[i]; }
  // Tells this registry from every other one made by the process, one made later at the same
  // address included. Never 0.
  uint64_t id() const { return id_; }

 private:
  static uint64_t nextId();

  uint64_t id_ = nextId();
  std::deque<GaugeFamily> families_;
  size_t familyCount_ = 0;  // what families_.size() would work out at every rewrite
};

}  // namespace metrics
