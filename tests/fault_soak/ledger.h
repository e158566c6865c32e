// What the soak expects, written down as it goes (each record's class, each log line and exit
// that a fault calls for), and the oracles that hold it against what the agent did, once the run
// is over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fault_soak/agent_runner.h"
#include "tests/fault_soak/metrics_observer.h"

namespace fault_soak {

constexpr double kNever = std::numeric_limits<double>::infinity();

enum class Class : uint8_t { kMust, kMay, kMustNot };

struct Record {
  int64_t n;      // its number; records are numbered 1, 2, ... in the order written
  int file;       // the proxy's file it went into
  double t0, t1;  // first byte about to be written, newline written
  Class cls;
  const char* reason;  // why it is may or must-not (a static text)
  double due;          // a must record is published by then; kNever while its cause lasts
};

// A log line the agent must (or may) write: one of `texts` (whole, or as a prefix), arriving in
// [from, deadline]. Arriving in (deadline, until] it still matches, as a late line.
struct LineRule {
  int instance = 0;
  std::vector<std::string> texts;
  bool prefix = false;
  double from = 0, deadline = kNever, until = kNever;
  bool required = true;
  bool repeatable = false;  // matches any number of lines, required or not
  bool fatal = false;       // the instance may exit with status 1 right after it
  double exitBy = kNever;   // a fatal line that ends the instance: its end is seen by then
  std::string why;
  // {a text of this rule, an earlier line}: the text is wrong once the instance has said that line
  // (a file read from its end after the agent said it was waiting for it).
  std::vector<std::pair<std::string, std::string>> notAfter;
};

// All the soak knows about one run of the agent, once it is over.
struct InstanceLog {
  int id = 0;
  double started = 0;
  std::optional<AgentEnd> end;
  std::optional<double> stderrClosed, terminated;
  std::vector<AgentLine> lines;
};

struct Finding {
  std::string oracle;
  double t;
  std::string text;
  // When what it is about began, where that is earlier than `t`: the first record concerned was
  // written, the line was called for. -1: at `t`.
  double about = -1;
};

struct MayOutcome {
  int64_t total = 0, published = 0, dropped = 0, undetermined = 0;
};

struct Verdict {
  std::vector<Finding> findings;
  std::map<std::string, MayOutcome> mayByReason;
  std::map<std::string, int64_t> mustNotByReason;
  int64_t must = 0, may = 0, mustNot = 0, exactReads = 0, validReads = 0;
};

// Holds the expectations against what happened. `records` are in number order.
Verdict judge(const std::vector<Record>& records, const std::vector<LineRule>& rules,
              const std::vector<InstanceLog>& instances, const std::vector<MetricsRead>& reads);

}  // namespace fault_soak
