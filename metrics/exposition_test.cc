// Tests of the metrics file's text: value texts, escaping, gathering checks and order.
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "platform/test_support.h"

namespace metrics {
namespace {

TEST(FormatValue, Table) {
  struct Case {
    double value;
    const char* want;
  };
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
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text(formatValue(value).view());
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    // -0 is written "0.0" on purpose.
    if (value == 0) continue;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value)) << text;
  }
}

using FormatValueCommaLocale = platform::test::CommaDecimalLocale;

TEST_F(FormatValueCommaLocale, ValuesKeepThePoint) {
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(formatValue(45.5).view(), "45.5");
  EXPECT_EQ(formatValue(1200000).view(), "1.2e+06");
  EXPECT_EQ(formatValue(1200).view(), "1200.0");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()).view(), "-Inf");
}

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
    FamilySnapshot family{"m", c.raw, MetricKind::kGauge, {{{{"l", c.raw}}, 1}}};
    std::string out;
    renderFamily(family, out);
    EXPECT_EQ(out, std::string("# HELP m ") + c.help + "\n# TYPE m gauge\nm{l=\"" + c.label +
                       "\"} 1.0\n");
  }
}

TEST(RenderFamily, SeriesWithAndWithoutLabels) {
  FamilySnapshot family{"m", "h", MetricKind::kGauge, {{{}, 2}, {{{"a", "x"}, {"b", "y"}}, 0.5}}};
  std::string out = "before\n";
  renderFamily(family, out);
  EXPECT_EQ(out, "before\n# HELP m h\n# TYPE m gauge\nm 2.0\nm{a=\"x\",b=\"y\"} 0.5\n");
}

// Gathers and renders the whole registry, or returns the failure's text behind "failed: ".
std::string gatherText(const Registry& registry) {
  auto families = gatherFamilies(registry);
  if (!families.ok()) return "failed: " + families.status().message();
  std::string out;
  for (const FamilySnapshot& family : families.value()) renderFamily(family, out);
  return out;
}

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
         r.addFamily("m", "h", {"a"}).add({"1"}).set(1);
         r.addFamily("m", "h", {"a"}).add({"1"}).set(2);
       },
       "repeated series {a=\"1\"}"},
      {"repeated series, names in another order",
       [](Registry& r) {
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
         r.addGauge("m", "one").set(1);
         r.addFamily("m", "two", {"a"}).add({"1"}).set(1);
       },
       "help or kind differs"},
      {"every failure is listed",
       [](Registry& r) {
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
      EXPECT_EQ(text.rfind("failed: ", 0), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.failure), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace metrics
