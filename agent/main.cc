// The agent's entry: reads the command line, works out today's log path, starts the stages and
// hands them today's path, then waits for ever. There is no orderly shutdown and no signal
// handling: the process ends when it is killed or a stage ends it.
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/options.h"
#include "logintake/log_directory_watcher.h"
#include "logintake/log_reader.h"
#include "metrics/payload.h"
#include "metrics/publisher.h"
#include "platform/local_time.h"
#include "platform/queue.h"

namespace {

void writeToStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0 && errno != EINTR) return;
    if (n > 0) done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const agent::ParsedCommandLine parsed = agent::parseCommandLine(args);
  if (parsed.outcome != agent::ParsedCommandLine::Outcome::kRun) {
    std::string text;
    if (parsed.outcome == agent::ParsedCommandLine::Outcome::kBad) text = parsed.error + "\n";
    text += agent::usageText(argc > 0 ? argv[0] : "");
    writeToStderr(text);
    ::_exit(2);
  }
  const agent::Options& options = parsed.options;

  // Before any task starts: settling the zone changes the environment.
  platform::settleLocalZone();

  platform::Queue<metrics::ProxyPayload> metricHandler;
  platform::Queue<bool> done;
  platform::Queue<std::string> newLogNotifier;

  const std::string today =
      agent::todayLogPath(options.log_directory, platform::localDate(std::time(nullptr)));

  std::jthread watcher(
      [&] { logintake::watch(options.log_directory, newLogNotifier, done); });
  std::jthread reader([&] { logintake::readLogs(newLogNotifier, metricHandler); });
  std::jthread publisher([&] { metrics::writeMetrics(options.metrics_filename, metricHandler); });

  newLogNotifier.send(today);
  for (;;) ::pause();
}
