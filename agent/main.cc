// The agent's entry: reads the command line, works out today's log path, starts the stages and
// hands them today's path, then waits for ever. There is no orderly shutdown: the process ends
// when it is killed or a stage ends it.
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"
#include "agent/today_log_path.h"
#include "logintake/log_directory_watcher.h"
#include "logintake/log_reader.h"
#include "metrics/payload.h"
#include "metrics/publisher.h"
#include "platform/event_loop.h"
#include "platform/local_time.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace {

// Start-up's one send: today's path, to readLogs.
platform::Task<> handOverToday(platform::Queue<logintake::LogFile>& newLogNotifier,
                               std::string today) {
  // It may hold lines from before the agent started: it is followed from its end.
  logintake::LogFile file{std::move(today), /*created=*/false};
  co_await newLogNotifier.send(std::move(file));
}

}  // namespace

int main(int argc, char** argv) {
  // A log whose reader has gone (a closed pipe) must not end the agent: the write fails with
  // EPIPE and is ignored like any other failed log write. Termination signals keep their default.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const agent::ParsedCommandLine parsed = agent::parseCommandLine(args);
  if (parsed.outcome != agent::ParsedCommandLine::Outcome::kRun) {
    std::string text;
    if (parsed.outcome == agent::ParsedCommandLine::Outcome::kBad) text = parsed.error + "\n";
    text += agent::usageText(argc > 0 ? argv[0] : "");
    platform::writeToStderr(text);
    ::_exit(2);
  }
  const agent::Options& options = parsed.options;

  // Before any task starts: settling the zone changes the environment.
  platform::settleLocalZone();

  platform::Queue<metrics::ProxyPayload> metricHandler;
  platform::Queue<bool> done;
  platform::Queue<logintake::LogFile> newLogNotifier;

  const std::string today =
      agent::todayLogPath(options.log_directory, platform::localDate(std::time(nullptr)));

  // Every stage is a task on this one loop; they meet only on the queues above.
  platform::EventLoop loop;
  loop.spawn(logintake::watch(options.log_directory, newLogNotifier, done));
  loop.spawn(logintake::readLogs(newLogNotifier, metricHandler));
  loop.spawn(metrics::writeMetrics(options.metrics_filename, metricHandler));
  loop.spawn(handOverToday(newLogNotifier, today));
  loop.run();
}
