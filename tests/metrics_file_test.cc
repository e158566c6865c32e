// The metrics file as node_exporter's textfile collector finds it, written by the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

// Each test starts the agent on a log directory, appends status objects to today's log and waits
// for the resulting text in the metrics file or on the agent's stderr. The records go in only once
// the agent is following the log, and the waits matter because it handles them in its own time.
// Most checks look for a fragment; the layout tests compare the whole file. For the load test, a
// counter thread takes rename events from inotify while a second thread rereads the file, and the
// two together show that each record replaces the file in one step.
class MetricsFile : public Pipeline {
 protected:
  // Returns void because gtest's ASSERT macros return from the function they stand in. Such a
  // failure ends only this helper, so callers should do nothing after it.
  void writeUnderReaders(int records);
};

// The file for a default BladeStatus. The load test reuses it by replacing the text 1200.0, which
// must therefore occur just once.
const char kWorkedExample[] =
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

TEST_F(MetricsFile, WorkedExampleByteForByte) {
  startFollowing();
  // Must come before the first append, while no record can have caused a write.
  EXPECT_FALSE(readFile(metrics).has_value()) << "nothing is written before the first record";
  appendFile(today, statusLine({}));
  ASSERT_TRUE(metricsShow("blade_temperature_celcius")) << agent->stderrText();
  const std::string content = *readFile(metrics);
  EXPECT_EQ(content, kWorkedExample);
  EXPECT_EQ(content.size(), 639u);
  struct stat st {};
  ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those fails too.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(listDir(dir / "metrics"), std::vector<std::string>{"blade.prom"});
}

TEST_F(MetricsFile, ValueTextsOfFansAndTemperature) {
  struct Case {
    const char* fan1;
    const char* temp;
    const char* fanText;
    const char* tempText;
  };
  // The rows sit on the edges of parsing and formatting. 999999 stays plain while 1000000 becomes
  // 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. 9007199254740993 is 2^53 + 1, which
  // a double cannot hold, so it shows as ...992. The hexadecimal 0x1.2p5 is 1.125 * 32 = 36.
  const Case cases[] = {
      {"1000000", "0.0001", "1e+06", "0.0001"},
      {"999999", "0.00001", "999999.0", "1e-05"},
      {"0", "NaN", "0.0", "NaN"},
      {"-5", "Inf", "-5.0", "+Inf"},
      {"+7", "-infinity", "7.0", "-Inf"},
      {"007", "-0", "7.0", "0.0"},
      {"1", "0x1.2p5", "1.0", "36.0"},
      {"-1", "1e-400", "-1.0", "0.0"},
      {"9007199254740993", "123456789.5", "9.007199254740992e+15", "1.234567895e+08"},
      {"9223372036854775807", "1_000.5", "9.223372036854776e+18", "1000.5"},
  };
  startFollowing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fan1);
    BladeStatus s;
    s.fan1 = c.fan1;
    s.temp = c.temp;
    appendFile(today, statusLine(s));
    // Running on into the fan 2 line pins the end of the fan 1 value. Rows +7 and 007 both give
    // 7.0, so for the second this can match the previous file; the temperature, -Inf and then 0.0,
    // is what tells the two apart. Neighbouring rows must differ in at least one of the texts.
    EXPECT_TRUE(metricsShow(std::string("blade_fan_speed_rpm{fan=\"1\"} ") + c.fanText +
                            "\nblade_fan_speed_rpm{fan=\"2\"} 1300.0\n"))
        << *readFile(metrics);
    // The newline ends the match; without it 0.0 would also be found in 0.0001.
    EXPECT_TRUE(metricsShow(std::string("blade_temperature_celcius ") + c.tempText + "\n"))
        << *readFile(metrics);
  }
  // Underflow is not an error: 1e-400 becomes zero without a message, whereas the next test has
  // 1e400 rejected.
  EXPECT_EQ(agent->stderrText().find("Got invalid value"), std::string::npos);
}

TEST_F(MetricsFile, InvalidValuesAreLoggedAndSetToZero) {
  startFollowing();
  // A valid record first, so that the zeros expected later must come from a reset and not from
  // values never set.
  BladeStatus good;
  good.fan1 = "1500";
  appendFile(today, statusLine(good));
  ASSERT_TRUE(metricsShow(fanSeries(1500)));
  BladeStatus bad;
  // Each value fails for its own reason: 12.5 is not an integer, 9223372036854775808 is one more
  // than the largest signed 64-bit integer, and 1e400 is beyond the range of a double.
  bad.fan1 = "12.5";
  bad.fan2 = "9223372036854775808";
  bad.temp = "1e400";
  appendFile(today, statusLine(bad));
  // Fields missing altogether: three lines ending in the two spaces.
  appendFile(today, "{\"fan1\":null,\"fan3\":17}\n");
  // The bad record still carries the default colours, so empty labels can come only from the
  // record with missing fields. Seeing them proves both records have been handled and their
  // messages logged.
  ASSERT_TRUE(metricsShow("blade_colours{colour=\"\",sequence=\"\"} 1.0\n"));
  EXPECT_EQ(*readFile(metrics),
            "# HELP blade_colours The currently configured colours for the Blade LED strip\n"
            "# TYPE blade_colours gauge\n"
            "blade_colours{colour=\"\",sequence=\"\"} 1.0\n"
            "# HELP blade_fan_speed_rpm Current speed of the fan in the blade chassis\n"
            "# TYPE blade_fan_speed_rpm gauge\n"
            "blade_fan_speed_rpm{fan=\"1\"} 0.0\n"
            "blade_fan_speed_rpm{fan=\"2\"} 0.0\n"
            "# HELP blade_firmware_version The firmware version currently deployed to the blade\n"
            "# TYPE blade_firmware_version gauge\n"
            "blade_firmware_version{version=\"\"} 1.0\n"
            "# HELP blade_temperature_celcius Current temperature of the blade chassis\n"
            "# TYPE blade_temperature_celcius gauge\n"
            "blade_temperature_celcius 0.0\n");
  const std::string err = agent->stderrWithoutTimes();
  // One search for all six lines also checks that they are adjacent and in the order Fan1, Fan2,
  // Temp for each record. The bar stands where the time was.
  EXPECT_NE(err.find("|Got invalid value for Fan1:  12.5\n"
                     "|Got invalid value for Fan2:  9223372036854775808\n"
                     "|Got invalid value for Temp:  1e400\n"
                     "|Got invalid value for Fan1:  \n"
                     "|Got invalid value for Fan2:  \n"
                     "|Got invalid value for Temp:  \n"),
            std::string::npos)
      << err;
}

TEST_F(MetricsFile, VersionAndColourSeriesAreReplacedPerRecordAndLabelsEscaped) {
  startFollowing();
  BladeStatus first;
  first.v = "1.2.3";
  appendFile(today, statusLine(first));
  ASSERT_TRUE(metricsShow("version=\"1.2.3\""));
  BladeStatus second;
  second.v = "1.2.4";
  second.colour = R"(a\"b\\c\nd\te)";  // JSON escapes: quote, backslash, line feed, tab
  // The doubled backslash leaves the escape for the agent's JSON decoder, which turns it into the
  // UTF-8 bytes c3 a9 expected below.
  second.sequence = "\\u00e9";
  appendFile(today, statusLine(second));
  ASSERT_TRUE(metricsShow("version=\"1.2.4\""));
  const std::string content = *readFile(metrics);
  // A series left over from the first record would still carry the old version beside the new one.
  EXPECT_EQ(content.find("1.2.3"), std::string::npos);
  // In the label the quote, backslash and line feed are escaped again, while the tab is written as
  // it is.
  EXPECT_NE(
      content.find("blade_colours{colour=\"a\\\"b\\\\c\\nd\te\",sequence=\"\xc3\xa9\"} 1.0\n"),
      std::string::npos)
      << content;
}

TEST_F(MetricsFile, ModeIs0644WhateverTheUmask) {
  // The agent inherits this mask when it is started. A file merely created with mode 0644 would
  // end up as 0600. The test's own mask is put back once the agent runs.
  mode_t old = ::umask(077);
  startFollowing();
  ::umask(old);
  appendFile(today, fanLine(1));
  ASSERT_TRUE(metricsShow(fanSeries(1)));
  struct stat st {};
  ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MetricsFile, ASymbolicLinkAtThePathIsReplacedNotFollowed) {
  appendFile(dir / "target", "keep me\n");
  ASSERT_EQ(::symlink((dir / "target").c_str(), metrics.c_str()), 0);
  startFollowing();
  appendFile(today, fanLine(2));
  ASSERT_TRUE(metricsShow(fanSeries(2)));
  struct stat st {};
  // Reading the metrics path would follow a link, so the wait above cannot tell a replaced link
  // from one written through; lstat looks at the entry itself.
  ASSERT_EQ(::lstat(metrics.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(*readFile(dir / "target"), "keep me\n");
}

TEST_F(MetricsFile, UnwritablePathsWriteNothingLogOnceAndLeaveNoTemporaryFile) {
  ::mkdir((dir / "metrics/taken").c_str(), 0755);
  struct Case {
    std::string path;
    std::string cwd;
    const char* failure;
  };
  // The empty path runs inside the metrics directory, so that a temporary file created relative to
  // the working directory would show up in the listing below.
  const Case cases[] = {
      {dir / "missing/blade.prom", "", "no such file or directory"},
      {dir / "metrics/taken", "", "is a directory"},
      {dir / "metrics/blade.prom/", "", "no such file or directory"},
      {"", dir / "metrics", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The file is there before the agent looks, or it would say it waits for it.
    appendFile(today, "");
    start({.args = {"-log_directory", logs, "-metrics_filename", c.path}, .cwd = c.cwd});
    ASSERT_TRUE(agent->waitForStderr("Seeked"));
    // writeMetrics logs an invalid value before that record's rewrite and takes a record only
    // after the previous rewrite is over, so the second line below proves the first two records
    // were fully handled.
    BladeStatus x1, x2;
    x1.fan1 = "x1";
    x2.fan1 = "x2";
    appendFile(today, fanLine(3) + statusLine(x1) + statusLine(x2));
    ASSERT_TRUE(agent->waitForStderr("Got invalid value for Fan1:  x2\n"));
    // The third record's message precedes its rewrite, so a temporary file may still exist for a
    // moment here; hence the retry.
    EXPECT_TRUE(eventually([&] {
      return listDir(dir / "metrics") == std::vector<std::string>{"taken"};
    })) << "a temporary file was left behind";
    EXPECT_TRUE(listDir(dir / "metrics/taken").empty());
    // Said once, not once per record.
    EXPECT_EQ(agent->stderrWithoutTimes(), "|" + seekedLine(today) +
                                               "\n"
                                               "|Cannot write metrics file " +
                                               c.path + ": " + c.failure +
                                               "\n"
                                               "|Got invalid value for Fan1:  x1\n"
                                               "|Got invalid value for Fan1:  x2\n");
    agent.reset();
    ::unlink(today.c_str());
  }
}

// As the packaged service runs, with a metrics directory it may not write (a wrong group, a
// missing ReadWritePaths=): said once, not once per record, and its end said once.
TEST_F(MetricsFile, AMetricsDirectoryTheServiceMayNotWriteIsSaidOnceAndSoIsItsRecovery) {
  letServiceUserIn();
  // Giving the directory to root needs the test itself to run as root.
  ASSERT_EQ(::chown((dir / "metrics").c_str(), 0, 0), 0);
  startFollowing({.via = kAsServiceUser});
  appendFile(today, fanLine(1) + fanLine(2) + fanLine(3));
  const std::string cannot = "Cannot write metrics file " + metrics + ": permission denied\n";
  ASSERT_TRUE(agent->waitForStderr(cannot)) << agent->stderrText();
  // A line logged after the rewrites of the three records shows they are all over.
  BladeStatus x;
  x.fan1 = "x";
  appendFile(today, statusLine(x));
  ASSERT_TRUE(agent->waitForStderr("Got invalid value for Fan1:  x\n")) << agent->stderrText();
  EXPECT_TRUE(listDir(dir / "metrics").empty());

  ASSERT_EQ(::chmod((dir / "metrics").c_str(), 0777), 0);
  appendFile(today, fanLine(4));
  ASSERT_TRUE(metricsShow(fanSeries(4))) << agent->stderrText();
  const std::string again = "Metrics file " + metrics + " is written again\n";
  ASSERT_TRUE(agent->waitForStderr(again)) << agent->stderrText();
  // A second successful write, to show that the recovery line is not repeated for it.
  appendFile(today, fanLine(5));
  ASSERT_TRUE(metricsShow(fanSeries(5))) << agent->stderrText();
  EXPECT_EQ(agent->stderrWithoutTimes(), "|" + seekedLine(today) + "\n|" + cannot +
                                             "|Got invalid value for Fan1:  x\n|" + again);
}

// Counts renames onto the metrics path. Every rename is preceded by the creation of a temporary
// file, so two renames never merge into one event in the kernel's queue.
class RenameCounter {
 public:
  // The watch is in place when the constructor returns, so build the counter before appending the
  // first record to be counted. The thread starts last because run uses both descriptors.
  RenameCounter(const std::string& directory, const std::string& name) : name_(name) {
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    fd_ = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE | IN_MOVED_TO);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // The stop request alone cannot wake a poll without a timeout. Closing the write end does, as a
  // hangup on the read end. The descriptors that run uses are closed only after the join.
  ~RenameCounter() {
    thread_.request_stop();
    ::close(wake_[1]);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
  }
  int renames() const { return renames_.load(); }
  // The kernel dropped events because this counter fell behind: the count is then too low.
  bool overflowed() const { return overflowed_.load(); }

 private:
  void run(std::stop_token stop) {
    alignas(inotify_event) char buf[65536];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) continue;
      // Nothing is ever written to the pipe, so any event on it means the destructor has closed
      // the other end.
      if (p[1].revents) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A failed read gives -1 and skips the loop.
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && name_ == e->name) ++renames_;
        // Events vary in length: a fixed header, then len bytes of name padded with nulls. For
        // blade.prom that is 16 + 16 = 32 bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> renames_{0};
  std::atomic<bool> overflowed_{false};
  std::jthread thread_;
};

// Appends `records` status lines, among as many noise lines, as fast as one writer can, while
// another thread reads the metrics file over and over. Every record must give exactly one
// rename, no read may see anything but a whole file, and the last file shows the last record.
void MetricsFile::writeUnderReaders(int records) {
  startFollowing();
  RenameCounter counter(dir / "metrics", "blade.prom");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, partial{0};
  std::jthread reader([&] {
    // Only the fan 1 value may vary in the samples this checks closely. The match must cover the
    // whole content, so an empty file or one cut short before the temperature line counts as
    // partial.
    const std::regex whole(
        "# HELP blade_colours [^\n]*\n# TYPE blade_colours gauge\nblade_colours[^\n]*\n"
        "# HELP blade_fan_speed_rpm [^\n]*\n# TYPE blade_fan_speed_rpm gauge\n"
        "blade_fan_speed_rpm\\{fan=\"1\"\\} [0-9.e+]+\nblade_fan_speed_rpm\\{fan=\"2\"\\} 1300.0\n"
        "# HELP blade_firmware_version [^\n]*\n# TYPE blade_firmware_version gauge\n"
        "blade_firmware_version[^\n]*\n# HELP blade_temperature_celcius [^\n]*\n"
        "# TYPE blade_temperature_celcius gauge\nblade_temperature_celcius 45.5\n");
    while (!stop) {
      // Until the first record is written there is no file, which counts neither as a read nor as
      // partial.
      if (auto content = readFile(metrics)) {
        ++reads;
        if (!std::regex_match(*content, whole)) ++partial;
      }
    }
  });
  const auto began = std::chrono::steady_clock::now();
  std::string batch;
  for (int i = 1; i <= records; ++i) {
    batch += "noise line of the proxy without a status object\n" + fanLine(i);
    // Appends 500 records at a time, so 3000 records make six appends; the second condition
    // flushes a remainder.
    if (i % 500 == 0 || i == records) {
      appendFile(today, batch);
      batch.clear();
    }
  }
  // Generous: this bounds a hang, not the speed.
  ASSERT_TRUE(metricsShow(fanSeries(records), std::chrono::seconds(60 + records / 200)))
      << agent->stderrText();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The last record can be visible in the file before the counter thread has read its rename
  // event.
  EXPECT_TRUE(eventually([&] { return counter.renames() == records; }));
  stop = true;
  reader.join();
  std::printf("%d records in %.1f s (%.0f per second), %d renames, %d whole reads\n", records,
              seconds, records / seconds, counter.renames(), reads.load());
  ASSERT_FALSE(counter.overflowed()) << "the rename count fell behind the kernel's event queue";
  EXPECT_EQ(counter.renames(), records);
  // Without any reads the check for partial files would pass while proving nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  std::string last = kWorkedExample;
  // The plain form with .0 holds for fan values below 1000000, where the exponent form begins, so
  // the record count must stay under that.
  last.replace(last.find("1200.0"), 6, std::to_string(records) + ".0");
  EXPECT_EQ(readFile(metrics), last);
}

TEST_F(MetricsFile, EveryRecordGivesExactlyOneRenameAndReadersNeverSeeAPartialFile) {
  writeUnderReaders(3000);
}

// Over a minute on a shared two-core machine, so not part of the default run:
//   whole_process_test --gtest_also_run_disabled_tests --gtest_filter="*HundredThousand*"
TEST_F(MetricsFile, DISABLED_AHundredThousandRecordsUnderLoad) { writeUnderReaders(100000); }

}  // namespace
}  // namespace agent_test
