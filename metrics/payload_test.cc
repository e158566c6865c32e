// emit_metric hands each decoded record over, and ends the process on a text that does not decode.
#include "metrics/payload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace metrics {
namespace {

std::string escapeForRegex(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The line that says where the text came from, then the fatal line: the date-time, one space and
// the failure's text alone, last.
std::string namedThenFatal(const std::string& text) {
  const std::string time = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  return "^" + time + escapeForRegex("Cannot decode a status object from logs/log_x.txt: " + text) +
         "\n" + time + escapeForRegex(text) + "\n$";
}

platform::Task<> emitAll(std::vector<std::string> lines,
                         platform::Queue<ProxyPayload>& metricHandler) {
  for (const std::string& line : lines) {
    EmitMetric emitted = emit_metric(line, metricHandler, "logs/log_x.txt");
    co_await emitted;
  }
}

platform::Task<> receiveTwo(platform::Queue<ProxyPayload>& metricHandler, ProxyPayload& first,
                            ProxyPayload& second) {
  first = co_await metricHandler.receive();
  second = co_await metricHandler.receive();
}

TEST(EmitMetric, HandsOverAFreshRecordPerText) {
  platform::Queue<ProxyPayload> metricHandler;
  ProxyPayload first, second;
  platform::EventLoop loop;
  loop.spawn(receiveTwo(metricHandler, first, second));
  loop.spawn(emitAll({R"({"fan1":"1200","fan2":"1300","temp":"45.5","v":"1.2.3","colour":"red",)"
                      R"("sequence":"solid"})",
                      // The second text omits V: its record must not inherit the first one's.
                      R"({"Fan1":"1","Colour":"blue"})"},
                     metricHandler));
  loop.runUntilIdle();
  EXPECT_EQ(first, (ProxyPayload{"1200", "1300", "45.5", "1.2.3", "red", "solid"}));
  EXPECT_EQ(second, (ProxyPayload{"1", "", "", "", "blue", ""}));
}

TEST(EmitMetricDeath, UndecodableTextNamesItsFileThenLogsTheReadersTextAndExits) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":"1"}{"b":"2"})", "invalid character '{' after top-level value"},
      {"{\"Colour\":\"\\u00zz\"}", "invalid character 'z' in \\u hexadecimal character escape"},
      {R"({"Fan1":1200,"Fan2":"1300"})",
       "json: cannot unmarshal number into ProxyPayload field Fan1 of type string"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EXIT(
        {
          platform::Queue<ProxyPayload> metricHandler;  // nobody receives: a send would wait
          platform::EventLoop loop;
          loop.spawn(emitAll({c.line}, metricHandler));
          loop.runUntilIdle();
          ::_exit(3);
        },
        testing::ExitedWithCode(1), namedThenFatal(c.want));
  }
}

}  // namespace
}  // namespace metrics
