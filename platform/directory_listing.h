// The entries of a directory as they stand now: what tells one file from another under the same
// name, and when each came to be.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform {

struct DirectoryEntry {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  bool hasBirth = false;  // the file system keeps the time the file was made
  timespec birth{};       // when hasBirth
  timespec change{};      // its last change of content or status (a rename counts)
  nlink_t links = 0;
};

// Whether `a` is earlier than `b`.
inline bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The entries of `directory` ("." and ".." left out) whose name `keep` accepts, each as it is
// itself (a link is not followed), in the directory's order. An entry that goes while it is looked
// at is left out. Fails with the system's text when the directory cannot be read.
Result<std::vector<DirectoryEntry>> listDirectory(
    const std::string& directory, const std::function<bool(std::string_view name)>& keep);

}  // namespace platform
