// The user's inotify watches are few (fs.inotify.max_user_watches, counted over all the user's
// processes), and the agent's job needs only two of them: the log directory's and the followed
// file's. Whatever holds watches that only guard the job (those on the way to the log directory)
// offers them here, and gives them back whenever the job cannot get one of its own: the job's
// watches come first, at start and at every later switch, and the guard makes do with what is left.
#pragma once

namespace platform {

// A holder of watches the job may take. Single-threaded, like the loop that runs them all.
class SpareWatches {
 public:
  // Removes every watch it holds, so that the job can have them, and goes on without them (looking
  // again on a tick instead); says so once, if it logs at all. True when it held any.
  virtual bool giveBack() = 0;

 protected:
  SpareWatches() = default;
  ~SpareWatches() = default;
  SpareWatches(const SpareWatches&) = delete;
  SpareWatches& operator=(const SpareWatches&) = delete;
};

// Lists `spare` among the holders asked by reclaimSpareWatches(), until it is withdrawn; it must
// be withdrawn before it goes.
void offerSpareWatches(SpareWatches& spare);
void withdrawSpareWatches(SpareWatches& spare);

// Asks every holder to give its watches back: true when any did, and a watch the kernel refused
// with ENOSPC may then be asked for again. Called by the job's own watches, never by a holder.
bool reclaimSpareWatches();

}  // namespace platform
