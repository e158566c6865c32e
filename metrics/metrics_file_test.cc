// Tests of the metrics file: value texts, escaping, gathering checks and order, and the
// replacement against the real kernel in a fresh directory, with faults injected through FileOps.
#include "metrics/metrics_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include "platform/system_error_text.h"
#include "platform/test_support.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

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
  auto labelled = [](const char* label_name, const char* value) {
    return [=](Registry& r) { r.addFamily("m", "h", {label_name}).add({value}).set(1); };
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

using platform::test::TempDir;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Whether `name` is `before`, nine digits and `after`.
bool isTempName(std::string_view name, std::string_view before, std::string_view after) {
  if (name.size() != before.size() + 9 + after.size()) return false;
  if (!name.starts_with(before) || !name.ends_with(after)) return false;
  const std::string_view digits = name.substr(before.size(), 9);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Real calls, recording the names opened, with one step made to fail on request.
class FaultyOps : public FileOps {
 public:
  enum Step { kNothing, kOpen, kWrite, kClose, kChmod, kRename };
  Step fail = kNothing;
  int error = EIO;
  int failing_write = 1;  // which write fails, counted from 1
  size_t max_write = SIZE_MAX;
  int interrupt_open = 0;   // opens that report EINTR first
  int interrupt_write = 0;  // writes that report EINTR first
  std::vector<std::string> opened;
  int writes = 0;

  int open(const char* path, int flags, mode_t mode) override {
    opened.push_back(path);
    if (interrupt_open > 0 && interrupt_open--) return failWith(EINTR);
    if (fail == kOpen) return failWith(error);
    return FileOps::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (interrupt_write > 0 && interrupt_write--) return failWith(EINTR);
    if (fail == kWrite && ++writes == failing_write) return failWith(error);
    return FileOps::write(fd, data, std::min(size, max_write));
  }
  int close(int fd) override {
    const int r = FileOps::close(fd);  // the descriptor goes either way, as on Linux
    return fail == kClose ? failWith(error) : r;
  }
  int chmod(const char* path, mode_t mode) override {
    return fail == kChmod ? failWith(error) : FileOps::chmod(path, mode);
  }
  int rename(const char* from, const char* to) override {
    return fail == kRename ? failWith(error) : FileOps::rename(from, to);
  }

 private:
  static int failWith(int e) {
    errno = e;
    return -1;
  }
};

class ReplaceFile : public ::testing::Test {
 protected:
  ReplaceFile() {
    registry_.addGauge("b", "h").set(2);
    registry_.addGauge("a", "h").set(1);
    GaugeFamily& c = registry_.addFamily("c", "h", {"l"});
    c.add({"y"}).set(4);
    c.add({"x"}).set(3);
  }

  static constexpr const char* kText =
      "# HELP a h\n# TYPE a gauge\na 1.0\n"
      "# HELP b h\n# TYPE b gauge\nb 2.0\n"
      "# HELP c h\n# TYPE c gauge\nc{l=\"x\"} 3.0\nc{l=\"y\"} 4.0\n";

  platform::Status replace(const std::string& path) {
    return MetricsFileWriter(path, ops_).replace(registry_);
  }

  TempDir dir_;
  Registry registry_;
  FaultyOps ops_;
};

TEST_F(ReplaceFile, WritesAFileOfMode0644WhateverTheUmaskAndTheOldFile) {
  const std::string path = dir_ / "m.prom";
  writeFile(path, "old");
  ::chmod(path.c_str(), 0600);
  ASSERT_EQ(::link(path.c_str(), (dir_ / "other").c_str()), 0);
  const mode_t old_mask = ::umask(077);
  const platform::Status status = replace(path);
  ::umask(old_mask);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(readFile(path), kText);
  EXPECT_EQ(modeOf(path), S_IFREG | 0644);
  EXPECT_EQ(readFile(dir_ / "other"), "old");  // a new file, not the old one rewritten
  EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"m.prom", "other"}));
  ASSERT_EQ(ops_.opened.size(), 1u);
  EXPECT_TRUE(isTempName(ops_.opened[0], dir_ / "m.prom", "")) << ops_.opened[0];
}

TEST_F(ReplaceFile, ReplacesASymbolicLinkNotItsTarget) {
  writeFile(dir_ / "target", "old");
  ASSERT_EQ(::symlink("target", (dir_ / "m").c_str()), 0);
  ASSERT_TRUE(replace(dir_ / "m").ok());
  EXPECT_TRUE(S_ISREG(modeOf(dir_ / "m")));
  EXPECT_EQ(readFile(dir_ / "m"), kText);
  EXPECT_EQ(readFile(dir_ / "target"), "old");
}

TEST_F(ReplaceFile, TemporaryNames) {
  struct Case {
    const char* base;
    const char* before;  // the temporary name around its digits
    const char* after;
  };
  const Case cases[] = {
      {"m.prom", "m.prom", ""},
      {"node*.prom", "node", ".prom"},
      {"a*b*c", "a*b", "c"},
      {"*", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ops_.opened.clear();
    // Written through a messy but equivalent directory part.
    ASSERT_TRUE(replace(dir_.path() + "//./" + c.base).ok());
    EXPECT_EQ(readFile(dir_ / c.base), kText);
    ASSERT_EQ(ops_.opened.size(), 1u);
    EXPECT_TRUE(isTempName(ops_.opened[0], dir_ / c.before, c.after)) << ops_.opened[0];
  }
}

// Each case leaves nothing in the directory but what was there before.
TEST_F(ReplaceFile, PathsThatCannotBeWritten) {
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* failure;
    size_t opens;
  };
  const Case cases[] = {
      {"missing directory", dir_ / "none/m", "no such file or directory", 1},
      {"a directory", dir_ / "sub", nullptr, 1},
      {"ends in a slash", dir_ / "sub/", nullptr, 1},
      {"a file as directory", dir_ / "file/m", "not a directory", 1},
      {"name too long", dir_ / std::string(250, 'x'), "file name too long", 1},
      {"root", "/", nullptr, 0},
  };
  writeFile(dir_ / "file", "old");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops_.opened.clear();
    const platform::Status status = replace(c.path);
    EXPECT_FALSE(status.ok());
    if (c.failure != nullptr) {
      EXPECT_NE(status.message().find(c.failure), std::string::npos) << status.message();
    }
    EXPECT_EQ(ops_.opened.size(), c.opens);
    EXPECT_EQ(listDir(dir_.path()), (std::vector<std::string>{"file", "sub"}));
    EXPECT_TRUE(listDir(dir_ / "sub").empty());
    EXPECT_EQ(readFile(dir_ / "file"), "old");
  }
}

TEST_F(ReplaceFile, EmptyPathCreatesAndRemovesATemporaryFileInTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const platform::Status status = replace("");
  const std::vector<std::string> left = listDir(".");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_FALSE(status.ok());
  ASSERT_EQ(ops_.opened.size(), 1u);
  EXPECT_TRUE(isTempName(ops_.opened[0], ".", "")) << ops_.opened[0];
  EXPECT_TRUE(left.empty());
}

TEST_F(ReplaceFile, NoDirectoryPartMeansTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const platform::Status status = replace("m");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(readFile(dir_ / "m"), kText);
  ASSERT_EQ(ops_.opened.size(), 1u);
  EXPECT_TRUE(isTempName(ops_.opened[0], "m", "")) << ops_.opened[0];
}

// A failure at any step leaves the old file as it was and no temporary file; the next call, with
// the fault gone, succeeds.
TEST_F(ReplaceFile, EachStepFailing) {
  struct Case {
    const char* name;
    FaultyOps::Step step;
    int failing_write;
    int error;
  };
  const Case cases[] = {
      {"create", FaultyOps::kOpen, 0, EACCES},      {"first write", FaultyOps::kWrite, 1, ENOSPC},
      {"last write", FaultyOps::kWrite, 3, EDQUOT}, {"close", FaultyOps::kClose, 0, EIO},
      {"chmod", FaultyOps::kChmod, 0, EPERM},       {"rename", FaultyOps::kRename, 0, EBUSY},
  };
  const std::string path = dir_ / "m";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "old");
    ops_ = FaultyOps();
    ops_.fail = c.step;
    ops_.failing_write = c.failing_write;
    ops_.error = c.error;
    const platform::Status status = replace(path);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find(platform::errnoText(c.error)), std::string::npos)
        << status.message();
    EXPECT_EQ(readFile(path), "old");
    EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"m"});

    ops_.fail = FaultyOps::kNothing;
    ASSERT_TRUE(replace(path).ok());
    EXPECT_EQ(readFile(path), kText);
    EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"m"});
  }
}

TEST_F(ReplaceFile, ShortAndInterruptedCallsAreContinued) {
  ops_.max_write = 7;
  ops_.interrupt_open = 2;
  ops_.interrupt_write = 2;
  ASSERT_TRUE(replace(dir_ / "m").ok());
  EXPECT_EQ(readFile(dir_ / "m"), kText);
  EXPECT_EQ(ops_.opened.size(), 3u);
  EXPECT_EQ(ops_.opened[0], ops_.opened[2]);  // retried under the same name
}

TEST_F(ReplaceFile, AFailedCheckWritesNothing) {
  registry_.addFamily("d", "h", {"__reserved"}).add({"v"}).set(1);
  writeFile(dir_ / "m", "old");
  const platform::Status status = replace(dir_ / "m");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(ops_.opened.size(), 1u);
  EXPECT_EQ(readFile(dir_ / "m"), "old");
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"m"});
}

std::vector<std::string> drawNames(uint32_t seed, const std::string& prefix, int count) {
  TempNameGenerator names(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    char digits[9];
    names.draw(digits);
    out.push_back(prefix + std::string(digits, 9));
  }
  return out;
}

TEST_F(ReplaceFile, ClashingNamesAreSkipped) {
  const std::vector<std::string> expected = drawNames(42, dir_ / "m", 4);
  for (int i = 0; i < 3; ++i) writeFile(expected[i], "someone else's");
  TempNameGenerator names(42);
  ASSERT_TRUE(MetricsFileWriter(dir_ / "m", ops_, names).replace(registry_).ok());
  EXPECT_EQ(ops_.opened, expected);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(expected[i]), "someone else's");
  EXPECT_EQ(readFile(dir_ / "m"), kText);
}

TEST_F(ReplaceFile, TenThousandClashesFailWithTheLastClash) {
  ops_.fail = FaultyOps::kOpen;
  ops_.error = EEXIST;
  TempNameGenerator names(7);
  const platform::Status status = MetricsFileWriter(dir_ / "m", ops_, names).replace(registry_);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find(platform::errnoText(EEXIST)), std::string::npos);
  ASSERT_EQ(ops_.opened.size(), 10000u);
  // The first eleven names follow the seed; after the eleventh clash the generator is seeded
  // afresh (a chance match of the twelfth is one in a billion).
  const std::vector<std::string> seeded = drawNames(7, dir_ / "m", 12);
  EXPECT_EQ(std::vector<std::string>(ops_.opened.begin(), ops_.opened.begin() + 11),
            std::vector<std::string>(seeded.begin(), seeded.begin() + 11));
  EXPECT_NE(ops_.opened[11], seeded[11]);
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST(TempNameGenerator, NineDigitsWithLeadingZerosKept) {
  TempNameGenerator names(1);
  bool leading_zero = false;
  for (int i = 0; i < 1000; ++i) {
    char digits[10] = {};
    names.draw(digits);
    ASSERT_TRUE(isTempName(digits, "", "")) << digits;
    leading_zero |= digits[0] == '0';
  }
  EXPECT_TRUE(leading_zero);
}

}  // namespace
}  // namespace metrics
