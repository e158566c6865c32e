// The metrics file's text: a checked, ordered snapshot of a registry, and that snapshot in the
// Prometheus text exposition format. Nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/registry.h"
#include "platform/status.h"

namespace metrics {

enum class MetricKind { kGauge };

// One series as written: label pairs ordered by name, and the value. The texts point into the
// registry it was gathered from and are valid while that registry is left unchanged; `family` and
// `series` say where in it the series lies.
struct SeriesSnapshot {
  std::vector<std::pair<std::string_view, std::string_view>> labels;
  double value = 0;
  size_t family = 0;
  size_t series = 0;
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

// The whole text of a registry, for a registry that keeps its shape from one record to the next.
// The help and type lines and every series line but its gaps are rendered once into a template;
// the gaps are the value of every series and the label values of every family that holds a single
// series, and each call fills them in, into one buffer that keeps its size. A gap whose text keeps
// its length is rewritten in place, and one whose value did not change is left as it is. The label
// values of a family of several series decide the order of its series, so they stay in the template
// and are compared with the registry on each call. The template is made again, with every check of
// gatherFamilies, for another registry and whenever the shape differs: another number of families
// or of series in a family, other label values in a family of several series, or a label value
// filled in that is not valid UTF-8. Owned by one task.
class ExpositionText {
 public:
  ExpositionText() = default;
  ExpositionText(const ExpositionText&) = delete;
  ExpositionText& operator=(const ExpositionText&) = delete;

  // Returns the text of `registry` as it stands, byte for byte what gatherFamilies and then
  // renderFamily of each family give, valid until the next call. Fails as gatherFamilies does.
  // Allocates nothing while the shape holds and no label value outgrows the buffer; a label value
  // too long for memory throws std::bad_alloc.
  platform::Result<std::string_view> render(const Registry& registry);

  // Gives the buffer back when a long label value grew it past `keep` bytes.
  void trim(size_t keep);

 private:
  // A place in the template that each call fills: the value of a series, or one of its labels.
  struct Gap {
    size_t literalEnd;  // the template's text before this gap ends here
    const GaugeFamily* family;
    size_t series;
    size_t label;  // an index into the series' label values, or kValue
    // Where the last whole fill put the gap's text, and what it was made from: for a value, its
    // bits, for a label, the series' count of label edits then.
    size_t at = 0;
    size_t size = 0;
    uint64_t bits = 0;
  };
  static constexpr size_t kValue = SIZE_MAX;

  // A label value that the template holds, as it was when the template was made.
  struct Fixed {
    const GaugeFamily* family;
    size_t series;
    size_t label;
    std::string value;
  };

  bool sameShape(const Registry& registry) const;
  platform::Status build(const Registry& registry);
  // Fills every gap after the template's text. False, leaving the text unfinished, when a label
  // value filled in is not valid UTF-8.
  bool fill();
  // Rewrites in place the gaps whose texts changed since the last whole fill, as long as each new
  // text has the old one's length and needs no escaping; false, with the text half done, when one
  // does not.
  bool patch();

  uint64_t registryId_ = 0;  // 0: no template yet
  // Each family of the registry with its number of series.
  std::vector<std::pair<const GaugeFamily*, size_t>> shape_;
  std::vector<Fixed> fixed_;
  std::string literals_;
  size_t room_ = 0;  // the template's text and the longest text of every value
  std::vector<Gap> gaps_;
  std::vector<FamilySnapshot> families_;  // the snapshot the template was made from
  std::string text_;                      // the buffer; only its first size_ bytes are the text
  size_t size_ = 0;
  bool filled_ = false;  // the buffer holds the whole text of the last fill of this template
};

// The longest text formatValue gives.
inline constexpr size_t kMaxValueText = 32;

// The text of one value, held inline so that formatting allocates nothing.
struct ValueText {
  char data[kMaxValueText];
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
};

// Returns `value` as written in the file: "NaN", "+Inf", "-Inf", otherwise its shortest digits
// that read back to the same double, in fixed form for decimal exponents -4 to 5 (always with a
// point: "1200.0") and in exponent form otherwise ("1.2e+06", "5e-324").
ValueText formatValue(double value);

// Writes the `width` last decimal digits of `n` at `out`, leading zeros included, two at a time
// from the right; returns the end.
char* writeDigits(uint32_t n, int width, char* out);

}  // namespace metrics
