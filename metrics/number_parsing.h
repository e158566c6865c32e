// Locale-free conversions of the fan and temperature texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

// Strict signed 64-bit decimal: an optional "+" or "-", one or more ASCII digits, nothing else.
// Empty when the text has any other form or the value does not fit.
std::optional<int64_t> parseInt64(std::string_view text);

// A 64-bit double from a decimal or hexadecimal number (mandatory "p" exponent), or the words inf,
// infinity and nan (case ignored; no sign before nan); "_" only between digits. Correctly rounded;
// empty when the form is not accepted or the value lies beyond the largest finite double (values
// too small give 0 or a subnormal).
std::optional<double> parseDouble(std::string_view text);

}  // namespace metrics
