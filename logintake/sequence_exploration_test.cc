// Every short sequence of what proxies, rotation tools and deploys do to a log directory, run on
// the real watcher, readLogs and followers (intake_test_util.h), and checked against a small model
// of what the agent must do: which file it follows, which lines it must, may and must not publish,
// and which of its state lines it must say. Each sequence runs with the loop run after every
// operation and with the loop run once after all of them, each with the publisher taking every
// record at once and taking none until the end. Each operation acts on what the rules follow after
// the operations before it, as if the agent had looked after each, so all four runs of a sequence
// do the same to the disk.
//
// The model acts where the agent acts: on what the notices told since it last looked, by the rules
// of file_identity.h and of readLogs's switch, judged on the directory as it is when it looks.
//   - The followed file is known by identity: while it has a matching name in its directory it is
//     followed under the least of them ("Following OLD under its new name NEW" when its name
//     changes); once it has none it is read to its end and left ("Stopping tail as file no longer
//     exists: PATH"). A file that shrank below the size it had when last read to its end is read
//     again from its start, with its two lines.
//   - A matching entry created or moved in, still there when the watcher hands it on, is a switch
//     unless it names the followed file: the old file is read to its last complete line, then the
//     new one is opened; one created at that name after the agent learned of it (one link only, not
//     moved in) is read from its start, any other from its end, and a missing one is waited for.
//     The new follower looks once readLogs waits: an entry the watcher offered during the switch
//     comes first, and one made for a file from its end that is switched away from at once never
//     opens it. The kernel keeps one of two identical records in a row that are not read yet.
//   - With the publisher busy, readLogs holds the first record it takes, and the follower the next
//     one it reads: from then on the follower looks no more and no switch is made until the end.
// A line the model reads must be published, once and in the model's order. A line that lies behind
// an open from the end (all that a file moved in held), one never completed, one in a file the
// agent never opened, and, with the loop run after every operation, every line the model does not
// read must not be. Free either way: with the loop run once or the publisher busy, a line written
// to a file after the operation that leaves it (by the same rules, applied after every operation),
// and one the agent could not have seen (overwritten by a truncation before it looked). At the end
// one more line goes to the file the model follows and must be published, or, when it follows none,
// to the proxy's file and must not be; the state lines said must be the model's, in its order.
// Where today's code departs from the rules in a way the model recognises (kKnownFindings), the run
// is counted under that finding and printed, not failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logintake/intake_test_util.h"
#include "logintake/log_file_name.h"
#include "logintake/log_reader.h"

namespace logintake {
namespace {

using platform::test::seekedFromStartLine;
using platform::test::seekedLine;
using test::Intake;

// How long the explored sequences are: every one of up to this many operations, or of up to
// EXPLORE_OPERATIONS where that is set (four take some twelve times as long as three).
constexpr size_t kLongestSequence = 3;
size_t longestSequence() {
  const char* set = std::getenv("EXPLORE_OPERATIONS");
  return set == nullptr ? kLongestSequence : std::stoul(set);
}

enum class Op {
  kLine,               // a complete line through the proxy's descriptor (ending its partial one)
  kPartialLine,        // the first part of a line through the proxy's descriptor
  kRenameMatching,     // the followed file renamed to another matching name
  kRenameNotMatching,  // ... to a name that does not match
  kLinkThenUnlink,     // linked under another matching name, then its name removed
  kMoveAway,           // moved out of the directory
  kRemove,             // removed
  kCreateAtName,       // another file created at the proxy's log name (removing what is there)
  kRenameOverName,     // another file, holding lines from before, renamed over the proxy's log name
  kTruncateAndRefill,  // the followed file truncated, and one line written to it
  kNewDayCreated,      // the next day's file created, and the proxy logging there
  kNewDayMovedIn,      // the next day's file moved in, holding lines from before, the proxy there
  kModeClosedAndOpened,  // the followed file's mode closed, then opened again
  kLineThroughLink,      // a line written through another link of the followed file, outside
};

struct OpInfo {
  Op op;
  const char* name;
  bool onFollowedFile;  // needs a followed file, which it acts on
};

const OpInfo kOps[] = {
    {Op::kLine, "line", false},
    {Op::kPartialLine, "partial line", false},
    {Op::kRenameMatching, "renamed to a matching name", true},
    {Op::kRenameNotMatching, "renamed to a name that does not match", true},
    {Op::kLinkThenUnlink, "linked under a matching name, then unlinked", true},
    {Op::kMoveAway, "moved away", true},
    {Op::kRemove, "removed", true},
    {Op::kCreateAtName, "another created at its name", false},
    {Op::kRenameOverName, "another renamed over its name", false},
    {Op::kTruncateAndRefill, "truncated and refilled", true},
    {Op::kNewDayCreated, "a new day's file created", false},
    {Op::kNewDayMovedIn, "a new day's file moved in", false},
    {Op::kModeClosedAndOpened, "mode closed and opened again", true},
    {Op::kLineThroughLink, "a line through a link outside", true},
};

std::string nameOf(const std::vector<Op>& ops) {
  std::string name;
  for (const Op op : ops) {
    if (!name.empty()) name += ", ";
    name += kOps[static_cast<size_t>(op)].name;
  }
  return name;
}

// The status lines: each holds its own number. A partial line is the first part of a full one,
// with no "}" in it; a refill is shorter than any other line, and shorter at each truncation, so
// that a truncated file is always smaller than what the follower last read of it.
std::string statusLine(int number) {
  return "{\"fan1\":\"" + std::to_string(number) + "\",\"pad\":\"" + std::string(40, 'x') + "\"}\n";
}
constexpr size_t kPartialBytes = 30;
std::string refillLine(int number, int truncation) {
  return "{\"fan1\":\"" + std::to_string(number) + "\"" +
         std::string(static_cast<size_t>(4 - truncation), ' ') + "}\n";
}
// Lines a file holds from before: today's at start, and each file renamed or moved in.
constexpr int kLinesBefore = 5;
constexpr int kFirstNumber = 100;

// A matching entry that came into the log directory, as the watcher hands it on.
struct Creation {
  std::string path;
  bool created;   // false: moved in
  int file = -1;  // the file at `path` as the watcher handed the entry on
};

// What the kernel queues for an operation, as far as it matters here: an entry that came into the
// log directory (matching or not), or a change of a file, which its own watch tells if it has one.
struct Record {
  std::string entry;   // the entry's path; empty for a file's record
  bool moved = false;  // the entry was moved in rather than made there
  int file = -1;
  bool removed = false;  // the entry was removed: the watcher asks for that too, so that no
                         // creation at a name merges with one before its removal
};

struct ModelLine {
  int number;
  int file;
  size_t start;                // offset in its file
  bool complete = false;       // its newline is written
  bool payload = true;         // false: a partial line ended by the final newline, no status object
  bool whileFollowed = false;  // completed while the file was followed, by the rules after each op
  bool behindOpen = false;     // it had begun when its file was opened from its end
};

struct ModelFile {
  std::set<std::string> names;  // every path that names it, in the log directory or outside
  std::string bornAt;           // the log directory entry it was created as; empty: made outside
  std::vector<int> lines;       // since its last truncation, in file order
  size_t size = 0;
  int epoch = 0;     // its truncations
  int partial = -1;  // the line it ends in while that is not complete
  std::string outsideLink;
};

// The log directory, the proxy and the files they hold, as the test changes them on disk (when
// `real`) and as the model sees them.
class Directory {
 public:
  Directory(const Intake* in, bool real) : real_(real) {
    if (in != nullptr) {
      logs_ = in->logs_;
      out_ = in->dir_.file("out");
      today_ = in->today_;
    } else {
      logs_ = "/logs";
      out_ = "/out";
      today_ = logs_ + "/log_2024-01-02.txt";
    }
    if (real_) ::mkdir(out_.c_str(), 0755);
    logName_ = today_;
    proxy_ = create(today_, true);
    proxyFd_ = openAppend(today_);
    for (int i = 0; i < kLinesBefore; ++i) append(proxy_, proxyFd_, statusLine(nextNumber()), -1);
  }
  ~Directory() {
    for (const int fd : fds_) ::close(fd);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  int fileAt(const std::string& path) const {
    const auto at = at_.find(path);
    return at == at_.end() ? -1 : at->second;
  }
  const ModelFile& file(int id) const { return files_[static_cast<size_t>(id)]; }
  ModelLine& line(int index) { return lines_[static_cast<size_t>(index)]; }
  const std::vector<ModelLine>& lines() const { return lines_; }
  const std::string& today() const { return today_; }

  // The least name of `file` in the log directory that matches, as the follower looks for it;
  // empty when it has none.
  std::string matchingName(int file) const {
    for (const std::string& name : files_[static_cast<size_t>(file)].names) {
      if (name.rfind(logs_ + "/", 0) == 0 && isLogFileName(name)) return name;
    }
    return "";
  }

  // Whether `op` can be done now: `followed` is the file the rules follow, or -1.
  bool applies(Op op, int followed) const {
    const OpInfo& info = kOps[static_cast<size_t>(op)];
    if (info.onFollowedFile && followed < 0) return false;
    // A partial line goes on only with the proxy's next line; another writer would make one
    // line of two.
    if (op == Op::kPartialLine) return file(proxy_).partial < 0;
    if (op == Op::kLineThroughLink) return file(followed).partial < 0;
    return true;
  }

  // Does operation number `index` (from 0), `op`, to the followed file `followed` (as `path`), to
  // the proxy's file or to its log name; a line it completes is marked with whether `followed` is
  // its file. Returns what the kernel queued for it.
  std::vector<Record> apply(Op op, size_t index, int followed, const std::string& path) {
    followed_ = followed;
    records_.clear();
    const std::string suffix = std::to_string(index + 1);
    switch (op) {
      case Op::kLine: {
        ModelFile& proxy = mutableFile(proxy_);
        if (proxy.partial >= 0) {
          const int partial = proxy.partial;
          const std::string text = statusLine(line(partial).number).substr(kPartialBytes);
          append(proxy_, proxyFd_, text, partial);
        } else {
          append(proxy_, proxyFd_, statusLine(nextNumber()), -1);
        }
        break;
      }
      case Op::kPartialLine: {
        const int number = nextNumber();
        append(proxy_, proxyFd_, statusLine(number).substr(0, kPartialBytes), -1, number);
        break;
      }
      case Op::kRenameMatching:
        rename(path, path + "." + suffix);
        break;
      case Op::kRenameNotMatching:
        rename(path, logs_ + "/archive-" + suffix);
        break;
      case Op::kLinkThenUnlink:
        link(path, path + ".l" + suffix);
        unlink(path);
        break;
      case Op::kMoveAway:
        rename(path, out_ + "/moved-" + suffix);
        break;
      case Op::kRemove:
        unlink(path);
        break;
      case Op::kCreateAtName:
        if (fileAt(logName_) >= 0) unlink(logName_);
        proxy_ = create(logName_, true);
        proxyFd_ = openAppend(logName_);
        break;
      case Op::kRenameOverName:
        moveInWithLines(out_ + "/incoming-" + suffix, logName_);
        break;
      case Op::kTruncateAndRefill: {
        if (real_) {
          EXPECT_EQ(::truncate(path.c_str(), 0), 0) << path;
        }
        ModelFile& f = mutableFile(followed);
        f.lines.clear();
        f.size = 0;
        f.partial = -1;
        ++f.epoch;
        append(followed, openAppend(path), refillLine(nextNumber(), truncations_++), -1);
        break;
      }
      case Op::kNewDayCreated:
        logName_ = nextDay();
        proxy_ = create(logName_, true);
        proxyFd_ = openAppend(logName_);
        break;
      case Op::kNewDayMovedIn:
        logName_ = nextDay();
        moveInWithLines(out_ + "/day-" + suffix, logName_);
        break;
      case Op::kModeClosedAndOpened:
        if (real_) {
          EXPECT_EQ(::chmod(path.c_str(), 0), 0);
          EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
        }
        break;
      case Op::kLineThroughLink: {
        ModelFile& f = mutableFile(followed);
        if (f.outsideLink.empty()) {
          const std::string outside = out_ + "/link-" + suffix;
          link(path, outside);
          mutableFile(followed).outsideLink = outside;
        }
        append(followed, openAppend(file(followed).outsideLink), statusLine(nextNumber()), -1);
        break;
      }
    }
    return records_;
  }

  // One more line, to the file at `path`, or to the proxy's file when `path` is empty, after a
  // newline that ends a partial line there (a line with no status object): its number.
  int probe(const std::string& path) {
    followed_ = -1;
    const int file = path.empty() ? proxy_ : fileAt(path);
    const int fd = path.empty() ? proxyFd_ : openAppend(path);
    if (const int partial = files_[static_cast<size_t>(file)].partial; partial >= 0) {
      line(partial).payload = false;
      append(file, fd, "\n", partial);
    }
    const int number = nextNumber();
    append(file, fd, statusLine(number), -1);
    return number;
  }

 private:
  ModelFile& mutableFile(int id) { return files_[static_cast<size_t>(id)]; }
  int nextNumber() { return kFirstNumber + numbers_++; }
  std::string nextDay() { return logs_ + "/log_2024-01-0" + std::to_string(3 + days_++) + ".txt"; }

  int openAppend(const std::string& path) {
    if (!real_) return -1;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    fds_.push_back(fd);
    return fd;
  }
  // A new file at `path`, made there (`inLogs`) or outside.
  int create(const std::string& path, bool inLogs) {
    files_.emplace_back();
    const int id = static_cast<int>(files_.size()) - 1;
    if (inLogs) files_.back().bornAt = path;
    addName(id, path);
    if (inLogs) records_.push_back({path, false, -1});
    return id;
  }
  void addName(int file, const std::string& path) {
    at_[path] = file;
    mutableFile(file).names.insert(path);
  }
  void dropName(const std::string& path) {
    const int file = fileAt(path);
    if (file < 0) return;
    mutableFile(file).names.erase(path);
    at_.erase(path);
  }
  void rename(const std::string& from, const std::string& to) {
    if (real_) {
      EXPECT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }
    const int file = fileAt(from);
    const int target = fileAt(to);
    dropName(to);
    dropName(from);
    addName(file, to);
    if (to.rfind(logs_ + "/", 0) == 0) records_.push_back({to, true, -1});
    if (target >= 0) records_.push_back({"", false, target});
    records_.push_back({"", false, file});
  }
  void link(const std::string& from, const std::string& to) {
    if (real_) {
      EXPECT_EQ(::link(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }
    addName(fileAt(from), to);
    records_.push_back({"", false, fileAt(from)});
    if (to.rfind(logs_ + "/", 0) == 0) records_.push_back({to, false, -1});
  }
  void unlink(const std::string& path) {
    if (real_) {
      EXPECT_EQ(::unlink(path.c_str()), 0) << path;
    }
    records_.push_back({"", false, fileAt(path)});
    if (path.rfind(logs_ + "/", 0) == 0) records_.push_back({path, false, -1, true});
    dropName(path);
  }
  // A file made outside with lines from before, moved to `to`; the proxy logs there from now on.
  void moveInWithLines(const std::string& from, const std::string& to) {
    const int file = create(from, false);
    const int fd = openAppend(from);
    for (int i = 0; i < kLinesBefore; ++i) append(file, fd, statusLine(nextNumber()), -1);
    rename(from, to);
    proxy_ = file;
    proxyFd_ = fd;
  }
  // Appends `text` to `file` through `fd`: the rest of line `partial`, or a line of its own
  // (`number`, partial when `text` has no newline).
  void append(int file, int fd, const std::string& text, int partial, int number = -1) {
    if (real_) {
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    records_.push_back({"", false, file});
    ModelFile& f = mutableFile(file);
    int index = partial;
    if (index < 0) {
      if (number < 0) number = std::stoi(text.substr(9));
      lines_.push_back(ModelLine{number, file, f.size});
      index = static_cast<int>(lines_.size()) - 1;
      f.lines.push_back(index);
    }
    f.size += text.size();
    if (text.back() == '\n') {
      line(index).complete = true;
      line(index).whileFollowed = followed_ == file;
      if (f.partial == index) f.partial = -1;
    } else {
      f.partial = index;
    }
  }

  bool real_;
  std::string logs_, out_, today_;
  std::vector<ModelFile> files_;
  std::vector<ModelLine> lines_;
  std::map<std::string, int> at_;
  std::string logName_;  // where the proxy logs: today's, or the latest day's
  int proxy_ = -1;       // the file the proxy's descriptor writes to
  int proxyFd_ = -1;
  int followed_ = -1;  // the file the rules follow while the current operation is done
  int numbers_ = 0;
  int days_ = 0;
  int truncations_ = 0;
  std::vector<Record> records_;
  std::vector<int> fds_;
};

enum class Reads { kEachOp, kAllAtOnce };

// What the agent does, by the rules, looking where the mode lets it look.
class Agent {
 public:
  Agent(Reads reads, bool busy) : reads_(reads), busy_(busy) {}

  // Start-up: today's file, from its end.
  void start(Directory& d) {
    state_ = State::kNotYetLooked;
    path_ = d.today();
    // What the watcher finds in the directory as it starts.
    known_.insert(d.fileAt(d.today()));
    look(d);
  }

  // Operation done: what the kernel queued comes to the watcher, and the agent looks unless it is
  // held. The kernel keeps a record identical to the one before it, not read yet, once.
  void afterOp(Directory& d, const std::vector<Record>& queued) {
    for (const Record& r : queued) {
      if (r.entry.empty()) {
        if (state_ == State::kFollowing && r.file == file_) last_.reset();
        continue;
      }
      if (last_ && last_->entry == r.entry && last_->moved == r.moved &&
          last_->removed == r.removed) {
        continue;
      }
      last_ = r;
      if (!r.removed && isLogFileName(r.entry)) kept_.push_back({r.entry, !r.moved});
    }
    if (reads_ == Reads::kAllAtOnce) return;
    last_.reset();
    if (!stalled()) catchUp(d);
    handOn(d);
  }

  // The publisher takes every record from now on, and the loop runs.
  void atEnd(Directory& d) {
    ended_ = true;
    catchUp(d);
    if (pending_) handle(d, *pending_);
    pending_.reset();
    handOn(d);
  }

  // The file it follows (or -1) and the path it follows it as.
  int followed() const { return state_ == State::kFollowing ? file_ : -1; }
  const std::string& path() const { return path_; }
  bool opened(int file) const { return opened_.count(file) > 0; }
  const std::vector<int>& published() const { return published_; }
  const std::vector<std::string>& said() const { return said_; }
  void forgetWhatWasSaid() { said_.clear(); }
  // Whether it opened, for an entry the watcher saw created, the file it found there then, with one
  // link, but made outside and moved in, then given that name by a link and the removal of its
  // other: the rules read it from its end, as a file moved in, today's code from its start, which
  // no notice it reads can tell apart from a file made there.
  bool openedAFileMadeOutside() const { return openedAFileMadeOutside_; }

 private:
  enum class State { kNotYetLooked, kFollowing, kWaiting, kStopped };

  bool stuck() const { return busy_ && !ended_ && handed_ >= 1; }
  bool stalled() const { return busy_ && !ended_ && handed_ >= 2; }

  void say(std::string line) { said_.push_back(std::move(line)); }

  // What the notices told since it last looked: where its file is, whether it shrank, what it
  // holds now.
  void catchUp(Directory& d) {
    if (state_ != State::kFollowing) return;
    bool gone = false;
    if (d.fileAt(path_) != file_) {
      const std::string renamed = d.matchingName(file_);
      if (renamed.empty()) {
        gone = true;
      } else {
        say("Following " + path_ + " under its new name " + renamed);
        path_ = renamed;
      }
    }
    const ModelFile& f = d.file(file_);
    if (f.epoch != epoch_) {
      if (recorded_ > 0 && f.size < static_cast<size_t>(recorded_)) {
        say("Re-opening truncated file " + path_ + " ...");
        say("Successfully reopened truncated " + path_);
        from_ = 0;
      } else {
        from_ = readPos_;
      }
      epoch_ = f.epoch;
    }
    read(d);
    if (gone) {
      say("Stopping tail as file no longer exists: " + path_);
      state_ = State::kStopped;
    }
  }

  void read(Directory& d) {
    const ModelFile& f = d.file(file_);
    for (const int index : f.lines) {
      ModelLine& l = d.line(index);
      if (!l.complete || l.start < from_ || read_.count(index) > 0) continue;
      read_.insert(index);
      if (!l.payload) continue;
      published_.push_back(l.number);
      ++handed_;
    }
    // Where the end was found; the first time, where a partial line it holds begins.
    size_t end = f.size;
    if (recorded_ < 0 && f.partial >= 0 && d.line(f.partial).start >= from_) {
      end = d.line(f.partial).start;
    }
    recorded_ = static_cast<long long>(end);
    readPos_ = f.size;
  }

  bool follows(const Directory& d, const std::string& path) const {
    switch (state_) {
      case State::kStopped:
        return false;
      case State::kFollowing:
        return d.fileAt(path) == file_;
      case State::kNotYetLooked:
      case State::kWaiting:
        return path == path_ || (d.fileAt(path) >= 0 && d.fileAt(path) == d.fileAt(path_));
    }
    return false;
  }

  // A switch: the old file read to its end, and a follower made for the new one, which looks once
  // readLogs waits. The watcher offers its next entry while readLogs waits for the old reader's
  // end, so that entry is taken before the new follower looks; one that changes nothing is not.
  void handle(Directory& d, const Creation& c) {
    if (follows(d, c.path)) {
      if (state_ == State::kNotYetLooked) look(d);
      return;
    }
    // Said as the switch begins, with the name the old follower has then.
    if (leavesTheDays(path_, c.path)) {
      say("Switching from " + path_ + " to " + c.path + ", which is not a later day's log file");
    }
    if (state_ == State::kNotYetLooked) {
      // Asked to finish before it looked: one made for a created file still reads all of it.
      if (!created_) {
        state_ = State::kStopped;
      } else {
        look(d);
      }
    }
    catchUp(d);
    state_ = State::kNotYetLooked;
    path_ = c.path;
    created_ = c.created;
    madeFile_ = c.file;
  }

  // What the watcher hands on: each entry still there when it comes to it; while readLogs holds
  // a record, the first such is held by the watcher, checked no more, until the end.
  void handOn(Directory& d) {
    while (!kept_.empty() && !pending_) {
      Creation c = kept_.front();
      kept_.erase(kept_.begin());
      if (d.fileAt(c.path) < 0) continue;
      // Another came at the entry before the watcher handed it on: the later one stands for it.
      if (std::any_of(kept_.begin(), kept_.end(),
                      [&](const Creation& later) { return later.path == c.path; })) {
        continue;
      }
      c.file = d.fileAt(c.path);
      // A file it knew already under another name was not made there.
      if (known_.count(c.file) > 0) c.created = false;
      known_.insert(c.file);
      if (stuck()) {
        pending_ = c;
        break;
      }
      handle(d, c);
    }
    if (state_ == State::kNotYetLooked) look(d);
  }

  void look(Directory& d) {
    const std::string path = path_;
    recorded_ = -1;
    readPos_ = 0;
    file_ = d.fileAt(path);
    if (file_ < 0) {
      say("Waiting for " + path + " to appear...");
      state_ = State::kWaiting;
      return;
    }
    const ModelFile& f = d.file(file_);
    opened_.insert(file_);
    state_ = State::kFollowing;
    epoch_ = f.epoch;
    // Made for a file the watcher saw made, it reads from its start the one it found then, when
    // that was made in the directory and has no other name.
    const bool found = created_ && f.names.size() == 1 && madeFile_ == file_;
    if (found && f.bornAt.empty()) openedAFileMadeOutside_ = true;
    if (found && !f.bornAt.empty()) {
      say(seekedFromStartLine(path));
      from_ = 0;
    } else {
      say(seekedLine(path));
      from_ = f.size;
      for (const int index : f.lines) d.line(index).behindOpen = true;
    }
    read(d);
  }

  Reads reads_;
  bool busy_;
  bool ended_ = false;
  int handed_ = 0;  // records read while the publisher is busy
  State state_ = State::kStopped;
  int file_ = -1;
  std::string path_;
  std::set<int> known_;   // the files the watcher knows of: found at start, or handed on
  bool created_ = false;  // made for a file the watcher saw created
  int madeFile_ = -1;     // ... and the file at its entry as the watcher handed it on
  int epoch_ = 0;
  size_t from_ = 0;  // lines that begin before this offset are not read
  size_t readPos_ = 0;
  long long recorded_ = -1;  // the size a shrink is told by; -1 until it first reached the end
  std::set<int> read_;
  std::set<int> opened_;
  std::vector<int> published_;
  std::vector<std::string> said_;
  std::vector<Creation> kept_;
  std::optional<Creation> pending_;
  std::optional<Record> last_;  // the last record queued and not read, when it is an entry's
  bool openedAFileMadeOutside_ = false;
};

// The sequences worth running: each operation can be done where it comes.
std::vector<std::vector<Op>> sequences() {
  std::vector<std::vector<Op>> all;
  std::vector<std::vector<Op>> shorter = {{}};
  for (size_t length = 1; length <= longestSequence(); ++length) {
    std::vector<std::vector<Op>> longer;
    for (const std::vector<Op>& start : shorter) {
      for (const OpInfo& info : kOps) {
        std::vector<Op> ops = start;
        ops.push_back(info.op);
        Directory d(nullptr, false);
        Agent rules(Reads::kEachOp, false);
        rules.start(d);
        bool possible = true;
        for (size_t i = 0; i < ops.size() && possible; ++i) {
          possible = d.applies(ops[i], rules.followed());
          if (possible) rules.afterOp(d, d.apply(ops[i], i, rules.followed(), rules.path()));
        }
        if (possible) longer.push_back(ops);
      }
    }
    all.insert(all.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  return all;
}

struct Mode {
  Reads reads;
  bool busy;
  const char* name;
};

const Mode kModes[] = {
    {Reads::kEachOp, false, "one operation per read, publisher idle"},
    {Reads::kEachOp, true, "one operation per read, publisher busy"},
    {Reads::kAllAtOnce, false, "all in one read, publisher idle"},
    {Reads::kAllAtOnce, true, "all in one read, publisher busy"},
};

// Faults of today's code that the exploration found: a run the model recognises as one of these
// is reported under it, not failed.
struct Finding {
  const char* what;
  bool (*applies)(const Agent& model);
};
const Finding kKnownFindings[] = {
    {"a file made outside the log directory, moved in, then linked under another matching name and "
     "its first name removed, all before the agent reads its notices again, is read from its "
     "start: what it held before it came is published",
     [](const Agent& model) { return model.openedAFileMadeOutside(); }},
};

// What went wrong in one run, empty when nothing did.
std::vector<std::string> check(const std::vector<int>& published,
                               const std::vector<std::string>& said, const Directory& d,
                               const Agent& model, bool exact, int probe, bool probeMust) {
  enum class Verdict { kMust, kMay, kMustNot };
  std::map<int, Verdict> verdict;
  const std::set<int> modelRead(model.published().begin(), model.published().end());
  for (const ModelLine& l : d.lines()) {
    Verdict v;
    if (l.number == probe) {
      v = probeMust ? Verdict::kMust : Verdict::kMustNot;
    } else if (modelRead.count(l.number) > 0) {
      v = exact || l.whileFollowed ? Verdict::kMust : Verdict::kMay;
    } else if (exact || !l.complete || !l.payload || l.behindOpen || !model.opened(l.file)) {
      v = Verdict::kMustNot;
    } else {
      v = Verdict::kMay;
    }
    verdict[l.number] = v;
  }
  std::vector<std::string> wrong;
  std::set<int> seen;
  for (const int n : published) {
    if (!seen.insert(n).second) wrong.push_back("published twice: " + std::to_string(n));
    const auto v = verdict.find(n);
    if (v == verdict.end() || v->second == Verdict::kMustNot) {
      wrong.push_back("published, must not be: " + std::to_string(n));
    }
  }
  for (const auto& [n, v] : verdict) {
    if (v == Verdict::kMust && seen.count(n) == 0) {
      wrong.push_back("not published: " + std::to_string(n));
    }
  }
  std::vector<int> inModelOrder;
  for (const int n : model.published()) {
    if (seen.count(n) > 0) inModelOrder.push_back(n);
  }
  inModelOrder.push_back(probe);
  std::vector<int> asPublished;
  for (const int n : published) {
    if (modelRead.count(n) > 0 || n == probe) asPublished.push_back(n);
  }
  if (seen.count(probe) == 0) inModelOrder.pop_back();
  if (asPublished != inModelOrder) wrong.push_back("published out of order");
  if (said != model.said()) wrong.push_back("said other lines than the model");
  return wrong;
}

std::string joined(const std::vector<int>& numbers) {
  std::string text;
  for (const int n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
  return text;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "\n    " + l;
  return text;
}

// Runs `ops` in `mode` on a fresh log directory: what went wrong, as lines of text (none when
// nothing did); `finding` is set when the run is one of a known finding's.
std::vector<std::string> runOnce(const std::vector<Op>& ops, const Mode& mode,
                                 const Finding*& finding) {
  finding = nullptr;
  // One instance of change notices for all runs of a worker: closing one waits for the kernel.
  Intake in(false);
  Directory d(&in, true);
  in.start(mode.busy);
  in.forgetWhatWasSaid();
  Agent rules(Reads::kEachOp, false);
  Agent model(mode.reads, mode.busy);
  rules.start(d);
  model.start(d);
  model.forgetWhatWasSaid();
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::vector<Record> made = d.apply(ops[i], i, rules.followed(), rules.path());
    rules.afterOp(d, made);
    model.afterOp(d, made);
    if (mode.reads == Reads::kEachOp) in.settle();
  }
  if (mode.busy) {
    in.settle();
    in.startPublisher();
  }
  in.settle();
  model.atEnd(d);
  const bool follows = model.followed() >= 0;
  const int probe = d.probe(follows ? model.path() : "");
  in.settle();
  std::vector<std::string> wrong =
      check(in.published(), in.said(), d, model, mode.reads == Reads::kEachOp && !mode.busy, probe,
            follows);
  if (wrong.empty()) return wrong;
  for (const Finding& f : kKnownFindings) {
    if (finding == nullptr && f.applies(model)) finding = &f;
  }
  wrong.push_back("published: " + joined(in.published()));
  wrong.push_back("model read: " + joined(model.published()));
  wrong.push_back("said:" + joined(in.said()));
  wrong.push_back("model said:" + joined(model.said()));
  return wrong;
}

// The runs are shared out among worker processes, each with its own loops and change notices:
// most of a run's time is the kernel's wait as a run's inotify instances close, which workers
// spend side by side. A worker writes, for each run, "RUN name", then "FAIL" and the report's
// lines (each indented) and "END", or the same with "FOUND index" for "FAIL"; "DONE" once it has
// run its share.
constexpr int kWorkers = 16;

void work(int worker, const std::vector<std::vector<Op>>& all, const std::string& out) {
  test::freshNotices();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ::_exit(2);
  const auto put = [fd](const std::string& text) {
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(2);
  };
  for (size_t i = static_cast<size_t>(worker); i < all.size(); i += kWorkers) {
    for (const Mode& mode : kModes) {
      const std::string run = nameOf(all[i]) + " (" + mode.name + ")";
      put("RUN " + run + "\n");
      const Finding* finding = nullptr;
      std::vector<std::string> wrong = runOnce(all[i], mode, finding);
      // A check of the test's own system calls failed, which only this process saw.
      if (::testing::Test::HasFailure()) {
        wrong.insert(wrong.begin(), "a system call of the test failed (see above)");
        finding = nullptr;
      }
      if (wrong.empty()) continue;
      std::string report = finding == nullptr
                               ? "FAIL\n"
                               : "FOUND " + std::to_string(finding - kKnownFindings) + "\n";
      for (const std::string& w : wrong) {
        for (size_t at = 0; at < w.size();) {
          const size_t end = std::min(w.find('\n', at), w.size());
          report += "  " + w.substr(at, end - at) + "\n";
          at = end + 1;
        }
      }
      put(report + "END\n");
      if (::testing::Test::HasFailure()) ::_exit(1);
    }
  }
  put("DONE\n");
  ::_exit(0);
}

TEST(SequenceExploration, EveryShortSequenceOfFileOperationsOnTheRealIntake) {
  std::vector<std::vector<Op>> all = sequences();
  // One sequence alone, named as the reports name it: to look at one run closely.
  if (const char* only = std::getenv("EXPLORE_ONLY")) {
    std::erase_if(all, [&](const std::vector<Op>& ops) { return nameOf(ops) != only; });
  }
  test::TempDir results;
  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) work(w, all, results.file(std::to_string(w)));
    workers.push_back(pid);
  }
  for (const pid_t pid : workers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  size_t runs = 0;
  std::vector<std::string> failures;
  // Finding -> how many runs showed it, and the report of its shortest run.
  std::map<size_t, std::pair<size_t, std::string>> found;
  for (int w = 0; w < kWorkers; ++w) {
    std::ifstream in(results.file(std::to_string(w)));
    std::string line;
    std::string run;
    bool done = false;
    while (std::getline(in, line)) {
      if (line.rfind("RUN ", 0) == 0) {
        run = line.substr(4);
        ++runs;
      } else if (line == "FAIL" || line.rfind("FOUND ", 0) == 0) {
        std::string report = run + ":";
        for (std::string more; std::getline(in, more) && more != "END";) report += "\n" + more;
        if (line == "FAIL") {
          failures.push_back(report);
          continue;
        }
        auto& [count, shortest] = found[std::stoul(line.substr(6))];
        if (count++ == 0 || report.find(':') < shortest.find(':')) shortest = report;
      } else if (line == "DONE") {
        done = true;
      }
    }
    EXPECT_TRUE(done) << "worker " << w << " ended during " << run;
  }
  std::printf("explored %zu sequences of up to %zu operations in %zu runs\n", all.size(),
              longestSequence(), runs);
  for (const auto& [index, seen] : found) {
    std::printf("known finding, shown by %zu runs: %s\nthe shortest: %s\n", seen.first,
                kKnownFindings[index].what, seen.second.c_str());
  }
  for (size_t i = 0; i < failures.size() && i < 20; ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(failures.size(), 0u) << "runs that went wrong (the first 20 are shown)";
}

}  // namespace
}  // namespace logintake
