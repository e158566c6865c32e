// Tests of the registry: get-or-create by label values, emptying, and buffers kept across records.
#include "metrics/registry.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

// The word-wise comparison must see a difference in every byte, at every length it handles.
TEST(SameText, AgreesWithEqualityForEverySizeAndEveryByte) {
  for (size_t n = 0; n <= 20; ++n) {
    SCOPED_TRACE(n);
    std::string a;
    for (size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i);
    std::string b = a;
    EXPECT_TRUE(sameText(a, b));
    for (size_t i = 0; i < n; ++i) {
      b[i] ^= 0x20;
      EXPECT_FALSE(sameText(a, b)) << "byte " << i;
      b[i] ^= 0x20;
    }
    EXPECT_FALSE(sameText(a, a + "x"));
  }
}

TEST(GaugeFamily, SeriesAreFoundByTheirLabelValues) {
  Registry registry;
  GaugeFamily& colours = registry.addFamily("c", "h", {"colour", "sequence"});
  colours.add({"red", "solid"}).set(1);
  colours.add({"red", "blink"}).set(2);
  colours.add({"red", "solid"}).set(3);  // the same series again
  ASSERT_EQ(colours.seriesCount(), 2u);
  EXPECT_EQ(colours.series(0).labelValues, (std::vector<std::string>{"red", "solid"}));
  EXPECT_EQ(colours.series(0).gauge.value(), 3);
  EXPECT_EQ(colours.series(1).gauge.value(), 2);
}

TEST(GaugeFamily, ClearRemovesEverySeriesAndNewOnesStartAtZero) {
  Registry registry;
  GaugeFamily& version = registry.addFamily("v", "h", {"version"});
  version.add({"1.2.3"}).set(7);
  version.add({"1.2.4"}).set(8);
  version.clear();
  EXPECT_EQ(version.seriesCount(), 0u);
  // A reused slot must not bring back the old value or the old, longer label text.
  EXPECT_EQ(version.add({"9"}).value(), 0);
  ASSERT_EQ(version.seriesCount(), 1u);
  EXPECT_EQ(version.series(0).labelValues, std::vector<std::string>{"9"});
}

// The memory a huge label value took goes back once a small one takes its slot.
TEST(GaugeFamily, AReusedSlotGivesBackWhatAHugeValueTook) {
  Registry registry;
  GaugeFamily& version = registry.addFamily("v", "h", {"version"});
  version.add({std::string(16 << 20, 'x')}).set(1);
  version.clear();
  version.add({"1.2.3"}).set(2);
  EXPECT_EQ(version.series(0).labelValues, std::vector<std::string>{"1.2.3"});
  EXPECT_LT(version.series(0).labelValues[0].capacity(), size_t{1} << 20);
}

// setOnly() is clear() then add().set(), whatever the family held before.
TEST(GaugeFamily, SetOnlyLeavesExactlyTheOneSeries) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
  };
  const Case cases[] = {
      {"empty", {}},
      {"the same series alone", {{"red", "solid"}}},
      {"another series alone", {{"red", "blink"}}},
      {"a longer label before", {{"reddish", "solid"}}},
      {"the same series among others", {{"blue", "solid"}, {"red", "solid"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry registry;
    GaugeFamily& colours = registry.addFamily("c", "h", {"colour", "sequence"});
    for (const auto& [colour, sequence] : c.before) colours.add({colour, sequence}).set(7);
    colours.setOnly({"red", "solid"}, 1);
    ASSERT_EQ(colours.seriesCount(), 1u);
    EXPECT_EQ(colours.series(0).labelValues, (std::vector<std::string>{"red", "solid"}));
    EXPECT_EQ(colours.series(0).gauge.value(), 1);
  }
}

TEST(Registry, KeepsRegistrationOrderAndGaugesHoldOneUnlabelledSeries) {
  Registry registry;
  registry.addFamily("b", "first", {"x"});
  Gauge& gauge = registry.addGauge("a", "second");
  ASSERT_EQ(registry.familyCount(), 2u);
  EXPECT_EQ(registry.family(0).name(), "b");
  EXPECT_EQ(registry.family(1).help(), "second");
  EXPECT_EQ(registry.family(1).seriesCount(), 1u);
  EXPECT_TRUE(registry.family(1).series(0).labelValues.empty());
  gauge.set(4.5);
  EXPECT_EQ(registry.family(1).series(0).gauge.value(), 4.5);
}

}  // namespace
}  // namespace metrics
