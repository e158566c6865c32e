// The metrics file's text: a checked, ordered snapshot of a registry, and that snapshot in the
// Prometheus text exposition format. Nothing here touches a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/registry.h"
#include "platform/status.h"

namespace metrics {

enum class MetricKind { kGauge };

// One series as written: label pairs ordered by name, and the value. The texts point into the
// registry it was gathered from and are valid while that registry is left unchanged.
struct SeriesSnapshot {
  std::vector<std::pair<std::string_view, std::string_view>> labels;
  double value = 0;
};

// One family as written; `series` is never empty in a gathered snapshot.
struct FamilySnapshot {
  std::string_view name;
  std::string_view help;
  MetricKind kind = MetricKind::kGauge;
  std::vector<SeriesSnapshot> series;
};

// Returns the registry's families with at least one series, ordered by name (byte order), each
// with its series ordered (fewer labels first, then label values compared pair by pair as bytes).
// Families of the same name are merged into one. Fails, with every broken rule listed, when a label
// name is invalid or repeated, a label value is not UTF-8, two series of a name have the same
// labels, or families of one name differ in help or kind. Changes nothing.
platform::Result<std::vector<FamilySnapshot>> gatherFamilies(const Registry& registry);
// The same into `families`, whose vectors are filled again in place: the snapshot of a registry of
// the same shape as the last one costs no allocation.
platform::Status gatherFamilies(const Registry& registry, std::vector<FamilySnapshot>& families);

// Appends the text of `family` to `out`: its help line, its type line and one line per series.
void renderFamily(const FamilySnapshot& family, std::string& out);

// The text of one value, held inline so that formatting allocates nothing.
struct ValueText {
  char data[32];
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

// Returns `value` as written in the file: "NaN", "+Inf", "-Inf", otherwise its shortest digits
// that read back to the same double, in fixed form for decimal exponents -4 to 5 (always with a
// point: "1200.0") and in exponent form otherwise ("1.2e+06", "5e-324").
ValueText formatValue(double value);

}  // namespace metrics
