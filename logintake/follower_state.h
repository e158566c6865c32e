// The follower's decisions: how what it is told moves it from one state to the next, as pure
// functions, apart from the system calls that carry them out (file_follower.cc), each with a table
// test. The states, and the table of what each notice does in each, are in file_follower.h.
#pragma once

#include "logintake/file_identity.h"
#include "logintake/file_notices.h"

namespace logintake {

enum class FollowerState { kWaiting, kFollowing, kGone, kFinishing, kFinishingGone, kStopped };

// Why a follower looks where its file is, which decides what a path that cannot be looked up
// means.
enum class Judged { kAtAnAttributeChange, kAtAMove, kAfterLostNotices, kAtAFinish };

// What a follower does once it is woken: by notices (`told`), or by a switch (`askedToFinish`).
struct Reaction {
  FollowerState next = FollowerState::kStopped;
  bool lookAgain = false;  // kWaiting: try to open its path again
  bool locate = false;     // look where its file is now, as `judged`
  Judged judged = Judged::kAtAFinish;
  bool readOn = false;      // read on to the end of its file
  bool dirGone = false;     // stop, saying that its directory is gone
  bool sayErrors = false;   // say the errors in `told`
  bool markTheEnd = false;  // set the mark it reads up to, as it starts finishing

  bool operator==(const Reaction&) const = default;
};
Reaction reactTo(FollowerState state, const FileNotices& told, bool askedToFinish);

// What a look at where its file is means, in `state`, for a look `judged` so.
struct Verdict {
  FollowerState next = FollowerState::kStopped;
  bool renamed = false;  // say "Following OLD under its new name NEW", and take the name
  bool fatal = false;    // "FATAL -- Failed to stat file PATH: TEXT"

  bool operator==(const Verdict&) const = default;
};
Verdict judge(FollowerState state, Whereabouts::Kind where, Judged judged);

// What a follower does once a read of its file found nothing new, its size having `shrunk` below
// what was recorded of it or not.
enum class AtTheEnd { kWait, kReadAgainFromTheStart, kStop };
AtTheEnd atTheEnd(FollowerState state, bool shrunk);

}  // namespace logintake
