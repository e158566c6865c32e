#include "tests/fault_soak/ledger.h"

#include <signal.h>

#include <algorithm>

namespace fault_soak {
namespace {

std::string r(int64_t n) { return "r" + std::to_string(n); }

// Up to `limit` record numbers, then how many more.
std::string listOf(const std::vector<int64_t>& ns, size_t limit = 12) {
  std::string out;
  for (size_t i = 0; i < ns.size() && i < limit; ++i) out += (i > 0 ? " " : "") + r(ns[i]);
  if (ns.size() > limit) out += " and " + std::to_string(ns.size() - limit) + " more";
  return out;
}

// Record accounting: between two reads that show records a < b, the renames counted must be the
// number of records published in (a, b], which holds every must record there, b itself, and any
// number of the may records there. A read shows the file of some rename in [lo, hi].
void judgeRecords(const std::vector<Record>& records, const std::vector<MetricsRead>& reads,
                  Verdict& v) {
  const int64_t count = static_cast<int64_t>(records.size());
  // prefix[k] counts classes among records 1..k.
  std::vector<int64_t> mustTo(records.size() + 1, 0), mayTo(records.size() + 1, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    mustTo[i + 1] = mustTo[i] + (records[i].cls == Class::kMust);
    mayTo[i + 1] = mayTo[i] + (records[i].cls == Class::kMay);
  }
  auto at = [&](int64_t n) -> const Record& { return records[static_cast<size_t>(n - 1)]; };
  std::vector<char> shown(records.size() + 1, 0);
  std::vector<char> mayFate(records.size() + 1, 0);  // 'p' published, 'd' dropped

  struct Seen {
    int64_t b;
    uint64_t lo, hi;
    double t;
  };
  Seen prev{0, 0, 0, 0};
  for (const MetricsRead& read : reads) {
    if (read.content.record < 0) {
      v.findings.push_back({"metrics file", read.t,
                            "a read of the metrics file after a rename is not a whole file of one "
                            "record: " +
                                read.content.problem});
      continue;
    }
    ++v.validReads;
    if (read.lo == read.hi) ++v.anchoredReads;
    const int64_t a = prev.b, b = read.content.record;
    if (b > count || b < 1) {
      v.findings.push_back(
          {"records", read.t, "the metrics file shows " + r(b) + ", which the proxy never wrote"});
      continue;
    }
    if (b < a) {
      v.findings.push_back({"records", read.t,
                            "published out of order: " + r(b) + " after " + r(a) +
                                " (a record published again, or an old one replayed)"});
      prev = {b, read.lo, read.hi, read.t};
      continue;
    }
    const Record& rb = at(b);
    const bool moved = b != a;
    if (moved && rb.cls == Class::kMustNot) {
      v.findings.push_back({"records", read.t,
                            "published " + r(b) + ", a must-not record (" + rb.reason +
                                "; written at " + fault_soak::at(rb.t1) + ")"});
    }
    shown[static_cast<size_t>(b)] = 1;
    // Records strictly between a and b, and b itself.
    const int64_t mustIn = mustTo[static_cast<size_t>(b - 1)] - mustTo[static_cast<size_t>(a)];
    const int64_t mayIn = mayTo[static_cast<size_t>(b - 1)] - mayTo[static_cast<size_t>(a)];
    const int64_t least = mustIn + (moved ? 1 : 0);
    const int64_t most = mustIn + mayIn + (moved ? 1 : 0);
    const int64_t renamesLeast =
        std::max<int64_t>(0, static_cast<int64_t>(read.lo) - static_cast<int64_t>(prev.hi));
    const int64_t renamesMost = static_cast<int64_t>(read.hi) - static_cast<int64_t>(prev.lo);
    if (renamesMost < least) {
      std::vector<int64_t> missing;
      for (int64_t n = a + 1; n < b; ++n)
        if (at(n).cls == Class::kMust) missing.push_back(n);
      v.findings.push_back(
          {"records", read.t,
           "must records lost between " + (a > 0 ? r(a) : std::string("the start")) + " and " +
               r(b) + ": at most " + std::to_string(renamesMost) + " renames for at least " +
               std::to_string(least) + " records to publish; the must records there: " +
               listOf(missing) + " (first written at " +
               (missing.empty() ? std::string("-") : fault_soak::at(at(missing[0]).t1)) + ")"});
    } else if (renamesLeast > most) {
      v.findings.push_back({"records", read.t,
                            std::to_string(renamesLeast) + " renames between the reads showing " +
                                (a > 0 ? r(a) : std::string("nothing")) + " and " + r(b) +
                                ", but at most " + std::to_string(most) +
                                " records to publish there: a record published twice"});
    } else if (read.lo == read.hi && prev.lo == prev.hi && mayIn > 0) {
      // Anchored on both sides: exactly this many of the may records in between went through.
      const int64_t published = renamesLeast - mustIn - (moved ? 1 : 0);
      for (int64_t n = a + 1; n < b; ++n) {
        if (at(n).cls != Class::kMay) continue;
        if (published == 0) mayFate[static_cast<size_t>(n)] = 'd';
        if (published == mayIn) mayFate[static_cast<size_t>(n)] = 'p';
      }
    }
    if (moved && rb.cls == Class::kMay) mayFate[static_cast<size_t>(b)] = 'p';
    prev = {b, read.lo, read.hi, read.t};
  }
  // After the last read nothing more was published, so no must record may come after it.
  std::vector<int64_t> unpublished;
  for (int64_t n = prev.b + 1; n <= count; ++n)
    if (at(n).cls == Class::kMust) unpublished.push_back(n);
  if (!unpublished.empty()) {
    v.findings.push_back(
        {"records",
         at(unpublished[0]).due == kNever ? at(unpublished[0]).t1 : at(unpublished[0]).due,
         "must records never published (the last read showed " +
             (prev.b > 0 ? r(prev.b) : std::string("nothing")) + "): " + listOf(unpublished) +
             ", first written at " + fault_soak::at(at(unpublished[0]).t1)});
  }
  for (const Record& rec : records) {
    if (rec.cls == Class::kMust) ++v.must;
    if (rec.cls == Class::kMustNot) {
      ++v.mustNot;
      ++v.mustNotByReason[rec.reason];
    }
    if (rec.cls != Class::kMay) continue;
    ++v.may;
    MayOutcome& o = v.mayByReason[rec.reason];
    ++o.total;
    const char fate = mayFate[static_cast<size_t>(rec.n)];
    if (fate == 'p')
      ++o.published;
    else if (fate == 'd')
      ++o.dropped;
    else
      ++o.undetermined;
  }
}

// Latency: a must record is published by its due time, which the first read showing it or a later
// record bounds from above.
void judgeLatency(const std::vector<Record>& records, const std::vector<MetricsRead>& reads,
                  Verdict& v) {
  size_t next = 0;
  int64_t shownUpTo = 0;
  double shownAt = 0;
  // Late records in a row make one finding.
  int64_t runFirst = 0, runLast = 0;
  double runWorst = 0, runAt = 0;
  auto flush = [&] {
    if (runFirst == 0) return;
    v.findings.push_back({"latency", runAt,
                          "published late: " + r(runFirst) +
                              (runLast != runFirst ? ".." + r(runLast) : std::string()) +
                              ", up to " + fault_soak::at(runWorst) + " s after due"});
    runFirst = 0;
  };
  for (const Record& rec : records) {
    while (shownUpTo < rec.n && next < reads.size()) {
      const MetricsRead& read = reads[next++];
      if (read.content.record > shownUpTo) {
        shownUpTo = read.content.record;
        shownAt = read.t;
      }
    }
    if (shownUpTo < rec.n) break;  // never published: the accounting says so
    if (rec.cls != Class::kMust || rec.due == kNever) continue;
    const double late = shownAt - rec.due;
    if (late > 0) {
      if (runFirst == 0) {
        runFirst = rec.n;
        runAt = rec.due;
        runWorst = 0;
      }
      runLast = rec.n;
      runWorst = std::max(runWorst, late);
    } else {
      flush();
    }
  }
  flush();
}

bool matches(const LineRule& rule, const std::string& text) {
  for (const std::string& t : rule.texts)
    if (rule.prefix ? text.rfind(t, 0) == 0 : text == t) return true;
  return false;
}

std::string quoted(const LineRule& rule) {
  std::string out;
  for (const std::string& t : rule.texts)
    out += (out.empty() ? "\"" : " or \"") + t + (rule.prefix ? "...\"" : "\"");
  return out;
}

void judgeLog(const std::vector<LineRule>& rules, const std::vector<InstanceLog>& instances,
              Verdict& v) {
  std::vector<int> matched(rules.size(), 0);
  for (const InstanceLog& inst : instances) {
    const std::string who = "agent#" + std::to_string(inst.id);
    bool inStack = false;
    const LineRule* lastRule = nullptr;  // the rule the last prefixed line matched
    for (const AgentLine& line : inst.lines) {
      if (!line.prefixed) {
        if (!inStack) {
          v.findings.push_back(
              {"log", line.t,
               who + " wrote a line without the date and time: \"" + line.text + "\""});
        }
        continue;
      }
      inStack = line.text.rfind("FATAL -- ", 0) == 0;
      // The earliest-due rule still open, else an allowance.
      const LineRule* best = nullptr;
      size_t bestAt = 0;
      for (size_t i = 0; i < rules.size(); ++i) {
        const LineRule& rule = rules[i];
        if (rule.instance != inst.id || line.t < rule.from || line.t > rule.until) continue;
        if (!rule.repeatable && matched[i] > 0) continue;
        if (!matches(rule, line.text)) continue;
        const bool better = best == nullptr || (best->repeatable && !rule.repeatable) ||
                            (best->repeatable == rule.repeatable && rule.deadline < best->deadline);
        if (better) {
          best = &rule;
          bestAt = i;
        }
      }
      lastRule = best;
      if (best == nullptr) {
        v.findings.push_back(
            {"log", line.t, who + " said what nothing called for: \"" + line.text + "\""});
        continue;
      }
      ++matched[bestAt];
      if (line.t > best->deadline) {
        v.findings.push_back({"log", line.t,
                              who + " said \"" + line.text + "\" " +
                                  fault_soak::at(line.t - best->deadline) + " s late (" +
                                  best->why + ")"});
      }
    }
    // How it ended.
    if (inst.end) {
      const AgentEnd& e = *inst.end;
      if (e.signalled) {
        if (!(e.code == SIGTERM && inst.terminated)) {
          v.findings.push_back(
              {"exit", e.t,
               who + " was ended by signal " + std::to_string(e.code) + ", which we never sent"});
        }
      } else if (e.code != 1) {
        v.findings.push_back({"exit", e.t, who + " exited with status " + std::to_string(e.code)});
      } else if (lastRule == nullptr || !lastRule->fatal) {
        const std::string last = inst.lines.empty() ? "" : inst.lines.back().text;
        v.findings.push_back({"exit", e.t,
                              who +
                                  " exited with status 1 without a documented cause in force "
                                  "(its last line: \"" +
                                  last + "\")"});
      }
      if (inst.terminated && e.t > *inst.terminated + 1) {
        v.findings.push_back(
            {"exit", e.t,
             who + " took " + fault_soak::at(e.t - *inst.terminated) + " s to end on SIGTERM"});
      }
    }
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const LineRule& rule = rules[i];
    const InstanceLog* inst = nullptr;
    for (const InstanceLog& in : instances)
      if (in.id == rule.instance) inst = &in;
    if (inst == nullptr) continue;
    const std::string who = "agent#" + std::to_string(rule.instance);
    if (matched[i] == 0) {
      if (!rule.required) continue;
      // Void when the instance was gone, or deaf to us, before it was due.
      const double gone = std::min(inst->end ? inst->end->t : kNever,
                                   inst->stderrClosed ? *inst->stderrClosed : kNever);
      if (gone < rule.deadline && !(rule.exitBy < kNever)) continue;
      v.findings.push_back({"log", rule.deadline,
                            who + " never said " + quoted(rule) + " (" + rule.why + ", due by " +
                                fault_soak::at(rule.deadline) + ")"});
      continue;
    }
    if (rule.exitBy < kNever) {
      const double ended = inst->end ? inst->end->t : kNever;
      if (ended > rule.exitBy) {
        v.findings.push_back({"exit", rule.exitBy,
                              who + " said " + quoted(rule) + " but did not exit by " +
                                  fault_soak::at(rule.exitBy) + " (" + rule.why + ")"});
      }
    }
  }
}

}  // namespace

Verdict judge(const std::vector<Record>& records, const std::vector<LineRule>& rules,
              const std::vector<InstanceLog>& instances, const std::vector<MetricsRead>& reads) {
  Verdict v;
  judgeRecords(records, reads, v);
  judgeLatency(records, reads, v);
  judgeLog(rules, instances, v);
  std::stable_sort(v.findings.begin(), v.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.t < b.t; });
  return v;
}

}  // namespace fault_soak
