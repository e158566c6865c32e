// The floor under the agent's per-record cost once its two unbuffered hand-overs are counted: the
// same rewrite system calls as metrics_floor, done by a third task that gets each record through
// the agent's own queues (follower task -> switching task -> writing task), with no parsing and no
// file reading. Set against metrics_floor in the same directory, it tells what the hand-overs alone
// cost; set against the agent, what the agent's own work costs.
//
// Usage: handoff_floor DIR [ITERATIONS]
// Prints one line: "rewrites=N seconds=S rewrites_per_second=R".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "bench/probe_util.h"
#include "platform/queue.h"

namespace {

constexpr std::string_view kText =
    R"({"fan1":"1200","fan2":"1300","temp":"45.5","v":"1.2.3","colour":"red","sequence":"solid"})";

// Stands in for a decoded record: six short texts, moved through the queue by value.
struct Record {
  std::string fields[6];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) bench::die("usage: handoff_floor DIR [ITERATIONS]");
  const std::string dir = argv[1];
  const long iterations = argc > 2 ? std::atol(argv[2]) : 20000;
  const std::string target = dir + "/handoff_floor.prom";
  bench::Rewriter rewriter(target);

  platform::Queue<Record> records;
  platform::Queue<std::string> paths;  // never sent on, as the switching task's second queue
  platform::Queue<std::string> texts(platform::receivedWith, paths);

  const int64_t start = bench::nowNanos();
  std::jthread follower([&] {
    for (long i = 0; i < iterations; ++i) texts.send(std::string(kText));
  });
  std::jthread switcher([&] {
    for (long i = 0; i < iterations; ++i) {
      std::variant<std::string, std::string> taken = platform::receiveEither(texts, paths);
      const std::string& text = std::get<0>(taken);
      Record record;
      for (int f = 0; f < 6; ++f) record.fields[f] = text.substr(static_cast<size_t>(9 + f), 4);
      records.send(std::move(record));
    }
  });
  for (long i = 0; i < iterations; ++i) {
    const Record record = records.receive();
    if (record.fields[0].empty()) bench::die("empty record");
    rewriter.rewrite();
  }
  const double seconds = static_cast<double>(bench::nowNanos() - start) / 1e9;
  std::printf("rewrites=%ld seconds=%.4f rewrites_per_second=%.0f\n", iterations, seconds,
              static_cast<double>(iterations) / seconds);
  return 0;
}
