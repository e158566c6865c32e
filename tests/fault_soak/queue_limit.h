// The kernel's limit on the queue of an inotify instance (fs.inotify.max_queued_events), which an
// instance takes once, when it is made. The soak lowers it for one agent's start, so that a storm
// of notices overflows that agent's queue for certain rather than by luck, and gives it back as
// soon as the agent has made its instances; whatever ends the soak gives it back too.
//
// Soaks on one machine (and the whole-process tests of a busy host, tests/busy_host_test.cc) take
// turns through a lock file: one lowers it only while no other soak is
// making an instance that must have the machine's own limit (its metrics observer's, an agent's),
// and none lowers it while another has it low, so the value given back is the machine's own.
#pragma once

#include <string>

namespace fault_soak {

class QueueLimit {
 public:
  QueueLimit();
  // Gives the limit back if it is low.
  ~QueueLimit();
  QueueLimit(const QueueLimit&) = delete;
  QueueLimit& operator=(const QueueLimit&) = delete;

  // The limit now; 0 when it cannot be read.
  static int current();

  // Lowers the limit to `events`, first waiting for the other soaks' instances to be made. The
  // text of a failure, or empty.
  std::string lower(int events);
  // Gives back the limit lower() took, and the turn. Nothing when it is not low.
  void restore();
  bool lowered() const { return saved_ > 0; }

  // Waits until no soak has the limit low, and keeps every soak from lowering it until
  // endShare(): for making an instance. Nothing while this soak has it low itself.
  void share();
  void endShare();

 private:
  int lock_ = -1;  // the lock file, flock()ed: shared to make instances, alone to lower the limit
  int saved_ = 0;  // the limit before lower(), while it is low
  bool sharing_ = false;
};

}  // namespace fault_soak
