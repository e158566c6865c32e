// The directory watcher's notice and the follower's own, delivered in each order they can come:
// the real watcher, readLogs and its followers on one loop, with the test as the proxy (it writes
// numbered status lines through its own descriptor) and as the publisher (it takes every record,
// or, busy, none until the end). The test holds one of the two readers of the shared change
// notices while the other acts on what one read gave them both, then lets it go, with the proxy
// writing in between; no sleep decides the order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "logintake/intake_test_util.h"

namespace logintake {
namespace {

using platform::test::seekedFromStartLine;
using platform::test::seekedLine;
using test::First;
using test::Intake;

struct Scenario {
  const char* name;
  bool todayAtStart;  // false: the agent waits for today's file
  // Done once records 1 and 2 are written (or, without today's file, instead of them): what
  // changes the directory. Returns the writer the proxy goes on with.
  std::function<int(Intake&, int proxy)> change;
  // Where the proxy writes between the two deliveries, and where once both readers have acted
  // and every record before has been taken.
  std::function<void(Intake&, int proxy)> between;
  std::function<void(Intake&, int proxy)> after;
  std::function<std::vector<int>(First, bool busy)> published;
  std::function<std::vector<std::string>(const Intake&)> said;
};

const std::vector<int> kAll = {1, 2, 3, 4};
void write3(Intake& in, int proxy) { in.write(proxy, 3); }
void write4(Intake& in, int proxy) { in.write(proxy, 4); }
std::vector<int> all(First, bool) { return kAll; }

const Scenario kScenarios[] = {
    {"renamed to another matching name", true,
     [](Intake& in, int proxy) {
       std::rename(in.today_.c_str(), (in.today_ + ".1").c_str());
       return proxy;
     },
     write3, write4, all,
     [](const Intake& in) {
       return std::vector<std::string>{"Following " + in.today_ + " under its new name " +
                                       in.today_ + ".1"};
     }},
    {"linked under another matching name, then its old name removed", true,
     [](Intake& in, int proxy) {
       ::link(in.today_.c_str(), (in.today_ + ".1").c_str());
       ::unlink(in.today_.c_str());
       return proxy;
     },
     write3, write4, all,
     [](const Intake& in) {
       return std::vector<std::string>{"Following " + in.today_ + " under its new name " +
                                       in.today_ + ".1"};
     }},
    // The newcomer is followed from its end: its record 90 from before the move is not read, nor
    // record 3 unless the switch to it was made before.
    {"another file renamed over it", true,
     [](Intake& in, int) {
       const std::string incoming = in.dir_.file("incoming");
       in.write(in.openWriter(incoming), 90);
       std::rename(incoming.c_str(), in.today_.c_str());
       return in.openWriter(in.today_);
     },
     write3, write4,
     [](First first, bool busy) {
       return first == First::kWatcher && !busy ? kAll : std::vector<int>{1, 2, 4};
     },
     [](const Intake& in) {
       return std::vector<std::string>{"Stopping tail as file no longer exists: " + in.today_,
                                       seekedLine(in.today_)};
     }},
    {"removed, then made anew", true,
     [](Intake& in, int) {
       ::unlink(in.today_.c_str());
       return in.openWriter(in.today_);
     },
     write3, write4, all,
     [](const Intake& in) {
       return std::vector<std::string>{"Stopping tail as file no longer exists: " + in.today_,
                                       seekedFromStartLine(in.today_)};
     }},
    // Start-up's path and the watcher's both name it: read once, from its first line.
    {"made while waited for", false,
     [](Intake& in, int) {
       const int proxy = in.openWriter(in.today_);
       in.write(proxy, 1);
       in.write(proxy, 2);
       return proxy;
     },
     write3, write4, all,
     [](const Intake& in) { return std::vector<std::string>{seekedFromStartLine(in.today_)}; }},
    // Copied and truncated, refilled with record 3, then the next day's file made with record 4:
    // the refilled line is read whichever comes first.
    {"truncated and refilled, then a new day's file", true,
     [](Intake& in, int proxy) {
       ::truncate(in.today_.c_str(), 0);
       in.write(proxy, 3);
       const int next = in.openWriter(in.tomorrow_);
       in.write(next, 4);
       return next;
     },
     [](Intake& in, int next) { in.write(next, 5); },
     [](Intake& in, int next) { in.write(next, 6); },
     [](First, bool) { return std::vector<int>{1, 2, 3, 4, 5, 6}; },
     [](const Intake& in) {
       return std::vector<std::string>{"Re-opening truncated file " + in.today_ + " ...",
                                       "Successfully reopened truncated " + in.today_,
                                       seekedFromStartLine(in.tomorrow_)};
     }},
};

TEST(NoticeOrder, EveryRecordOnceAndEveryStateSaidWhicheverNoticeComesFirst) {
  for (const Scenario& s : kScenarios) {
    for (const First first : {First::kWatcher, First::kFollower}) {
      for (const bool busy : {false, true}) {
        SCOPED_TRACE(std::string(s.name) +
                     (first == First::kWatcher ? ", watcher first" : ", follower first") +
                     (busy ? ", publisher busy" : ""));
        Intake in;
        int proxy = -1;
        if (s.todayAtStart) proxy = in.openWriter(in.today_);
        in.start(busy);
        if (s.todayAtStart) {
          in.write(proxy, 1);
          in.write(proxy, 2);
        }
        in.settle();
        in.forgetWhatWasSaid();
        proxy = s.change(in, proxy);
        in.deliver(first, [&] { s.between(in, proxy); });
        if (busy) in.startPublisher();
        in.settle();
        s.after(in, proxy);
        EXPECT_EQ(in.published(), s.published(first, busy));
        EXPECT_EQ(in.said(), s.said(in));
      }
    }
  }
}

}  // namespace
}  // namespace logintake
