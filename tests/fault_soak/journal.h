// The fault soak's clock and its journal: every event of the proxy, the operator, the supervisor,
// the agent's log lines and the metrics file's reads, with the time it happened, so that a finding
// can be shown with what led up to it.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace fault_soak {

// Seconds since the soak started, on the monotonic clock.
double now();

struct JournalEntry {
  double t;
  std::string who;  // "proxy", "operator", "supervisor", "agent#3", "metrics", ...
  std::string what;
};

// Thread-safe: the agent monitors and the metrics observer add from their own threads.
class Journal {
 public:
  void add(std::string who, std::string what, double t = now());
  // Prints the last `count` entries at or before `t` to `out`, and before them the last
  // `contextCount` entries of the operator, the supervisor and the agent, which a busy proxy
  // would push out of the first list.
  void printBefore(double t, size_t count, size_t contextCount, std::FILE* out) const;
  // Writes every entry to `path`; false when it cannot.
  bool writeAll(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::vector<JournalEntry> entries_;
};

// "%.3f" of a time, for messages.
std::string at(double t);

}  // namespace fault_soak
