// Tests of the fan and temperature conversions: accepted forms, rounding at the edges of the double
// range against the C library, random round trips, and independence from the process locale.
#include "metrics/number_parsing.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr double kMax = std::numeric_limits<double>::max();

// What glibc makes of the whole text in the C locale, whatever the process locale: empty when it
// stops early or the result overflows.
std::optional<double> referenceStrtod(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size() || std::isinf(value)) return std::nullopt;
  return value;
}

// Compares bits, so that -0 differs from 0 and each NaN matches itself.
void expectSameDouble(std::optional<double> got, std::optional<double> want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  if (std::isnan(*want)) {
    EXPECT_TRUE(std::isnan(*got)) << *got;
  } else {
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*want))
        << std::hexfloat << *got << " vs " << *want;
  }
}

// The decimal digits of `start` multiplied `times` times by `factor`, exactly.
std::string exactProduct(uint64_t start, int factor, int times) {
  std::vector<int> digits;  // least significant first
  for (; start > 0; start /= 10) digits.push_back(static_cast<int>(start % 10));
  for (int i = 0; i < times; ++i) {
    int carry = 0;
    for (int& d : digits) {
      const int v = d * factor + carry;
      d = v % 10;
      carry = v / 10;
    }
    for (; carry > 0; carry /= 10) digits.push_back(carry % 10);
  }
  std::string text;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += static_cast<char>('0' + *it);
  return text;
}

TEST(ParseInt64, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"1200", 1200},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"00000000000000000000009223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {" 1200", std::nullopt},
      {"1200 ", std::nullopt},
      {"12 00", std::nullopt},
      {"1_200", std::nullopt},
      {"12.5", std::nullopt},
      {"1200.", std::nullopt},
      {"1e3", std::nullopt},
      {"0x4B0", std::nullopt},
      {"1200\n", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseInt64(c.in), c.want);
  }
  EXPECT_EQ(parseInt64(std::string_view("12\0"
                                        "3",
                                        4)),
            std::nullopt);
}

TEST(ParseDouble, AcceptedForms) {
  struct Case {
    const char* in;
    double want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"35.5", 35.5},
      {"3.55e1", 35.5},
      {"355E-1", 35.5},
      {"-0.25", -0.25},
      {"+0.25", 0.25},
      {"5", 5},
      {"5.", 5},
      {".5", 0.5},
      {"-.5e+1", -5},
      {"007.50", 7.5},
      {"-0", -0.0},
      {"0e999999999999999999999", 0},
      {"0x1.2p5", 36},
      {"0x1.8p1", 3},
      {"0X1.8P1", 3},
      {"-0xAbC.dEfp-4", -0xabc.defp-4},
      {"0x.8p0", 0.5},
      {"0x1.p1", 2},
      {"0x1p+1", 2},
      {"NaN", nan},
      {"nan", nan},
      {"inf", kInf},
      {"Inf", kInf},
      {"+Infinity", kInf},
      {"+inf", kInf},
      {"-inf", -kInf},
      {"-INFINITY", -kInf},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"1.2_5", 1.25},
      {"0x_1p0", 1},
      {"0Xa_bp0", 171},
      {"0x1.8_0p1_0", 1536},
      {"-1_0e-0_1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    expectSameDouble(parseDouble(c.in), c.want);
  }
}

TEST(ParseDouble, RejectedForms) {
  const char* const cases[] = {
      "",
      "+",
      "-",
      ".",
      "+.",
      "e5",
      ".e5",
      "5e",
      "5e+",
      "5e-",
      "1.2.3",
      "5..",
      "..5",
      "++5",
      "+-5",
      // Only the point is a decimal mark, and spaces are nowhere allowed.
      "35,5",
      " 35.5",
      "35.5 ",
      "3 5",
      "35.5\n",
      "\t35.5",
      // nan takes no sign; words are whole.
      "-nan",
      "+nan",
      "NaN(1)",
      "infin",
      "infinityy",
      "in",
      "-",
      "nanx",
      "+-inf",
      // Hex needs its digits and its power of two.
      "0x",
      "0x1",
      "0x1.8",
      "0xp1",
      "0x.p1",
      "0x1p",
      "0x1p+",
      "0x1e5",
      "0x1.8e1",
      "0xgp1",
      "0x1pA",
      "0x1p0x1",
      "00x1p0",
      "x1p0",
      "0x-1p0",
      // Decimal has no power of two and no other base.
      "1p5",
      "0b101",
      "0o7",
      "1f",
      "1d",
      // Separators only between digits.
      "_1",
      "1_",
      "1__0",
      "1_.5",
      "1._5",
      "_.5",
      "1_e5",
      "1e_5",
      "1e5_",
      "1e+_5",
      "+_1",
      "-_1",
      "0x1_p0",
      "0x1._8p0",
      "0x1p_1",
      "0_x1p0",
      "0x__1p0",
      "0x_.8p0",
      "0x_p0",
      "1_000_",
      // Beyond the largest double.
      "1e400",
      "-1e400",
      "1.7976931348623159e308",
      "0x1p1024",
      "0x1.fffffffffffff8p1023",
      "1e99999999999999999999999",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(parseDouble(c), std::nullopt);
  }
  EXPECT_EQ(parseDouble(std::string_view("1\0"
                                         "5",
                                         3)),
            std::nullopt);
}

// Both sides of the largest finite double and of the subnormal range, compared bit for bit with
// glibc. The ties are written out in full, so that only correct rounding of every digit gets them.
TEST(ParseDouble, RangeEdgesMatchStrtod) {
  // 2^-1075, half the smallest subnormal: 5^1075 / 10^1075. Its last digit is 5.
  const std::string halfMin = exactProduct(1, 5, 1075);
  const std::string halfMinBelow = halfMin.substr(0, halfMin.size() - 1) + "4";
  // The largest double plus half its last place: (2^54 - 1) * 2^970, an integer ending in 2,4,6,8.
  std::string maxTie = exactProduct((uint64_t{1} << 54) - 1, 2, 970);
  std::string maxBelow = maxTie;
  --maxBelow.back();

  struct Case {
    std::string in;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1.7976931348623157e308", kMax},
      {"1.7976931348623158e308", kMax},
      {"1.7976931348623159e308", std::nullopt},
      {"-1.7976931348623158e308", -kMax},
      {"-1.7976931348623159e308", std::nullopt},
      {maxBelow, kMax},
      {maxTie, std::nullopt},  // the tie goes to the even mantissa, 2^1024
      {"0x1.fffffffffffffp1023", kMax},
      {"0x1.fffffffffffff7ffffffffp1023", kMax},
      {"0x1.fffffffffffff8p1023", std::nullopt},
      {"0x1p1023", 0x1p1023},
      {"4.9e-324", kMinSubnormal},
      {"4.9406564584124654e-324", kMinSubnormal},
      {"2.4703282292062328e-324", kMinSubnormal},
      {"2.4703282292062327e-324", 0},
      {"-2.4703282292062327e-324", -0.0},
      {halfMin + "e-1075", 0},  // the tie goes to the even mantissa, 0
      {halfMin + "1e-1076", kMinSubnormal},
      {halfMinBelow + "e-1075", 0},
      {"0." + std::string(400, '0') + "1", 0},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"2.2250738585072014e-308", 0x1p-1022},
      {"0x1p-1074", kMinSubnormal},
      {"0x1p-1075", 0},
      {"0x1.0000000000001p-1075", kMinSubnormal},
      {"0x1.8p-1075", kMinSubnormal},
      {"0x1.8p-1074", 2 * kMinSubnormal},  // 1.5 units: the tie goes to the even 2
      {"0x1.8p-1073", 3 * kMinSubnormal},
      {"0x0.fffffffffffff8p-1022", 0x1p-1022},
      {"0x1p-99999999999999999999", 0},
      {"0x1p99999999999999999999", std::nullopt},
      {"0x0p99999999999999999999", 0},
      {"1e-99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size() > 60 ? c.in.substr(0, 30) + "..." + c.in.substr(c.in.size() - 30)
                                  : c.in);
    expectSameDouble(parseDouble(c.in), c.want);
    expectSameDouble(parseDouble(c.in), referenceStrtod(c.in));
  }
}

// Random texts of the decimal grammar, short and long, with digits chosen to land near halfway
// points as often as not: wherever glibc accepts one, both must agree to the bit.
TEST(ParseDouble, RandomDecimalsMatchStrtod) {
  std::mt19937_64 random(20240611);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
  int compared = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    if (below(3) == 0) text += below(2) ? '-' : '+';
    const int length = below(8) == 0 ? 1 + below(60) : 1 + below(20);
    const int point = below(3) == 0 ? -1 : below(length + 1);
    for (int i = 0; i < length; ++i) {
      if (i == point) text += '.';
      // Runs of 0 and 9 push the digits close to a tie.
      const int kind = below(4);
      text += kind == 0 ? '0' : kind == 1 ? '9' : static_cast<char>('0' + below(10));
    }
    if (point == length) text += '.';
    if (below(2) == 0) {
      text += below(2) ? 'e' : 'E';
      if (below(2) == 0) text += below(2) ? '-' : '+';
      text += std::to_string(below(700));
    }
    const std::optional<double> want = referenceStrtod(text);
    if (!want) {
      ASSERT_EQ(parseDouble(text), std::nullopt) << text;
      continue;
    }
    SCOPED_TRACE(text);
    expectSameDouble(parseDouble(text), want);
    if (HasFatalFailure()) return;
    ++compared;
  }
  EXPECT_GT(compared, 100000);
}

// The shortest decimal text of a double, and its hex text, give back that same double.
TEST(ParseDouble, RandomDoublesRoundTrip) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 100000; ++round) {
    double value;
    do value = std::bit_cast<double>(random());
    while (!std::isfinite(value));
    char text[64];
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    SCOPED_TRACE(std::string(text, end));
    expectSameDouble(parseDouble(std::string_view(text, end - text)), value);

    // to_chars writes hex without the prefix, and a sign before the digits, so it gets the
    // magnitude and the prefix goes in front.
    char hex[64] = "0x";
    end = std::to_chars(hex + 2, hex + sizeof hex, std::fabs(value), std::chars_format::hex).ptr;
    const std::optional<double> magnitude = parseDouble(std::string_view(hex, end - hex));
    ASSERT_TRUE(magnitude) << std::string(hex, end);
    expectSameDouble(std::signbit(value) ? -*magnitude : *magnitude, value);
    if (HasFatalFailure()) return;
  }
}

using CommaLocale = platform::test::CommaDecimalLocale;

TEST_F(CommaLocale, PointStaysTheDecimalMark) {
  // Shows that the locale is in force: the C library now reads a comma.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  ASSERT_EQ(std::strtod("35,5", nullptr), 35.5);

  struct Case {
    const char* in;
    std::optional<double> want;
  };
  const Case cases[] = {{"35.5", 35.5},      {"35,5", std::nullopt}, {"1_000.5", 1000.5},
                        {"0x1.8p1", 3},      {"1e-400", 0},          {"1e400", std::nullopt},
                        {"-Infinity", -kInf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    expectSameDouble(parseDouble(c.in), c.want);
  }
  EXPECT_EQ(parseInt64("1200"), 1200);
  EXPECT_EQ(parseInt64("1.200"), std::nullopt);
}

}  // namespace
}  // namespace metrics
