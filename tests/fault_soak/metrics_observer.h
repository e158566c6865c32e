// Counts the renames onto the metrics file exactly, from the inotify records of its directory, and
// reads the file after each batch of them, so that every read can be placed among the renames.
//
// A rename is visible before its records are queued (the kernel queues them once the new name is
// in place), so a read may show the file of one rename more than was counted right after it: the
// agent renames one file at a time, so never more than one. A read is exact only when no rename
// can be under way: the agent stopped (SIGSTOP takes effect between system calls) or ended.
//
// The kernel merges a record into the last one queued when both have the same mask and name (the
// rename's cookie is not compared): renames onto one name, queued unread, would count as one. So
// the watch also takes IN_MOVED_FROM: each rename queues the temporary file's IN_MOVED_FROM right
// before the metrics file's IN_MOVED_TO, no two IN_MOVED_TO are ever adjacent, and each is one
// rename. The cookies of the two must agree, which the observer checks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fault_soak/journal.h"
#include "tests/fault_soak/records.h"

namespace fault_soak {

// One read of the metrics file. The file read was put in place by the k-th rename, for some k in
// [lo, hi + 1]: lo renames had been counted before the read and hi right after it. An exact read
// shows the lo-th rename.
struct MetricsRead {
  double t;
  uint64_t lo, hi;
  bool exact;
  MetricsContent content;
};

class MetricsObserver {
 public:
  MetricsObserver(std::string directory, std::string name, Journal& journal);
  ~MetricsObserver();
  // Sets up the watch and starts the observing thread; the text of the failure, or empty.
  std::string start();
  // Counts what is left, reads the file a last time if a rename came since the last read, and
  // stops the thread.
  void stop();

  // Reads the file now, as an exact read: the caller has made sure that no rename is under way and
  // none comes until this returns. Waits for the observing thread, for at most a second; false
  // when it did not answer.
  bool exactRead();

  // The highest record number any read has shown so far (0: none).
  int64_t maxSeen() const { return maxSeen_.load(); }
  uint64_t renames() const { return renames_.load(); }
  std::vector<MetricsRead> reads() const;
  // The count means nothing: the inotify queue overflowed, or a rename onto the file did not come
  // as the pair of records described above. Says why, or is empty.
  std::string broken() const;

 private:
  void run();
  void drain();
  void readOnce(bool exact);
  void fail(const std::string& why);

  const std::string directory_, name_;
  Journal& journal_;
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> maxSeen_{0};
  std::atomic<uint64_t> renames_{0};
  uint32_t fromCookie_ = 0;  // of the last IN_MOVED_FROM (observer thread only)
  uint64_t readUpTo_ = 0;    // the count right after the last read (observer thread only)
  mutable std::mutex mu_;
  std::vector<MetricsRead> reads_;
  std::string broken_;
  std::atomic<bool> exactWanted_{false};
  std::condition_variable exactDone_;
};

}  // namespace fault_soak
