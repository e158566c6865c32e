// Strict, locale-free conversions of the fan and temperature texts. The grammar is checked here in
// one pass; the rounding is left to the standard library's correctly rounded std::from_chars.
#include "metrics/number_parsing.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "platform/utf8.h"

namespace metrics {
namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerWord[i]) return false;
  }
  return true;
}

// Copies the digits of one run (integer part, fraction or exponent) from `text` at `pos` to `out`,
// dropping separators. A "_" needs a digit right before it (or, with `afterPrefix`, the 0x prefix
// at the start of the run) and a digit right after it. Returns the number of digits copied, or -1
// when a separator is misplaced; stops at the first character that is neither.
template <bool hex>
long copyDigitRun(std::string_view text, size_t& pos, bool afterPrefix, char*& out) {
  const auto isDigit = [](char c) {
    return hex ? platform::isHexDigit(c) : platform::isAsciiDigit(c);
  };
  long digits = 0;
  bool digitBefore = afterPrefix;
  while (pos < text.size()) {
    const char c = text[pos];
    if (isDigit(c)) {
      *out++ = c;
      ++digits;
      digitBefore = true;
    } else if (c == '_') {
      if (!digitBefore || pos + 1 == text.size() || !isDigit(text[pos + 1])) return -1;
      digitBefore = false;
    } else {
      break;
    }
    ++pos;
  }
  return digits;
}

// Checks `text` (without its sign) against the number grammar and copies it to `out` without the
// separators. Returns the end of the copy, or nullptr when the text is not a number of that form.
template <bool hex>
char* copyNumber(std::string_view text, char* out) {
  size_t pos = 0;
  if constexpr (hex) {
    *out++ = '0';
    *out++ = 'x';
    pos = 2;
  }
  const long whole = copyDigitRun<hex>(text, pos, hex, out);
  if (whole < 0) return nullptr;
  long fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    *out++ = '.';
    ++pos;
    fraction = copyDigitRun<hex>(text, pos, false, out);
    if (fraction < 0) return nullptr;
  }
  if (whole + fraction == 0) return nullptr;

  const char exponentLetter = hex ? 'p' : 'e';
  if (pos == text.size()) return hex ? nullptr : out;  // a hex number needs its power of two
  if ((text[pos] | 0x20) != exponentLetter) return nullptr;
  *out++ = exponentLetter;
  ++pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) *out++ = text[pos++];
  const long exponent = copyDigitRun<false>(text, pos, false, out);
  if (exponent <= 0 || pos != text.size()) return nullptr;
  return out;
}

// libstdc++ reports result_out_of_range alike for a result beyond the largest double and for one
// that rounds to zero, and leaves the value unset. glibc's strtod tells the two apart and rounds
// correctly too; a C locale object made once keeps it off the process locale.
std::optional<double> convertOutOfRange(const char* nulTerminated) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{}) return std::nullopt;
  const double value = strtod_l(nulTerminated, nullptr, cLocale);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace

namespace number_internal {

// The general way of parseInt64: signed texts and long ones, checked for overflow.
std::optional<int64_t> parseAnyInt64(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '+' || *p == '-')) ++p;
  if (p == end) return std::nullopt;
  // The magnitude may reach 2^63 for a negative number, 2^63 - 1 otherwise; both are 10 times
  // kTenth plus their last digit, so a digit that would pass the limit is seen before it is added.
  constexpr uint64_t kTenth = 922337203685477580;
  const unsigned lastDigit = negative ? 8 : 7;
  uint64_t magnitude = 0;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
    if (digit > 9) return std::nullopt;
    if (magnitude >= kTenth && (magnitude > kTenth || digit > lastDigit)) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Two's complement: 0 - 2^63 is the lowest int64_t.
  return static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
}

// The general way of parseDouble: every form it takes, for texts its inline way does not.
std::optional<double> parseAnyDouble(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (rest.size() == text.size() && equalsIgnoringCase(rest, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }

  // The copy without separators is never longer than the text; one more byte holds the NUL that
  // the out-of-range path needs. Temperatures are short, so the heap is only for odd long texts.
  char small[64];
  std::string large;
  char* buffer = small;
  if (rest.size() + 1 > sizeof small) {
    large.resize(rest.size() + 1);
    buffer = large.data();
  }

  const bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  char* const end = hex ? copyNumber<true>(rest, buffer) : copyNumber<false>(rest, buffer);
  if (end == nullptr) return std::nullopt;

  // from_chars wants the digits after "0x" for hex, and takes no "+" on a decimal; the sign is
  // applied afterwards, which is exact because rounding to nearest is symmetric.
  double value = 0;
  const char* const digits = hex ? buffer + 2 : buffer;
  const auto [stop, ec] = std::from_chars(
      digits, end, value, hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    *end = '\0';
    const std::optional<double> tiny = convertOutOfRange(buffer);
    if (!tiny) return std::nullopt;
    value = *tiny;
  } else if (ec != std::errc() || stop != end) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace number_internal

}  // namespace metrics
