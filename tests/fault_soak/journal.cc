/*
 * Keeps timed events from several threads in arrival order under one mutex, and prints them sorted
 * by time, either the stretch leading up to a moment or all of them. Both printers sort a copy and
 * hold the lock while they write, so adders wait until the output is done.
 */
#include "tests/fault_soak/journal.h"

#include <algorithm>

namespace fault_soak {
namespace {

const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

bool isContext(const std::string& who) {
  return who == "operator" || who == "supervisor" || who.rfind("agent", 0) == 0;
}

void print(const JournalEntry& e, std::FILE* out) {
  std::fprintf(out, "  %10.3f %-10s %s\n", e.t, e.who.c_str(), e.what.c_str());
}

}  // namespace

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
}

std::string at(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", t);
  return buf;
}

// A defaulted t is taken before the lock, so a thread that waits here can append an earlier time
// after a later one.
void Journal::add(std::string who, std::string what, double t) {
  std::lock_guard lock(mu_);
  entries_.push_back({t, std::move(who), std::move(what)});
}

void Journal::printBefore(double t, size_t count, size_t contextCount, std::FILE* out) const {
  std::lock_guard lock(mu_);
  // Entries are added in time order by each thread, but threads interleave: sort a copy of the
  // tail, which is all that is printed.
  std::vector<JournalEntry> before;
  for (const JournalEntry& e : entries_)
    if (e.t <= t) before.push_back(e);
  std::stable_sort(before.begin(), before.end(),
                   [](const JournalEntry& a, const JournalEntry& b) { return a.t < b.t; });
  // With 50 entries and a count of 20, first is 30; the comparison keeps the unsigned subtraction
  // from wrapping.
  const size_t first = before.size() > count ? before.size() - count : 0;
  std::vector<const JournalEntry*> context;
  // Walks back from first - 1 to 0, collecting newest first, hence the reverse loop below.
  for (size_t i = first; i-- > 0 && context.size() < contextCount;)
    if (isContext(before[i].who)) context.push_back(&before[i]);
  if (!context.empty()) {
    std::fprintf(out, "  ... operator, supervisor and agent before that:\n");
    for (auto it = context.rbegin(); it != context.rend(); ++it) print(**it, out);
    std::fprintf(out, "  ... then everything:\n");
  }
  for (size_t i = first; i < before.size(); ++i) print(before[i], out);
}

bool Journal::writeAll(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::lock_guard lock(mu_);
  std::vector<JournalEntry> all = entries_;
  std::stable_sort(all.begin(), all.end(),
                   [](const JournalEntry& a, const JournalEntry& b) { return a.t < b.t; });
  for (const JournalEntry& e : all) print(e, f);
  // fclose flushes what is still buffered, so a failed final write shows up here.
  return std::fclose(f) == 0;
}

}  // namespace fault_soak
