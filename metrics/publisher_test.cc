// Tests of the publisher: the file each record leaves, the invalid-value lines, and which series
// survive from one record to the next.
#include "metrics/publisher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/event_loop.h"
#include "platform/test_support.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// The file for one record, from the texts of its five series lines.
std::string fileFor(const std::string& colours, const std::string& fan1, const std::string& fan2,
                    const std::string& version, const std::string& temp) {
  // Families stand in name order here, not in the order Publisher registers them (fan speed,
  // temperature, version, colours). `colours` is the whole label list with its quotes, while
  // `version` is only the text between the quotes, so a caller passes both already escaped.
  return "# HELP blade_colours The currently configured colours for the Blade LED strip\n"
         "# TYPE blade_colours gauge\n"
         "blade_colours{" +
         colours +
         "} 1.0\n"
         "# HELP blade_fan_speed_rpm Current speed of the fan in the blade chassis\n"
         "# TYPE blade_fan_speed_rpm gauge\n"
         "blade_fan_speed_rpm{fan=\"1\"} " +
         fan1 +
         "\n"
         "blade_fan_speed_rpm{fan=\"2\"} " +
         fan2 +
         "\n"
         "# HELP blade_firmware_version The firmware version currently deployed to the blade\n"
         "# TYPE blade_firmware_version gauge\n"
         "blade_firmware_version{version=\"" +
         version +
         "\"} 1.0\n"
         "# HELP blade_temperature_celcius Current temperature of the blade chassis\n"
         "# TYPE blade_temperature_celcius gauge\n"
         "blade_temperature_celcius " +
         temp + "\n";
}

using platform::test::withoutTimes;

// One Publisher serves all the records of a test, so its series and its last logged failure carry
// over from one publish to the next; each test starts with a fresh one and no file.
class PublisherTest : public ::testing::Test {
 protected:
  // Publishes `payload` and returns what it logged.
  std::string publish(const ProxyPayload& payload) {
    testing::internal::CaptureStderr();
    const platform::Status status = publisher_.publish(payload);
    // The expected logs show a "|" where the line's time stood, so they compare equal at any hour.
    std::string log = withoutTimes(testing::internal::GetCapturedStderr());
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value; the log
    // still reaches the caller.
    EXPECT_TRUE(status.ok()) << status.message();
    return log;
  }

  // Binary mode compares the bytes as written. A file that cannot be opened reads as an empty
  // string, which matches none of the expected texts.
  std::string file() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The order of these members matters: each initializer reads the one before it, and destruction
  // in reverse ends the publisher before the directory.
  platform::test::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path path_ = dir_ / "zel.prom";
  Publisher publisher_{path_};
};

TEST_F(PublisherTest, WorkedExample) {
  EXPECT_EQ(publish({"1200", "1300", "45.5", "1.2.3", "red", "solid"}), "");
  const std::string want =
      "# HELP blade_colours The currently configured colours for the Blade LED strip\n"
      "# TYPE blade_colours gauge\n"
      "blade_colours{colour=\"red\",sequence=\"solid\"} 1.0\n"
      "# HELP blade_fan_speed_rpm Current speed of the fan in the blade chassis\n"
      "# TYPE blade_fan_speed_rpm gauge\n"
      "blade_fan_speed_rpm{fan=\"1\"} 1200.0\n"
      "blade_fan_speed_rpm{fan=\"2\"} 1300.0\n"
      "# HELP blade_firmware_version The firmware version currently deployed to the blade\n"
      "# TYPE blade_firmware_version gauge\n"
      "blade_firmware_version{version=\"1.2.3\"} 1.0\n"
      "# HELP blade_temperature_celcius Current temperature of the blade chassis\n"
      "# TYPE blade_temperature_celcius gauge\n"
      "blade_temperature_celcius 45.5\n";
  // Checks the literal itself before the file is compared with it: four families with two header
  // lines each, plus five series lines, make 13.
  ASSERT_EQ(want.size(), 639u);
  ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 13);
  EXPECT_EQ(file(), want);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0644));
}

TEST_F(PublisherTest, EmptyFieldsLogThreeLinesAndUseZero) {
  // The message ends in a space and logLine puts another between its parts, hence two spaces even
  // before an empty text.
  EXPECT_EQ(publish({}),
            "|Got invalid value for Fan1:  \n"
            "|Got invalid value for Fan2:  \n"
            "|Got invalid value for Temp:  \n");
  EXPECT_EQ(file(), fileFor("colour=\"\",sequence=\"\"", "0.0", "0.0", "", "0.0"));
}

TEST_F(PublisherTest, ConversionsOfEachField) {
  struct Case {
    const char* fan1;
    const char* fan2;
    const char* temp;
    const char* log;
    const char* fan1Text;
    const char* fan2Text;
    const char* tempText;
  };
  // Fans pass through int64 and then double: 9223372036854775807 is accepted but rounds to 2^63,
  // and 9007199254740993 (2^53 + 1) is a tie that goes to the even 9007199254740992. One more than
  // the int64 maximum is rejected and gives 0. For Temp, 1e-400 underflows to an accepted 0, while
  // 1e400 overflows and is logged.
  const Case cases[] = {
      {"-5", "+7", "35.5", "", "-5.0", "7.0", "35.5"},
      {"007", "9223372036854775807", "0x1.2p5", "", "7.0", "9.223372036854776e+18", "36.0"},
      {"9007199254740993", "1000000", "1e-400", "", "9.007199254740992e+15", "1e+06", "0.0"},
      {"12.5", "9223372036854775808", "1e400",
       "|Got invalid value for Fan1:  12.5\n"
       "|Got invalid value for Fan2:  9223372036854775808\n"
       "|Got invalid value for Temp:  1e400\n",
       "0.0", "0.0", "0.0"},
      {" 1200", "0x4B0", "nan",
       "|Got invalid value for Fan1:   1200\n|Got invalid value for Fan2:  0x4B0\n", "0.0", "0.0",
       "NaN"},
      {"1", "2", "-nan", "|Got invalid value for Temp:  -nan\n", "1.0", "2.0", "0.0"},
      {"1", "2", "+Infinity", "", "1.0", "2.0", "+Inf"},
      {"1", "2", "35,5", "|Got invalid value for Temp:  35,5\n", "1.0", "2.0", "0.0"},
      // The raw text is logged as it came, line feed and all.
      {"1\n2", "2", "0.0001", "|Got invalid value for Fan1:  1\n2\n", "0.0", "2.0", "0.0001"},
  };
  // The rows share the publisher, so a rejected number must overwrite the previous row's value:
  // Fan1 goes from 9.007199254740992e+15 to 0.0 at "12.5".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fan1) + " " + c.fan2 + " " + c.temp);
    EXPECT_EQ(publish({c.fan1, c.fan2, c.temp, "v", "c", "s"}), c.log);
    EXPECT_EQ(file(),
              fileFor("colour=\"c\",sequence=\"s\"", c.fan1Text, c.fan2Text, "v", c.tempText));
  }
}

TEST_F(PublisherTest, EachRecordReplacesWhatTheLastOneSet) {
  publish({"1500", "1600", "40", "1.2.3", "red", "solid"});
  // Fan1 must fall from 1500 to 0 rather than keep its old value, and the version 1.2.3 series
  // must vanish, since setOnly leaves a single series in the family.
  publish({"x", "1600", "40", "1.2.4", "red", "solid"});
  EXPECT_EQ(file(), fileFor("colour=\"red\",sequence=\"solid\"", "0.0", "1600.0", "1.2.4", "40.0"));
  publish({"1", "2", "3", "1.2.4", "red", "solid"});
  EXPECT_EQ(file(), fileFor("colour=\"red\",sequence=\"solid\"", "1.0", "2.0", "1.2.4", "3.0"));
  // In label values the quote, backslash and line feed are escaped, while the tab is written as it
  // is.
  publish({"1", "2", "3", "", "say \"hi\"\\\n", "\t"});
  EXPECT_EQ(file(),
            fileFor("colour=\"say \\\"hi\\\"\\\\\\n\",sequence=\"\t\"", "1.0", "2.0", "", "3.0"));
}

// Each failure is said when it starts or its cause changes, and the recovery once; a record that
// fails like the one before it says nothing.
TEST_F(PublisherTest, AFailingRewriteIsSaidOncePerCauseAndItsEndOnce) {
  const ProxyPayload record{"1", "2", "3", "v", "c", "s"};
  const std::string path = path_.string();
  const std::string notWritable = "|Cannot write metrics file " + path + ": ";
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the paths come in as
    // arguments.
    void (*prepare)(const fs::path& dir, const fs::path& file);
    bool ok;
    std::string log;
  };
  // The order of the rows is part of the test: each starts from the disk state and the remembered
  // failure text the previous one left. "is a directory" is logged once, silent when repeated,
  // then replaced by "no such file or directory"; the success after that clears the text, so the
  // last row is silent.
  const Case cases[] = {
      {"written", [](const fs::path&, const fs::path&) {}, true, ""},
      {"the path becomes a directory",
       [](const fs::path&, const fs::path& file) {
         // The regular file has to go first, because create_directory cannot put a directory in
         // its place.
         fs::remove(file);
         fs::create_directory(file);
       },
       false, notWritable + "is a directory\n"},
      {"still a directory", [](const fs::path&, const fs::path&) {}, false, ""},
      {"its directory goes", [](const fs::path& dir, const fs::path&) { fs::remove_all(dir); },
       false, notWritable + "no such file or directory\n"},
      {"and comes back", [](const fs::path& dir, const fs::path&) { fs::create_directory(dir); },
       true, "|Metrics file " + path + " is written again\n"},
      {"written again", [](const fs::path&, const fs::path&) {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(dir_, path_);
    testing::internal::CaptureStderr();
    // Calls the publisher directly, because the fixture's publish expects success.
    const platform::Status status = publisher_.publish(record);
    EXPECT_EQ(withoutTimes(testing::internal::GetCapturedStderr()), c.log);
    EXPECT_EQ(status.ok(), c.ok);
  }
}

// The task itself: a record handed over ends up in the file.
TEST_F(PublisherTest, WriteMetricsRewritesPerRecord) {
  // Both tasks refer to the queue, so it is declared before the loop and outlives it.
  platform::Queue<ProxyPayload> metrics;
  platform::EventLoop loop;
  loop.spawn(writeMetrics(path_.string(), metrics));
  // The queue is a parameter, not a capture: the coroutine frame keeps its parameters, but
  // captures would die with the temporary lambda at the end of this statement.
  loop.spawn([](platform::Queue<ProxyPayload>& q) -> platform::Task<> {
    ProxyPayload record{"1200", "1300", "45.5", "1.2.3", "red", "solid"};
    // The publisher borrows the record where the sender holds it, so it must stay alive until the
    // send completes.
    co_await q.send(std::move(record));
  }(metrics));
  // Returns although writeMetrics never does: after the one record that task is only waiting for
  // another.
  loop.runUntilIdle();
  EXPECT_EQ(file(),
            fileFor("colour=\"red\",sequence=\"solid\"", "1200.0", "1300.0", "1.2.3", "45.5"));
}

}  // namespace
}  // namespace metrics
