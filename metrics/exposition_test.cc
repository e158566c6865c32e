// Tests of the metrics file's text: value texts, escaping, gathering checks and order.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace metrics {
namespace {

// Holds the exposition text to fixed tables and to two slower, plainer ways of producing it.
// Number texts are read back with strtod or compared with referenceValueText, which lays out the
// same digits step by step. For whole registries, gatherText goes from gatherFamilies through
// renderFamily to one string, and sameAsGatherAndRender demands the same string, or the same
// failure, from ExpositionText. The later tests keep one ExpositionText across thousands of
// renders while the registry changes, so whatever it carries from one call to the next is tested
// too. The generators have fixed seeds, so a failing record or step number comes back on a rerun.
TEST(FormatValue, Table) {
  struct Case {
    double value;
    const char* want;
  };
  // The decimal exponent chooses the form: from -4 to 5 the plain one, otherwise the one with an
  // exponent. So 999999 (exponent 5) stays plain and 1000000 (exponent 6) becomes 1e+06, while
  // 0.0001 stays plain and 0.00001 becomes 1e-05. A whole number gets ".0" in the plain form, but
  // a single digit before an exponent gets no point.
  const Case cases[] = {
      {1200, "1200.0"},
      {45.5, "45.5"},
      {45, "45.0"},
      {1, "1.0"},
      {0, "0.0"},
      {-0.0, "0.0"},
      {-1, "-1.0"},
      {-5, "-5.0"},
      {100000, "100000.0"},
      {999999, "999999.0"},
      {1000000, "1e+06"},
      {1200000, "1.2e+06"},
      {1234567, "1.234567e+06"},
      {123456789.5, "1.234567895e+08"},
      {0.1, "0.1"},
      {-12.25, "-12.25"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {0.000025, "2.5e-05"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      // Around the edges of the two forms.
      {123456.5, "123456.5"},
      {100000.5, "100000.5"},
      {0.00012345678901234567, "0.00012345678901234567"},
      {-0.00001, "-1e-05"},
      {1e-100, "1e-100"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {static_cast<double>(INT64_MAX), "9.223372036854776e+18"},
      // An integer beyond 2^53 is written as the double it became.
      {static_cast<double>(int64_t{9007199254740993}), "9.007199254740992e+15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatValue(c.value).view(), c.want);
  }
}

// Any finite double, written and read back with the C library, is the same double.
TEST(FormatValue, RandomBitPatternsReadBackExactly) {
  // The standard fixes the output of mt19937_64 for a given seed, so these bit patterns are the
  // same with every library.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 200000; ++i) {
    // Random bits spread the values over all exponents, subnormals included, where a uniform draw
    // from a range would nearly always give large numbers. Patterns whose exponent bits are all
    // ones are NaN or infinity and are skipped.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    // strtod needs a terminating null, which a view does not promise, hence the copy.
    const std::string text(formatValue(value).view());
    char* end = nullptr;
    // strtod expects the decimal point of the current C locale, so this check relies on that being
    // a full stop.
    const double back = std::strtod(text.c_str(), &end);
    // strtod stops quietly at the first character it cannot use; comparing the end shows that the
    // whole text was read as a number.
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    // -0 is written "0.0" on purpose.
    if (value == 0) continue;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value)) << text;
  }
}

// The value text laid out from std::to_chars's shortest scientific digits, rule by rule.
std::string referenceValueText(double value) {
  // NaN, the infinities and zero must be settled first: the first two have no 'e' in their
  // to_chars text for the code below to find. Since -0.0 == 0, negative zero loses its sign here.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return "0.0";
  // The longest shortest form, such as -1.7976931348623157e+308, has 24 characters, so the buffer
  // suffices and the error code is not looked at.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  // to_chars writes no terminating null, so the string is built from both ends; the cast gives the
  // two pointers one type, as that constructor requires.
  const std::string text(static_cast<const char*>(sci), end);
  const size_t e = text.find('e');
  std::string sign, digits;
  // Drops the point and keeps the digits: 1.2e+06 gives the digits "12" and, below, the exponent
  // 6.
  for (char c : text.substr(0, e)) {
    if (c == '-') sign = "-";
    if (c >= '0' && c <= '9') digits += c;
  }
  // stoi accepts the plus sign and the leading zero, so "+06" is read as 6.
  const int exponent = std::stoi(text.substr(e + 1));
  std::string out = sign;
  if (exponent < -4 || exponent >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    // The exponent has at least two digits: 5 is written "05", while 100 stays "100".
    out += (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
    return out;
  }
  // 0.000123 is 1.23e-04: exponent -4 gives three zeros after "0.", then the digits "123".
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  // The number of digits before the point. For 1200 the digits are "12" and the exponent 3, so
  // four are needed, "12" is padded to "1200" and ".0" follows. For 45.5 the digits "455" with
  // exponent 1 split after two.
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() < whole) digits.append(whole - digits.size(), '0');
  out += digits.substr(0, whole) + "." + (digits.size() > whole ? digits.substr(whole) : "0");
  return out;
}

// Values of a few decimal places, as temperatures are, and their neighbours one step away, which
// need all seventeen digits: the shortest digits, laid out as the rules say.
TEST(FormatValue, DecimalsAndTheirNeighboursMatchTheShortestDigits) {
  std::mt19937_64 random(20240612);
  // Each power up to 1e12 is an exact double, and so is each digit count below 2^50, so the
  // division rounds once and gives the double nearest to the decimal.
  const double powers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
  for (int i = 0; i < 300000; ++i) {
    const int places = static_cast<int>(random() % 13);
    // The bit width, 1 to 50, is drawn as well, so short numbers come up as often as long ones;
    // with one fixed range nearly all would be long.
    const uint64_t digits = random() % (uint64_t{1} << (random() % 50 + 1));
    double value = static_cast<double>(digits) / powers[places];
    if (random() % 2) value = -value;
    // The targets lie far outside the values drawn here, so they serve as directions only. From
    // zero the step leads to the smallest subnormal.
    if (random() % 8 == 0) value = std::nextafter(value, random() % 2 ? 1e300 : -1e300);
    const std::string want = referenceValueText(value);
    ASSERT_EQ(formatValue(value).view(), want) << std::hexfloat << value;
  }
  // 999999.99999999988 is the last double below 1000000: it must keep the plain form and all its
  // digits instead of rounding up to 1e+06.
  for (double value :
       {0.001, 0.00099999999999999999, 999999.99999999, 999999.5, 0.1, 0.2, 0.3, 1.0000000000000002,
        524288.00000001, 999999.99999999988, 123456.12345678, 1e-3 * 7, 36.6, 45.5, -45.5}) {
    EXPECT_EQ(formatValue(value).view(), referenceValueText(value)) << std::hexfloat << value;
  }
}

using FormatValueCommaLocale = platform::test::CommaDecimalLocale;

TEST_F(FormatValueCommaLocale, ValuesKeepThePoint) {
  // Without a comma locale in force the checks below would pass and prove nothing, so the test
  // stops here.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(formatValue(45.5).view(), "45.5");
  EXPECT_EQ(formatValue(1200000).view(), "1.2e+06");
  EXPECT_EQ(formatValue(1200).view(), "1200.0");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()).view(), "-Inf");
}

// Each raw text serves both as help and as label value, which shows where the two differ:
// backslash and newline are escaped in both, the double quote only in label values, tab and
// carriage return in neither. Backslash, quote, newline thus become five characters in the help
// and six in the label value.
TEST(RenderFamily, EscapesHelpAndLabelValues) {
  struct Case {
    const char* raw;
    const char* help;
    const char* label;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"a\nb", "a\\nb", "a\\nb"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"tab\there\rcr", "tab\there\rcr", "tab\there\rcr"},
      {"\\\"\n", "\\\\\"\\n", "\\\\\\\"\\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // The snapshot is made by hand, so the text reaches renderFamily without passing the checks of
    // gatherFamilies.
    FamilySnapshot family{"m", c.raw, MetricKind::kGauge, {{{{"l", c.raw}}, 1}}};
    std::string out;
    renderFamily(family, out);
    EXPECT_EQ(out, std::string("# HELP m ") + c.help + "\n# TYPE m gauge\nm{l=\"" + c.label +
                       "\"} 1.0\n");
  }
}

// The text already in the string must survive: renderFamily appends, and gatherText relies on that
// to put several families into one string. A series without labels gets no braces.
TEST(RenderFamily, SeriesWithAndWithoutLabels) {
  FamilySnapshot family{"m", "h", MetricKind::kGauge, {{{}, 2}, {{{"a", "x"}, {"b", "y"}}, 0.5}}};
  std::string out = "before\n";
  renderFamily(family, out);
  EXPECT_EQ(out, "before\n# HELP m h\n# TYPE m gauge\nm 2.0\nm{a=\"x\",b=\"y\"} 0.5\n");
}

// Gathers and renders the whole registry, or returns the failure's text behind "failed: ".
std::string gatherText(const Registry& registry) {
  auto families = gatherFamilies(registry);
  // A failure replaces the whole text. Rendered families start with "# HELP", so the prefix cannot
  // be mistaken for one.
  if (!families.ok()) return "failed: " + families.status().message();
  std::string out;
  for (const FamilySnapshot& family : families.value()) renderFamily(family, out);
  return out;
}

// The order is by unsigned bytes: capitals come before small letters, "a" before "a_b", and the
// two-byte letter starting with 0xC3 after all ASCII. A family to which no series was added leaves
// not even its HELP line.
TEST(GatherFamilies, OrdersFamiliesAndSeriesAndDropsEmptyFamilies) {
  Registry registry;
  GaugeFamily& s = registry.addFamily("s", "h", {"l"});
  for (const char* value : {"b", "", "a", "\xc3\xa9", "ab", "B"}) s.add({value}).set(1);
  registry.addFamily("empty", "h", {"l"});
  registry.addGauge("S", "h").set(2);
  registry.addGauge("a_b", "h").set(3);
  registry.addGauge("a", "h").set(4);
  // Label pairs are ordered by name, and series compared in that order.
  GaugeFamily& t = registry.addFamily("t", "h", {"z", "a"});
  // Values are given in the declared order, z then a. Once the pairs are ordered by name, the
  // series with a="1" comes first, although it was added second and has the larger z.
  t.add({"1", "2"}).set(5);
  t.add({"2", "1"}).set(6);
  EXPECT_EQ(gatherText(registry),
            "# HELP S h\n# TYPE S gauge\nS 2.0\n"
            "# HELP a h\n# TYPE a gauge\na 4.0\n"
            "# HELP a_b h\n# TYPE a_b gauge\na_b 3.0\n"
            "# HELP s h\n# TYPE s gauge\n"
            "s{l=\"\"} 1.0\ns{l=\"B\"} 1.0\ns{l=\"a\"} 1.0\ns{l=\"ab\"} 1.0\ns{l=\"b\"} 1.0\n"
            "s{l=\"\xc3\xa9\"} 1.0\n"
            "# HELP t h\n# TYPE t gauge\nt{a=\"1\",z=\"2\"} 6.0\nt{a=\"2\",z=\"1\"} 5.0\n");
}

// Three families share a name and yield one HELP and one TYPE line. The number of labels counts
// before their names: by name alone, the series that starts with k would precede the one with only
// l.
TEST(GatherFamilies, MergesFamiliesOfOneNameWithFewerLabelsFirst) {
  Registry registry;
  registry.addFamily("x", "h", {"l"}).add({""}).set(1);
  registry.addGauge("x", "h").set(2);
  registry.addFamily("x", "h", {"k", "l"}).add({"", ""}).set(3);
  EXPECT_EQ(gatherText(registry),
            "# HELP x h\n# TYPE x gauge\nx 2.0\nx{l=\"\"} 1.0\nx{k=\"\",l=\"\"} 3.0\n");
}

TEST(GatherFamilies, Checks) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> build;
    const char* failure;  // a part of the failure's text, or null for success
  };
  // The returned function runs after this call has ended, so it must capture the two pointers by
  // copy; they point to literals, which stay valid.
  auto labelled = [](const char* labelName, const char* value) {
    return [=](Registry& r) { r.addFamily("m", "h", {labelName}).add({value}).set(1); };
  };
  const Case cases[] = {
      {"valid names", labelled("_a1", "v"), nullptr},
      {"capitals", labelled("A_b", "v"), nullptr},
      {"empty name", labelled("", "v"), "invalid label name \"\""},
      {"leading digit", labelled("1a", "v"), "invalid label name \"1a\""},
      {"two underscores", labelled("__a", "v"), "invalid label name \"__a\""},
      {"dash", labelled("a-b", "v"), "invalid label name"},
      {"colon", labelled("a:b", "v"), "invalid label name"},
      {"non-ASCII name", labelled("\xc3\xa9", "v"), "invalid label name"},
      {"empty family, bad name", [](Registry& r) { r.addFamily("m", "h", {"1"}); }, nullptr},
      {"repeated label",
       [](Registry& r) {
         r.addFamily("m", "h", {"a", "a"}).add({"1", "2"}).set(1);
       },
       "repeated label name \"a\""},
      {"UTF-8 two, three, four bytes", labelled("l", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
       nullptr},
      {"UTF-8 highest", labelled("l", "\xf4\x8f\xbf\xbf"), nullptr},
      {"overlong", labelled("l", "\xc0\xaf"), "not valid UTF-8"},
      {"overlong three bytes", labelled("l", "\xe0\x80\xaf"), "not valid UTF-8"},
      {"surrogate", labelled("l", "\xed\xa0\x80"), "not valid UTF-8"},
      {"truncated", labelled("l", "a\xe2\x82"), "not valid UTF-8"},
      {"beyond U+10FFFF", labelled("l", "\xf4\x90\x80\x80"), "not valid UTF-8"},
      {"lone continuation", labelled("l", "\x80"), "not valid UTF-8"},
      {"0xFF", labelled("l", "\xff"), "not valid UTF-8"},
      {"repeated series",
       [](Registry& r) {
         // Each of the two families is valid alone; the repetition shows only when families of one
         // name are merged.
         r.addFamily("m", "h", {"a"}).add({"1"}).set(1);
         r.addFamily("m", "h", {"a"}).add({"1"}).set(2);
       },
       "repeated series {a=\"1\"}"},
      {"repeated series, names in another order",
       [](Registry& r) {
         // The two series differ as written but are equal once their pairs are ordered by name:
         // a="1", b="2" in both.
         r.addFamily("m", "h", {"a", "b"}).add({"1", "2"}).set(1);
         r.addFamily("m", "h", {"b", "a"}).add({"2", "1"}).set(2);
       },
       "repeated series"},
      {"same values under other names",
       [](Registry& r) {
         r.addFamily("m", "h", {"a"}).add({"1"}).set(1);
         r.addFamily("m", "h", {"b"}).add({"1"}).set(2);
       },
       nullptr},
      {"help differs",
       [](Registry& r) {
         // The merged family has a single HELP line, so two help texts for one name cannot both be
         // kept.
         r.addGauge("m", "one").set(1);
         r.addFamily("m", "two", {"a"}).add({"1"}).set(1);
       },
       "help or kind differs"},
      {"every failure is listed",
       [](Registry& r) {
         // The expected text spans both families, so gathering must go on after the first failure
         // and join the messages with "; ".
         r.addFamily("m", "h", {"1a"}).add({"ok"}).set(1);
         r.addFamily("n", "h", {"l"}).add({"\xff"}).set(1);
       },
       "family m: invalid label name \"1a\"; family n: value of label \"l\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    c.build(registry);
    const std::string text = gatherText(registry);
    if (c.failure == nullptr) {
      // Searching backwards from position 0 can match only at the very start, so this asks whether
      // the text begins with the prefix.
      EXPECT_EQ(text.rfind("failed: ", 0), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.failure), std::string::npos) << text;
    }
  }
}

// The text of the template against gatherFamilies and renderFamily, after every change.
::testing::AssertionResult sameAsGatherAndRender(ExpositionText& text, const Registry& registry) {
  const std::string want = gatherText(registry);
  const platform::Result<std::string_view> got = text.render(registry);
  // The view does not own its bytes, so they are copied for the comparison and the message. A
  // failure is put in the form gatherText uses, which makes the failure texts part of the
  // comparison.
  const std::string gotText =
      got.ok() ? std::string(got.value()) : "failed: " + got.status().message();
  if (gotText == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "template:\n" << gotText << "\ngathered:\n" << want;
}

// Label values and values that records bring, awkward ones included.
struct RecordPool {
  // The tests also draw from this generator directly, so adding or removing a draw anywhere
  // changes all the records that follow.
  std::mt19937_64 random{20240613};

  std::string label() {
    static const char* const kLabels[] = {"",
                                          "red",
                                          "solid",
                                          "1.2.3",
                                          "a\\b",
                                          "say \"hi\"",
                                          "two\nlines",
                                          "tab\there\rcr",
                                          "\\\"\n",
                                          "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                          "\xef\xbf\xbd",
                                          "ab",
                                          "B"};
    // Now and then a text that is not UTF-8, which the JSON reader never gives but the
    // gathering refuses.
    if (random() % 512 == 0) return "bad \xc3";
    switch (random() % 16) {
      case 0:
        // One byte repeated up to 70000 times. A quote, backslash or newline takes two characters
        // once escaped, so such a value can grow to 140000.
        return std::string(1 + random() % 70000, "x\"\\\n"[random() % 4]);
      case 1: {
        std::string mixed;
        // Joins up to 39 of the fixed texts, so bytes to escape fall at varying places; with none
        // drawn the value is empty.
        for (int i = static_cast<int>(random() % 40); i > 0; --i)
          mixed += kLabels[random() % std::size(kLabels)];
        return mixed;
      }
      default:
        return kLabels[random() % std::size(kLabels)];
    }
  }

  double value() {
    static const double kValues[] = {0,
                                     -0.0,
                                     1,
                                     -1,
                                     1200,
                                     999999,
                                     1000000,
                                     45.5,
                                     -12.25,
                                     0.0001,
                                     1e-05,
                                     5e-324,
                                     1.7976931348623157e308,
                                     9007199254740993.0};
    switch (random() % 6) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return random() % 2 ? std::numeric_limits<double>::infinity()
                            : -std::numeric_limits<double>::infinity();
      case 2:
        // Any bit pattern at all, so NaNs with unusual payloads and subnormals occur too.
        return std::bit_cast<double>(random());
      case 3:
        return static_cast<double>(random() % 1000000) / std::pow(10.0, random() % 6);
      default:
        return kValues[random() % std::size(kValues)];
    }
  }
};

// The publisher's four families, record after record.
TEST(ExpositionText, SameTextAsGatherAndRenderForManyRecords) {
  Registry registry;
  // The references are kept while more families are added, so the registry must leave existing
  // families where they are.
  GaugeFamily& fans = registry.addFamily("blade_fan_speed_rpm", "Current speed", {"fan"});
  Gauge& temperature = registry.addGauge("blade_temperature_celcius", "Current temperature");
  GaugeFamily& version = registry.addFamily("blade_firmware_version", "Version\n\\", {"version"});
  GaugeFamily& colours = registry.addFamily("blade_colours", "Colours", {"colour", "sequence"});
  RecordPool pool;
  // One object renders all 40000 records, so anything left over from an earlier record would show
  // as a difference.
  ExpositionText text;
  for (int record = 0; record < 20000; ++record) {
    fans.add({"1"}).set(pool.value());
    fans.add({"2"}).set(pool.value());
    temperature.set(pool.value());
    // The label value is itself the data here: without clearing, the series of earlier records
    // would stay in the text. The fans keep their labels and just get new values.
    version.clear();
    version.add({pool.label()}).set(1);
    colours.clear();
    colours.add({pool.label(), pool.label()}).set(1);
    // Stops at the first difference, since each message holds both texts in full and these can be
    // very long.
    ASSERT_TRUE(sameAsGatherAndRender(text, registry)) << "record " << record;
  }
  // Texts that mostly keep their lengths from one record to the next, as a proxy's do, now and
  // then with a byte to escape or a value that leaves the quick ways.
  for (int record = 0; record < 20000; ++record) {
    // Equal raw length does not mean equal written length: "a\nb" and "red" both have three bytes,
    // but the first takes four once escaped. The last two words differ in one byte only.
    static const char* const kWords[] = {"red",       "tan",   "a\nb", "ab\"",
                                         "\xc3\xa9x", "1.2.3", "1.2.4"};
    // From 1000 to 9999, so the text has six characters each time, such as "1300.0". The
    // temperature below runs from 10.0 to 99.9 and has four.
    fans.add({"1"}).set(static_cast<double>(1000 + pool.random() % 9000));
    fans.add({"2"}).set(pool.random() % 64 ? 1300 : pool.value());
    temperature.set(static_cast<double>(100 + pool.random() % 900) / 10);
    version.clear();
    version.add({kWords[pool.random() % std::size(kWords)]}).set(1);
    colours.clear();
    colours.add({kWords[pool.random() % std::size(kWords)], "solid"}).set(1);
    ASSERT_TRUE(sameAsGatherAndRender(text, registry)) << "record " << record;
  }
}

// Registries of one shape that take turns, one of them made anew at the same address: each call
// gives the text of the registry it is given.
TEST(ExpositionText, RegistriesOfTheSameShapeTakingTurns) {
  // The optional lets emplace destroy this registry and build another in the same storage.
  std::optional<Registry> first(std::in_place);
  Registry second;
  first->addFamily("a", "first", {"l"}).add({"1"}).set(1);
  second.addFamily("b", "second", {"k"}).add({"2"}).set(2);
  ExpositionText text;
  for (int turn = 0; turn < 4; ++turn) {
    EXPECT_TRUE(sameAsGatherAndRender(text, *first));
    EXPECT_TRUE(sameAsGatherAndRender(text, second));
  }
  // Proves that the new registry has the old one's address, which is the point of the last check:
  // an address alone cannot tell the two apart.
  const Registry* const before = &*first;
  first.emplace();
  ASSERT_EQ(&*first, before);
  first->addFamily("c", "third", {"j"}).add({"3"}).set(3);
  EXPECT_TRUE(sameAsGatherAndRender(text, *first));
}

// A registry whose shape changes under the template: series come and go, families are added, label
// values change order or stop being UTF-8, and another registry takes turns with it.
TEST(ExpositionText, SameTextAsGatherAndRenderWhenTheShapeChanges) {
  Registry registry;
  Registry other;
  other.addGauge("o", "other").set(1);
  // The pointers are used throughout the loop while it adds families, so they must stay valid as
  // the registry grows. Two of the families share the name "m" and are merged in the text.
  std::vector<GaugeFamily*> families = {&registry.addFamily("m", "h", {"l"}),
                                        &registry.addFamily("c", "h", {"z", "a"}),
                                        &registry.addFamily("m", "h", {"k", "l"})};
  registry.addGauge("g", "h").set(3);
  RecordPool pool;
  ExpositionText text;
  for (int step = 0; step < 20000; ++step) {
    GaugeFamily& family = *families[pool.random() % families.size()];
    // Now and then a label value that is not UTF-8, which fails until its family is emptied.
    const std::string a = pool.random() % 64 ? std::string(1, "xyz"[pool.random() % 3]) : "\xff";
    const std::string b = std::string(1, "xyz"[pool.random() % 3]);
    // Four of the eleven outcomes change the shape or switch registries; the other seven add a
    // series or set its value.
    switch (pool.random() % 11) {
      case 0:
        family.clear();
        break;
      case 1:
        // Emptied and filled again within one record: as many series as before, maybe with
        // other label values or in another order.
        for (size_t n = family.seriesCount(), i = (family.clear(), 0); i < n; ++i) {
          const std::string c = pool.random() % 16 ? std::string(1, "xyz"[pool.random() % 3]) : a;
          // A series needs one value for each label name, and the families here have one or two.
          if (family.labelNames().size() == 1) {
            family.add({c}).set(pool.value());
          } else {
            family.add({c, b}).set(pool.value());
          }
        }
        break;
      case 2:
        // At most five families join the first three. A new one is empty and so absent from the
        // text until a series is added. Another "m" lists its labels as l, k, so it can repeat a
        // series of the family with k, l and make the gathering fail.
        if (families.size() < 8) {
          families.push_back(
              &registry.addFamily(std::string(1, "abmz"[pool.random() % 4]), "h", {"l", "k"}));
        }
        break;
      case 3:
        // The shared template renders the other registry here and returns to the first one at the
        // end of the same step.
        ASSERT_TRUE(sameAsGatherAndRender(text, other)) << "step " << step;
        break;
      default:
        if (family.labelNames().size() == 1) {
          family.add({a}).set(pool.value());
        } else {
          family.add({a, b}).set(pool.value());
        }
        break;
    }
    // Steps whose gathering fails are compared as well, so the template must give the same failure
    // and then the right text again once the cause is cleared.
    ASSERT_TRUE(sameAsGatherAndRender(text, registry)) << "step " << step;
  }
}

}  // namespace
}  // namespace metrics
