// The follower's decisions, as its header's tables give them.
#include "logintake/follower_state.h"

namespace logintake {

Reaction reactTo(FollowerState state, const FileNotices& told, bool askedToFinish) {
  Reaction r;
  r.next = state;
  r.sayErrors = !told.errors.empty();
  switch (state) {
    case FollowerState::kWaiting:
      if (askedToFinish) {
        r.next = FollowerState::kStopped;
      } else if (told.dirGone) {
        r.next = FollowerState::kStopped;
        r.dirGone = true;
      } else {
        r.lookAgain = told.entry || told.lost;
      }
      return r;
    case FollowerState::kFollowing:
      if (askedToFinish) {
        // A switch may come before the notice that its file went: where it is decides whether
        // it says so.
        r.next = FollowerState::kFinishing;
        r.locate = true;
        r.judged = Judged::kAtAFinish;
        r.markTheEnd = true;
      } else if (told.ended) {
        r.next = FollowerState::kGone;
        r.readOn = true;
      } else if (told.changed || told.moved || told.lost) {
        r.locate = true;
        r.judged = told.changed ? Judged::kAtAnAttributeChange
                   : told.moved ? Judged::kAtAMove
                                : Judged::kAfterLostNotices;
        r.readOn = true;
      } else {
        r.readOn = told.grew;
      }
      return r;
    case FollowerState::kGone:
      if (askedToFinish) {
        r.next = FollowerState::kFinishingGone;
        r.markTheEnd = true;
      } else {
        r.readOn = told.grew || told.changed || told.moved || told.ended || told.lost;
      }
      return r;
    case FollowerState::kFinishing:
    case FollowerState::kFinishingGone:
    case FollowerState::kStopped:
      return r;
  }
  return r;
}

Verdict judge(FollowerState state, Whereabouts::Kind where, Judged judged) {
  const FollowerState gone =
      state == FollowerState::kFinishing ? FollowerState::kFinishingGone : FollowerState::kGone;
  switch (where) {
    case Whereabouts::kAtItsName:
      return {state, false, false};
    case Whereabouts::kRenamed:
      return {state, true, false};
    case Whereabouts::kGone:
      return {gone, false, false};
    case Whereabouts::kUnknown:
      break;
  }
  switch (judged) {
    case Judged::kAtAnAttributeChange:
      // As a status read at any notice once was.
      return {state, false, true};
    case Judged::kAtAMove:
      // Moved, and its old path leads nowhere we may look: gone, as any move away is.
      return {gone, false, false};
    case Judged::kAfterLostNotices:
    case Judged::kAtAFinish:
      // Nothing is known to have changed.
      return {state, false, false};
  }
  return {state, false, false};
}

AtTheEnd atTheEnd(FollowerState state, bool shrunk) {
  switch (state) {
    case FollowerState::kFollowing:
      return shrunk ? AtTheEnd::kReadAgainFromTheStart : AtTheEnd::kWait;
    case FollowerState::kGone:
      return shrunk ? AtTheEnd::kReadAgainFromTheStart : AtTheEnd::kStop;
    case FollowerState::kWaiting:
    case FollowerState::kFinishing:
    case FollowerState::kFinishingGone:
    case FollowerState::kStopped:
      return AtTheEnd::kStop;
  }
  return AtTheEnd::kStop;
}

}  // namespace logintake
