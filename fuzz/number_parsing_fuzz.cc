// Fuzz target for the fan and temperature conversions: checks each accepted text against glibc in
// the C locale and against a hand-written integer reading, and traps on any disagreement.
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/number_parsing.h"

namespace {

bool hasAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

bool isPlainDecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("+-.0123456789eE") == std::string_view::npos;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void checkDouble(std::string_view text) {
  const std::optional<double> got = metrics::parseDouble(text);
  if (!got) return;

  if (hasAny(text, " \t\n\v\f\r")) __builtin_trap();
  if (text.size() >= 4 && (text[0] == '+' || text[0] == '-') && (text[1] | 0x20) == 'n' &&
      (text[2] | 0x20) == 'a' && (text[3] | 0x20) == 'n') {
    __builtin_trap();
  }
  if (hasAny(text, "xX") && !hasAny(text, "pP")) __builtin_trap();

  if (isPlainDecimal(text)) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string copy(text);
    char* end = nullptr;
    const double want = strtod_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size() || !sameBits(*got, want)) __builtin_trap();
  }

  // A separator changes nothing: the text without it reads the same.
  if (hasAny(text, "_")) {
    std::string plain;
    for (char c : text)
      if (c != '_') plain += c;
    const std::optional<double> again = metrics::parseDouble(plain);
    if (!again || !(sameBits(*again, *got) || (std::isnan(*again) && std::isnan(*got)))) {
      __builtin_trap();
    }
  }
}

// The integer the text stands for when it has the form [+-]?[0-9]+ and fits in 64 bits.
std::optional<int64_t> readByHand(std::string_view text) {
  size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) pos = 1;
  if (pos == text.size()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the magnitude of the minimum.
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  if (negative) return value;
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

void checkInt(std::string_view text) {
  if (metrics::parseInt64(text) != readByHand(text)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDouble(text);
  checkInt(text);
  return 0;
}
