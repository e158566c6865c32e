// Gathering and rendering the metrics file's text. The file is small and written whole per record:
// a template made once holds all of it but the values and the label values that records change,
// and each record fills those into one buffer.
#include "metrics/exposition.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace metrics {
namespace {

using platform::Result;
using platform::Status;

bool validLabelName(std::string_view name) {
  if (name.empty() || platform::isAsciiDigit(name[0])) return false;
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return platform::isAsciiLetter(c) || platform::isAsciiDigit(c) || c == '_';
  });
}

// Fewer labels first, then the values pair by pair as unsigned bytes (string_view compares chars
// as unsigned). Equal values fall back to the names only so that the order never depends on the
// registry; families of this agent never get there.
bool seriesBefore(const SeriesSnapshot& a, const SeriesSnapshot& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i)
    if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
  for (size_t i = 0; i < a.labels.size(); ++i)
    if (a.labels[i].first != b.labels[i].first) return a.labels[i].first < b.labels[i].first;
  return false;
}

void appendFailure(std::string& failures, std::string_view family, std::string_view what) {
  if (!failures.empty()) failures += "; ";
  failures += "family ";
  failures += family;
  failures += ": ";
  failures += what;
}

// Help lines escape backslash and line feed; label values also the double quote. Most texts hold
// none of them: memchr tells so for a few cycles per text, and the text is copied whole. Otherwise
// the runs between such bytes are copied whole.
void appendEscaped(std::string_view text, bool quote, std::string& out) {
  const auto holds = [text](char c) { return std::memchr(text.data(), c, text.size()) != nullptr; };
  if (!holds('\\') && !holds('\n') && !(quote && holds('"'))) {
    out.append(text);
    return;
  }
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out.append(text.data() + run, i - run);
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void appendLabels(const SeriesSnapshot& series, std::string& out) {
  if (series.labels.empty()) return;
  out += '{';
  for (size_t i = 0; i < series.labels.size(); ++i) {
    if (i > 0) out += ',';
    out += series.labels[i].first;
    out += "=\"";
    appendEscaped(series.labels[i].second, true, out);
    out += '"';
  }
  out += '}';
}

// The help and type lines of a family.
void appendHead(const FamilySnapshot& family, std::string& out) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  appendEscaped(family.help, false, out);
  out += "\n# TYPE ";
  out += family.name;
  out += " gauge\n";
}

// Label value bytes that are written otherwise (1), or that call for the UTF-8 check (2).
constexpr std::array<uint8_t, 256> kLabelBytes = [] {
  std::array<uint8_t, 256> t{};
  t['\\'] = t['"'] = t['\n'] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

// Writes `value` at `out` escaped as appendEscaped does for a label value, and returns the end;
// `out` has room for twice the value's size. Sets `high` when the value holds a byte from 0x80 up.
char* writeLabelValue(std::string_view value, char* out, bool& high) {
  const char* p = value.data();
  const char* const end = p + value.size();
  const char* run = p;
  for (; p != end; ++p) {
    const uint8_t kind = kLabelBytes[static_cast<uint8_t>(*p)];
    if (kind == 0) continue;
    if (kind == 2) {
      high = true;
      continue;
    }
    std::memcpy(out, run, static_cast<size_t>(p - run));
    out += p - run;
    *out++ = '\\';
    *out++ = *p == '\n' ? 'n' : *p;
    run = p + 1;
  }
  std::memcpy(out, run, static_cast<size_t>(end - run));
  return out + (end - run);
}

// The number of decimal digits of `n`, which is below a million.
int digitCount(uint32_t n) {
  return 1 + (n >= 10) + (n >= 100) + (n >= 1000) + (n >= 10000) + (n >= 100000);
}

constexpr uint64_t kIntegerPowersOfTen[] = {1,      10,      100,      1000,     10000,
                                            100000, 1000000, 10000000, 100000000};
constexpr double kPowersOfTen[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// The general way of formatValue, for values that its quick ways do not take: the shortest
// round-trip digits come from std::to_chars as "[-]d[.ddd]e±XX", laid out again.
[[gnu::noinline]] char* writeAnyValue(double value, char* out) {
  const auto put = [&](std::string_view s) { return std::copy(s.begin(), s.end(), out); };
  if (std::isnan(value)) return put("NaN");
  if (std::isinf(value)) return put(value > 0 ? "+Inf" : "-Inf");
  if (value == 0) return put("0.0");  // negative zero too
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  size_t n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // 'e'
  const bool negativeExponent = *p++ == '-';
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negativeExponent) exponent = -exponent;

  if (exponent < -4 || exponent >= 6) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = std::copy(digits + 1, digits + n, out);
    }
    *out++ = 'e';
    *out++ = negativeExponent ? '-' : '+';
    const int magnitude = negativeExponent ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (exponent < 0) {
    out = put("0.");
    out = std::fill_n(out, -exponent - 1, '0');
    return std::copy(digits, digits + n, out);
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  for (size_t i = 0; i < whole; ++i) *out++ = i < n ? digits[i] : '0';
  *out++ = '.';
  if (n > whole) return std::copy(digits + whole, digits + n, out);
  *out++ = '0';
  return out;
}

// Writes the text of formatValue at `out`, which has room for kMaxValueText bytes; returns the end.
// The values of this agent's files take the quick ways: 1, integers below a million (fan speeds)
// and values of a few decimals (temperatures).
char* writeValue(double value, char* out) {
  if (value == 1) {
    std::memcpy(out, "1.0", 3);
    return out + 3;
  }
  const double magnitude = std::fabs(value);
  if (!(magnitude < 1e6) || value == 0) return writeAnyValue(value, out);  // NaN too
  if (value < 0) *out++ = '-';
  const uint32_t whole = static_cast<uint32_t>(magnitude);
  if (static_cast<double>(whole) == magnitude) {
    // Integral below a million: the shortest digits are the integer's own, in fixed form.
    out = writeDigits(whole, digitCount(whole), out);
    std::memcpy(out, ".0", 2);
    return out + 2;
  }
  if (magnitude >= 1e-3) {
    // A value with few decimals: the first k for which the integer nearest magnitude * 10^k,
    // divided by 10^k, reads back as the same double gives the shortest digits. Dividing an
    // integer below 2^53 by an exact power of ten rounds correctly, so the test is exact. Below a
    // million with k at most 8, at most one integer can pass for each k, and the product is off
    // by far less than a half, so the rounded product is that integer whenever there is one: no
    // shorter text, and no other text of the same length, reads back as the value. The fixed
    // form holds every such value.
    for (int k = 1; k < static_cast<int>(std::size(kPowersOfTen)); ++k) {
      const uint64_t scaled = static_cast<uint64_t>(magnitude * kPowersOfTen[k] + 0.5);
      if (static_cast<double>(scaled) / kPowersOfTen[k] != magnitude) continue;
      out = writeDigits(whole, digitCount(whole), out);
      *out++ = '.';
      return writeDigits(static_cast<uint32_t>(scaled - uint64_t{whole} * kIntegerPowersOfTen[k]),
                         k, out);
    }
  }
  if (value < 0) --out;  // the general way writes its own sign
  return writeAnyValue(value, out);
}

}  // namespace

char* writeDigits(uint32_t n, int width, char* out) {
  static constexpr char kDigitPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* const end = out + width;
  char* p = end;
  for (; width >= 2; width -= 2, n /= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (n % 100), 2);
  }
  if (width == 1) *--p = static_cast<char>('0' + n % 10);
  return end;
}

Status gatherFamilies(const Registry& registry, std::vector<FamilySnapshot>& families) {
  // The vectors of `families` are filled again in place, so that a snapshot of the same shape as
  // the last one allocates nothing: `seriesUsed` counts the series filled in each family.
  size_t familiesUsed = 0;
  std::vector<size_t> seriesUsed(registry.familyCount());
  std::string failures;
  for (size_t f = 0; f < registry.familyCount(); ++f) {
    const GaugeFamily& family = registry.family(f);
    // A family without series is dropped whole, so nothing of it can be wrong in the file.
    if (family.seriesCount() == 0) continue;

    const std::vector<std::string>& names = family.labelNames();
    for (size_t i = 0; i < names.size(); ++i) {
      if (!validLabelName(names[i]))
        appendFailure(failures, family.name(), "invalid label name \"" + names[i] + "\"");
      if (std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i)
        appendFailure(failures, family.name(), "repeated label name \"" + names[i] + "\"");
    }

    const auto usedEnd = families.begin() + static_cast<std::ptrdiff_t>(familiesUsed);
    auto same = std::find_if(families.begin(), usedEnd,
                             [&](const FamilySnapshot& s) { return s.name == family.name(); });
    if (same == usedEnd) {
      if (familiesUsed == families.size()) families.emplace_back();
      same = families.begin() + static_cast<std::ptrdiff_t>(familiesUsed++);
      same->name = family.name();
      same->help = family.help();
      same->kind = MetricKind::kGauge;
      // Emptied, not cleared: the label vectors of the last snapshot's series are filled again.
      for (SeriesSnapshot& series : same->series) series.labels.clear();
      seriesUsed[static_cast<size_t>(same - families.begin())] = 0;
    } else if (same->help != family.help() || same->kind != MetricKind::kGauge) {
      appendFailure(failures, family.name(), "help or kind differs between its declarations");
    }

    size_t& used = seriesUsed[static_cast<size_t>(same - families.begin())];
    for (size_t s = 0; s < family.seriesCount(); ++s) {
      const GaugeFamily::Series& series = family.series(s);
      if (used == same->series.size()) same->series.emplace_back();
      SeriesSnapshot& snapshot = same->series[used++];
      snapshot.value = series.gauge.value();
      snapshot.family = f;
      snapshot.series = s;
      snapshot.labels.reserve(names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string& value = series.labelValues[i];
        if (!platform::isValidUtf8(value))
          appendFailure(failures, family.name(),
                        "value of label \"" + names[i] + "\" is not valid UTF-8");
        snapshot.labels.emplace_back(names[i], value);
      }
      std::sort(snapshot.labels.begin(), snapshot.labels.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }
  families.resize(familiesUsed);
  for (size_t f = 0; f < familiesUsed; ++f) families[f].series.resize(seriesUsed[f]);

  for (FamilySnapshot& family : families) {
    std::sort(family.series.begin(), family.series.end(), seriesBefore);
    // Equal label pairs sort next to each other.
    for (size_t i = 1; i < family.series.size(); ++i) {
      if (family.series[i].labels != family.series[i - 1].labels) continue;
      std::string what = "repeated series ";
      appendLabels(family.series[i], what);
      appendFailure(failures, family.name, what);
    }
  }
  if (!failures.empty()) return Status::failure(std::move(failures));

  std::sort(families.begin(), families.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  return Status();
}

Result<std::vector<FamilySnapshot>> gatherFamilies(const Registry& registry) {
  std::vector<FamilySnapshot> families;
  Status gathered = gatherFamilies(registry, families);
  if (!gathered.ok()) return gathered;
  return families;
}

void renderFamily(const FamilySnapshot& family, std::string& out) {
  appendHead(family, out);
  for (const SeriesSnapshot& series : family.series) {
    out += family.name;
    appendLabels(series, out);
    out += ' ';
    out += formatValue(series.value).view();
    out += '\n';
  }
}

ValueText formatValue(double value) {
  ValueText text;
  text.size = static_cast<size_t>(writeValue(value, text.data) - text.data);
  return text;
}

bool ExpositionText::sameShape(const Registry& registry) const {
  if (registry.id() != registryId_ || registry.familyCount() != shape_.size()) return false;
  for (const auto& [family, seriesCount] : shape_) {
    if (family->seriesCount() != seriesCount) return false;
  }
  for (const Fixed& fixed : fixed_) {
    if (!sameText(fixed.family->series(fixed.series).labelValues[fixed.label], fixed.value)) {
      return false;
    }
  }
  return true;
}

Status ExpositionText::build(const Registry& registry) {
  registryId_ = 0;
  filled_ = false;
  Status gathered = gatherFamilies(registry, families_);
  if (!gathered.ok()) return gathered;
  literals_.clear();
  gaps_.clear();
  fixed_.clear();
  // The same text as renderFamily, with gaps where it would write what a record changes.
  for (const FamilySnapshot& family : families_) {
    appendHead(family, literals_);
    const bool single = family.series.size() == 1;
    for (const SeriesSnapshot& series : family.series) {
      const GaugeFamily& source = registry.family(series.family);
      literals_ += family.name;
      if (!series.labels.empty()) {
        literals_ += '{';
        for (size_t i = 0; i < series.labels.size(); ++i) {
          if (i > 0) literals_ += ',';
          const auto& [name, value] = series.labels[i];
          literals_ += name;
          literals_ += "=\"";
          const std::vector<std::string>& names = source.labelNames();
          const size_t label =
              static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
          if (single) {
            gaps_.push_back({literals_.size(), &source, series.series, label});
          } else {
            appendEscaped(value, true, literals_);
            fixed_.push_back({&source, series.series, label, std::string(value)});
          }
          literals_ += '"';
        }
        literals_ += '}';
      }
      literals_ += ' ';
      gaps_.push_back({literals_.size(), &source, series.series, kValue});
      literals_ += '\n';
    }
  }
  room_ = literals_.size();
  for (const Gap& gap : gaps_) room_ += gap.label == kValue ? kMaxValueText : 0;
  shape_.clear();
  for (size_t f = 0; f < registry.familyCount(); ++f) {
    shape_.emplace_back(&registry.family(f), registry.family(f).seriesCount());
  }
  registryId_ = registry.id();
  return Status();
}

bool ExpositionText::fill() {
  filled_ = false;
  // Room for the longest text: every label byte escaped, every value at its longest.
  size_t room = room_;
  for (const Gap& gap : gaps_) {
    if (gap.label != kValue)
      room += 2 * gap.family->series(gap.series).labelValues[gap.label].size();
  }
  if (text_.size() < room) text_.resize(std::max(room, 2 * text_.size()));

  char* const text = text_.data();
  char* out = text;
  const char* const literals = literals_.data();
  size_t at = 0;
  for (Gap& gap : gaps_) {
    std::memcpy(out, literals + at, gap.literalEnd - at);
    out += gap.literalEnd - at;
    at = gap.literalEnd;
    gap.at = static_cast<size_t>(out - text);
    const GaugeFamily::Series& series = gap.family->series(gap.series);
    if (gap.label == kValue) {
      gap.bits = std::bit_cast<uint64_t>(series.gauge.value());
      out = writeValue(series.gauge.value(), out);
    } else {
      gap.bits = series.labelEdits;
      const std::string& value = series.labelValues[gap.label];
      bool high = false;
      out = writeLabelValue(value, out, high);
      if (high && !platform::isValidUtf8(value)) return false;
    }
    gap.size = static_cast<size_t>(out - text) - gap.at;
  }
  std::memcpy(out, literals + at, literals_.size() - at);
  out += literals_.size() - at;
  size_ = static_cast<size_t>(out - text);
  filled_ = true;
  return true;
}

bool ExpositionText::patch() {
  char* const text = text_.data();
  for (Gap& gap : gaps_) {
    const GaugeFamily::Series& series = gap.family->series(gap.series);
    if (gap.label == kValue) {
      const double value = series.gauge.value();
      const uint64_t bits = std::bit_cast<uint64_t>(value);
      if (bits == gap.bits) continue;
      char written[kMaxValueText];
      const size_t size = static_cast<size_t>(writeValue(value, written) - written);
      if (size != gap.size) return false;
      std::memcpy(text + gap.at, written, size);
      gap.bits = bits;
      continue;
    }
    if (series.labelEdits == gap.bits) continue;
    // Bytes that need neither escaping nor the UTF-8 check are their own text.
    const std::string& value = series.labelValues[gap.label];
    if (value.size() != gap.size) return false;
    char* const out = text + gap.at;
    for (size_t i = 0; i < value.size(); ++i) {
      if (kLabelBytes[static_cast<uint8_t>(value[i])] != 0) return false;
      out[i] = value[i];
    }
    gap.bits = series.labelEdits;
  }
  return true;
}

platform::Result<std::string_view> ExpositionText::render(const Registry& registry) {
  if (!sameShape(registry) || !((filled_ && patch()) || fill())) {
    Status built = build(registry);
    if (!built.ok()) return built;
    // The gathering has checked every label value, so this fill cannot fail.
    if (!fill()) return Status::failure("a label value is not valid UTF-8");
  }
  return std::string_view(text_.data(), size_);
}

void ExpositionText::trim(size_t keep) {
  if (text_.capacity() <= keep) return;
  std::string().swap(text_);
  size_ = 0;
  filled_ = false;
}

}  // namespace metrics
