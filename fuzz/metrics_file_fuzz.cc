// Fuzzes the metrics file texts: a value text reads back as the same double, an escaped label
// value or help text unescapes to the original bytes, and the text made from the template is the
// one that gathering and rendering give, record after record.
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "metrics/exposition.h"

namespace {

void checkValue(double value) {
  const std::string text(metrics::formatValue(value).view());
  if (std::isnan(value)) {
    if (text != "NaN") __builtin_trap();
    return;
  }
  if (std::isinf(value)) {
    if (text != (value > 0 ? "+Inf" : "-Inf")) __builtin_trap();
    return;
  }
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  const double back = strtod_l(text.c_str(), &end, c_locale);
  if (end != text.c_str() + text.size()) __builtin_trap();
  // Zero of either sign is written "0.0"; everything else must come back bit for bit.
  if (value == 0 ? back != 0 || std::signbit(back) : std::memcmp(&back, &value, 8) != 0)
    __builtin_trap();
}

// Undoes the escaping of a help text (`quote` false) or label value (`quote` true); traps on a
// byte that should have been escaped or an escape that should not exist.
std::string unescape(std::string_view text, bool quote) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (quote && text[i] == '"')) __builtin_trap();
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) __builtin_trap();
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else if (quote && text[i] == '"') {
      out += '"';
    } else {
      __builtin_trap();
    }
  }
  return out;
}

void checkEscaping(std::string_view raw) {
  metrics::FamilySnapshot family{"m", raw, metrics::MetricKind::kGauge, {{{{"l", raw}}, 1}}};
  std::string out;
  metrics::renderFamily(family, out);
  const std::string_view help_start = "# HELP m ";
  const std::string_view type_line = "\n# TYPE m gauge\nm{l=\"";
  const std::string_view series_end = "\"} 1.0\n";
  std::string_view text = out;
  if (!text.starts_with(help_start) || !text.ends_with(series_end)) __builtin_trap();
  text.remove_prefix(help_start.size());
  text.remove_suffix(series_end.size());
  // The escaped help holds no line feed, so the first one ends the help line.
  const size_t split = text.find(type_line);
  if (split == std::string_view::npos) __builtin_trap();
  if (unescape(text.substr(0, split), false) != raw) __builtin_trap();
  if (unescape(text.substr(split + type_line.size()), true) != raw) __builtin_trap();
}

std::string gatheredText(const metrics::Registry& registry) {
  auto families = metrics::gatherFamilies(registry);
  if (!families.ok()) return "failed: " + families.status().message();
  std::string out;
  for (const metrics::FamilySnapshot& family : families.value()) metrics::renderFamily(family, out);
  return out;
}

// The publisher's families, set by a few records cut out of the input: each record takes three
// label values (up to a 0xff byte each) and three doubles (eight bytes each).
void checkTemplate(std::string_view input) {
  metrics::Registry registry;
  metrics::GaugeFamily& fans = registry.addFamily("blade_fan_speed_rpm", "fans", {"fan"});
  metrics::Gauge& temperature = registry.addGauge("blade_temperature_celcius", "temperature");
  metrics::GaugeFamily& version = registry.addFamily("blade_firmware_version", "v", {"version"});
  metrics::GaugeFamily& colours = registry.addFamily("blade_colours", "c", {"colour", "sequence"});
  metrics::ExpositionText text;
  const auto label = [&input] {
    const size_t end = std::min(input.find('\xff'), input.size());
    const std::string_view value = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
    return value;
  };
  const auto number = [&input] {
    uint64_t bits = 0;
    std::memcpy(&bits, input.data(), std::min<size_t>(input.size(), 8));
    input.remove_prefix(std::min<size_t>(input.size(), 8));
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
  };
  for (int record = 0; record < 4 && !input.empty(); ++record) {
    const std::string_view v = label(), colour = label(), sequence = label();
    fans.add({"1"}).set(number());
    fans.add({"2"}).set(number());
    temperature.set(number());
    version.clear();
    version.add({v}).set(1);
    colours.clear();
    colours.add({colour, sequence}).set(1);
    const platform::Result<std::string_view> made = text.render(registry);
    const std::string got =
        made.ok() ? std::string(made.value()) : "failed: " + made.status().message();
    if (got != gatheredText(registry)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t bits = 0;
  std::memcpy(&bits, data, size < 8 ? size : 8);
  double value;
  std::memcpy(&value, &bits, 8);
  checkValue(value);
  checkEscaping(std::string_view(reinterpret_cast<const char*>(data), size));
  checkTemplate(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
