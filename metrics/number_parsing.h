// Locale-free conversions of the fan and temperature texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

namespace number_internal {
std::optional<int64_t> parseAnyInt64(std::string_view text);
std::optional<double> parseAnyDouble(std::string_view text);
inline constexpr double kExactPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};
}  // namespace number_internal

// Strict signed 64-bit decimal: an optional "+" or "-", one or more ASCII digits, nothing else.
// Empty when the text has any other form or the value does not fit. Fan speeds are a few plain
// digits: those are read here, inline, where they are used.
inline std::optional<int64_t> parseInt64(std::string_view text) {
  // Up to 18 digits without a sign cannot overflow.
  if (text.empty() || text.size() > 18 || text[0] == '+' || text[0] == '-') {
    return number_internal::parseAnyInt64(text);
  }
  int64_t value = 0;
  for (const char c : text) {
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    if (digit > 9) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A 64-bit double from a decimal or hexadecimal number (mandatory "p" exponent), or the words inf,
// infinity and nan (case ignored; no sign before nan); "_" only between digits. Correctly rounded;
// empty when the form is not accepted or the value lies beyond the largest finite double (values
// too small give 0 or a subnormal).
inline std::optional<double> parseDouble(std::string_view text) {
  // Temperatures are mostly a few plain digits with a point, read here, inline: up to 15 of them
  // are an exact integer below 2^53 and at most 14 places an exact power of ten, so one correctly
  // rounded division gives the nearest double. Anything else takes the general way.
  if (!text.empty() && text.size() <= 15) {
    uint64_t digits = 0;
    int places = -1;  // no point yet
    for (const char c : text) {
      const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
      if (digit <= 9) {
        digits = digits * 10 + digit;
        places += places >= 0;
      } else if (c == '.' && places < 0) {
        places = 0;
      } else {
        return number_internal::parseAnyDouble(text);
      }
    }
    // A point alone is no number.
    if (text.size() == 1 && places == 0) return std::nullopt;
    return static_cast<double>(digits) /
           number_internal::kExactPowersOfTen[places < 0 ? 0 : places];
  }
  return number_internal::parseAnyDouble(text);
}

}  // namespace metrics
