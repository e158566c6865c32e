// Log lines a proxy should never write but a broken or hostile one can: enormous lines, lines that
// make a backtracking matcher slow, binary bytes, odd line ends, lines dribbled out byte by byte.
// The agent must take each in its stride and go on with the next status object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/pipeline_fixture.h"

namespace agent_test {
namespace {

using namespace std::string_literals;

// Sanitizer runtimes keep freed memory in quarantine and shadow it, so resident memory says
// nothing about what the agent gives back there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using Hostile = Pipeline;

// A line whose every prefix ending in a "}" holds "fan1" and is not valid JSON: a follower that
// handed over part of it would end the agent.
std::string lineWithBracesInStrings(int fan1) {
  return R"(proxy says {"fan1":")" + std::to_string(fan1) + R"(","colour":"}","sequence":"}"})" +
         "\n";
}

TEST_F(Hostile, ALineWrittenOneByteAtATimeIsHandedOverOnlyWhole) {
  startFollowing();
  for (char c : lineWithBracesInStrings(4321)) appendFile(today, std::string(1, c));
  EXPECT_TRUE(metricsShow(fanSeries(4321))) << agent->stderrText();
  EXPECT_TRUE(metricsShow("blade_colours{colour=\"}\",sequence=\"}\"} 1.0\n"));
  EXPECT_FALSE(agent->waitExit(10ms).has_value()) << agent->stderrText();
}

// Each line is dropped by a scan for the first "{" and the last "}", but costs a backtracking
// matcher time quadratic in its length.
TEST_F(Hostile, LinesThatMakeABacktrackingMatcherQuadraticAreDroppedQuickly) {
  constexpr size_t kMiB = 1024 * 1024;
  std::string fan1Repeated;
  for (int i = 0; i < 1000000; ++i) fan1Repeated += "{fan1";
  std::string fanRepeated = "{";
  for (int i = 0; i < 1000000; ++i) fanRepeated += "fan";
  fanRepeated += "}";
  const std::string lines[] = {
      std::string(4 * kMiB, '{') + "fan1" + std::string(4 * kMiB, '{'),
      fan1Repeated,
      std::string(4 * kMiB, '}') + "{fan1" + std::string(kMiB, 'x'),
      fanRepeated,
  };
  startFollowing();
  int fan1 = 100;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 16) + "... of " + std::to_string(line.size()) + " bytes");
    appendFile(today, line + "\n" + fanLine(++fan1));
    // The deadline bounds the whole case: a matcher that backtracks would not get through
    // megabytes of these before it runs out.
    ASSERT_TRUE(metricsShow(fanSeries(fan1), 60s)) << agent->stderrText();
  }
  EXPECT_EQ(agent->stderrWithoutTimes(), "|" + seekedLine(today) + "\n");
}

// Bytes a binary or broken writer leaves in the log. Outside the status object they are never
// looked at; inside its strings, bytes that are no UTF-8 become U+FFFD in the label.
TEST_F(Hostile, BinaryBytesAndOddLineEnds) {
  const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string before;  // on the line before the status object
    std::string colour;  // the colour text as it stands in the log
    std::string after;   // after the status object, line end included
    std::string label;   // the colour label as the metrics file must show it
  };
  const Case cases[] = {
      {"NUL and control bytes around", "\0\0\x01\x7f\xfe junk "s, "red", " \0\xff\x80\n"s, "red"},
      {"invalid byte inside", "", "a\xffz", "\n", "a" + kBad + "z"},
      {"stray continuation, cut-short sequence", "", "\x80x\xc3", "\n", kBad + "x" + kBad},
      {"overlong form", "", "\xc0\xaf", "\n", kBad + kBad},
      {"encoded surrogate", "", "\xed\xa0\x80", "\n", kBad + kBad + kBad},
      {"beyond U+10FFFF", "", "\xf5\x80\x80\x80", "\n", kBad + kBad + kBad + kBad},
      {"valid UTF-8 passes", "\xff\xfe ", "gr\xc3\xbcn \xf0\x9f\x98\x80", "\n",
       "gr\xc3\xbcn \xf0\x9f\x98\x80"},
      {"escaped NUL is kept, not a C string's end", "", "a\\u0000b", "\n", "a\0b"s},
      {"CR LF line end", "", "red", "\r\n", "red"},
      {"CR inside the line and before its end", "old mac\rline ", "red", "\r\r\n", "red"},
  };
  // Lines without a status object, dropped whatever they hold.
  std::string junk;
  uint32_t state = 12345;
  for (int i = 0; i < 65536; ++i) {
    state = state * 1664525u + 1013904223u;
    char c = static_cast<char>(state >> 24);
    // No line end splits it and no "fan1" can form, so it never holds a status object.
    if (c == '\n' || c == 'f') c = ' ';
    junk += c;
  }
  junk += "\n\r\n\0\0\0\n\n"s;

  startFollowing();
  int fan1 = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BladeStatus s;
    s.fan1 = std::to_string(++fan1);
    s.colour = c.colour;
    std::string line = statusLine(s);
    line.pop_back();  // its "\n"; the case brings its own end
    const size_t at = line.find('{');
    appendFile(today, junk + c.before + line.substr(at) + c.after);
    ASSERT_TRUE(metricsShow(fanSeries(fan1))) << agent->stderrText();
    EXPECT_TRUE(metricsShow("blade_colours{colour=\"" + c.label + "\",sequence=\"solid\"} 1.0\n"))
        << *readFile(metrics);
  }
  EXPECT_EQ(agent->stderrWithoutTimes(), "|" + seekedLine(today) + "\n");
}

// Where the enormous line's log file lives: tmpfs when it has room, so the test costs no disk.
std::string roomyTempBase(uint64_t needed) {
  struct statvfs fs {};
  if (::statvfs("/dev/shm", &fs) == 0 && uint64_t{fs.f_bavail} * fs.f_frsize > 4 * needed)
    return "/dev/shm";
  return "";
}

constexpr size_t kHugeLine = 256u * 1024 * 1024;

class HugeLine : public Pipeline {
 protected:
  HugeLine() : shm(roomyTempBase(kHugeLine)) {
    logs = shm / "logs";
    ::mkdir(logs.c_str(), 0755);
    today = logs + "/log_" + utcToday() + ".txt";
  }
  TempDir shm;
};

TEST_F(HugeLine, IsHandedOverWholeAndItsMemoryGivenBack) {
  startFollowing();
  appendFile(today, fanLine(1));
  ASSERT_TRUE(metricsShow(fanSeries(1)));
  const pid_t pid = agent->pid();
  const size_t rssBefore = statusKiB(pid, "VmRSS").value_or(0);

  // The status object spans the whole line, its "fan1" at the very end: only the whole line,
  // handed over in one piece, holds a payload at all.
  const int fd = ::open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto writeAll = [fd](const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  std::string chunk(16u * 1024 * 1024, 'x');
  for (size_t i = 0; i < chunk.size(); i += 61) chunk[i] = ' ';
  bool written = writeAll(R"(huge {"pad":")");
  for (size_t done = 0; written && done < kHugeLine; done += chunk.size())
    written = writeAll(chunk);
  written = written && writeAll(R"(","fan1":"4242","fan2":"1300","temp":"45.5"} end)"s + "\n");
  ::close(fd);
  ASSERT_TRUE(written);
  std::string().swap(chunk);

  ASSERT_TRUE(metricsShow(fanSeries(4242), 120s)) << agent->stderrText();
  const size_t hwm = statusKiB(pid, "VmHWM").value_or(0);
  EXPECT_GE(hwm, kHugeLine / 1024) << "the line was held whole at some point";
  size_t rss = 0;
  const bool returned = eventually([&] {
    rss = statusKiB(pid, "VmRSS").value_or(SIZE_MAX);
    return rss < rssBefore + 8 * 1024;
  });
  std::printf("huge line: VmRSS before %zu KiB, VmHWM %zu KiB, VmRSS after %zu KiB\n", rssBefore,
              hwm, rss);
  if (!kSanitized) {
    EXPECT_TRUE(returned) << "VmRSS stays at " << rss << " KiB";
  }

  // The follower goes on with ordinary lines.
  appendFile(today, fanLine(2));
  EXPECT_TRUE(metricsShow(fanSeries(2))) << agent->stderrText();
  EXPECT_EQ(agent->stderrWithoutTimes(), "|" + seekedLine(today) + "\n");
}

// A line larger than the memory the agent may have is dropped, said, and the agent goes on. The
// sanitizer runtimes reserve address space of their own and stop at a failed allocation, so they
// cannot take part.
TEST_F(HugeLine, ALineTooLargeForMemoryIsDroppedAndTheAgentGoesOn) {
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes do not let an allocation fail";
  startFollowing();
  const pid_t pid = agent->pid();
  // Room for the agent as it stands and a line of a few tens of MiB, not for the line below.
  const rlim_t room = (statusKiB(pid, "VmSize").value_or(0) << 10) + (48u << 20);
  const rlimit limit{room, room};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
  std::string line(kHugeLine / 2, 'x');
  line += " {\"fan1\":\"9\"}\n";
  appendFile(today, line);
  std::string().swap(line);
  appendFile(today, fanLine(1901));
  ASSERT_TRUE(metricsShow(fanSeries(1901), 60s)) << agent->stderrText();
  EXPECT_NE(agent->stderrText().find("Dropping a line of " + today + ": out of memory after "),
            std::string::npos)
      << agent->stderrText();
  EXPECT_EQ(readFile(metrics)->find("fan=\"1\"} 9.0"), std::string::npos);
  EXPECT_FALSE(agent->waitExit(10ms).has_value()) << agent->stderrText();
}

}  // namespace
}  // namespace agent_test
