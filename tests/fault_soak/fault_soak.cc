// A seeded random fault soak of the real agent binary. One process plays three roles, all drawn
// from one seed:
//
//   the proxy       writes status lines into the current log file, each with a unique record
//                   number in its values, in bursts, trickles and lines dribbled a few bytes at a
//                   time, between noise lines and hostile ones (see records.h);
//   the operator    does one fault at a time to the agent's world, drawn by weight from the kinds
//                   of fault in kKinds below: each row holds a kind's name, its weight, the script
//                   that makes it and how the records written around it are classed;
//   the supervisor  starts the agent again 5 s after it exits, as the packaged unit does.
//
// The agent is given ROOT/current/logs: `current` is a link to a release (releases/vN), and a
// release's `logs` is a link to a data directory (data/dK), which holds the log files. So the link
// that is the log directory (`logs`) and its target can be repointed, removed or moved away as a
// deployment does, and so can the link above it (`current`). Today's file is named for the UTC date
// (the agent runs with TZ=UTC), and each day switch creates a file named for the next day of a
// made-up calendar (log_2100-01-01.txt, ...): only start-up names today's file, every later file is
// known to the agent by its creation. At every start the proxy writes into today's file, as a proxy
// does on the day the agent starts.
//
// Every record is classified when it is written, as must (published once, in order), may (either
// way is right) or must-not (never published). What a fault adds is in its row of kKinds; what
// holds whatever the fault:
//
//   must-not  the agent is not running; the file is not one the agent follows (the proxy's file
//             before a restart moved it, a file in a release the link no longer names); the file
//             is one the agent opens at its end (today's file at start-up, a file moved in) and
//             the record was complete before the agent could open it.
//   may       the agent opens the file at its end and has not yet said "Seeked" for it, or the
//             record was begun before it did (its rest may be skipped as the rest of a line the
//             agent started inside of); the record went into a file after that file was renamed
//             or removed (what the follower reads before it notices is not fixed). And, after the
//             fact: every must record not yet due that no read has shown yet when the agent ends
//             (one already due stays must: an agent that stalls, and is restarted for it, lost
//             it).
//   must      everything else, including every record of a file created while the agent runs (it
//             is read from its start, "Whence:0"), and every record of the old file at a switch to
//             a new one (what the old file held when the new one came is read first).
//
// A must record is due 2 s after it was written, or 2 s after its cause went (SIGCONT, a lock taken
// away). See ledger.cc for the oracles that hold all this against the renames counted on the
// metrics file, the agent's log lines and its exits; a finding is printed with the seed, the fault
// under way when what it is about began, and the events before it, and the exit status is then 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault_soak/agent_runner.h"
#include "tests/fault_soak/churn.h"
#include "tests/fault_soak/journal.h"
#include "tests/fault_soak/ledger.h"
#include "tests/fault_soak/metrics_observer.h"
#include "tests/fault_soak/queue_limit.h"
#include "tests/fault_soak/records.h"
#include "tests/fault_soak/script.h"

namespace fault_soak {
namespace {

namespace fs = std::filesystem;

struct Options {
  std::string agent;
  uint64_t seed = 0;
  double duration = 120;
  std::string workBase = "/tmp";
  std::string journal;
  bool verbose = false;
  std::vector<std::string> only;  // draw only the kinds whose names hold one of these (all: empty)
  // Inotify watches: this many, and one more for each directory on the way to the log directory,
  // which the agent may watch for its entry being replaced.
  size_t maxFds = 16, maxWatchesBesidesPath = 4, maxThreads = 1;
  size_t maxRssKiB = 64 * 1024, maxIdleRssKiB = 16 * 1024;
  // Of a core, over a busy directory above the log directory: another entry's churn there is no
  // change of the path, and should cost next to nothing.
  double maxChurnCpuShare = 0.02;
};

// How the agent stands to one of the proxy's files, by its contract.
enum class View {
  kNotFollowed,     // the agent does not read it
  kOpensAtEnd,      // it will open it at its end, or is doing so: not yet "Seeked"
  kOpensFromStart,  // created while the agent ran: it reads all of it, once it may
  // Created as the agent first looked for it: read from its start if the agent found it missing
  // (it said it was waiting), else from its end, as today's file at start-up.
  kAppearing,
  kFollowed,  // it reads what is appended
  kGone,      // renamed or removed while the proxy still writes into it
};

struct LogFile {
  std::string path;  // as the agent names it
  int data;          // the data directory it was made in
  View view = View::kNotFollowed;
  bool locked = false;         // its mode, or its directory's, keeps the agent out
  bool reopenBlocked = false;  // truncated while locked: the follower waits to open it again
  // Opened at its end, from this time on: a line begun before may be skipped as the rest of a
  // line the agent started inside of.
  double followedFromEnd = kNever;
};

// What a restarted agent finds at today's path as it first waits for it, and when it comes.
// kLinked: a second name for a file the proxy made under another, through which it writes on.
enum class Entry { kCreated, kMovedIn, kFifo, kRootOnly, kLinked };
enum class Timing {
  kBefore,     // as the agent starts, around its first look: it may say it waits, or not
  kJustAfter,  // as soon as the agent has said it waits
  kLater,
};
constexpr const char* kEntryNames[] = {"created", "moved in", "a FIFO", "root's, mode 0600",
                                       "hard-linked to the proxy's file"};
constexpr const char* kTimingNames[] = {"as it first looks", "just after it said it waits",
                                        "later"};
// The agent looks for today's file about two milliseconds after it is spawned (setpriv, then its
// own start): an entry made within this is made before that look, or just after it.
constexpr double kFirstLook = 0.004;

enum class Phase { kDown, kStarting, kRunning };
enum class Traffic { kTrickle, kBurst, kDribble, kHostile, kQuiet };

constexpr double kLateSlack = 10;  // a line this long after its deadline still counts, as late

// Where the proxy writes through another name of today's file.
enum class OtherName { kOutside, kNotMatching, kMatching, kWhileWaiting, kMoves };
constexpr const char* kOtherNames[] = {"a name outside the log directory",
                                       "a name the pattern does not match", "another matching name",
                                       "linked in as the agent waits", "link-and-unlink moves"};

// The queue limits an agent is started with for a storm of notices: small enough that the storm
// overflows the queue for certain where the agent does not read it, while the agent publishes a
// backlog (a few hundred writes do it); and, where nothing holds the agent back, so small that a
// burst of writes outruns its reads.
constexpr int kBusyQueue = 256;
constexpr int kIdleQueue = 16;
constexpr std::string_view kOverflowText = "inotify queue overflowed: changes were lost";

// What one storm writes: two files of the log directory in turn, each line into one and the next
// into the other, so that no two notices in a row are alike and the kernel merges none.
struct Storm {
  // -1 is the proxy's own descriptor, whose lines are records now and then; any other is written
  // noise alone.
  int fds[2] = {-1, -1};
  double rate = 5000;   // writes a second, on the whole
  int64_t burst = 1;    // written at once, as a busy proxy's threads do
  int recordEvery = 5;  // of the lines into the proxy's own file
  double from = 0;
  int64_t writes = 0, records = 0;
};

// Set by SIGINT, SIGTERM or SIGHUP: the run stops, and what it started and mounted goes.
volatile std::sig_atomic_t gInterrupted = 0;
void interrupt(int) { gInterrupted = 1; }

// Writes all of `data` to `fd`, as the proxy: a failure ends the run.
void writeFully(int fd, const char* data, size_t size) {
  for (size_t at = 0; at < size;) {
    const ssize_t w = ::write(fd, data + at, size - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      throw std::runtime_error("the proxy cannot write: " + std::string(std::strerror(errno)));
    at += static_cast<size_t>(w);
  }
}

std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

class Soak {
 public:
  // A kind of fault: a row of kKinds.
  struct Kind {
    const char* name;
    int weight;  // how often the operator draws it, against the other rows' weights
    // The operator's script that makes the fault; `nth` counts the faults of this kind so far, this
    // one included.
    Script (*make)(Soak& soak, int nth);
    // How the records written around it are classed, beyond the rules at the top of this file, and
    // what the agent is to say.
    const char* rule;
    double spacing = 0;  // drawn at most once per this many seconds of the run (0: no limit)
  };
  static const Kind kKinds[];
  // Prints each kind: its name, its share of the draws, and its rule.
  static void listKinds();

  explicit Soak(const Options& o)
      : o_(o),
        proxyRng_(o.seed),
        operatorRng_(o.seed ^ 0x9e3779b97f4a7c15ULL),
        supervisorRng_(o.seed ^ 0x5851f42d4c957f2dULL) {}
  int run();

 private:
  // --- set-up
  std::string setUp();
  void tearDown();
  std::string releaseDir(int k) const { return work_ + "/releases/v" + std::to_string(k); }
  std::string dataDir(int k) const { return work_ + "/data/d" + std::to_string(k); }
  std::string logPath(const std::string& name) const { return logDir_ + "/" + name; }
  // Opens a file of the log directory for appending, as the proxy's other logs are.
  int openOtherLog(const std::string& name);
  double relink(const std::string& link, const std::string& target, bool relative);
  static std::string todayName();
  std::string nextDayName();
  void note(const std::string& who, const std::string& what, double t = now());
  void variant(const std::string& what) { ++variants_[what]; }

  // --- the proxy
  int addFile(const std::string& path, View view);
  int latestFile(const std::string& path) const;
  // Opens `file` for the proxy through its path, or through `via`, another name of it.
  void proxyOpen(int file, int flags, mode_t mode, const std::string& via = "");
  int proxyCreate(const std::string& path, mode_t mode, View view);
  int proxyMoveTo(const std::string& path);
  void writeBurst(int64_t count);
  int64_t newRecord() { return nextRecord_++; }
  void proxyWrite(const std::vector<std::pair<std::string, int64_t>>& lines, int pieces);
  void proxyStep();
  void pickTraffic();
  void dribbleOn();
  void finishLine();
  void pauseProxy();
  void resumeProxy() { paused_ = false; }
  int64_t writeProbe();
  void stormOn(Storm& s);
  void completeRecord(int64_t n, double t0, double t1);

  // --- classification
  void classify(Record& r);
  void downgradeUnconfirmed(const char* reason, double t = now());
  void downgradeFile(int file, double before, const char* reason);
  void settleDues(double t);
  int64_t lastMust() const;
  bool caughtUp() const { return lastMust() <= observer_->maxSeen(); }
  bool stuck() const;

  // --- the agent
  void spawn();
  void followAgent();
  void onLine(const AgentLine& line);
  void onExit(const AgentEnd& e);
  bool said(const std::string& text) const;
  bool saidBefore(const std::string& text, double t) const;
  void exactRead();
  void census();
  void queueLimitTaken();
  bool running() const { return phase_ == Phase::kRunning; }

  // --- expectations of the agent's log
  size_t expect(const std::string& text, double from, double within, const std::string& why);
  size_t expectLater(const std::string& text, double from, const std::string& why);
  void dueBy(size_t rule, double deadline);
  void allow(std::vector<std::string> texts, bool prefix, double from, double until,
             const std::string& why, bool fatal = false);
  void expectExit(std::vector<std::string> texts, bool prefix, double from, const std::string& why);
  std::string seeked(const std::string& path, int whence) const {
    return "Seeked " + path + " - &{Offset:0 Whence:" + std::to_string(whence) + "}";
  }
  std::string cannotFollow(const std::string& path,
                           const std::string& text = "permission denied") const {
    return "Cannot follow " + path + ": " + text + "; waiting for it to change...";
  }
  std::string waitingFor(const std::string& path) const {
    return "Waiting for " + path + " to appear...";
  }
  // The lines of an agent whose queue of notices overflowed, any number of times.
  void allowLostNotices(double from, double until, const std::string& why);

  // --- scripts
  Script operatorMain();
  Script startAgent(bool todayMissing, std::optional<mode_t> lockMode, Entry entry, Timing timing,
                    std::mt19937_64& rng);
  Script untilFollowed(int file);
  Script restartBySupervisor();
  Script operatorRestart(std::string why, bool todayMissing, std::optional<mode_t> lockMode,
                         Entry entry = Entry::kCreated, Timing timing = Timing::kLater);
  Script idleCheck();
  Script finish();
  Script daySwitch();
  Script rotate(bool remove);
  Script replaceFile();
  Script truncateFile();
  Script fileLock();
  Script dirLock();
  Script metricsFault(bool full);
  Script linkRepoint();
  Script targetGone(bool moved);
  Script stopAgent();
  Script stderrClosed();
  Script malformed();
  Script renameFollowed(bool link);
  Script linkAbove(bool first);
  Script waitingEntry();
  Script restartWithSmallQueue(int events);
  Script restartWithOwnQueue(int smallQueueRun);
  double startStorm(Storm& s, double length);
  size_t newDayInStorm(const std::string& why);
  void closeStorm(const Storm& s);
  Script afterSmallQueueStorm(double end, int smallQueueRun);
  Script stormWhilePublishing();
  Script stormAfterGone();
  Script stopThroughStorm();
  Script throughAnotherLink();
  Script busyAbove();
  void unlockAll(const std::vector<int>& files, std::vector<size_t> rules);
  double takeAway(const std::string& path, bool remove);
  void cleanUp();

  double uniform(std::mt19937_64& rng, double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(rng);
  }
  int64_t between(std::mt19937_64& rng, int64_t a, int64_t b) {
    return std::uniform_int_distribution<int64_t>(a, b)(rng);
  }
  void finding(const std::string& oracle, const std::string& text);

  const Options o_;
  std::mt19937_64 proxyRng_, operatorRng_, supervisorRng_;
  Journal journal_;
  std::string work_, current_, logDir_, archive_;
  std::string metricsDir_, metricsName_ = "zel.prom", metricsPath_;
  bool mounted_ = false;
  size_t maxWatches_ = 0;
  QueueLimit queueLimit_;
  int queueAtSpawn_ = 0;     // the next start lowers the queue limit to this (0: it does not)
  double queueTakenBy_ = 0;  // the started agent has made its instances by its first line, or then
  std::unique_ptr<DirectoryChurn> churn_;
  // The release `current` names and the data directory its `logs` names: always the latest made.
  int release_ = 1;
  int data_ = 1;
  int day_ = 0;
  int rotated_ = 0;
  double endAt_ = 0;

  // The proxy.
  std::vector<LogFile> files_;
  int proxyFile_ = -1;
  int proxyFd_ = -1;
  std::string proxyVia_;  // the name proxyFd_ was opened by, where that is not its file's path
  int64_t nextRecord_ = 1;
  bool paused_ = false;
  Traffic traffic_ = Traffic::kTrickle;
  double trafficUntil_ = 0, nextAt_ = 0, nextLongAt_ = 20, noLongUntil_ = 0;
  struct Dribble {
    std::string line;
    int64_t n;
    std::vector<size_t> cuts;  // where each piece ends
    size_t piece = 0;          // the next piece
    size_t written = 0;
    double t0 = 0, nextAt = 0;
  };
  std::optional<Dribble> dribble_;

  // The ledger.
  std::vector<Record> records_;
  std::vector<size_t> pendingDue_;
  std::vector<LineRule> rules_;
  double dueNoEarlier_ = 0;  // a must record written now is due no earlier than this
  std::vector<Finding> online_;

  // The agent.
  std::vector<std::unique_ptr<AgentInstance>> instances_;
  AgentInstance* agent_ = nullptr;
  size_t lineCursor_ = 0;
  Phase phase_ = Phase::kDown;
  bool operatorRestarting_ = false;
  std::optional<Script> supervisor_;
  std::unique_ptr<MetricsObserver> observer_;
  double nextCensus_ = 0;
  Holdings most_;
  size_t idleRssFirst_ = 0, idleRssLast_ = 0;
  std::map<std::string, int> censusSaid_;
  double overflowSaid_ = -1;  // when the agent last said its queue of notices overflowed

  // The world's state, as the operator left it.
  bool stopped_ = false;
  bool dirLocked_ = false;
  bool linkFault_ = false;
  const char* metricsBlock_ = nullptr;
  bool episodeActive_ = false;

  // Totals.
  std::vector<int> faults_;                          // how many of each kind, by its row in kKinds
  std::vector<std::pair<double, size_t>> episodes_;  // when each fault began, and its kind
  std::map<std::string, int> variants_;              // how each fault with variants went
  int supervisorRestarts_ = 0, operatorRestarts_ = 0, stuckRestarts_ = 0;
  int64_t hostileLines_ = 0, longLines_ = 0, dribbled_ = 0;
  double mostChurnShare_ = 0, mostChurnRate_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The kinds of fault: a kind is one row, with the script that makes it (the operator's section
// below). The first row is also what a spaced-out kind gives way to.

const Soak::Kind Soak::kKinds[] = {
    {"day switch", 20, [](Soak& s, int) { return s.daySwitch(); },
     "A new day's file, created (its first record at once, or later) or made under another name, "
     "written to and moved in. Created: all of it must, read from its start. Moved in: read from "
     "its end, its records from before the move must-not, those begun before its \"Seeked\" may. "
     "The old file's records up to then: must, read first."},
    {"rotation by rename", 6, [](Soak& s, int) { return s.rotate(false); },
     "The followed file renamed out of the log directory, a new file made at its path at once, "
     "within 0.3 s or after more than a second; the proxy writes on into the old one, or waits. "
     "The old file's records after the rename: may. The new file's: must, read from its start. "
     "\"Stopping tail as file no longer exists\" is due when the new file came a second later."},
    {"rotation by rm", 6, [](Soak& s, int) { return s.rotate(true); },
     "As the rotation by rename, the followed file removed instead."},
    {"rotation by a file moved over", 4, [](Soak& s, int) { return s.replaceFile(); },
     "Another file, written to first, moved over the followed one's name, at times right after a "
     "burst into the old one. Its records from before the move: must-not; the old file's: must, "
     "read first. Says the old file went, and \"Seeked\" the new one from its end."},
    {"truncation", 7, [](Soak& s, int) { return s.truncateFile(); },
     "The followed file truncated once the agent has caught up. The must records no read has "
     "shown then become may; what follows is must. Says it re-opens the file."},
    {"file chmod", 8, [](Soak& s, int) { return s.fileLock(); },
     "The current file made unreadable for a while, with a truncation, a new day's file (made "
     "unreadable too) or a restart inside, or nothing. Must throughout: what cannot be read while "
     "the file is locked (truncated, a new file, a restart on the locked file) is due 2 s after "
     "the lock goes. A restarted agent opens the locked file at its end: what was complete before "
     "it could open it is must-not. The must records no read has shown at a truncation become "
     "may."},
    {"directory chmod", 6, [](Soak& s, int) { return s.dirLock(); },
     "The log directory closed to the agent's user for a while. May while it is closed: a notice "
     "of the followed file then cannot stat it, a documented fatal exit; the must records no read "
     "has shown at the lock become may. A new day's file made inside: must, due 2 s after the "
     "directory is open again."},
    {"metrics unwritable", 5, [](Soak& s, int) { return s.metricsFault(false); },
     "The metrics directory unwritable for a while: must-not while it lasts (the rewrite fails; "
     "the proxy rests for its last second, so every record written during it is taken before the "
     "directory is writable again). The must records no read has shown at its start become may. "
     "Says it cannot write, then that it writes again."},
    {"metrics full", 5, [](Soak& s, int) { return s.metricsFault(true); },
     "As the unwritable metrics directory, the file system full instead."},
    {"link repointed", 3, [](Soak& s, int) { return s.linkRepoint(); },
     "The link that is the log directory repointed to a new data directory: may while the log "
     "directory goes (the agent is about to exit, saying it was replaced); the supervisor starts "
     "it again, on today's file of the new directory."},
    {"link target removed", 3, [](Soak& s, int) { return s.targetGone(false); },
     "The data directory behind the log directory's link removed, the proxy stopping with it or "
     "writing on into its open file; repaired a moment later. May while it goes; the agent says it "
     "is gone or replaced and exits."},
    {"link target moved away", 3, [](Soak& s, int) { return s.targetGone(true); },
     "As the removed target, moved away instead."},
    {"SIGSTOP", 7, [](Soak& s, int) { return s.stopAgent(); },
     "The agent stopped for up to 3 s: what the proxy writes meanwhile is must, due 2 s after "
     "SIGCONT."},
    {"standard error closed", 3, [](Soak& s, int) { return s.stderrClosed(); },
     "The agent's standard error closed, with new day's files meanwhile: must, and it says nothing "
     "it can be heard saying; then a restart."},
    {"operator restart", 4,
     [](Soak& s, int) {
       ++s.operatorRestarts_;
       return s.operatorRestart("a restart", s.between(s.operatorRng_, 0, 2) == 0, std::nullopt);
     },
     "SIGTERM and a start at once, today's file there or missing: must-not while it is down; "
     "today's file at start is opened at its end."},
    {"malformed status object", 1, [](Soak& s, int) { return s.malformed(); },
     "A status object that is not JSON, once the agent has caught up: it says where and exits with "
     "the decoder's text. At most one per ten minutes, each costs a restart.",
     600},
    {"rename to a matching name", 5, [](Soak& s, int) { return s.renameFollowed(false); },
     "The followed file renamed to another name the pattern matches, right after a burst, the "
     "proxy writing on through its descriptor; at times a new file at the old name afterwards. "
     "Must before and after: it is the same file, followed on under its new name (said once), and "
     "the new name is no new file to read from its start. A new file at the old name: must."},
    {"hard link to a matching name, then rm", 4,
     [](Soak& s, int) { return s.renameFollowed(true); },
     "As the rename, by a hard link and the removal of the old name at once, within 0.3 s or after "
     "a second, the proxy writing between: must throughout."},
    {"link above repointed", 3, [](Soak& s, int nth) { return s.linkAbove(nth == 1); },
     "The link above the log directory repointed to a new release (always the first time): may "
     "while the log directory goes, then the restarted agent follows the new release's today's "
     "file. Or a link on the path replaced by one to the same directory: nothing changes, must."},
    {"today's file made as the agent waits", 4, [](Soak& s, int) { return s.waitingEntry(); },
     "A restart with today's file missing, and today's path made as the agent first looks for it, "
     "right after it says it waits, or later: created, moved in, a FIFO or a file it may not read "
     "(then replaced by one moved in). Created as it first looks: read from its start if the agent "
     "said it was waiting, else from its end, the records begun before its \"Seeked\" may. Created "
     "later: must. Moved in: read from its end, its records from before the move must-not."},
    {"storm of notices while publishing a backlog", 3,
     [](Soak& s, int) { return s.stormWhilePublishing(); },
     "The agent restarted with a queue of a few hundred notices; a burst of thousands of records, "
     "then a storm of writes into two files of the log directory in turn (today's and an access "
     "log, or yesterday's and today's right after a day switch), and a new day's file made during "
     "it, once the writes outnumber the queue. Must throughout, due no earlier than a second after "
     "the storm's end: the new day's file is followed by then, its \"Seeked\" said (from its "
     "start, or from its end where it was found empty) and its records published. The lines of "
     "lost notices are allowed."},
    {"storm of notices after the followed file went", 3,
     [](Soak& s, int) { return s.stormAfterGone(); },
     "The agent restarted with a queue of a few notices; the followed file removed or moved out "
     "(the agent says it stopped), then a storm of bursts into two other files of the log "
     "directory, and a new day's file once the agent said its queue overflowed. The new day's "
     "file is followed within a second of the storm's end, its records must, due no earlier. The "
     "lines of lost notices are allowed."},
    {"storm of notices while stopped", 3, [](Soak& s, int) { return s.stopThroughStorm(); },
     "The agent stopped while the proxy writes today's file and an access log in turn past what "
     "its queue holds, and makes a new day's file (and writes into it) once the queue is full. "
     "Must, due 2 s after SIGCONT; the new day's file followed within a second of SIGCONT. The "
     "lines of lost notices are allowed."},
    {"writes through another hard link", 4, [](Soak& s, int) { return s.throughAnotherLink(); },
     "Today's file written through another name of it for a few seconds: a name outside the log "
     "directory, a name there the pattern does not match (proxy.out) or one it matches "
     "(log_current.txt); today's file linked in from the proxy's as a restarted agent waits for "
     "it (from its end, as a file with other links); or five to eight link-and-unlink moves to "
     "new matching names, one at a time, the proxy writing through the descriptor it opened by "
     "the first. Must throughout: the file is heard growing through any of its names."},
    {"busy directory above the log directory", 3, [](Soak& s, int) { return s.busyAbove(); },
     "Entries made and removed as fast as a thread goes in the soak's root or the release "
     "directory, the proxy writing a record now and then: must, and the agent's CPU over the "
     "churn stays within its bound (a share of a core)."},
};

void Soak::listKinds() {
  int total = 0;
  for (const Kind& kind : kKinds) total += kind.weight;
  for (const Kind& kind : kKinds) {
    std::printf("%s (%.1f %% of the draws)\n", kind.name, 100.0 * kind.weight / total);
    // The rule in lines of at most 98 characters, indented.
    std::string line;
    const std::string rule = kind.rule;
    for (size_t at = 0; at < rule.size();) {
      const size_t space = std::min(rule.find(' ', at), rule.size());
      const std::string word = rule.substr(at, space - at);
      if (!line.empty() && line.size() + 1 + word.size() > 96) {
        std::printf("  %s\n", line.c_str());
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      at = space + 1;
    }
    std::printf("  %s\n", line.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Set-up

std::string Soak::todayName() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "log_%Y-%m-%d.txt", &tm);
  return buf;
}

std::string Soak::nextDayName() {
  // A made-up calendar, far from today's date: 30-day months are enough for names.
  const int k = day_++;
  char buf[32];
  std::snprintf(buf, sizeof buf, "log_%04d-%02d-%02d.txt", 2100 + k / 360, 1 + k / 30 % 12,
                1 + k % 30);
  return buf;
}

void Soak::note(const std::string& who, const std::string& what, double t) {
  journal_.add(who, what, t);
  if (o_.verbose) std::printf("%10.3f %-10s %s\n", t, who.c_str(), what.c_str());
}

// Puts a new link to `target` in place of the link `link` at once, as `ln -sfn` or `mv -T` of a
// new link does: the path never goes missing. Spelled relative to the link's directory or in full.
// Returns when the rename happened.
double Soak::relink(const std::string& link, const std::string& target, bool relative) {
  const fs::path at(link);
  const std::string spelled =
      relative ? fs::path(target).lexically_relative(at.parent_path()).string() : target;
  const std::string made = link + ".new";
  ::unlink(made.c_str());
  if (::symlink(spelled.c_str(), made.c_str()) != 0)
    throw std::runtime_error("cannot make the link " + made + ": " + std::strerror(errno));
  const double t = now();
  if (::rename(made.c_str(), link.c_str()) != 0)
    throw std::runtime_error("cannot rename " + made + ": " + std::strerror(errno));
  return t;
}

void Soak::finding(const std::string& oracle, const std::string& text) {
  online_.push_back({oracle, now(), text});
  note("finding", oracle + ": " + text);
}

std::string Soak::setUp() {
  if (::geteuid() != 0)
    return "the soak needs root: it mounts a tmpfs and runs the agent as nobody";
  ::umask(022);
  std::string pattern = o_.workBase + "/fault-soak.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "cannot make a directory in " + o_.workBase;
  work_ = pattern;
  current_ = work_ + "/current";
  logDir_ = current_ + "/logs";
  // "/", each directory of the work directory's path, then current's release and the directory
  // that holds it, and logs' data directory and the one that holds it.
  const size_t onTheWay = 1 + static_cast<size_t>(std::count(work_.begin(), work_.end(), '/')) + 4;
  maxWatches_ = o_.maxWatchesBesidesPath + onTheWay;
  archive_ = work_ + "/archive";
  metricsDir_ = work_ + "/metrics";
  metricsPath_ = metricsDir_ + "/" + metricsName_;
  std::error_code ec;
  fs::permissions(work_, fs::perms(0755), ec);
  fs::create_directories(work_ + "/releases", ec);
  fs::create_directories(work_ + "/data", ec);
  fs::create_directories(archive_, ec);
  fs::create_directory(releaseDir(release_), ec);
  fs::create_directory(dataDir(data_), ec);
  fs::create_directory(metricsDir_, ec);
  if (ec) return "cannot make the work directories: " + ec.message();
  if (::symlink(dataDir(data_).c_str(), (releaseDir(release_) + "/logs").c_str()) != 0 ||
      ::symlink(releaseDir(release_).c_str(), current_.c_str()) != 0)
    return "cannot make the links: " + std::string(std::strerror(errno));
  // A small file system of its own, so that the operator can fill it; nobody's, as the packaged
  // service's metrics directory is the service's.
  if (::mount("tmpfs", metricsDir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=256k,nr_inodes=64,mode=0755,uid=65534,gid=65534") != 0)
    return "cannot mount a tmpfs on " + metricsDir_ + ": " + std::strerror(errno);
  mounted_ = true;
  observer_ = std::make_unique<MetricsObserver>(metricsDir_, metricsName_, journal_);
  // Its instance needs the machine's own queue limit: a burst of renames must not overflow it.
  queueLimit_.share();
  const std::string started = observer_->start();
  queueLimit_.endShare();
  if (!started.empty()) return started;
  return "";
}

void Soak::tearDown() {
  churn_.reset();
  queueLimit_.restore();
  queueLimit_.endShare();
  for (auto& inst : instances_)
    if (inst->running()) inst->signal(SIGKILL);
  instances_.clear();
  if (observer_) observer_->stop();
  if (proxyFd_ >= 0) ::close(proxyFd_);
  proxyFd_ = -1;
  if (mounted_) ::umount2(metricsDir_.c_str(), MNT_DETACH);
  mounted_ = false;
  if (!work_.empty()) {
    std::error_code ec;
    // Give back what faults took away, so that everything can go.
    for (const auto& e :
         fs::recursive_directory_iterator(work_, fs::directory_options::skip_permission_denied, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec)) fs::permissions(e.path(), fs::perms(0755), ec);
    fs::remove_all(work_, ec);
  }
}

// ---------------------------------------------------------------------------------------------
// The proxy

int Soak::addFile(const std::string& path, View view) {
  files_.push_back({path, data_, view, false, false, kNever});
  return static_cast<int>(files_.size()) - 1;
}

int Soak::latestFile(const std::string& path) const {
  for (int i = static_cast<int>(files_.size()) - 1; i >= 0; --i)
    if (files_[static_cast<size_t>(i)].path == path) return i;
  return -1;
}

void Soak::proxyOpen(int file, int flags, mode_t mode, const std::string& via) {
  finishLine();
  const std::string& path = via.empty() ? files_[static_cast<size_t>(file)].path : via;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags, mode);
  if (fd < 0)
    throw std::runtime_error("the proxy cannot open " + path + ": " + std::strerror(errno));
  if (proxyFd_ >= 0) ::close(proxyFd_);
  proxyFd_ = fd;
  proxyFile_ = file;
  proxyVia_ = via;
}

int Soak::openOtherLog(const std::string& name) {
  const std::string path = logPath(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

int Soak::proxyCreate(const std::string& path, mode_t mode, View view) {
  finishLine();
  const int f = addFile(path, view);
  files_[static_cast<size_t>(f)].locked = (mode & 0004) == 0;
  proxyOpen(f, O_CREAT | O_EXCL, mode);
  note("proxy", "created " + path + (mode != 0644 ? " with mode " + octal(mode) : ""));
  return f;
}

int Soak::proxyMoveTo(const std::string& path) {
  finishLine();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return proxyCreate(path, 0644, View::kNotFollowed);
  struct stat held {};
  if (proxyFd_ >= 0 && ::fstat(proxyFd_, &held) == 0 && held.st_dev == st.st_dev &&
      held.st_ino == st.st_ino)
    return proxyFile_;
  // Whatever file the soak knew by that name before, the path may name another by now (a new
  // release's today's file): the one it names is taken as a file of its own.
  const int f = addFile(path, View::kNotFollowed);
  proxyOpen(f, 0, 0644);
  note("proxy", "writes into " + path + " again");
  return f;
}

void Soak::completeRecord(int64_t n, double t0, double t1) {
  if (n != static_cast<int64_t>(records_.size()) + 1)
    throw std::logic_error("records completed out of order");
  Record r{n, proxyFile_, t0, t1, Class::kMust, "", std::max(t1 + 2, dueNoEarlier_)};
  classify(r);
  if (r.cls == Class::kMust && r.due == kNever) pendingDue_.push_back(records_.size());
  records_.push_back(r);
}

void Soak::proxyWrite(const std::vector<std::pair<std::string, int64_t>>& lines, int pieces) {
  if (proxyFd_ < 0 || lines.empty()) return;
  std::string data;
  std::vector<std::pair<size_t, int64_t>> recordAt;  // offset of the last byte, record
  std::vector<size_t> firstAt;
  for (const auto& [text, n] : lines) {
    if (n > 0) firstAt.push_back(data.size());
    data += text;
    if (n > 0) recordAt.push_back({data.size() - 1, n});
  }
  std::vector<size_t> cuts;
  for (int i = 1; i < pieces && data.size() > 1; ++i)
    cuts.push_back(
        static_cast<size_t>(between(proxyRng_, 1, static_cast<int64_t>(data.size()) - 1)));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(data.size());
  struct Piece {
    size_t end;
    double before, after;
  };
  std::vector<Piece> done;
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut <= from) continue;
    const double before = now();
    writeFully(proxyFd_, data.data() + from, cut - from);
    done.push_back({cut, before, now()});
    from = cut;
  }
  auto pieceOf = [&](size_t offset) -> const Piece& {
    for (const Piece& p : done)
      if (offset < p.end) return p;
    return done.back();
  };
  for (size_t i = 0; i < recordAt.size(); ++i)
    completeRecord(recordAt[i].second, pieceOf(firstAt[i]).before,
                   pieceOf(recordAt[i].first).after);
  std::string what = "wrote " + std::to_string(lines.size()) + " lines";
  if (!recordAt.empty()) {
    what += ", r" + std::to_string(recordAt.front().second);
    if (recordAt.size() > 1) what += "..r" + std::to_string(recordAt.back().second);
  }
  if (done.size() > 1) what += ", in " + std::to_string(done.size()) + " writes";
  note("proxy", what);
}

void Soak::finishLine() {
  if (!dribble_) return;
  // What was written stays; the rest goes now, at once.
  dribble_->cuts.assign(1, dribble_->line.size());
  dribble_->piece = 0;
  dribbleOn();
}

void Soak::dribbleOn() {
  Dribble& d = *dribble_;
  const size_t end = d.cuts[d.piece];
  const double before = now();
  if (d.written == 0) d.t0 = before;
  writeFully(proxyFd_, d.line.data() + d.written, end - d.written);
  d.written = end;
  ++d.piece;
  if (d.written < d.line.size()) {
    d.nextAt = now() + uniform(proxyRng_, 0.001, 0.025);
    return;
  }
  const Dribble done = std::move(d);
  dribble_.reset();
  if (done.n > 0) completeRecord(done.n, done.t0, now());
  note("proxy", "wrote " + (done.n > 0 ? "r" + std::to_string(done.n) : std::string("a line")) +
                    " in " + std::to_string(done.piece) + " writes");
}

void Soak::pauseProxy() {
  finishLine();
  paused_ = true;
}

// A burst as the proxy's traffic makes one, written at once: the agent has a backlog right after.
void Soak::writeBurst(int64_t count) {
  finishLine();
  std::vector<std::pair<std::string, int64_t>> lines;
  for (int64_t i = 0; i < count; ++i) {
    if (between(proxyRng_, 0, 99) < 75) {
      const int64_t n = newRecord();
      lines.push_back({recordLine(n, proxyRng_), n});
    } else {
      lines.push_back({noiseLine(proxyRng_, false), 0});
    }
  }
  proxyWrite(lines, 1);
}

int64_t Soak::writeProbe() {
  finishLine();
  if (proxyFd_ < 0) return 0;
  const int64_t n = newRecord();
  proxyWrite({{recordLine(n, proxyRng_), n}}, 1);
  return n;
}

// Writes the storm's lines that are due by now, a burst at a time, in turn into its two files. No
// line is noted: the storm's totals are, once it is over.
void Soak::stormOn(Storm& s) {
  const int64_t due = static_cast<int64_t>((now() - s.from) * s.rate);
  while (due - s.writes >= s.burst) {
    for (int64_t i = 0; i < s.burst; ++i) {
      const int fd = s.fds[s.writes % 2];
      const int64_t k = s.writes++;
      if (fd >= 0) {
        const std::string line =
            "127.0.0.1 - - \"GET /status HTTP/1.1\" 200 " + std::to_string(k) + "\n";
        writeFully(fd, line.data(), line.size());
      } else if (proxyFd_ >= 0 && (k / 2) % s.recordEvery == 0) {
        const int64_t n = newRecord();
        const std::string line = recordLine(n, proxyRng_);
        const double t0 = now();
        writeFully(proxyFd_, line.data(), line.size());
        completeRecord(n, t0, now());
        ++s.records;
      } else if (proxyFd_ >= 0) {
        const std::string line = noiseLine(proxyRng_, false);
        writeFully(proxyFd_, line.data(), line.size());
      }
    }
  }
}

void Soak::pickTraffic() {
  const int64_t draw = between(proxyRng_, 0, 99);
  traffic_ = draw < 35   ? Traffic::kTrickle
             : draw < 55 ? Traffic::kBurst
             : draw < 75 ? Traffic::kDribble
             : draw < 85 ? Traffic::kHostile
                         : Traffic::kQuiet;
  trafficUntil_ = now() + uniform(proxyRng_, 1, 5);
}

void Soak::proxyStep() {
  const double t = now();
  if (dribble_) {
    if (t >= dribble_->nextAt) dribbleOn();
    return;
  }
  if (paused_ || proxyFd_ < 0) return;
  if (t >= trafficUntil_) pickTraffic();
  if (t >= nextLongAt_ && t >= noLongUntil_) {
    // A line of megabytes, now and then with a status object at its end.
    nextLongAt_ = t + uniform(proxyRng_, 15, 45);
    const size_t size = static_cast<size_t>(between(proxyRng_, 1 << 20, 4 << 20));
    ++longLines_;
    if (between(proxyRng_, 0, 1) == 0) {
      proxyWrite({{longNoiseLine(size), 0}}, static_cast<int>(between(proxyRng_, 1, 16)));
    } else {
      const int64_t n = newRecord();
      proxyWrite({{recordLine(n, proxyRng_, size), n}},
                 static_cast<int>(between(proxyRng_, 1, 16)));
    }
    return;
  }
  if (t < nextAt_) return;
  auto line = [&](int recordPercent, int hostilePercent) -> std::pair<std::string, int64_t> {
    const int64_t draw = between(proxyRng_, 0, 99);
    if (draw < recordPercent) {
      const int64_t n = newRecord();
      return {recordLine(n, proxyRng_), n};
    }
    const bool hostile = draw < recordPercent + hostilePercent;
    hostileLines_ += hostile;
    return {noiseLine(proxyRng_, hostile), 0};
  };
  switch (traffic_) {
    case Traffic::kTrickle:
      proxyWrite({line(70, 10)}, 1);
      nextAt_ = t + uniform(proxyRng_, 0.005, 0.06);
      break;
    case Traffic::kBurst: {
      std::vector<std::pair<std::string, int64_t>> lines;
      const int64_t count = between(proxyRng_, 20, 300);
      for (int64_t i = 0; i < count; ++i) lines.push_back(line(75, 10));
      proxyWrite(lines, static_cast<int>(between(proxyRng_, 1, 4)));
      nextAt_ = t + uniform(proxyRng_, 0.15, 0.9);
      break;
    }
    case Traffic::kDribble: {
      auto [text, n] = line(80, 10);
      Dribble d{text, n, {}, 0, 0, t, t};
      const int64_t pieces =
          std::min<int64_t>(between(proxyRng_, 3, 8), static_cast<int64_t>(text.size()));
      for (int64_t i = 1; i < pieces && text.size() > 1; ++i)
        d.cuts.push_back(
            static_cast<size_t>(between(proxyRng_, 1, static_cast<int64_t>(text.size()) - 1)));
      std::sort(d.cuts.begin(), d.cuts.end());
      d.cuts.push_back(text.size());
      ++dribbled_;
      dribble_ = d;
      dribbleOn();
      nextAt_ = t + uniform(proxyRng_, 0.01, 0.08);
      break;
    }
    case Traffic::kHostile: {
      std::vector<std::pair<std::string, int64_t>> lines;
      const int64_t count = between(proxyRng_, 1, 6);
      for (int64_t i = 0; i < count; ++i) lines.push_back(line(25, 70));
      proxyWrite(lines, static_cast<int>(between(proxyRng_, 1, 3)));
      nextAt_ = t + uniform(proxyRng_, 0.02, 0.15);
      break;
    }
    case Traffic::kQuiet:
      nextAt_ = trafficUntil_;
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Classification (the rules common to all faults are at the top of this file; each kind's own, in
// its row of kKinds)

void Soak::classify(Record& r) {
  auto set = [&](Class c, const char* why) {
    r.cls = c;
    r.reason = why;
  };
  const LogFile& f = files_[static_cast<size_t>(r.file)];
  if (phase_ == Phase::kDown) return set(Class::kMustNot, "the agent is not running");
  if (metricsBlock_ != nullptr) return set(Class::kMustNot, metricsBlock_);
  switch (f.view) {
    case View::kNotFollowed:
      return set(Class::kMustNot, "in a file the agent does not follow");
    case View::kGone:
      return set(Class::kMay, "in a file after it was renamed or removed");
    case View::kOpensAtEnd:
      if (f.locked) return set(Class::kMustNot, "before the agent could open the file at its end");
      return set(Class::kMay, "while the agent opens the file at its end");
    case View::kOpensFromStart:
    case View::kAppearing:
    case View::kFollowed:
      break;
  }
  if (f.followedFromEnd < kNever && r.t0 < f.followedFromEnd)
    return set(Class::kMay, "while the agent opens the file at its end");
  if (linkFault_) return set(Class::kMay, "while the log directory goes away");
  if (dirLocked_ && f.view == View::kFollowed)
    return set(Class::kMay, "while the log directory is locked (a notice may end the agent)");
  set(Class::kMust, "");
  if (stopped_ || f.reopenBlocked || (f.locked && f.view != View::kFollowed)) r.due = kNever;
}

// The must records that no read has shown by `t` become may, but for those already due by then:
// the agent had its time for them, and one that ends or stalls with them unpublished lost them.
void Soak::downgradeUnconfirmed(const char* reason, double t) {
  const int64_t seen = observer_->maxSeen();
  for (auto it = records_.rbegin(); it != records_.rend() && it->n > seen; ++it) {
    if (it->cls != Class::kMust || it->due <= t) continue;
    it->cls = Class::kMay;
    it->reason = reason;
  }
}

// The must records of `file` begun before `before` become may: the agent has shown that it opened
// the file at its end, for a cause that the records' class could not know when they were written.
void Soak::downgradeFile(int file, double before, const char* reason) {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->file != file || it->cls != Class::kMust || it->t0 >= before) continue;
    it->cls = Class::kMay;
    it->reason = reason;
  }
}

void Soak::settleDues(double t) {
  for (size_t i : pendingDue_)
    if (records_[i].due == kNever) records_[i].due = t + 2;
  pendingDue_.clear();
}

int64_t Soak::lastMust() const {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->cls == Class::kMust) return it->n;
  return 0;
}

bool Soak::stuck() const {
  const int64_t seen = observer_->maxSeen();
  const double t = now();
  for (size_t i = static_cast<size_t>(seen); i < records_.size(); ++i) {
    if (records_[i].cls != Class::kMust) continue;
    return records_[i].due + 1 < t;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The agent

void Soak::spawn() {
  const int id = static_cast<int>(instances_.size()) + 1;
  // As the packaged service runs it: an unprivileged user, so that permissions count.
  const std::vector<std::string> via = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups"};
  // The agent's instances take the queue limit as it is when they are made: lowered for this
  // start, or the machine's own, which no other soak may lower meanwhile.
  if (queueAtSpawn_ > 0) {
    const std::string failed = queueLimit_.lower(queueAtSpawn_);
    note("operator", failed.empty() ? "max_queued_events " + std::to_string(queueAtSpawn_) +
                                          " for the agent's start"
                                    : "the queue limit stays as it is: " + failed);
    queueAtSpawn_ = 0;
  } else {
    queueLimit_.share();
  }
  instances_.push_back(std::make_unique<AgentInstance>(
      id, via, o_.agent,
      std::vector<std::string>{"-log_directory", logDir_, "-metrics_filename", metricsPath_},
      journal_));
  agent_ = instances_.back().get();
  lineCursor_ = 0;
  phase_ = Phase::kStarting;
  queueTakenBy_ = now() + 1;
  nextCensus_ = now() + 0.5;  // setpriv first, then the agent
  note("supervisor",
       "started agent#" + std::to_string(id) + " (pid " + std::to_string(agent_->pid()) + ")");
}

// A rename under way is visible before it is counted: a read is exact only while none can be,
// so the agent is stopped for the moment of the read (SIGSTOP takes effect between system calls).
void Soak::exactRead() {
  const bool alive = agent_ != nullptr && agent_->running();
  if (alive) {
    agent_->signal(SIGSTOP);
    const auto stopped = [pid = agent_->pid()] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t paren = text.rfind(')');
      return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'T';
    };
    for (int i = 0; i < 1000 && !stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!stopped()) {
      agent_->signal(SIGCONT);
      return;
    }
  }
  observer_->exactRead();
  if (alive) agent_->signal(SIGCONT);
}

bool Soak::said(const std::string& text) const { return saidBefore(text, kNever); }

// The agent makes its inotify instances before it says anything: from its first line on, the
// queue limit is free to change.
void Soak::queueLimitTaken() {
  if (!queueLimit_.lowered() && queueTakenBy_ == 0) return;
  if (agent_ == nullptr || lineCursor_ > 0 || phase_ == Phase::kDown || now() > queueTakenBy_) {
    if (queueLimit_.lowered()) note("operator", "max_queued_events as it was");
    queueLimit_.restore();
    queueLimit_.endShare();
    queueTakenBy_ = 0;
  }
}

bool Soak::saidBefore(const std::string& text, double t) const {
  if (agent_ == nullptr) return false;
  for (const AgentLine& l : agent_->lines())
    if (l.t <= t && l.text == text) return true;
  return false;
}

void Soak::followAgent() {
  if (agent_ == nullptr) return;
  for (const AgentLine& l : agent_->linesFrom(lineCursor_)) {
    ++lineCursor_;
    onLine(l);
  }
  if (phase_ != Phase::kDown) {
    if (const std::optional<AgentEnd> e = agent_->end()) onExit(*e);
  }
}

void Soak::onLine(const AgentLine& line) {
  const std::string& text = line.text;
  if (text.find(kOverflowText) != std::string::npos) overflowSaid_ = line.t;
  constexpr std::string_view kSeeked = "Seeked ";
  if (text.rfind(kSeeked, 0) == 0) {
    const size_t end = text.find(" - &{");
    const std::string path = text.substr(kSeeked.size(), end - kSeeked.size());
    constexpr std::string_view kFromEnd = "Whence:2}";
    const bool fromEnd =
        text.size() >= kFromEnd.size() &&
        text.compare(text.size() - kFromEnd.size(), kFromEnd.size(), kFromEnd) == 0;
    const int f = latestFile(path);
    if (f >= 0) {
      LogFile& file = files_[static_cast<size_t>(f)];
      if (file.view == View::kOpensAtEnd) file.followedFromEnd = line.t;
      // Found there at its first look: today's file at start-up, opened at its end. Had it said it
      // was waiting, the file was made after it learned of the name, and the ledger holds the
      // line against it while the records stay must.
      if (file.view == View::kAppearing && fromEnd && !saidBefore(waitingFor(path), line.t)) {
        file.followedFromEnd = line.t;
        downgradeFile(f, line.t, "in today's file made before the agent first looked");
      }
      if (file.view == View::kOpensAtEnd || file.view == View::kOpensFromStart ||
          file.view == View::kAppearing)
        file.view = View::kFollowed;
    }
  }
}

void Soak::onExit(const AgentEnd& e) {
  phase_ = Phase::kDown;
  // Nothing renames now: the count and the file agree.
  exactRead();
  downgradeUnconfirmed("unread when the agent ended", e.t);
  for (LogFile& f : files_)
    if (f.view != View::kGone) f.view = View::kNotFollowed;
  linkFault_ = false;
  stopped_ = false;
  settleDues(e.t);
  if (!operatorRestarting_) supervisor_.emplace(restartBySupervisor());
}

void Soak::census() {
  if (agent_ == nullptr || phase_ == Phase::kDown || now() < nextCensus_) return;
  nextCensus_ = now() + 0.25;
  const std::optional<Holdings> h = holdings(agent_->pid());
  if (!h) return;
  most_.fds = std::max(most_.fds, h->fds);
  most_.watches = std::max(most_.watches, h->watches);
  most_.threads = std::max(most_.threads, h->threads);
  most_.rssKiB = std::max(most_.rssKiB, h->rssKiB);
  auto bound = [&](const char* what, size_t value, size_t limit) {
    if (value <= limit) return;
    // Said once per kind and agent run: a leak would repeat it at every sample.
    const std::string key = std::string(what) + "#" + std::to_string(agent_->id());
    if (censusSaid_[key]++ > 0) return;
    finding("holdings", "agent#" + std::to_string(agent_->id()) + " holds " +
                            std::to_string(value) + " " + what + ", above the bound of " +
                            std::to_string(limit));
  };
  bound("descriptors", h->fds, o_.maxFds);
  bound("inotify watches", h->watches, maxWatches_);
  bound("threads", h->threads, o_.maxThreads);
  bound("KiB resident", h->rssKiB, o_.maxRssKiB);
}

// ---------------------------------------------------------------------------------------------
// Expectations

size_t Soak::expect(const std::string& text, double from, double within, const std::string& why) {
  LineRule rule;
  rule.instance = agent_->id();
  rule.texts = {text};
  rule.from = from;
  rule.deadline = from + within;
  rule.until = rule.deadline + kLateSlack;
  rule.why = why;
  rules_.push_back(rule);
  return rules_.size() - 1;
}

size_t Soak::expectLater(const std::string& text, double from, const std::string& why) {
  const size_t i = expect(text, from, 0, why);
  rules_[i].deadline = rules_[i].until = kNever;
  return i;
}

void Soak::dueBy(size_t rule, double deadline) {
  rules_[rule].deadline = deadline;
  rules_[rule].until = deadline + kLateSlack;
}

void Soak::allow(std::vector<std::string> texts, bool prefix, double from, double until,
                 const std::string& why, bool fatal) {
  LineRule rule;
  rule.instance = agent_->id();
  rule.texts = std::move(texts);
  rule.prefix = prefix;
  rule.from = from;
  rule.deadline = rule.until = until;
  rule.required = false;
  rule.fatal = fatal;
  rule.why = why;
  rules_.push_back(rule);
}

void Soak::allowLostNotices(double from, double until, const std::string& why) {
  const std::string overflow(kOverflowText);
  allow(
      {"error: " + overflow, "Error in Watcher Error channel: " + overflow, "After lost notices, "},
      true, from, until, why);
  rules_.back().repeatable = true;
}

// A fatal line (one of `texts`) due within a second of `from`, and the exit with status 1 right
// after it.
void Soak::expectExit(std::vector<std::string> texts, bool prefix, double from,
                      const std::string& why) {
  LineRule rule;
  rule.instance = agent_->id();
  rule.texts = std::move(texts);
  rule.prefix = prefix;
  rule.from = from;
  rule.deadline = from + 1;
  rule.until = rule.deadline + kLateSlack;
  rule.fatal = true;
  rule.exitBy = from + 1.5;
  rule.why = why;
  rules_.push_back(rule);
}

// ---------------------------------------------------------------------------------------------
// The supervisor and restarts

// Starts the agent. With today's file there, the agent opens it at its end (or, with `lockMode`,
// may not read it). Without, it says it waits for it, and the entry comes as `timing` says: a file
// created (read from its start, or from its end when the agent found it at its first look), a file
// moved in (from its end: what it held before is not read), the proxy's file given a second name
// there (from its end too, as a file with other links is; the proxy writes on through the name it
// made it by), or an entry it cannot follow (a FIFO, a file it may not read), which it must say
// within a second, then a file moved over that.
Script Soak::startAgent(bool todayMissing, std::optional<mode_t> lockMode, Entry entry,
                        Timing timing, std::mt19937_64& rng) {
  Wait w;
  cleanUp();
  // An agent ended between making its temporary file and the rename leaves the file, as it says it
  // does; the next one's rest must not count it.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(metricsDir_, ec)) {
    const std::string name = e.path().filename();
    if (name == metricsName_ || name.rfind("filler", 0) == 0) continue;
    fs::remove(e.path(), ec);
    note("operator", "removed " + name + ", left by an agent ended before its rename");
  }
  const std::string today = logPath(todayName());
  if (!todayMissing) {
    const int f = proxyMoveTo(today);
    if (lockMode) {
      ::chmod(today.c_str(), *lockMode);
      files_[static_cast<size_t>(f)].locked = true;
      note("operator", "chmod " + octal(*lockMode) + " " + today);
    }
    spawn();
    const double t = agent_->started();
    files_[static_cast<size_t>(f)].view = View::kOpensAtEnd;
    if (lockMode) {
      expect(cannotFollow(today), t, 1, "today's file may not be read at start-up");
    } else {
      expect(seeked(today, 2), t, 1, "today's file at start-up");
      w = runToEnd(untilFollowed(f));
      co_yield w;
    }
    if (phase_ == Phase::kStarting) phase_ = Phase::kRunning;
    co_return;
  }
  struct stat st {};
  if (::lstat(today.c_str(), &st) == 0) {
    const std::string away = archive_ + "/rotated-" + std::to_string(++rotated_);
    ::rename(today.c_str(), away.c_str());
    note("operator", "moved " + today + " away, so that the agent starts before it exists");
  }
  spawn();
  // What is moved in is made and written to beforehand, so that the move is one call at its moment.
  int incoming = -1;
  std::string incomingPath;
  if (entry != Entry::kCreated) {
    incomingPath = dataDir(data_) + "/.incoming-" + std::to_string(++rotated_);
    incoming = proxyCreate(incomingPath, 0644, View::kNotFollowed);
    const int64_t count = between(rng, 1, 5);
    for (int64_t i = 0; i < count; ++i) writeProbe();
  }
  const std::string waiting = waitingFor(today);
  const double s = agent_->started();
  if (timing == Timing::kBefore) {
    allow({waiting}, false, s, s + 2, "today's file made as the agent first looks for it");
    // At once (before the agent can look), or within the first milliseconds.
    const double delay = uniform(rng, -kFirstLook / 2, kFirstLook);
    if (delay > 0) {
      w = sleepFor(delay);
      co_yield w;
    }
  } else {
    expect(waiting, s, 1, "today's file missing at start-up");
    w = until([this, waiting] { return said(waiting) || phase_ == Phase::kDown; }, 2);
    co_yield w;
    if (timing == Timing::kLater) {
      w = sleepFor(uniform(rng, 0.05, 1));
      co_yield w;
    }
  }
  if (phase_ == Phase::kDown) co_return;
  auto moveIn = [&](const char* how) {
    const bool link = entry == Entry::kLinked;
    const double t = now();
    if ((link ? ::link(incomingPath.c_str(), today.c_str())
              : ::rename(incomingPath.c_str(), today.c_str())) != 0)
      throw std::runtime_error("cannot move " + incomingPath + " in: " + std::strerror(errno));
    note("operator", (link ? "linked " : "moved ") + incomingPath + how + today, t);
    files_[static_cast<size_t>(incoming)].path = today;
    files_[static_cast<size_t>(incoming)].view = View::kOpensAtEnd;
    if (link) proxyVia_ = incomingPath;
    expect(seeked(today, 2), t, 1,
           link ? "today's file linked in while the agent waited for it"
                : "today's file moved in while the agent waited for it");
  };
  const double t = now();
  switch (entry) {
    case Entry::kCreated: {
      const bool racing = timing == Timing::kBefore;
      const int f = proxyCreate(today, 0644, racing ? View::kAppearing : View::kOpensFromStart);
      const size_t rule =
          expect(seeked(today, 0), t, 1, "today's file, created while the agent waited for it");
      if (racing) {
        // Found at the first look, it is today's file at start-up; found missing, it is read from
        // its start.
        rules_[rule].texts.push_back(seeked(today, 2));
        rules_[rule].notAfter.push_back({seeked(today, 2), waiting});
      }
      w = runToEnd(untilFollowed(f));
      co_yield w;
      break;
    }
    case Entry::kMovedIn:
    case Entry::kLinked:
      moveIn(" in as ");
      w = runToEnd(untilFollowed(incoming));
      co_yield w;
      break;
    case Entry::kFifo:
    case Entry::kRootOnly: {
      const bool fifo = entry == Entry::kFifo;
      if (fifo) {
        if (::mkfifo(today.c_str(), 0644) != 0)
          throw std::runtime_error("cannot make a FIFO: " + std::string(std::strerror(errno)));
      } else {
        // Root's, as the soak is: the agent, running as nobody, may not open it.
        const int fd = ::open(today.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + today);
        const std::string line = noiseLine(proxyRng_, false);
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
      }
      note("operator", (fifo ? "made a FIFO at " : "created with mode 0600, root's, ") + today, t);
      const std::string cannot =
          cannotFollow(today, fifo ? "not a regular file" : "permission denied");
      expect(cannot, t, 1, fifo ? "a FIFO at today's path" : "today's file closed to the agent");
      w = until([this, cannot] { return said(cannot) || phase_ == Phase::kDown; }, 1.5);
      co_yield w;
      w = sleepFor(uniform(rng, 0.1, 1));
      co_yield w;
      if (phase_ == Phase::kDown) {
        // Nothing is to hold the proxy, which opens today's file at the next start.
        ::unlink(today.c_str());
        break;
      }
      moveIn(" over ");
      w = runToEnd(untilFollowed(incoming));
      co_yield w;
      break;
    }
  }
  if (phase_ == Phase::kStarting) phase_ = Phase::kRunning;
}

// Until `file` is followed, or the agent ends; 3 s at most.
Script Soak::untilFollowed(int file) {
  Wait w = until(
      [this, file] {
        return files_[static_cast<size_t>(file)].view == View::kFollowed || phase_ == Phase::kDown;
      },
      3);
  co_yield w;
}

Script Soak::restartBySupervisor() {
  Wait w;
  note("supervisor", "the agent ended; starting it again in 5 s");
  w = sleepFor(5);
  co_yield w;
  w = until([this] { return !episodeActive_; }, 30);
  co_yield w;
  ++supervisorRestarts_;
  w = runToEnd(startAgent(between(supervisorRng_, 0, 3) == 0, std::nullopt, Entry::kCreated,
                          Timing::kLater, supervisorRng_));
  co_yield w;
}

Script Soak::operatorRestart(std::string why, bool todayMissing, std::optional<mode_t> lockMode,
                             Entry entry, Timing timing) {
  Wait w;
  note("operator", "restarts the agent: " + why);
  operatorRestarting_ = true;
  agent_->signal(SIGTERM);
  w = until([this] { return phase_ == Phase::kDown; }, 3);
  co_yield w;
  if (phase_ != Phase::kDown) {
    // It did not end on SIGTERM (the exit oracle says so); the run cannot go on without it.
    throw std::runtime_error("the agent did not end on SIGTERM within 3 s");
  }
  operatorRestarting_ = false;
  w = runToEnd(startAgent(todayMissing, lockMode, entry, timing, operatorRng_));
  co_yield w;
}

// Files that can no longer matter go, so that a long run's lines of megabytes do not fill the
// disk. Runs while the agent is down, or for files three switches old.
void Soak::cleanUp() {
  std::error_code ec;
  if (phase_ == Phase::kDown) {
    for (const auto& e : fs::directory_iterator(work_ + "/releases", ec))
      if (e.path() != releaseDir(release_)) fs::remove_all(e.path(), ec);
    for (const auto& e : fs::directory_iterator(work_ + "/data", ec))
      if (e.path() != dataDir(data_)) fs::remove_all(e.path(), ec);
    for (const auto& e : fs::directory_iterator(archive_, ec)) fs::remove(e.path(), ec);
  }
  const std::string today = logPath(todayName());
  for (int i = 0; i + 3 < proxyFile_; ++i) {
    const LogFile& f = files_[static_cast<size_t>(i)];
    // The path names a file of the current data directory only.
    if (f.data != data_ || f.path == today ||
        f.path == files_[static_cast<size_t>(proxyFile_)].path)
      continue;
    if (latestFile(f.path) == i) fs::remove(f.path, ec);
  }
}

// ---------------------------------------------------------------------------------------------
// The operator

Script Soak::operatorMain() {
  Wait w;
  w = runToEnd(startAgent(false, std::nullopt, Entry::kCreated, Timing::kLater, operatorRng_));
  co_yield w;
  double lastIdle = now();
  auto drawn = [this](const Kind& kind) {
    for (const std::string& text : o_.only)
      if (std::string_view(kind.name).find(text) != std::string_view::npos) return true;
    return o_.only.empty();
  };
  std::vector<int> weights;
  for (const Kind& kind : kKinds) weights.push_back(drawn(kind) ? kind.weight : 0);
  std::discrete_distribution<size_t> kinds(weights.begin(), weights.end());
  faults_.assign(std::size(kKinds), 0);
  // Every kind once first, in the seed's order, so that a short run sees them all; then by weight.
  std::vector<size_t> firstPass;
  for (size_t k = 0; k < std::size(kKinds); ++k)
    if (drawn(kKinds[k])) firstPass.push_back(k);
  std::shuffle(firstPass.begin(), firstPass.end(), operatorRng_);
  double nextReport = now() + 60;
  while (now() < endAt_) {
    w = until([this] { return running() && !supervisor_; }, 60);
    co_yield w;
    w = sleepFor(uniform(operatorRng_, 0.3, 2.5));
    co_yield w;
    if (!running() || supervisor_) continue;
    if (now() > nextReport) {
      nextReport = now() + 60;
      // Findings are judged at the end, over the whole run.
      std::printf("  %6.0f s: %lld records, %llu renames, %d restarts\n", now(),
                  static_cast<long long>(records_.size()),
                  static_cast<unsigned long long>(observer_->renames()),
                  supervisorRestarts_ + operatorRestarts_);
      std::fflush(stdout);
    }
    if (stuck()) {
      ++stuckRestarts_;
      w = runToEnd(operatorRestart("a must record is overdue", false, std::nullopt));
      co_yield w;
      continue;
    }
    if (now() - lastIdle > 20) {
      w = runToEnd(idleCheck());
      co_yield w;
      lastIdle = now();
      continue;
    }
    size_t f = kinds(operatorRng_);
    if (!firstPass.empty()) {
      f = firstPass.back();
      firstPass.pop_back();
    }
    const double spacing = kKinds[f].spacing;
    if (spacing > 0 && faults_[f] >= 1 + static_cast<int>(now() / spacing)) f = 0;
    if (!drawn(kKinds[f])) continue;
    const Kind& kind = kKinds[f];
    ++faults_[f];
    // A line that an earlier fault called for and that has not come in time is missing, not late,
    // once the next fault begins: the same text may be due again, and is then the new fault's.
    for (LineRule& rule : rules_)
      if (rule.deadline < now() && rule.until > now()) rule.until = now();
    episodeActive_ = true;
    episodes_.push_back({now(), f});
    note("operator", std::string("fault: ") + kind.name);
    w = runToEnd(kind.make(*this, faults_[f]));
    co_yield w;
    episodeActive_ = false;
  }
  w = runToEnd(finish());
  co_yield w;
}

Script Soak::idleCheck() {
  Wait w;
  pauseProxy();
  w = until([this] { return caughtUp() || !running(); }, 3);
  co_yield w;
  w = sleepFor(0.3);
  co_yield w;
  if (running()) {
    exactRead();
    // The agent has had nothing to do for a moment: every rewrite is over.
    for (const auto& e : fs::directory_iterator(metricsDir_)) {
      const std::string name = e.path().filename();
      if (name == metricsName_ || name.rfind("filler", 0) == 0) continue;
      finding("temporary file", "left in the metrics directory while the agent rests: " + name);
    }
    if (const std::optional<Holdings> h = holdings(agent_->pid())) {
      if (idleRssFirst_ == 0) idleRssFirst_ = h->rssKiB;
      idleRssLast_ = h->rssKiB;
      if (h->rssKiB > o_.maxIdleRssKiB)
        finding("holdings", "agent#" + std::to_string(agent_->id()) + " holds " +
                                std::to_string(h->rssKiB) + " KiB at rest, above " +
                                std::to_string(o_.maxIdleRssKiB));
    }
    cleanUp();
  }
  resumeProxy();
}

Script Soak::finish() {
  Wait w;
  note("operator", "the run is over: last records, then the agent is ended");
  w = until([this] { return running() && !supervisor_; }, 20);
  co_yield w;
  pauseProxy();
  if (running()) {
    for (int i = 0; i < 3; ++i) writeProbe();
    w = until([this] { return caughtUp(); }, 5);
    co_yield w;
    w = runToEnd(idleCheck());
    co_yield w;
    pauseProxy();
    agent_->signal(SIGTERM);
    operatorRestarting_ = true;
    w = until([this] { return phase_ == Phase::kDown; }, 3);
    co_yield w;
  }
}

// A new day's file: created (its first record written at once, or later), or made under another
// name, written to, and moved in.
Script Soak::daySwitch() {
  Wait w;
  const std::string path = logPath(nextDayName());
  const int64_t how = between(operatorRng_, 0, 3);
  if (how < 3) {
    const double t = now();
    const int old = proxyFile_;
    proxyCreate(path, 0644, View::kOpensFromStart);
    files_[static_cast<size_t>(old)].view =
        files_[static_cast<size_t>(old)].view == View::kGone ? View::kGone : View::kNotFollowed;
    if (how == 0) writeProbe();  // the first status line of the day, as the file is made
    expect(seeked(path, 0), t, 1, "a new day's file");
  } else {
    const std::string incoming = dataDir(data_) + "/.incoming-" + std::to_string(day_);
    const int old = proxyFile_;
    const int f = proxyCreate(incoming, 0644, View::kNotFollowed);
    const int64_t count = between(operatorRng_, 1, 20);
    for (int64_t i = 0; i < count; ++i) writeProbe();
    w = sleepFor(uniform(operatorRng_, 0, 0.3));
    co_yield w;
    finishLine();
    const double t = now();
    if (::rename(incoming.c_str(), path.c_str()) != 0) throw std::runtime_error("rename failed");
    note("operator", "moved " + incoming + " in as " + path, t);
    files_[static_cast<size_t>(f)].path = path;
    files_[static_cast<size_t>(f)].view = View::kOpensAtEnd;
    files_[static_cast<size_t>(old)].view = View::kNotFollowed;
    expect(seeked(path, 2), t, 1, "a day's file moved in");
  }
  w = sleepFor(1);
  co_yield w;
}

// Removes `path`, or renames it out of the log directory; returns when.
double Soak::takeAway(const std::string& path, bool remove) {
  const double t = now();
  if (remove) {
    ::unlink(path.c_str());
  } else {
    const std::string away = archive_ + "/rotated-" + std::to_string(++rotated_);
    ::rename(path.c_str(), away.c_str());
  }
  note("operator", (remove ? "removed " : "renamed away ") + path, t);
  return t;
}

// The followed file renamed away or removed, and a new one made at its path after a delay, into
// which the proxy goes on (as after a HUP); meanwhile it still writes into the old one, or waits.
Script Soak::rotate(bool remove) {
  Wait w;
  const int old = proxyFile_;
  const std::string path = files_[static_cast<size_t>(old)].path;
  const int64_t delayKind = between(operatorRng_, 0, 2);
  const double delay = delayKind == 0   ? 0
                       : delayKind == 1 ? uniform(operatorRng_, 0.05, 0.3)
                                        : uniform(operatorRng_, 1.2, 1.8);
  const bool writeOld = between(operatorRng_, 0, 1) == 0;
  finishLine();
  const double gone = takeAway(path, remove);
  const bool wasFollowed = files_[static_cast<size_t>(old)].view == View::kFollowed;
  files_[static_cast<size_t>(old)].view = View::kGone;
  if (!writeOld) pauseProxy();
  const std::string stopping = "Stopping tail as file no longer exists: " + path;
  if (delay >= 1 && wasFollowed) {
    expect(stopping, gone, 1, "the followed file went");
  } else if (wasFollowed) {
    allow({stopping}, false, gone, gone + delay + 1, "the followed file went");
  }
  w = sleepFor(delay);
  co_yield w;
  const double t = now();
  proxyCreate(path, 0644, View::kOpensFromStart);
  expect(seeked(path, 0), t, 1, "a new file at the rotated path");
  resumeProxy();
  w = sleepFor(1);
  co_yield w;
}

// Another file, already written to, moved over the followed one's name (a new file made whole
// elsewhere and put in place): it is a file moved in, followed from its end, and what the old one
// held is read first. The agent says that the old one went, whichever notice it takes first: its
// follower's of the old file, or its directory's of the new entry.
Script Soak::replaceFile() {
  Wait w;
  const int old = proxyFile_;
  const std::string path = files_[static_cast<size_t>(old)].path;
  // Right after a burst into the old file, the agent is still reading it when the new one comes,
  // and may hear of the new entry before its follower hears that the old file went.
  const bool busy = between(operatorRng_, 0, 1) == 0;
  if (busy) writeBurst(between(operatorRng_, 200, 1500));
  variant(busy ? "moved over the followed file while busy" : "moved over the followed file");
  const std::string incoming = dataDir(data_) + "/.replacement-" + std::to_string(++rotated_);
  const int f = proxyCreate(incoming, 0644, View::kNotFollowed);
  const int64_t count = between(operatorRng_, 1, 10);
  for (int64_t i = 0; i < count; ++i) writeProbe();
  if (!busy) {
    w = sleepFor(uniform(operatorRng_, 0, 0.2));
    co_yield w;
  }
  finishLine();
  const double t = now();
  if (::rename(incoming.c_str(), path.c_str()) != 0) throw std::runtime_error("rename failed");
  note("operator", "moved " + incoming + " over " + path, t);
  files_[static_cast<size_t>(f)].path = path;
  files_[static_cast<size_t>(f)].view = View::kOpensAtEnd;
  const bool wasFollowed = files_[static_cast<size_t>(old)].view == View::kFollowed;
  files_[static_cast<size_t>(old)].view = View::kNotFollowed;
  if (wasFollowed) {
    expect("Stopping tail as file no longer exists: " + path, t, 1,
           "another file took the followed file's name");
  }
  expect(seeked(path, 2), t, 1, "a file moved over the followed one");
  w = sleepFor(1);
  co_yield w;
}

Script Soak::truncateFile() {
  Wait w;
  pauseProxy();
  w = until([this] { return caughtUp() || !running(); }, 3);
  co_yield w;
  const int f = proxyFile_;
  const std::string path = files_[static_cast<size_t>(f)].path;
  struct stat st {};
  if (!running() || ::fstat(proxyFd_, &st) != 0 || st.st_size == 0 ||
      files_[static_cast<size_t>(f)].view != View::kFollowed) {
    note("operator", "no truncation: nothing followed to truncate");
    resumeProxy();
    co_return;
  }
  const double t = now();
  ::ftruncate(proxyFd_, 0);
  note("operator", "truncated " + path, t);
  downgradeUnconfirmed("unread in a file when it was truncated");
  expect("Re-opening truncated file " + path + " ...", t, 1, "a truncation");
  expect("Successfully reopened truncated " + path, t, 1, "a truncation");
  // The follower tells a truncation from a size it has seen: the file stays shorter for a moment.
  noLongUntil_ = t + 1;
  w = sleepFor(0.3);
  co_yield w;
  resumeProxy();
  w = sleepFor(1);
  co_yield w;
}

void Soak::unlockAll(const std::vector<int>& files, std::vector<size_t> rules) {
  const double t = now();
  for (int f : files) {
    ::chmod(files_[static_cast<size_t>(f)].path.c_str(), 0644);
    files_[static_cast<size_t>(f)].locked = false;
    files_[static_cast<size_t>(f)].reopenBlocked = false;
  }
  note("operator", "chmod 0644 the locked files", t);
  for (size_t rule : rules) dueBy(rule, t + 2);
  settleDues(t);
}

// The current file made unreadable to the agent's user for a while: nothing to say while it is
// open; with a truncation, a new day's file or a restart inside, the agent must wait for it.
Script Soak::fileLock() {
  Wait w;
  const mode_t mode = between(operatorRng_, 0, 1) == 0 ? 0 : 0600;
  const double duration = uniform(operatorRng_, 1.5, 4);
  const int64_t inner = between(operatorRng_, 0, 3);  // nothing, truncation, switch, restart
  const double end = now() + duration;
  std::vector<int> locked = {proxyFile_};
  std::vector<size_t> afterUnlock;
  ::chmod(files_[static_cast<size_t>(proxyFile_)].path.c_str(), mode);
  files_[static_cast<size_t>(proxyFile_)].locked = true;
  note("operator", "chmod " + octal(mode) + " " + files_[static_cast<size_t>(proxyFile_)].path);
  w = sleepFor(uniform(operatorRng_, 0.2, duration - 1));
  co_yield w;
  if (inner == 1 && running()) {
    pauseProxy();
    w = until([this] { return caughtUp() || !running(); }, 2);
    co_yield w;
    struct stat st {};
    const LogFile& f = files_[static_cast<size_t>(proxyFile_)];
    if (running() && f.view == View::kFollowed && ::fstat(proxyFd_, &st) == 0 && st.st_size > 0) {
      const double t = now();
      ::ftruncate(proxyFd_, 0);
      note("operator", "truncated " + f.path + " while it may not be read", t);
      downgradeUnconfirmed("unread in a file when it was truncated");
      files_[static_cast<size_t>(proxyFile_)].reopenBlocked = true;
      expect("Re-opening truncated file " + f.path + " ...", t, 1, "a truncation");
      // Read again from its start through the descriptor it has, or through the path once it may:
      // either is a reading from the start, and neither loses a line.
      allow({cannotFollow(f.path)}, false, t, end + 2, "a truncated file that may not be read");
      afterUnlock.push_back(
          expectLater("Successfully reopened truncated " + f.path, t, "the lock taken away"));
      noLongUntil_ = end + 1;
    }
    resumeProxy();
  } else if (inner == 2 && running()) {
    const std::string path = logPath(nextDayName());
    const double t = now();
    const int f = proxyCreate(path, mode, View::kOpensFromStart);
    files_[static_cast<size_t>(locked[0])].view = View::kNotFollowed;
    locked.push_back(f);
    expect(cannotFollow(path), t, 1, "a new day's file that may not be read");
    afterUnlock.push_back(expectLater(seeked(path, 0), t, "the lock taken away"));
  } else if (inner == 3 && running()) {
    ++operatorRestarts_;
    const bool onToday = files_[static_cast<size_t>(proxyFile_)].path == logPath(todayName());
    w = runToEnd(operatorRestart("a restart while the file may not be read", false, mode));
    co_yield w;
    if (!onToday) locked.push_back(proxyFile_);
    if (running()) {
      afterUnlock.push_back(
          expectLater(seeked(logPath(todayName()), 2), now(), "today's file readable again"));
    }
  }
  w = until([end] { return now() >= end; }, duration + 10);
  co_yield w;
  unlockAll(locked, afterUnlock);
  if (inner == 3) {
    const int f = proxyFile_;
    w = until(
        [this, f] {
          return files_[static_cast<size_t>(f)].view == View::kFollowed || phase_ == Phase::kDown;
        },
        3);
    co_yield w;
    if (phase_ == Phase::kStarting) phase_ = Phase::kRunning;
  }
  w = sleepFor(1);
  co_yield w;
}

// The log directory closed to the agent's user for a while. While the proxy writes, a notice of
// the followed file cannot stat it: the documented fatal exit. With a new day's file made inside
// (after the agent has read everything, so that no notice is pending), the agent must wait for
// the directory and then read the new file from its start.
Script Soak::dirLock() {
  Wait w;
  const mode_t mode = between(operatorRng_, 0, 1) == 0 ? 0 : 0644;
  const double duration = uniform(operatorRng_, 1.5, 4);
  const bool withSwitch = between(operatorRng_, 0, 1) == 0;
  const std::string dir = dataDir(data_);
  if (withSwitch) {
    pauseProxy();
    w = until([this] { return caughtUp() || !running(); }, 3);
    co_yield w;
    w = sleepFor(0.2);
    co_yield w;
  }
  const int followed = proxyFile_;
  const std::string path = files_[static_cast<size_t>(followed)].path;
  const double t = now();
  ::chmod(dir.c_str(), mode);
  dirLocked_ = true;
  note("operator", "chmod " + octal(mode) + " " + dir, t);
  downgradeUnconfirmed("unread when the log directory was locked");
  allow({"FATAL -- Failed to stat file " + path + ": permission denied"}, false, t,
        t + duration + 1, "the log directory locked", true);
  std::vector<int> locked;
  std::vector<size_t> afterUnlock;
  if (withSwitch && running()) {
    w = sleepFor(0.1);
    co_yield w;
    const std::string next = logPath(nextDayName());
    const double c = now();
    const int f = proxyCreate(next, 0644, View::kOpensFromStart);
    files_[static_cast<size_t>(f)].locked = true;  // by its directory
    files_[static_cast<size_t>(followed)].view = View::kNotFollowed;
    locked.push_back(f);
    expect(cannotFollow(next), c, 1, "a new day's file in a locked directory");
    afterUnlock.push_back(expectLater(seeked(next, 0), c, "the directory unlocked"));
    resumeProxy();
  }
  w = until([t, duration] { return now() >= t + duration; }, duration + 1);
  co_yield w;
  const double u = now();
  ::chmod(dir.c_str(), 0755);
  dirLocked_ = false;
  note("operator", "chmod 0755 " + dir, u);
  for (int f : locked) files_[static_cast<size_t>(f)].locked = false;
  for (size_t rule : afterUnlock) dueBy(rule, u + 2);
  settleDues(u);
  resumeProxy();
  w = sleepFor(1);
  co_yield w;
}

Script Soak::metricsFault(bool full) {
  Wait w;
  const double duration = uniform(operatorRng_, 1.5, 4);
  const std::string text = full ? "no space left on device" : "permission denied";
  const std::string filler = metricsDir_ + "/filler";
  const double t = now();
  if (full) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  } else {
    ::chmod(metricsDir_.c_str(), 0555);
  }
  note("operator", full ? "filled the metrics file system" : "chmod 0555 " + metricsDir_, t);
  downgradeUnconfirmed("unread when the metrics directory failed");
  metricsBlock_ =
      full ? "while the metrics directory is full" : "while the metrics directory is unwritable";
  writeProbe();
  expect("Cannot write metrics file " + metricsPath_ + ": " + text, t, 1.2,
         "the metrics directory " + std::string(full ? "full" : "unwritable"));
  w = sleepFor(duration - 1);
  co_yield w;
  // Whatever is written during the fault is taken before it ends.
  pauseProxy();
  w = sleepFor(1);
  co_yield w;
  const double u = now();
  if (full)
    ::unlink(filler.c_str());
  else
    ::chmod(metricsDir_.c_str(), 0755);
  metricsBlock_ = nullptr;
  note("operator", full ? "emptied the metrics file system" : "chmod 0755 " + metricsDir_, u);
  resumeProxy();
  writeProbe();
  expect("Metrics file " + metricsPath_ + " is written again", u, 2, "the metrics directory back");
  w = sleepFor(1);
  co_yield w;
}

// A new data directory behind the release's `logs` link, the link that is the log directory: the
// agent says so and exits, for the supervisor to start it on the new directory. The proxy goes on
// in the new directory's today's file.
Script Soak::linkRepoint() {
  Wait w;
  const std::string dir = dataDir(++data_);
  ::mkdir(dir.c_str(), 0755);
  const std::string link = releaseDir(release_) + "/logs";
  const double t = relink(link, dir, false);
  note("operator", "repointed " + link + " to " + dir, t);
  linkFault_ = true;
  expectExit({"Log directory " + logDir_ + " was replaced"}, false, t, "the link repointed");
  allow({"Stopping tail as file no longer exists: "}, true, t, t + 3, "the link repointed");
  proxyMoveTo(logPath(todayName()));
  w = until([this] { return phase_ == Phase::kDown; }, 3);
  co_yield w;
  if (phase_ != Phase::kDown) {
    ++stuckRestarts_;
    w = runToEnd(operatorRestart("it did not exit", false, std::nullopt));
    co_yield w;
  }
}

// The data directory behind the `logs` link removed or moved away, the link left dangling; repaired
// after a moment by a new data directory behind the link, or a directory made again at the old
// name.
Script Soak::targetGone(bool moved) {
  Wait w;
  const std::string dir = dataDir(data_);
  // The proxy of that release stops with it, or goes on writing into its open file: an open file
  // keeps a removed directory's inode, and its end is noticed only once the file is closed.
  const bool proxyStops = between(operatorRng_, 0, 1) == 0;
  if (proxyStops) {
    finishLine();
    ::close(proxyFd_);
    proxyFd_ = -1;
    note("proxy", "stops: its release goes");
  }
  std::error_code ec;
  const double t = now();
  if (moved) {
    fs::rename(dir, dir + "-moved", ec);
  } else {
    fs::remove_all(dir, ec);
  }
  note("operator", (moved ? "moved away " : "removed ") + dir, t);
  linkFault_ = true;
  expectExit(
      {"Log directory " + logDir_ + " is gone: ", "Log directory " + logDir_ + " was replaced"},
      true, t, "the link's target gone");
  allow({"Stopping tail as file no longer exists: ", "Stopping tail of "}, true, t, t + 3,
        "the link's target gone");
  w = sleepFor(uniform(operatorRng_, 1.2, 2.5));
  co_yield w;
  if (between(operatorRng_, 0, 1) == 0) {
    const std::string next = dataDir(++data_);
    ::mkdir(next.c_str(), 0755);
    const std::string link = releaseDir(release_) + "/logs";
    relink(link, next, false);
    note("operator", "repointed " + link + " to " + next);
  } else {
    ::mkdir(dir.c_str(), 0755);
    note("operator", "made " + dir + " again");
  }
  proxyMoveTo(logPath(todayName()));
  w = until([this] { return phase_ == Phase::kDown; }, std::max(0.0, t + 3 - now()));
  co_yield w;
  if (phase_ != Phase::kDown) {
    ++stuckRestarts_;
    w = runToEnd(operatorRestart("it did not exit", false, std::nullopt));
    co_yield w;
  }
}

// The followed file given a name inside the log directory that the file pattern also matches
// (log_D.txt.N), right after a burst, while the agent has a backlog: by a rename, or by a hard link
// and the removal of the old name, with the proxy writing before, between and after. The proxy
// writes on through the descriptor it holds, as a proxy does until it reopens its log. It is the
// same file: the agent follows it on under its new name, says so once, and neither loses nor
// replays a record (the new name is no new file to read from its start). At times a fresh file is
// made at the old name afterwards, a rotation: what the renamed one held by then is read first.
Script Soak::renameFollowed(bool link) {
  Wait w;
  const int f = proxyFile_;
  if (!running() || proxyFd_ < 0 || files_[static_cast<size_t>(f)].view != View::kFollowed) {
    note("operator", "no new name: nothing followed");
    co_return;
  }
  const std::string oldPath = files_[static_cast<size_t>(f)].path;
  const std::string name = oldPath.substr(0, oldPath.rfind(".txt") + 4);
  const std::string newPath = name + "." + std::to_string(++rotated_);
  writeBurst(between(operatorRng_, 200, 1500));
  const int64_t unread = static_cast<int64_t>(records_.size()) - observer_->maxSeen();
  const double t = now();
  if ((link ? ::link(oldPath.c_str(), newPath.c_str())
            : ::rename(oldPath.c_str(), newPath.c_str())) != 0)
    throw std::runtime_error("cannot give " + oldPath + " a new name: " + std::strerror(errno));
  note("operator",
       std::string(link ? "linked " : "renamed ") + oldPath + " to " + newPath + " with " +
           std::to_string(unread) + " records unpublished",
       t);
  const std::string following = "Following " + oldPath + " under its new name " + newPath;
  if (!link) {
    files_[static_cast<size_t>(f)].path = newPath;
    expect(following, t, 1, "the followed file renamed inside the log directory");
    variant("renamed");
  } else {
    // Said once the old name goes, or as soon as the new one is seen: between the two, both name
    // the followed file.
    const size_t rule = expectLater(following, t, "the followed file's other name left alone");
    const int64_t delayKind = between(operatorRng_, 0, 2);
    const double delay = delayKind == 0   ? 0
                         : delayKind == 1 ? uniform(operatorRng_, 0.01, 0.3)
                                          : uniform(operatorRng_, 1.1, 1.6);
    variant(delayKind == 0   ? "linked, old name removed at once"
            : delayKind == 1 ? "linked, old name removed within 0.3 s"
                             : "linked, old name removed after a second");
    w = sleepFor(delay);
    co_yield w;
    if (delayKind > 0 && running()) writeProbe();
    const double u = now();
    ::unlink(oldPath.c_str());
    note("operator", "removed " + oldPath + "; " + newPath + " stays", u);
    files_[static_cast<size_t>(f)].path = newPath;
    dueBy(rule, u + 1);
  }
  // Whatever its traffic, the proxy writes on through its descriptor.
  const int64_t probes = between(operatorRng_, 2, 6);
  for (int64_t i = 0; i < probes && running(); ++i) {
    w = sleepFor(uniform(operatorRng_, 0.02, 0.3));
    co_yield w;
    writeProbe();
  }
  if (between(operatorRng_, 0, 1) == 0 && running()) {
    const double c = now();
    proxyCreate(oldPath, 0644, View::kOpensFromStart);
    files_[static_cast<size_t>(f)].view = View::kNotFollowed;
    expect(seeked(oldPath, 0), c, 1, "a new file at the old name");
    variant("then a new file at the old name");
  }
  w = sleepFor(1);
  co_yield w;
}

// The link above the log directory, `current`, repointed at once to a new release whose log
// directory holds its own today's file: the agent says its log directory was replaced and exits,
// and the supervisor starts it on the new release, where it follows today's file from its end. The
// old release's proxy writes on for a moment (may), then the new one's takes over. Or a link on the
// path replaced by a new one naming the same directory (`current` to the same release, or the
// release's `logs` to the same data directory), spelled the same way or not: nothing changes, no
// exit, no record lost.
Script Soak::linkAbove(bool first) {
  Wait w;
  // The first time, a new release: a short run sees the repoint itself.
  const int64_t drawn = between(operatorRng_, 0, 3);
  const int64_t how = first ? 0 : drawn;
  const bool relative = between(operatorRng_, 0, 1) == 0;
  const std::string spelled = relative ? ", spelled relative" : ", spelled in full";
  if (how >= 2) {
    const bool above = how == 2;
    const std::string link = above ? current_ : releaseDir(release_) + "/logs";
    const std::string target = above ? releaseDir(release_) : dataDir(data_);
    const double t = relink(link, target, relative);
    note("operator", "replaced " + link + " by a new link to the same " + target + spelled, t);
    variant(above ? "current replaced, same release" : "logs replaced, same data directory");
    w = sleepFor(uniform(operatorRng_, 1, 2));
    co_yield w;
    co_return;
  }
  const std::string release = releaseDir(++release_);
  const std::string data = dataDir(++data_);
  ::mkdir(release.c_str(), 0755);
  ::mkdir(data.c_str(), 0755);
  if (::symlink(data.c_str(), (release + "/logs").c_str()) != 0)
    throw std::runtime_error("cannot make the new release's logs link");
  {
    // Today's file of the new release, made by its proxy before the switch-over.
    const std::string today = data + "/" + todayName();
    const int fd = ::open(today.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + today);
    const std::string line = noiseLine(proxyRng_, false);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  const double t = relink(current_, release, relative);
  note("operator", "repointed " + current_ + " to " + release + spelled, t);
  variant("current repointed to a new release");
  linkFault_ = true;
  expectExit({"Log directory " + logDir_ + " was replaced"}, false, t,
             "the link above the log directory repointed");
  allow({"Stopping tail as file no longer exists: "}, true, t, t + 3,
        "the link above the log directory repointed");
  w = sleepFor(uniform(operatorRng_, 0, 0.8));
  co_yield w;
  proxyMoveTo(logPath(todayName()));
  w = until([this] { return phase_ == Phase::kDown; }, std::max(0.0, t + 3 - now()));
  co_yield w;
  if (phase_ != Phase::kDown) {
    ++stuckRestarts_;
    w = runToEnd(operatorRestart("it did not exit", false, std::nullopt));
    co_yield w;
  }
}

// A restart with today's file missing, and today's path made as the agent first waits for it.
Script Soak::waitingEntry() {
  // All but a link, which the kind of writes through another link makes.
  const Entry entry = static_cast<Entry>(between(operatorRng_, 0, 3));
  const Timing timing = static_cast<Timing>(between(operatorRng_, 0, 2));
  const std::string what = std::string(kEntryNames[static_cast<int>(entry)]) + ", " +
                           kTimingNames[static_cast<int>(timing)];
  variant("today's file " + what);
  ++operatorRestarts_;
  return operatorRestart("today's file to be " + what, true, std::nullopt, entry, timing);
}

// A restart with the kernel's queue limit at `events` for the agent's start, so that its queue of
// notices holds no more (see queue_limit.h): the lines of lost notices are then allowed for that
// run of the agent, which a restart with the machine's own limit ends once the fault is over.
Script Soak::restartWithSmallQueue(int events) {
  Wait w;
  queueAtSpawn_ = events;
  ++operatorRestarts_;
  w = runToEnd(
      operatorRestart("a queue of " + std::to_string(events) + " notices", false, std::nullopt));
  co_yield w;
  if (agent_ != nullptr && phase_ != Phase::kDown)
    allowLostNotices(agent_->started(), kNever, "started with a small queue of notices");
}

Script Soak::restartWithOwnQueue(int smallQueueRun) {
  Wait w;
  if (!running() || agent_->id() != smallQueueRun) co_return;  // the supervisor's start had it
  ++operatorRestarts_;
  w = runToEnd(operatorRestart("the machine's own queue of notices again", false, std::nullopt));
  co_yield w;
}

// A new day's file made during a storm, into which the proxy writes from then on, and the file it
// leaves no longer followed (but for one already gone). It is read from its start, "Seeked"
// whether the agent heard of it or found it after lost notices; from its end only where nothing
// was in it yet. Returns the rule of its "Seeked", for the caller to set when it is due.
size_t Soak::newDayInStorm(const std::string& why) {
  const int old = proxyFile_;
  const std::string path = logPath(nextDayName());
  const double t = now();
  proxyCreate(path, 0644, View::kOpensFromStart);
  LogFile& left = files_[static_cast<size_t>(old)];
  if (left.view != View::kGone) left.view = View::kNotFollowed;
  const size_t rule = expect(seeked(path, 0), t, 0, why);
  rules_[rule].texts.push_back(seeked(path, 2));
  return rule;
}

// Starts `s` now, for `length` seconds; returns when it ends.
double Soak::startStorm(Storm& s, double length) {
  s.from = now();
  note("proxy", "a storm of writes in two files in turn, " +
                    std::to_string(static_cast<int>(s.rate)) + " a second in bursts of " +
                    std::to_string(s.burst) + ", for " + at(length) + " s");
  return s.from + length;
}

void Soak::closeStorm(const Storm& s) {
  for (int fd : s.fds)
    if (fd >= 0) ::close(fd);
  ::unlink(logPath("access.log").c_str());
  ::unlink(logPath("error.log").c_str());
  note("proxy", "the storm is over: " + std::to_string(s.writes) + " writes, " +
                    std::to_string(s.records) + " records" +
                    (overflowSaid_ >= s.from ? "; the agent said its queue overflowed" : ""));
}

// What is due a second after the storm is judged with the agent that had the small queue; then the
// agent is started again with the machine's own.
Script Soak::afterSmallQueueStorm(double end, int smallQueueRun) {
  Wait w;
  resumeProxy();
  w = until([end] { return now() >= end + 1.5; }, 3);
  co_yield w;
  dueNoEarlier_ = 0;
  w = runToEnd(restartWithOwnQueue(smallQueueRun));
  co_yield w;
}

// A proxy writing two files of the log directory in turn, thousands of times a second, while the
// agent publishes a backlog: today's file and an access log, or yesterday's file and today's
// right after a day switch; a new day's file made during the storm, which the proxy writes into
// from then on, in turn with the access log or with the file it leaves. The agent's queue was made
// small: an agent that reads no notices while it publishes loses the new day's creation.
Script Soak::stormWhilePublishing() {
  Wait w;
  const bool afterSwitch = between(operatorRng_, 0, 1) == 0;
  variant(afterSwitch ? "storm in yesterday's and today's files"
                      : "storm in today's and an access log");
  w = runToEnd(restartWithSmallQueue(kBusyQueue));
  co_yield w;
  if (!running() || proxyFd_ < 0) co_return;
  const int run = agent_->id();
  pauseProxy();
  Storm s;
  if (afterSwitch) {
    const int yesterday = ::dup(proxyFd_);
    const int old = proxyFile_;
    const std::string path = logPath(nextDayName());
    const double t = now();
    const int f = proxyCreate(path, 0644, View::kOpensFromStart);
    files_[static_cast<size_t>(old)].view = View::kNotFollowed;
    expect(seeked(path, 0), t, 1, "a new day's file");
    s.fds[0] = yesterday;
    w = runToEnd(untilFollowed(f));
    co_yield w;
  } else {
    s.fds[0] = openOtherLog("access.log");
  }
  const double length = uniform(operatorRng_, 0.6, 1.5);
  s.rate = uniform(operatorRng_, 3000, 20000);
  s.burst = between(operatorRng_, 1, 50);
  s.recordEvery = static_cast<int>(between(operatorRng_, 3, 10));
  // A backlog of a few thousand records takes the agent a few tenths of a second at least; the new
  // day's file comes well within that, as soon as the storm has written more than the queue holds.
  const int64_t backlog = between(operatorRng_, 3000, 12000);
  const double switchAfter = uniform(operatorRng_, 0.02, 0.1);
  // What the storm holds up is due within a second of its end.
  const double planned = now() + length;
  dueNoEarlier_ = planned + 1;
  writeBurst(backlog);
  const int64_t lastOfBacklog = nextRecord_ - 1;
  const double end = startStorm(s, length);
  bool switched = false;
  while (now() < end && running()) {
    stormOn(s);
    if (!switched && s.writes > kBusyQueue + 64 && now() - s.from >= switchAfter) {
      switched = true;
      if (afterSwitch) {
        ::close(s.fds[0]);
        s.fds[0] = ::dup(proxyFd_);
      }
      dueBy(newDayInStorm("a new day's file made in a storm"), end + 1);
      variant(observer_->maxSeen() < lastOfBacklog
                  ? "storm's new day's file made while the backlog was published"
                  : "storm's new day's file made after the backlog was published");
    }
    w = sleepFor(0);
    co_yield w;
  }
  closeStorm(s);
  if (overflowSaid_ >= s.from) variant("storm while publishing: the agent said it overflowed");
  w = runToEnd(afterSmallQueueStorm(end, run));
  co_yield w;
}

// The followed file removed, or moved out of the log directory, and then a storm of writes into two
// other files of the log directory in turn (an access log and an error log), in bursts that outrun
// the reads of an agent with a queue of a few notices; a new day's file made once the agent said
// its queue overflowed (or, if it never does, late in the storm), into which the proxy writes from
// then on. An agent that reads no more notices after an overflow, because a follower that has
// stopped never takes its share, misses the new day.
Script Soak::stormAfterGone() {
  Wait w;
  w = runToEnd(restartWithSmallQueue(kIdleQueue));
  co_yield w;
  if (!running() || proxyFd_ < 0) co_return;
  const int run = agent_->id();
  pauseProxy();
  w = until([this] { return caughtUp() || !running(); }, 3);
  co_yield w;
  const int old = proxyFile_;
  if (running() && files_[static_cast<size_t>(old)].view == View::kFollowed) {
    const std::string path = files_[static_cast<size_t>(old)].path;
    const bool remove = between(operatorRng_, 0, 1) == 0;
    const double gone = takeAway(path, remove);
    variant(remove ? "storm after the followed file was removed"
                   : "storm after the followed file was moved out");
    files_[static_cast<size_t>(old)].view = View::kGone;
    const std::string stopping = "Stopping tail as file no longer exists: " + path;
    expect(stopping, gone, 1, "the followed file went");
    w = until([this, stopping] { return said(stopping) || !running(); }, 1.5);
    co_yield w;
  }
  Storm s;
  s.fds[0] = openOtherLog("access.log");
  s.fds[1] = openOtherLog("error.log");
  const double length = uniform(operatorRng_, 1, 2);
  s.rate = uniform(operatorRng_, 5000, 20000);
  s.burst = between(operatorRng_, 64, 512);
  const double end = startStorm(s, length);
  bool made = false;
  while (now() < end && running()) {
    stormOn(s);
    const bool overflowed = overflowSaid_ >= s.from;
    if (!made && (overflowed || now() - s.from > 0.6 * length)) {
      made = true;
      variant(overflowed ? "storm after the file went: a new day's file after the overflow"
                         : "storm after the file went: no overflow said before the new day");
      dueNoEarlier_ = end + 1;
      dueBy(newDayInStorm("a new day's file after lost notices"), end + 1);
      resumeProxy();
    }
    w = sleepFor(0);
    co_yield w;
  }
  closeStorm(s);
  w = runToEnd(afterSmallQueueStorm(end, run));
  co_yield w;
}

// The agent stopped while the proxy writes today's file and an access log in turn past what its
// queue of notices holds, at the machine's own limit, and makes a new day's file once the queue
// is full, into which it writes on; then SIGCONT. The creation's notice is lost for certain.
Script Soak::stopThroughStorm() {
  Wait w;
  if (!running() || proxyFd_ < 0) co_return;
  // What the agent's instance took at its start, which no soak lowers while an agent starts.
  const int queue = QueueLimit::current();
  pauseProxy();
  Storm s;
  s.fds[0] = openOtherLog("access.log");
  const int64_t writes = queue + between(operatorRng_, queue / 8, queue / 2);
  const double length = uniform(operatorRng_, 0.5, 2);
  s.rate = static_cast<double>(writes) / length;
  s.burst = between(operatorRng_, 1, 200);
  s.recordEvery = static_cast<int>(between(operatorRng_, 3, 10));
  agent_->signal(SIGSTOP);
  stopped_ = true;
  note("operator", "SIGSTOP; the proxy writes " + std::to_string(writes) +
                       " times, past the queue's " + std::to_string(queue) + " notices");
  const double end = startStorm(s, length);
  std::optional<size_t> newDay;  // the rule of its "Seeked"
  while (now() < end || s.writes < writes) {
    if (s.writes < writes) stormOn(s);
    if (!newDay && s.writes > queue + 16)
      newDay = newDayInStorm("a new day's file made while stopped");
    w = sleepFor(0);
    co_yield w;
  }
  const double t = now();
  if (phase_ != Phase::kDown) agent_->signal(SIGCONT);
  stopped_ = false;
  note("operator", "SIGCONT after " + std::to_string(s.writes) + " writes", t);
  variant(newDay ? "storm while stopped: a new day's file once the queue was full"
                 : "storm while stopped: no new day's file");
  settleDues(t);
  closeStorm(s);
  allowLostNotices(s.from, t + 3, "the agent stopped past its queue of notices");
  if (newDay) dueBy(*newDay, t + 1);
  resumeProxy();
  w = sleepFor(1.5);
  co_yield w;
}

// Writes through another hard link of today's file: a name outside the log directory, one inside
// it that the pattern does not match (proxy.out), or one it matches (log_current.txt), the proxy
// writing through that name for a while, as a proxy that opened its log by another path does; a
// restart with today's file missing and the proxy's file linked in at its path as the agent waits;
// or five to eight link-and-unlink moves of the followed file to new matching names, one at a
// time, the proxy writing on through the descriptor it opened by the first. Then the proxy opens
// the file again by the name the agent follows.
Script Soak::throughAnotherLink() {
  Wait w;
  const OtherName how = static_cast<OtherName>(between(operatorRng_, 0, 4));
  variant(std::string("writes through ") + kOtherNames[static_cast<int>(how)]);
  if (how == OtherName::kWhileWaiting) {
    ++operatorRestarts_;
    const Timing timing = between(operatorRng_, 0, 1) == 0 ? Timing::kJustAfter : Timing::kLater;
    w = runToEnd(operatorRestart("today's file to be linked in", true, std::nullopt, Entry::kLinked,
                                 timing));
    co_yield w;
  } else {
    const int f = proxyFile_;
    if (!running() || proxyFd_ < 0 || files_[static_cast<size_t>(f)].view != View::kFollowed) {
      note("operator", "no other link: nothing followed");
      co_return;
    }
    const std::string path = files_[static_cast<size_t>(f)].path;
    if (how == OtherName::kMoves) {
      const std::string base = path.substr(0, path.rfind(".txt") + 4);
      const int64_t moves = between(operatorRng_, 5, 8);
      for (int64_t i = 0; i < moves && running(); ++i) {
        const std::string from = files_[static_cast<size_t>(f)].path;
        const std::string to = base + "." + std::to_string(++rotated_);
        const double t = now();
        if (::link(from.c_str(), to.c_str()) != 0 || ::unlink(from.c_str()) != 0)
          throw std::runtime_error("cannot move " + from + " to " + to + ": " +
                                   std::strerror(errno));
        note("operator", "linked " + from + " to " + to + " and removed " + from, t);
        files_[static_cast<size_t>(f)].path = to;
        const std::string following = "Following " + from + " under its new name " + to;
        expect(following, t, 1, "the followed file linked to a new name, its old one removed");
        w = until([this, following] { return said(following) || !running(); }, 1.5);
        co_yield w;
        writeProbe();
      }
    } else {
      const std::string other = how == OtherName::kOutside    ? archive_ + "/proxy.log"
                                : how == OtherName::kMatching ? logPath("log_current.txt")
                                                              : logPath("proxy.out");
      ::unlink(other.c_str());
      if (::link(path.c_str(), other.c_str()) != 0)
        throw std::runtime_error("cannot link " + path + " to " + other + ": " +
                                 std::strerror(errno));
      proxyOpen(f, 0, 0644, other);
      note("operator", "linked " + path + " to " + other + ", through which the proxy writes");
    }
  }
  // Whatever its traffic, the proxy writes through the other name for a while, a record now and
  // then among it: long enough for what it wrote first to be due.
  const std::string other = proxyVia_;
  const int file = proxyFile_;
  const double through = now() + uniform(operatorRng_, 2.5, 4);
  while (now() < through && running()) {
    writeProbe();
    w = sleepFor(uniform(operatorRng_, 0.2, 0.8));
    co_yield w;
  }
  // The proxy rests before it opens the file again by its followed name: what it wrote through
  // the other one is due by then, published or not, so that a read after can only show it late.
  pauseProxy();
  w = until([this] { return caughtUp() || !running(); }, 2.2);
  co_yield w;
  // A restart in between may have opened today's file for the proxy anew.
  if (proxyFile_ == file && proxyVia_ == other && proxyFd_ >= 0) {
    proxyOpen(file, 0, 0644);
    note("proxy", "opens " + files_[static_cast<size_t>(file)].path + " again");
  }
  if (!other.empty()) ::unlink(other.c_str());
  resumeProxy();
  w = sleepFor(1);
  co_yield w;
}

// A busy directory on the way to the log directory (the soak's root, or the release directory):
// entries made and removed there as fast as a thread goes, while the proxy writes a record now and
// then. None of them is the path, so the agent's CPU over the churn stays small.
Script Soak::busyAbove() {
  Wait w;
  if (!running()) co_return;
  const bool root = between(operatorRng_, 0, 1) == 0;
  const std::string dir = root ? work_ : releaseDir(release_);
  variant(root ? "busy directory: the root" : "busy directory: the release");
  pauseProxy();
  const int run = agent_->id();
  const pid_t pid = agent_->pid();
  const double length = uniform(operatorRng_, 1.5, 3);
  const std::optional<double> cpuBefore = cpuSeconds(pid);
  const double t0 = now();
  churn_ = std::make_unique<DirectoryChurn>(dir);
  note("operator", "entries made and removed in " + dir + ", as fast as a thread goes", t0);
  while (now() < t0 + length && running()) {
    w = sleepFor(uniform(operatorRng_, 0.1, 0.3));
    co_yield w;
    writeProbe();
  }
  const uint64_t changes = churn_->stop();
  const double t1 = now();
  churn_.reset();
  const std::optional<double> cpuAfter = cpuSeconds(pid);
  const double rate = static_cast<double>(changes) / (t1 - t0);
  note("operator", std::to_string(changes) + " creations and removals in " + at(t1 - t0) + " s",
       t1);
  if (cpuBefore && cpuAfter && running() && agent_->id() == run) {
    const double cpu = *cpuAfter - *cpuBefore;
    const double share = cpu / (t1 - t0);
    mostChurnShare_ = std::max(mostChurnShare_, share);
    mostChurnRate_ = std::max(mostChurnRate_, rate);
    if (share > o_.maxChurnCpuShare) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "agent#%d took %.3f s of CPU over %.2f s of %.0f creations and removals a "
                    "second in %s: %.1f %% of a core, above the bound of %.1f %%",
                    run, cpu, t1 - t0, rate, dir.c_str(), 100 * share, 100 * o_.maxChurnCpuShare);
      finding("cpu", text);
    }
  }
  resumeProxy();
  w = sleepFor(1);
  co_yield w;
}

Script Soak::stopAgent() {
  Wait w;
  agent_->signal(SIGSTOP);
  stopped_ = true;
  note("operator", "SIGSTOP");
  w = sleepFor(uniform(operatorRng_, 0.3, 3));
  co_yield w;
  if (phase_ != Phase::kDown) agent_->signal(SIGCONT);
  stopped_ = false;
  note("operator", "SIGCONT");
  settleDues(now());
  writeProbe();
  w = sleepFor(1);
  co_yield w;
}

// The agent's standard error closed: it must go on working, without a word; a few new day's files
// in the meantime. Then a restart, which gives it a standard error again.
Script Soak::stderrClosed() {
  Wait w;
  agent_->closeStderr();
  note("operator", "closed the agent's standard error");
  const int64_t switches = between(operatorRng_, 0, 2);
  for (int64_t i = 0; i < switches; ++i) {
    w = sleepFor(uniform(operatorRng_, 0.5, 2));
    co_yield w;
    if (!running()) break;
    const int old = proxyFile_;
    proxyCreate(logPath(nextDayName()), 0644, View::kOpensFromStart);
    files_[static_cast<size_t>(old)].view = View::kNotFollowed;
  }
  w = sleepFor(uniform(operatorRng_, 1, 4));
  co_yield w;
  if (running()) {
    ++operatorRestarts_;
    w = runToEnd(operatorRestart("to give it a standard error again", false, std::nullopt));
    co_yield w;
  }
}

Script Soak::malformed() {
  Wait w;
  pauseProxy();
  w = until([this] { return caughtUp() || !running(); }, 3);
  co_yield w;
  if (!running()) {
    resumeProxy();
    co_return;
  }
  const double t = now();
  proxyWrite({{malformedLine(), 0}}, 1);
  // The line that says where, then the decoder's text alone, which ends the agent.
  expect("Cannot decode a status object from " + files_[static_cast<size_t>(proxyFile_)].path +
             ": " + kMalformedError,
         t, 1, "a malformed status object");
  expectExit({kMalformedError}, false, t, "a malformed status object");
  w = until([this] { return phase_ == Phase::kDown; }, 3);
  co_yield w;
  resumeProxy();
  if (phase_ != Phase::kDown) {
    ++stuckRestarts_;
    w = runToEnd(operatorRestart("it did not exit", false, std::nullopt));
    co_yield w;
  }
}

// ---------------------------------------------------------------------------------------------
// The run

int Soak::run() {
  std::printf("fault soak: seed %llu, %.0f s, agent %s\n", static_cast<unsigned long long>(o_.seed),
              o_.duration, o_.agent.c_str());
  std::fflush(stdout);
  const std::string problem = setUp();
  if (!problem.empty()) {
    std::fprintf(stderr, "fault soak: %s\n", problem.c_str());
    tearDown();
    return 2;
  }
  endAt_ = now() + o_.duration;
  // Today's file holds lines from before the agent starts.
  proxyCreate(logPath(todayName()), 0644, View::kNotFollowed);
  for (int i = 0; i < 5; ++i) writeProbe();
  Script operatorScript = operatorMain();
  try {
    for (;;) {
      followAgent();
      queueLimitTaken();
      if (supervisor_ && !supervisor_->step()) supervisor_.reset();
      proxyStep();
      census();
      if (!operatorScript.step()) break;
      if (gInterrupted) throw std::runtime_error("interrupted");
      if (const std::string why = observer_->broken(); !why.empty())
        throw std::runtime_error("the renames cannot be counted: " + why);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    followAgent();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fault soak: %s (seed %llu)\n", e.what(),
                 static_cast<unsigned long long>(o_.seed));
    journal_.printBefore(now(), 40, 15, stderr);
    tearDown();
    return 2;
  }
  observer_->stop();
  const std::vector<MetricsRead> reads = observer_->reads();
  std::vector<InstanceLog> logs;
  for (const auto& inst : instances_) {
    InstanceLog l;
    l.id = inst->id();
    l.started = inst->started();
    l.end = inst->end();
    l.stderrClosed = inst->stderrClosedAt();
    l.terminated = inst->terminatedAt();
    l.lines = inst->lines();
    logs.push_back(std::move(l));
  }
  Verdict v = judge(records_, rules_, logs, reads);
  v.findings.insert(v.findings.end(), online_.begin(), online_.end());
  std::stable_sort(v.findings.begin(), v.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.t < b.t; });
  const uint64_t renames = observer_->renames();
  const size_t runs = instances_.size();
  if (!o_.journal.empty() && !journal_.writeAll(o_.journal))
    std::fprintf(stderr, "fault soak: cannot write the journal to %s\n", o_.journal.c_str());
  tearDown();

  // Totals.
  std::printf(
      "\nrecords written %lld: must %lld, may %lld, must-not %lld; published %llu (renames)\n",
      static_cast<long long>(records_.size()), static_cast<long long>(v.must),
      static_cast<long long>(v.may), static_cast<long long>(v.mustNot),
      static_cast<unsigned long long>(renames));
  std::printf("metrics file reads %lld whole, %lld of them exact (the agent stopped or ended)\n",
              static_cast<long long>(v.validReads), static_cast<long long>(v.exactReads));
  std::printf("may records, by reason (published / dropped / not determined):\n");
  for (const auto& [reason, o] : v.mayByReason)
    std::printf("  %6lld %s: %lld / %lld / %lld\n", static_cast<long long>(o.total), reason.c_str(),
                static_cast<long long>(o.published), static_cast<long long>(o.dropped),
                static_cast<long long>(o.undetermined));
  std::printf("must-not records, by reason:\n");
  for (const auto& [reason, n] : v.mustNotByReason)
    std::printf("  %6lld %s\n", static_cast<long long>(n), reason.c_str());
  std::printf("faults:");
  for (size_t f = 0; f < faults_.size(); ++f)
    if (faults_[f] > 0) std::printf(" %s %d;", kKinds[f].name, faults_[f]);
  std::printf("\nvariants:");
  for (const auto& [what, n] : variants_) std::printf(" %s %d;", what.c_str(), n);
  std::printf("\nproxy: %lld hostile lines, %lld lines of megabytes, %lld lines dribbled\n",
              static_cast<long long>(hostileLines_), static_cast<long long>(longLines_),
              static_cast<long long>(dribbled_));
  std::printf("restarts: %d by the supervisor, %d by the operator, %d of a stuck agent; %zu runs\n",
              supervisorRestarts_, operatorRestarts_, stuckRestarts_, runs);
  std::printf(
      "most held: %zu descriptors, %zu inotify watches, %zu threads, %zu KiB resident "
      "(%zu KiB at the first rest, %zu at the last)\n",
      most_.fds, most_.watches, most_.threads, most_.rssKiB, idleRssFirst_, idleRssLast_);
  if (mostChurnRate_ > 0)
    std::printf(
        "busy directory above: at most %.1f %% of a core (bound %.1f %%), at up to %.0f "
        "creations and removals a second\n",
        100 * mostChurnShare_, 100 * o_.maxChurnCpuShare, mostChurnRate_);

  if (v.findings.empty()) {
    std::printf("PASS: no finding (seed %llu)\n", static_cast<unsigned long long>(o_.seed));
    return 0;
  }
  // The fault under way when what a finding is about began: the last one begun by then (kNone
  // before the first).
  constexpr size_t kNone = SIZE_MAX;
  auto underWay = [this](const Finding& f) {
    const double t = f.about >= 0 ? f.about : f.t;
    size_t kind = kNone;
    for (const auto& [start, k] : episodes_) {
      if (start > t) break;
      kind = k;
    }
    return kind;
  };
  auto nameOf = [](size_t kind) { return kind == kNone ? "no fault" : kKinds[kind].name; };
  std::map<std::string, int> byOracle;
  std::map<size_t, std::map<std::string, int>> byKind;
  for (const Finding& f : v.findings) {
    ++byOracle[f.oracle];
    ++byKind[underWay(f)][f.oracle];
  }
  std::printf("\nFAIL: %zu findings (seed %llu):", v.findings.size(),
              static_cast<unsigned long long>(o_.seed));
  for (const auto& [oracle, n] : byOracle) std::printf(" %s %d;", oracle.c_str(), n);
  std::printf("\nby the fault under way (and how many of it there were):\n");
  for (const auto& [kind, oracles] : byKind) {
    std::printf("  %s (%d):", nameOf(kind), kind == kNone ? 0 : faults_[kind]);
    for (const auto& [oracle, n] : oracles) std::printf(" %s %d;", oracle.c_str(), n);
    std::printf("\n");
  }
  // The first finding of each oracle, with what led up to it; the rest in one line each.
  std::map<std::string, bool> shown;
  for (const Finding& f : v.findings) {
    if (shown[f.oracle]) continue;
    shown[f.oracle] = true;
    std::printf("\n[%s] at %.3f s, during %s: %s\nseed %llu; the events before it:\n",
                f.oracle.c_str(), f.t, nameOf(underWay(f)), f.text.c_str(),
                static_cast<unsigned long long>(o_.seed));
    std::fflush(stdout);
    journal_.printBefore(f.t, 40, 15, stdout);
  }
  std::printf("\nevery finding:\n");
  for (const Finding& f : v.findings)
    std::printf("  %10.3f [%s] (%s) %s\n", f.t, f.oracle.c_str(), nameOf(underWay(f)),
                f.text.c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: fault_soak --agent PATH [--seed N] [--duration SECONDS] [--work-base DIR]\n"
               "                  [--journal FILE] [--verbose] [--kind TEXT]...\n"
               "       fault_soak --kinds\n"
               "Runs the agent at PATH under a seeded random fault soak (as root) and checks it;\n"
               "--kind draws only the kinds of fault whose names hold TEXT (any of them, if\n"
               "given more than once). --kinds lists the kinds of fault and how each classes\n"
               "the records around it.\n"
               "Exit status: 0 no finding, 1 findings, 2 the soak could not run.\n");
  return 2;
}

}  // namespace
}  // namespace fault_soak

int main(int argc, char** argv) {
  fault_soak::Options o;
  o.seed = std::random_device()();
  bool listKinds = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--agent")
        o.agent = value();
      else if (arg == "--seed")
        o.seed = std::stoull(value());
      else if (arg == "--duration")
        o.duration = std::stod(value());
      else if (arg == "--work-base")
        o.workBase = value();
      else if (arg == "--journal")
        o.journal = value();
      else if (arg == "--verbose")
        o.verbose = true;
      else if (arg == "--kinds")
        listKinds = true;
      else if (arg == "--kind")
        o.only.push_back(value());
      else
        return fault_soak::usage();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fault_soak: %s\n", e.what());
      return fault_soak::usage();
    }
  }
  if (listKinds) {
    fault_soak::Soak::listKinds();
    return 0;
  }
  if (o.agent.empty()) return fault_soak::usage();
  ::signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, fault_soak::interrupt);
  return fault_soak::Soak(o).run();
}
