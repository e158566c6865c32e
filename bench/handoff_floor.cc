// The floor under the agent's per-record cost once its two unbuffered hand-overs are counted: the
// same rewrite system calls as metrics_floor, done by a third task that gets each record through
// the agent's own queues (follower task -> switching task -> writing task) on the agent's own event
// loop, with no parsing and no file reading. Set against metrics_floor in the same directory, it
// tells what the hand-overs alone cost; set against the agent, what the agent's own work costs.
//
// Usage: handoff_floor DIR [ITERATIONS]
// Prints one line: "rewrites=N seconds=S rewrites_per_second=R cpu_seconds=C".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "bench/probe_util.h"
#include "platform/event_loop.h"
#include "platform/queue.h"

namespace {

constexpr std::string_view kText =
    R"({"fan1":"1200","fan2":"1300","temp":"45.5","v":"1.2.3","colour":"red","sequence":"solid"})";

// Stands in for a decoded record: six short texts, moved through the queue by value.
struct Record {
  std::string fields[6];
};

// The agent's three tasks, on the agent's own loop.
platform::Task<> follow(platform::Queue<std::string>& texts, long iterations) {
  for (long i = 0; i < iterations; ++i) {
    std::string text(kText);
    co_await texts.send(std::move(text));
  }
}

platform::Task<> switchFiles(platform::Queue<std::string>& texts,
                             platform::Queue<std::string>& paths, platform::Queue<Record>& records,
                             long iterations) {
  for (long i = 0; i < iterations; ++i) {
    std::variant<std::string, std::string> taken = co_await platform::receiveEither(texts, paths);
    const std::string& text = std::get<0>(taken);
    Record record;
    for (int f = 0; f < 6; ++f) record.fields[f] = text.substr(static_cast<size_t>(9 + f), 4);
    co_await records.send(std::move(record));
  }
}

platform::Task<> write(platform::Queue<Record>& records, bench::Rewriter& rewriter,
                       long iterations) {
  for (long i = 0; i < iterations; ++i) {
    const Record record = co_await records.receive();
    if (record.fields[0].empty()) bench::die("empty record");
    rewriter.rewrite();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) bench::die("usage: handoff_floor DIR [ITERATIONS]");
  const std::string dir = argv[1];
  const long iterations = argc > 2 ? std::atol(argv[2]) : 20000;
  const std::string target = dir + "/handoff_floor.prom";
  bench::Rewriter rewriter(target, false);

  platform::Queue<Record> records;
  platform::Queue<std::string> paths;  // never sent on, as the switching task's second queue
  platform::Queue<std::string> texts;
  platform::EventLoop loop;

  const double cpuAtStart = bench::ownCpuSeconds();
  const int64_t start = bench::nowNanos();
  loop.spawn(follow(texts, iterations));
  loop.spawn(switchFiles(texts, paths, records, iterations));
  loop.spawn(write(records, rewriter, iterations));
  loop.runUntilIdle();
  const double seconds = static_cast<double>(bench::nowNanos() - start) / 1e9;
  const double cpu = bench::ownCpuSeconds() - cpuAtStart;
  std::printf("rewrites=%ld seconds=%.4f rewrites_per_second=%.0f cpu_seconds=%.4f\n", iterations,
              seconds, static_cast<double>(iterations) / seconds, cpu);
  return 0;
}
