// Replacing the metrics file: a fresh temporary file beside it, the text, mode 0644, a rename.
#include "metrics/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/path.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"
#include "platform/unique_fd.h"

namespace metrics {
namespace {

using platform::Status;

uint32_t clockSeed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nanos = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return static_cast<uint32_t>(nanos + ::getpid());
}

// The system's text alone: the caller knows the path, and the same cause always reads the same,
// whatever temporary name was drawn.
Status failure(int err) { return Status::failure(platform::errnoText(err)); }

// The process's file-creation mask, as /proc tells it without changing it; where it cannot,
// through umask(), which sets it as it reads it, and so is set back at once.
mode_t creationMask() {
  platform::UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[4096];
  const ssize_t n = status.valid() ? ::read(status.get(), text, sizeof text - 1) : -1;
  if (n > 0) {
    text[n] = '\0';
    if (const char* line = std::strstr(text, "\nUmask:\t")) {
      return static_cast<mode_t>(std::strtoul(line + 8, nullptr, 8));
    }
  }
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

}  // namespace

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

void TempNameGenerator::draw(char out[9]) {
  uint64_t old = state_.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    const uint32_t state = (old & kSeeded) != 0 ? static_cast<uint32_t>(old) : clockSeed();
    next = kSeeded | (state * 1664525u + 1013904223u);
  } while (!state_.compare_exchange_weak(old, next, std::memory_order_relaxed));
  writeDigits(static_cast<uint32_t>(next) % 1000000000u, 9, out);
}

void TempNameGenerator::reseed() { state_.store(kSeeded | clockSeed(), std::memory_order_relaxed); }

TempNameGenerator& TempNameGenerator::process() {
  static TempNameGenerator generator;
  return generator;
}

FileOps& FileOps::real() {
  static FileOps ops;
  return ops;
}

MetricsFileWriter::MetricsFileWriter(std::string path, FileOps& ops, TempNameGenerator& names)
    : path_(std::move(path)),
      ops_(ops),
      names_(names),
      modeAtCreation_((creationMask() & kFileMode) == 0) {
  const size_t slash = path_.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : platform::cleanPath(path_.substr(0, slash + 1));
  std::string_view base = path_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty() && !path_.empty()) {
    // Only slashes: the root directory, which no file can replace.
    unwritable_ = true;
    return;
  }
  if (path_.empty()) base = ".";
  base.remove_prefix(base.rfind('/') + 1);  // npos + 1 == 0

  // The temporary file lies beside the target, so the rename never crosses file systems. Its last
  // element holds nine digits and so is never "." or "..": cleaning leaves it at the end.
  const size_t star = base.rfind('*');
  const std::string_view prefix = star == std::string_view::npos ? base : base.substr(0, star);
  const std::string_view suffix =
      star == std::string_view::npos ? std::string_view() : base.substr(star + 1);
  tmp_ = dir;
  tmp_ += '/';
  tmp_ += prefix;
  tmp_ += "000000000";
  tmp_ += suffix;
  tmp_ = platform::cleanPath(tmp_);
  digitsAt_ = tmp_.size() - suffix.size() - 9;
}

platform::Status MetricsFileWriter::replace(const Registry& registry) {
  if (unwritable_) return failure(EISDIR);
  char* const digits = tmp_.data() + digitsAt_;
  const mode_t createMode = modeAtCreation_ ? kFileMode : 0600;
  platform::UniqueFd fd;
  for (int clashes = 0;;) {
    // Ten clashes in a row suggest another process drawing the same sequence: leave it.
    if (clashes > 10) names_.reseed();
    names_.draw(digits);
    const int r = platform::retryOnEintr(
        [&] { return ops_.open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode); });
    if (r >= 0) {
      fd.reset(r);
      break;
    }
    const int err = errno;
    if (err != EEXIST || ++clashes == 10000) return failure(err);
  }

  // From here on every failure leaves nothing behind but the file at `path` as it was.
  auto discard = [&](Status status) {
    text_.trim(kKeptText);
    fd.reset();
    (void)platform::retryOnEintr([&] { return ops_.unlink(tmp_.c_str()); });
    return status;
  };

  // A label value may be as long as a log line; a text that holds one may not fit in memory, which
  // must not leave the temporary file behind.
  try {
    const platform::Result<std::string_view> text = text_.render(registry);
    if (!text.ok()) return discard(text.status());
    const std::string_view bytes = text.value();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = platform::retryOnEintr(
          [&] { return ops_.write(fd.get(), bytes.data() + done, bytes.size() - done); });
      if (n < 0) return discard(failure(errno));
      // A regular file that takes no byte would keep us here for ever.
      if (n == 0) return discard(failure(EIO));
      done += static_cast<size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return discard(failure(ENOMEM));
  }
  // A line-sized label's text is not kept for the next record.
  text_.trim(kKeptText);

  // Where the umask would take a bit off the mode it was made with, a change of mode, which the
  // umask plays no part in; on the open file, which spares the kernel a walk of the path.
  if (!modeAtCreation_ &&
      platform::retryOnEintr([&] { return ops_.fchmod(fd.get(), kFileMode); }) != 0) {
    return discard(failure(errno));
  }
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (ops_.close(fd.release()) != 0) return discard(failure(errno));
  if (platform::retryOnEintr([&] { return ops_.rename(tmp_.c_str(), path_.c_str()); }) != 0) {
    return discard(failure(errno));
  }
  return Status();
}

platform::Status replaceMetricsFile(const std::string& path, const Registry& registry) {
  return MetricsFileWriter(path).replace(registry);
}

}  // namespace metrics
