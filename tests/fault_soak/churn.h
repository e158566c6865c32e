// Entries made and removed in one directory as fast as one thread goes, until stopped: a busy
// /tmp or /var/log above the log directory, with names that are nobody's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace fault_soak {

class DirectoryChurn {
 public:
  // Starts the churn in `directory`.
  explicit DirectoryChurn(std::string directory);
  // Stops it, if stop() did not.
  ~DirectoryChurn();
  DirectoryChurn(const DirectoryChurn&) = delete;
  DirectoryChurn& operator=(const DirectoryChurn&) = delete;

  // Stops the churn, leaving none of its entries, and returns how many creations and removals it
  // made, together.
  uint64_t stop();

 private:
  void run();

  const std::string directory_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> changes_{0};
  std::thread thread_;
};

}  // namespace fault_soak
