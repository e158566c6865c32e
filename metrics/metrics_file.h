// The metrics file: a checked, ordered snapshot of a registry, its text in the Prometheus text
// exposition format, and the replacement of the file through a temporary file and a rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/registry.h"
#include "platform/status.h"

namespace metrics {

enum class MetricKind { kGauge };

// One series as written: label pairs ordered by name, and the value. The texts point into the
// registry it was gathered from and are valid while that registry is left unchanged.
struct SeriesSnapshot {
  std::vector<std::pair<std::string_view, std::string_view>> labels;
  double value = 0;
};

// One family as written; `series` is never empty in a gathered snapshot.
struct FamilySnapshot {
  std::string_view name;
  std::string_view help;
  MetricKind kind = MetricKind::kGauge;
  std::vector<SeriesSnapshot> series;
};

// Returns the registry's families with at least one series, ordered by name (byte order), each
// with its series ordered (fewer labels first, then label values compared pair by pair as bytes).
// Families of the same name are merged into one. Fails, with every broken rule listed, when a label
// name is invalid or repeated, a label value is not UTF-8, two series of a name have the same
// labels, or families of one name differ in help or kind. Changes nothing.
platform::Result<std::vector<FamilySnapshot>> gatherFamilies(const Registry& registry);
// The same into `families`, whose vectors are filled again in place: the snapshot of a registry of
// the same shape as the last one costs no allocation.
platform::Status gatherFamilies(const Registry& registry, std::vector<FamilySnapshot>& families);

// Appends the text of `family` to `out`: its help line, its type line and one line per series.
void renderFamily(const FamilySnapshot& family, std::string& out);

// The text of one value, held inline so that formatting allocates nothing.
struct ValueText {
  char data[32];
  size_t size = 0;
  std::string_view view() const { return {data, size}; }
  operator std::string_view() const { return view(); }  // NOLINT: a text by design
};

// Returns `value` as written in the file: "NaN", "+Inf", "-Inf", otherwise its shortest digits
// that read back to the same double, in fixed form for decimal exponents -4 to 5 (always with a
// point: "1200.0") and in exponent form otherwise ("1.2e+06", "5e-324").
ValueText formatValue(double value);

// The system calls of a rewrite, so that a test can make any one of them fail. The defaults are
// the real calls, once each (the caller retries EINTR).
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int close(int fd);
  virtual int chmod(const char* path, mode_t mode);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);

  // The real calls.
  static FileOps& real();
};

// Draws the nine digits of temporary names. One instance serves the process; draws and seeding
// are serialised by its own lock.
class TempNameGenerator {
 public:
  // Seeded from the wall clock and the process id at the first draw.
  TempNameGenerator() = default;
  explicit TempNameGenerator(uint32_t seed) : state_(seed), seeded_(true) {}

  // Writes nine decimal digits, leading zeros kept, to `out`.
  void draw(char out[9]);
  // Seeds again from the wall clock and the process id.
  void reseed();

  // The generator that replaceMetricsFile draws from.
  static TempNameGenerator& process();

 private:
  void seed(uint32_t seed);

  std::mutex mu_;
  uint32_t state_ = 0;
  bool seeded_ = false;
};

// Rewrites the file at one path from a registry, as often as asked: creates a fresh temporary file
// beside it (the base name with nine drawn digits, or the digits in place of its last "*"), writes
// each gathered family with one write, closes it, sets mode 0644 and renames it onto the path.
// Returns the failure of the first step that failed; the file at the path is then untouched and
// the temporary file is gone. Logs nothing and synchronises nothing to disk. The paths are worked
// out once and the buffers kept, so a rewrite costs its system calls and little else. Runs in the
// publisher's task.
class MetricsFileWriter {
 public:
  explicit MetricsFileWriter(std::string path, FileOps& ops = FileOps::real(),
                             TempNameGenerator& names = TempNameGenerator::process());
  platform::Status replace(const Registry& registry);

 private:
  // A text buffer grown past this by a long label value is given back after the rewrite.
  static constexpr size_t kKeptText = 64 * 1024;

  std::string path_;
  FileOps& ops_;
  TempNameGenerator& names_;
  bool unwritable_ = false;  // the path names the root directory
  std::string tmp_;          // the temporary path, its nine digits at digitsAt_
  size_t digitsAt_ = 0;
  std::vector<FamilySnapshot> families_;
  std::string text_;
};

// One rewrite of the file at `path`, as MetricsFileWriter does it.
platform::Status replaceMetricsFile(const std::string& path, const Registry& registry);

}  // namespace metrics
