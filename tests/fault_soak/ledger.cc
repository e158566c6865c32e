#include "tests/fault_soak/ledger.h"

#include <signal.h>

#include <algorithm>
#include <set>

namespace fault_soak {
namespace {

// Appended rather than prefixed: g++ 12 at -O3 warns falsely (-Wrestrict) on "r" + a temporary.
std::string r(int64_t n) {
  std::string out = "r";
  out += std::to_string(n);
  return out;
}

// Up to `limit` record numbers, then how many more.
std::string listOf(const std::vector<int64_t>& ns, size_t limit = 12) {
  std::string out;
  for (size_t i = 0; i < ns.size() && i < limit; ++i) {
    if (i > 0) out += ' ';
    out += r(ns[i]);
  }
  if (ns.size() > limit) out += " and " + std::to_string(ns.size() - limit) + " more";
  return out;
}

// Record accounting. Between two reads that show records a < b, the renames are the records
// published in (a, b]: every must record there, b itself, and any number of the may records
// there. A read places its file among the renames within one (see metrics_observer.h); between two
// exact reads the count is exact, and it also tells how many may records went through.
void judgeRecords(const std::vector<Record>& records, const std::vector<MetricsRead>& reads,
                  Verdict& v) {
  const int64_t count = static_cast<int64_t>(records.size());
  // mustTo[k] and mayTo[k] count the classes among records 1..k.
  std::vector<int64_t> mustTo(records.size() + 1, 0), mayTo(records.size() + 1, 0);
  for (size_t i = 0; i < records.size(); ++i) {
    mustTo[i + 1] = mustTo[i] + (records[i].cls == Class::kMust);
    mayTo[i + 1] = mayTo[i] + (records[i].cls == Class::kMay);
  }
  auto at = [&](int64_t n) -> const Record& { return records[static_cast<size_t>(n - 1)]; };
  auto musts = [&](int64_t a, int64_t b) {  // in (a, b]
    return mustTo[static_cast<size_t>(b)] - mustTo[static_cast<size_t>(a)];
  };
  auto mays = [&](int64_t a, int64_t b) {
    return mayTo[static_cast<size_t>(b)] - mayTo[static_cast<size_t>(a)];
  };
  auto from = [&](int64_t a) { return a > 0 ? r(a) : std::string("the start"); };
  std::vector<char> shown(records.size() + 1, 0);

  // A read's place among the renames: the k-th rename for some k in [lo, hi].
  struct Place {
    int64_t b, lo, hi;
  };
  // Nothing published, no rename: exact.
  Place prev{0, 0, 0};
  std::vector<std::pair<Place, Place>> windows;  // between consecutive exact reads
  Place lastExact{0, 0, 0};
  double lastExactAt = 0;
  for (const MetricsRead& read : reads) {
    if (read.content.record < 0) {
      v.findings.push_back({"metrics file", read.t,
                            "a read of the metrics file after a rename is not a whole file of one "
                            "record: " +
                                read.content.problem});
      continue;
    }
    ++v.validReads;
    if (read.exact) ++v.exactReads;
    const int64_t b = read.content.record;
    const Place here{b, static_cast<int64_t>(read.lo),
                     static_cast<int64_t>(read.exact ? read.lo : read.hi + 1)};
    if (b > count || b < 1) {
      v.findings.push_back(
          {"records", read.t, "the metrics file shows " + r(b) + ", which the proxy never wrote"});
      continue;
    }
    const int64_t a = prev.b;
    if (b < a) {
      v.findings.push_back({"records", read.t,
                            "published out of order: " + r(b) + " after " + r(a) +
                                " (a record published again, or an old one replayed)"});
      prev = here;
      continue;
    }
    const Record& rb = at(b);
    const bool moved = b != a;
    if (moved && rb.cls == Class::kMustNot) {
      v.findings.push_back({"records", read.t,
                            "published " + r(b) + ", a must-not record (" + rb.reason +
                                "; written at " + fault_soak::at(rb.t1) + ")",
                            rb.t1});
    }
    shown[static_cast<size_t>(b)] = 1;
    // b itself was published; of the records before it, every must one and some may ones.
    const int64_t mustBefore = moved ? musts(a, b - 1) : 0;
    const int64_t least = mustBefore + (moved ? 1 : 0);
    const int64_t most = least + (moved ? mays(a, b - 1) : 0);
    const int64_t renamesMost = here.hi - prev.lo;
    const int64_t renamesLeast = std::max<int64_t>(0, here.lo - prev.hi);
    if (renamesMost < least) {
      std::vector<int64_t> missing;
      for (int64_t n = a + 1; n < b; ++n)
        if (at(n).cls == Class::kMust) missing.push_back(n);
      v.findings.push_back(
          {"records", read.t,
           "must records lost between " + from(a) + " and " + r(b) + ": at most " +
               std::to_string(renamesMost) + " renames for at least " + std::to_string(least) +
               " records to publish; the must records there: " + listOf(missing) +
               (missing.empty() ? std::string()
                                : " (first written at " + fault_soak::at(at(missing[0]).t1) + ")"),
           at(missing.empty() ? b : missing[0]).t1});
    } else if (renamesLeast > most) {
      v.findings.push_back({"records", read.t,
                            "at least " + std::to_string(renamesLeast) +
                                " renames between the reads showing " + from(a) + " and " + r(b) +
                                ", but at most " + std::to_string(most) +
                                " records to publish there: a record published twice",
                            at(std::min(a + 1, b)).t1});
    }
    if (read.exact) {
      windows.push_back({lastExact, here});
      const int64_t renames = here.lo - lastExact.lo;
      const int64_t wa = lastExact.b;
      const int64_t wleast = b > wa ? musts(wa, b - 1) + 1 : 0;
      int64_t mustNotShown = 0;  // each already a finding of its own; it took a rename
      for (int64_t n = wa + 1; n < b; ++n)
        mustNotShown += at(n).cls == Class::kMustNot && shown[static_cast<size_t>(n)];
      const int64_t wmost = b > wa ? wleast + mays(wa, b - 1) + mustNotShown : 0;
      if (renames < wleast || renames > wmost) {
        int64_t first = std::min(wa + 1, b);  // the first must record of the window, if any
        while (first < b && at(first).cls != Class::kMust) ++first;
        v.findings.push_back(
            {"records", read.t,
             "exactly " + std::to_string(renames) + " renames since " +
                 fault_soak::at(lastExactAt) + " s, between " + from(wa) + " and " + r(b) +
                 ", where " + std::to_string(wleast) + " to " + std::to_string(wmost) +
                 " records were to be published: " +
                 (renames < wleast ? "must records lost" : "a record published twice"),
             at(first).t1});
      }
      lastExact = here;
      lastExactAt = read.t;
    }
    prev = here;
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
             ", first written at " + fault_soak::at(at(unpublished[0]).t1),
         at(unpublished[0]).t1});
  }

  // How the may records went: those shown were published; between two exact reads, the count
  // says how many of the others were, which settles them when it is none or all.
  std::vector<char> fate(records.size() + 1, 0);  // 'p' published, 'd' dropped
  for (int64_t n = 1; n <= count; ++n)
    if (shown[static_cast<size_t>(n)]) fate[static_cast<size_t>(n)] = 'p';
  for (const auto& [w0, w1] : windows) {
    if (w1.b <= w0.b) continue;
    int64_t mayShown = 0, mustNotShown = 0, mayHidden = 0;
    for (int64_t n = w0.b + 1; n <= w1.b; ++n) {
      const Class c = at(n).cls;
      const bool seen = shown[static_cast<size_t>(n)];
      mayShown += c == Class::kMay && seen;
      mayHidden += c == Class::kMay && !seen;
      mustNotShown += c == Class::kMustNot && seen;
    }
    const int64_t hiddenPublished = (w1.lo - w0.lo) - musts(w0.b, w1.b) - mustNotShown - mayShown;
    if (hiddenPublished != 0 && hiddenPublished != mayHidden) continue;
    for (int64_t n = w0.b + 1; n <= w1.b; ++n)
      if (at(n).cls == Class::kMay && !shown[static_cast<size_t>(n)])
        fate[static_cast<size_t>(n)] = hiddenPublished == 0 ? 'd' : 'p';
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
    const char f = fate[static_cast<size_t>(rec.n)];
    if (f == 'p')
      ++o.published;
    else if (f == 'd')
      ++o.dropped;
    else
      ++o.undetermined;
  }
}

// Latency: a must record is published by its due time. Judged on the records a read shows, when it
// first shows them: one hidden between two reads may have been lost, which the accounting says,
// and the next read's time would blame its loss on the one after it.
void judgeLatency(const std::vector<Record>& records, const std::vector<MetricsRead>& reads,
                  Verdict& v) {
  // Late records in a row make one finding.
  int64_t runFirst = 0, runLast = 0;
  double runWorst = 0, runAt = 0;
  auto flush = [&] {
    if (runFirst == 0) return;
    v.findings.push_back({"latency", runAt,
                          "published late: " + r(runFirst) +
                              (runLast != runFirst ? ".." + r(runLast) : std::string()) +
                              ", up to " + fault_soak::at(runWorst) + " s after due",
                          records[static_cast<size_t>(runFirst - 1)].t1});
    runFirst = 0;
  };
  int64_t shownUpTo = 0;
  for (const MetricsRead& read : reads) {
    const int64_t n = read.content.record;
    if (n <= shownUpTo || n > static_cast<int64_t>(records.size())) continue;
    shownUpTo = n;
    const Record& rec = records[static_cast<size_t>(n - 1)];
    if (rec.cls != Class::kMust || rec.due == kNever) continue;
    const double late = read.t - rec.due;
    if (late <= 0) {
      flush();
      continue;
    }
    if (runFirst == 0) {
      runFirst = n;
      runAt = rec.due;
      runWorst = 0;
    }
    runLast = n;
    runWorst = std::max(runWorst, late);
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
    std::set<std::string> saidSoFar;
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
      // The earliest-due rule still open that the line is in time for, else the earliest-due one
      // it is late for, else an allowance: where one fault's line is missing and the same line
      // comes for the next, the next is not blamed for lateness and the first for silence.
      const LineRule* best = nullptr;
      size_t bestAt = 0;
      for (size_t i = 0; i < rules.size(); ++i) {
        const LineRule& rule = rules[i];
        if (rule.instance != inst.id || line.t < rule.from || line.t > rule.until) continue;
        if (!rule.repeatable && matched[i] > 0) continue;
        if (!matches(rule, line.text)) continue;
        const bool inTime = line.t <= rule.deadline;
        const bool bestInTime = best != nullptr && line.t <= best->deadline;
        const bool better = best == nullptr || (best->repeatable && !rule.repeatable) ||
                            (best->repeatable == rule.repeatable &&
                             (inTime != bestInTime ? inTime : rule.deadline < best->deadline));
        if (better) {
          best = &rule;
          bestAt = i;
        }
      }
      lastRule = best;
      saidSoFar.insert(line.text);
      if (best == nullptr) {
        v.findings.push_back(
            {"log", line.t, who + " said what nothing called for: \"" + line.text + "\""});
        continue;
      }
      ++matched[bestAt];
      for (const auto& [text, earlier] : best->notAfter) {
        if (line.text == text && saidSoFar.count(earlier) > 0) {
          v.findings.push_back(
              {"log", line.t,
               who + " said \"" + line.text + "\" after \"" + earlier + "\" (" + best->why + ")"});
        }
      }
      if (line.t > best->deadline) {
        v.findings.push_back({"log", line.t,
                              who + " said \"" + line.text + "\" " +
                                  fault_soak::at(line.t - best->deadline) + " s late (" +
                                  best->why + ")",
                              best->from});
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
                                fault_soak::at(rule.deadline) + ")",
                            rule.from});
      continue;
    }
    if (rule.exitBy < kNever) {
      const double ended = inst->end ? inst->end->t : kNever;
      if (ended > rule.exitBy) {
        v.findings.push_back({"exit", rule.exitBy,
                              who + " said " + quoted(rule) + " but did not exit by " +
                                  fault_soak::at(rule.exitBy) + " (" + rule.why + ")",
                              rule.from});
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
