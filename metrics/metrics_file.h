// The metrics file on disk: rewritten whole through a fresh temporary file beside it and a rename,
// so that a reader always finds a complete file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "platform/status.h"

namespace metrics {

// The system calls of a rewrite, so that a test can make any one of them fail. The defaults are
// the real calls, once each (the caller retries EINTR).
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int close(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);

  // The real calls.
  static FileOps& real();
};

// Draws the nine digits of temporary names. One instance serves the process. Each draw and each
// seeding is one atomic update of the generator's state, so draws from several threads are
// serialised and never share a state.
class TempNameGenerator {
 public:
  // Seeded from the wall clock and the process id at the first draw.
  TempNameGenerator() = default;
  explicit TempNameGenerator(uint32_t seed) : state_(kSeeded | seed) {}

  // Writes nine decimal digits, leading zeros kept, to `out`.
  void draw(char out[9]);
  // Seeds again from the wall clock and the process id.
  void reseed();

  // The generator that replaceMetricsFile draws from.
  static TempNameGenerator& process();

 private:
  static constexpr uint64_t kSeeded = uint64_t{1} << 32;  // above the 32 bits of the state itself

  std::atomic<uint64_t> state_{0};
};

// Rewrites the file at one path from a registry, as often as asked: creates a fresh temporary file
// beside it (the base name with nine drawn digits, or the digits in place of its last "*"), writes
// the registry's whole text with one write (more only when the kernel takes part of it), closes it
// and renames it onto the path. The file gets mode 0644 whatever the umask: made with it where the
// umask (read when the writer is made) leaves it whole, else set on the open file after the write.
// Returns the failure of the first step that failed; the file at the path is then untouched and the
// temporary file is gone. Logs nothing and synchronises nothing to disk. The paths are worked out
// once and the text kept as a template between rewrites, so a rewrite costs its system calls and
// little else. Runs in the publisher's task.
class MetricsFileWriter {
 public:
  explicit MetricsFileWriter(std::string path, FileOps& ops = FileOps::real(),
                             TempNameGenerator& names = TempNameGenerator::process());
  platform::Status replace(const Registry& registry);

 private:
  // A text buffer grown past this by a long label value is given back after the rewrite.
  static constexpr size_t kKeptText = 64 * 1024;
  static constexpr mode_t kFileMode = 0644;

  std::string path_;
  FileOps& ops_;
  TempNameGenerator& names_;
  // The process's umask, read once, leaves 0644 whole: the file is made with it, and no change of
  // mode follows.
  bool modeAtCreation_;
  bool unwritable_ = false;  // the path names the root directory
  std::string tmp_;          // the temporary path, its nine digits at digitsAt_
  size_t digitsAt_ = 0;
  ExpositionText text_;
};

// One rewrite of the file at `path`, as MetricsFileWriter does it.
platform::Status replaceMetricsFile(const std::string& path, const Registry& registry);

}  // namespace metrics
