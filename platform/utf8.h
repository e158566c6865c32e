// Bytes of text, as the JSON reader and the metrics file judge them: ASCII classes and UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the valid, complete, shortest-form UTF-8 sequence of a scalar value that starts at
// `s[0]`, or 0 when none does: no overlong form, no surrogate, nothing beyond U+10FFFF.
size_t utf8SequenceLength(std::string_view s);

// True when the whole of `text` is such sequences.
bool isValidUtf8(std::string_view text);

}  // namespace platform
