// Gathering and rendering the metrics file's text. The file is small and written whole per record,
// so the work here is kept to a few buffers that are filled again in place.
#include "metrics/exposition.h"

#include <algorithm>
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

}  // namespace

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
  out += "# HELP ";
  out += family.name;
  out += ' ';
  appendEscaped(family.help, false, out);
  out += "\n# TYPE ";
  out += family.name;
  out += " gauge\n";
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
  char* out = text.data;
  auto put = [&](std::string_view s) { out = std::copy(s.begin(), s.end(), out); };
  if (std::isnan(value)) {
    put("NaN");
  } else if (std::isinf(value)) {
    put(value > 0 ? "+Inf" : "-Inf");
  } else if (value == 0) {
    put("0.0");  // negative zero too
  } else if (std::fabs(value) < 1e6 && value == std::trunc(value)) {
    // Integral below a million, as fan speeds mostly are: the shortest digits are the integer's
    // own, in fixed form.
    out = std::to_chars(out, text.data + sizeof(text.data), static_cast<int64_t>(value)).ptr;
    put(".0");
  } else {
    // The shortest round-trip digits come from to_chars as "[-]d[.ddd]e±XX"; lay them out again.
    char sci[32];
    const char* end =
        std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific).ptr;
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
      out = std::to_chars(out, text.data + sizeof(text.data), magnitude).ptr;
    } else if (exponent < 0) {
      put("0.");
      out = std::fill_n(out, -exponent - 1, '0');
      out = std::copy(digits, digits + n, out);
    } else {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      for (size_t i = 0; i < whole; ++i) *out++ = i < n ? digits[i] : '0';
      *out++ = '.';
      if (n > whole) {
        out = std::copy(digits + whole, digits + n, out);
      } else {
        *out++ = '0';
      }
    }
  }
  text.size = static_cast<size_t>(out - text.data);
  return text;
}

}  // namespace metrics
