#include "platform/utf8.h"

#include <cstdint>

namespace platform {

size_t utf8SequenceLength(std::string_view s) {
  const auto byte = [&](size_t k) -> int { return k < s.size() ? static_cast<uint8_t>(s[k]) : -1; };
  const auto within = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  const int b0 = byte(0);
  if (b0 < 0x80) return b0 < 0 ? 0 : 1;
  if (within(b0, 0xC2, 0xDF)) return within(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (within(b0, 0xE0, 0xEF)) {
    // E0 would allow overlong forms below A0, ED the surrogates from A0 up.
    const int lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const int hi = b0 == 0xED ? 0x9F : 0xBF;
    return within(byte(1), lo, hi) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (within(b0, 0xF0, 0xF4)) {
    // F0 would allow overlong forms below 90, F4 code points above U+10FFFF from 90 up.
    const int lo = b0 == 0xF0 ? 0x90 : 0x80;
    const int hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return within(byte(1), lo, hi) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace platform
