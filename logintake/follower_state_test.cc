// The follower's decisions, state by state, as the tables of follower_state.h give them.
#include "logintake/follower_state.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <string>

namespace logintake {
namespace {

using S = FollowerState;

// Labels a state for the failure traces of the three table tests below. The switch has no default,
// so a compiler that checks enum switches can point out a state added later without a label; "?"
// is reached only by a value that matches no enumerator.
const char* nameOf(S s) {
  switch (s) {
    case S::kWaiting:
      return "waiting";
    case S::kFollowing:
      return "following";
    case S::kGone:
      return "gone";
    case S::kFinishing:
      return "finishing";
    case S::kFinishingGone:
      return "finishing, gone";
    case S::kStopped:
      return "stopped";
  }
  return "?";
}

// One notice of each kind, as the fold leaves it.
FileNotices told(bool FileNotices::*kind) {
  FileNotices n;
  // The kind is a pointer to a bool member, so one helper can raise whichever flag a case names.
  // The other fields keep their defaults; a case that needs two flags sets the second on the
  // returned value.
  n.*kind = true;
  return n;
}

// One row of the reactTo table. `want` is compared as a whole by Reaction's defaulted ==, so a row
// also fails when reactTo sets a flag that the row left false.
struct ReactCase {
  const char* what;
  S state;
  FileNotices told;
  bool finish;
  Reaction want;
};

// Like the builders after it, starts from the next state alone. `judged` then keeps its default,
// which reactTo leaves untouched too when it asks for no look; the comparison covers that field
// even then.
Reaction lookAgain() {
  Reaction r{S::kWaiting};
  r.lookAgain = true;
  return r;
}
// `readOn` defaults to true because each branch of reactTo that looks for the file after a notice
// also reads on. The look made at a finish does not, and has its own builder.
Reaction locate(S next, Judged judged, bool readOn = true) {
  Reaction r{next};
  r.locate = true;
  r.judged = judged;
  r.readOn = readOn;
  return r;
}
Reaction readOn(S next) {
  Reaction r{next};
  r.readOn = true;
  return r;
}
// `readOn` stays false: a finish sets the mark to read up to instead. `locates` is true only when
// coming from kFollowing, since a file already gone is not looked for again.
Reaction finishing(S next, bool locates) {
  Reaction r{next};
  r.locate = locates;
  r.judged = Judged::kAtAFinish;
  r.markTheEnd = true;
  return r;
}

TEST(FollowerState, WhatItDoesForEachNoticeInEachState) {
  // reactTo tests `changed` before it falls back to `grew`, and the look already reads on, so the
  // expected reaction is the same as for `changed` alone.
  FileNotices changedAndGrew = told(&FileNotices::changed);
  changedAndGrew.grew = true;
  // `ended` is tested before `changed`: the follower goes to kGone and reads on, without a look at
  // where the file is.
  FileNotices endedAndChanged = told(&FileNotices::ended);
  endedAndChanged.changed = true;
  // A move outranks lost notices as the reason for the look. It matters when the path cannot be
  // looked up: judge then answers kGone for a move, but keeps the state after a loss.
  FileNotices movedAndLost = told(&FileNotices::moved);
  movedAndLost.lost = true;
  FileNotices error;
  error.errors = {"EOF"};
  // Errors are flagged before the switch on the state, so they change neither the next state nor,
  // with no `grew`, whether it reads on.
  Reaction errorSaid{S::kFollowing};
  errorSaid.sayErrors = true;
  Reaction dirGone{S::kStopped};
  dirGone.dirGone = true;

  // Two rows pair a finish with a notice to show that the finish wins: waiting with `entry` stops
  // without looking again, and following with `grew` starts finishing without `readOn`.
  const ReactCase cases[] = {
      // Waiting for its file.
      {"entry made", S::kWaiting, told(&FileNotices::entry), false, lookAgain()},
      {"notices lost", S::kWaiting, told(&FileNotices::lost), false, lookAgain()},
      {"its directory gone", S::kWaiting, told(&FileNotices::dirGone), false, dirGone},
      {"asked to finish", S::kWaiting, told(&FileNotices::entry), true, Reaction{S::kStopped}},
      {"a write elsewhere", S::kWaiting, told(&FileNotices::grew), false, Reaction{S::kWaiting}},
      // Following it.
      {"written", S::kFollowing, told(&FileNotices::grew), false, readOn(S::kFollowing)},
      {"attributes", S::kFollowing, told(&FileNotices::changed), false,
       locate(S::kFollowing, Judged::kAtAnAttributeChange)},
      {"attributes and written", S::kFollowing, changedAndGrew, false,
       locate(S::kFollowing, Judged::kAtAnAttributeChange)},
      {"moved", S::kFollowing, told(&FileNotices::moved), false,
       locate(S::kFollowing, Judged::kAtAMove)},
      {"moved and lost", S::kFollowing, movedAndLost, false,
       locate(S::kFollowing, Judged::kAtAMove)},
      {"lost", S::kFollowing, told(&FileNotices::lost), false,
       locate(S::kFollowing, Judged::kAfterLostNotices)},
      {"its watch ended", S::kFollowing, told(&FileNotices::ended), false, readOn(S::kGone)},
      {"its watch ended, and attributes", S::kFollowing, endedAndChanged, false, readOn(S::kGone)},
      {"an error alone", S::kFollowing, error, false, errorSaid},
      {"asked to finish", S::kFollowing, told(&FileNotices::grew), true,
       finishing(S::kFinishing, true)},
      // Gone: it reads on to the end whatever comes.
      {"gone, written", S::kGone, told(&FileNotices::grew), false, readOn(S::kGone)},
      {"gone, asked to finish", S::kGone, FileNotices{}, true, finishing(S::kFinishingGone, false)},
      // Finishing and stopped: nothing moves them.
      {"finishing", S::kFinishing, told(&FileNotices::ended), false, Reaction{S::kFinishing}},
      {"stopped", S::kStopped, told(&FileNotices::entry), true, Reaction{S::kStopped}},
  };
  for (const ReactCase& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.state)) + ": " + c.what);
    EXPECT_EQ(reactTo(c.state, c.told, c.finish), c.want);
  }
}

TEST(FollowerState, WhatALookAtWhereItsFileIsMeans) {
  struct Case {
    S state;
    Whereabouts::Kind where;
    Judged judged;
    Verdict want;
  };
  // `judged` decides only where the look ends in kUnknown: from kFollowing that is fatal after an
  // attribute change, kGone after a move, and no change after lost notices. The third value in a
  // wanted verdict is `fatal`, the second `renamed`.
  const Case cases[] = {
      {S::kFollowing, Whereabouts::kAtItsName, Judged::kAtAnAttributeChange, {S::kFollowing}},
      {S::kFollowing, Whereabouts::kRenamed, Judged::kAtAMove, {S::kFollowing, true}},
      {S::kFollowing, Whereabouts::kGone, Judged::kAtAMove, {S::kGone}},
      {S::kFollowing,
       Whereabouts::kUnknown,
       Judged::kAtAnAttributeChange,
       {S::kFollowing, false, true}},
      {S::kFollowing, Whereabouts::kUnknown, Judged::kAtAMove, {S::kGone}},
      {S::kFollowing, Whereabouts::kUnknown, Judged::kAfterLostNotices, {S::kFollowing}},
      {S::kFinishing, Whereabouts::kRenamed, Judged::kAtAFinish, {S::kFinishing, true}},
      {S::kFinishing, Whereabouts::kGone, Judged::kAtAFinish, {S::kFinishingGone}},
      {S::kFinishing, Whereabouts::kUnknown, Judged::kAtAFinish, {S::kFinishing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.state)) + ", where " + std::to_string(c.where) + ", judged " +
                 std::to_string(static_cast<int>(c.judged)));
    EXPECT_EQ(judge(c.state, c.where, c.judged), c.want);
  }
}

TEST(FollowerState, WhatItDoesAtTheEndOfItsFile) {
  struct Case {
    S state;
    bool shrunk;
    AtTheEnd want;
  };
  // Shrinking leads to a fresh read only in kFollowing and kGone; a finishing follower stops even
  // when `shrunk` is true.
  const Case cases[] = {
      {S::kFollowing, false, AtTheEnd::kWait},
      {S::kFollowing, true, AtTheEnd::kReadAgainFromTheStart},
      {S::kGone, false, AtTheEnd::kStop},
      {S::kGone, true, AtTheEnd::kReadAgainFromTheStart},
      {S::kFinishing, false, AtTheEnd::kStop},
      {S::kFinishingGone, true, AtTheEnd::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.state)) + (c.shrunk ? ", shrunk" : ""));
    EXPECT_EQ(atTheEnd(c.state, c.shrunk), c.want);
  }
}

// What each record of the follower's two watches, and each error of the notices, leaves in the one
// value the follower acts on.
TEST(FileNotices, EachNoticeFoldsIntoWhatTheFollowerNeeds) {
  // Two distinct watch numbers; the row with watch 9 matches neither and must leave nothing
  // behind.
  constexpr int kDir = 3, kFile = 4;
  const FollowerWatches watches{kDir, kFile, "log_x.txt"};
  struct Case {
    const char* what;
    platform::Notice notice;
    bool wakes;
    bool FileNotices::*sets;  // nullptr: nothing
    // Stays kUnknown even for the directory's rights, which set `entry` without anything having
    // arrived.
    Arrival arrival = Arrival::kUnknown;
  };
  // A change of the directory's rights counts as `entry`, so a waiting follower tries its path
  // again. Deletion and the end of the watch both fold into `ended`.
  const Case cases[] = {
      {"its file written", {kFile, IN_MODIFY, {}, {}, false}, true, &FileNotices::grew},
      {"its file's attributes", {kFile, IN_ATTRIB, {}, {}, false}, true, &FileNotices::changed},
      {"its file moved", {kFile, IN_MOVE_SELF, {}, {}, false}, true, &FileNotices::moved},
      {"its file deleted", {kFile, IN_DELETE_SELF, {}, {}, false}, true, &FileNotices::ended},
      {"its file's watch ended", {kFile, IN_IGNORED, {}, {}, false}, true, &FileNotices::ended},
      {"its entry made",
       {kDir, IN_CREATE, "log_x.txt", {}, false},
       true,
       &FileNotices::entry,
       Arrival::kCreated},
      {"its entry moved in",
       {kDir, IN_MOVED_TO, "log_x.txt", {}, false},
       true,
       &FileNotices::entry,
       Arrival::kMovedIn},
      {"another entry made", {kDir, IN_CREATE, "log_y.txt", {}, false}, false, nullptr},
      {"the directory's rights", {kDir, IN_ATTRIB, {}, {}, false}, true, &FileNotices::entry},
      {"the directory moved", {kDir, IN_MOVE_SELF, {}, {}, false}, true, &FileNotices::dirGone},
      {"a watch given up since", {9, IN_MODIFY, {}, {}, false}, false, nullptr},
      {"lost records", {-1, 0, {}, "overflowed", true}, true, &FileNotices::lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each row, because foldNotice adds to what it is given.
    FileNotices told;
    EXPECT_EQ(foldNotice(told, c.notice, watches), c.wakes);
    FileNotices want;
    // The null check comes first: applying a null member pointer is undefined behaviour.
    if (c.sets != nullptr) want.*c.sets = true;
    // Only the lost-records row has a negative watch; it must leave its text in `errors` besides
    // setting `lost`.
    if (c.notice.watch < 0) want.errors = {std::string(c.notice.error)};
    want.arrival = c.arrival;
    EXPECT_EQ(told, want);
  }
  // Errors said once in a row.
  FileNotices told;
  // Here one value is kept across the calls: three "EOF" notices leave a single entry, and the
  // differing "short" is added after it, giving two in order of arrival.
  for (int i = 0; i < 3; ++i) foldNotice(told, {-1, 0, {}, "EOF", false}, watches);
  foldNotice(told, {-1, 0, {}, "short", false}, watches);
  EXPECT_EQ(told.errors, (std::vector<std::string>{"EOF", "short"}));
}

}  // namespace
}  // namespace logintake
