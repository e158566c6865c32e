// The listing of a directory with statx, which tells the birth of a file where its file system
// keeps it.
#include "platform/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/system_error_text.h"
#include "platform/unique_fd.h"

namespace platform {

// Opens the directory once and looks up each kept name relative to that descriptor, so names and
// details come from the same directory even if its path is renamed or replaced meanwhile.
Result<std::vector<DirectoryEntry>> listDirectory(
    const std::string& directory, const std::function<bool(std::string_view name)>& keep) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Status::failure(errnoText(errno));
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return Status::failure(errnoText(errno));
  // Given up only after fdopendir succeeded: on its failure `fd` still owns the descriptor and
  // closes it.
  const int dirFd = fd.release();  // closedir closes it
  std::vector<DirectoryEntry> entries;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // An empty `keep` accepts every name; a rejected one costs no statx call.
    if (name == "." || name == ".." || (keep && !keep(name))) continue;
    struct statx st;
    if (::statx(dirFd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) !=
        0) {
      // Any statx failure drops just this entry, and the listing still succeeds.
      continue;
    }
    DirectoryEntry e;
    // Copied, since the next readdir may overwrite the buffer `name` views.
    e.name = name;
    e.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    e.inode = st.stx_ino;
    // statx can succeed without a birth time; the returned mask tells whether it was filled in.
    e.hasBirth = (st.stx_mask & STATX_BTIME) != 0;
    e.birth = {st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
    e.change = {st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec};
    e.links = st.stx_nlink;
    entries.push_back(std::move(e));
  }
  ::closedir(listing);
  return entries;
}

}  // namespace platform
