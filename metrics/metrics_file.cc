// Gathering, rendering and replacing the metrics file. The file is small and rewritten whole per
// record, so the work here is kept to a few buffers next to the system calls of the rewrite.
#include "metrics/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/path.h"
#include "platform/system_error_text.h"
#include "platform/unique_fd.h"

namespace metrics {
namespace {

using platform::Result;
using platform::Status;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool validLabelName(std::string_view name) {
  if (name.empty() || isAsciiDigit(name[0])) return false;
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_'; });
}

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < len || p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += len;
  }
  return true;
}

// Fewer labels first, then the values pair by pair as unsigned bytes (string_view compares chars
// as unsigned). Equal values fall back to the names only so that the order never depends on the
// registry; families of this agent never get there.
bool seriesBefore(const SeriesSnapshot& a, const SeriesSnapshot& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i)
    if (a.labels[i].second != b.labels[i].second) return a.labels[i].second < b.labels[i].second;
  for (size_t i = 0; i < a.labels.size(); ++i)
    if (a.labels[i].first != b.labels[i].first) return a.labels[i].first < b.labels[i].first;
  return false;
}

void appendFailure(std::string& failures, std::string_view family, std::string_view what) {
  if (!failures.empty()) failures += "; ";
  failures += "family ";
  failures += family;
  failures += ": ";
  failures += what;
}

// Help lines escape backslash and line feed; label values also the double quote. Most texts hold
// none of them: memchr tells so for a few cycles per text, and the text is copied whole. Otherwise
// the runs between such bytes are copied whole.
void appendEscaped(std::string_view text, bool quote, std::string& out) {
  const auto holds = [text](char c) { return std::memchr(text.data(), c, text.size()) != nullptr; };
  if (!holds('\\') && !holds('\n') && !(quote && holds('"'))) {
    out.append(text);
    return;
  }
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out.append(text.data() + run, i - run);
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void appendLabels(const SeriesSnapshot& series, std::string& out) {
  if (series.labels.empty()) return;
  out += '{';
  for (size_t i = 0; i < series.labels.size(); ++i) {
    if (i > 0) out += ',';
    out += series.labels[i].first;
    out += "=\"";
    appendEscaped(series.labels[i].second, true, out);
    out += '"';
  }
  out += '}';
}

uint32_t clockSeed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nanos = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return static_cast<uint32_t>(nanos + ::getpid());
}

// The system's text alone: the caller knows the path, and the same cause always reads the same,
// whatever temporary name was drawn.
Status failure(int err) { return Status::failure(platform::errnoText(err)); }

}  // namespace

Status gatherFamilies(const Registry& registry, std::vector<FamilySnapshot>& families) {
  // The vectors of `families` are filled again in place, so that a snapshot of the same shape as
  // the last one allocates nothing: `seriesUsed` counts the series filled in each family.
  size_t familiesUsed = 0;
  std::vector<size_t> seriesUsed(registry.familyCount());
  std::string failures;
  for (size_t f = 0; f < registry.familyCount(); ++f) {
    const GaugeFamily& family = registry.family(f);
    // A family without series is dropped whole, so nothing of it can be wrong in the file.
    if (family.seriesCount() == 0) continue;

    const std::vector<std::string>& names = family.labelNames();
    for (size_t i = 0; i < names.size(); ++i) {
      if (!validLabelName(names[i]))
        appendFailure(failures, family.name(), "invalid label name \"" + names[i] + "\"");
      if (std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i)
        appendFailure(failures, family.name(), "repeated label name \"" + names[i] + "\"");
    }

    const auto usedEnd = families.begin() + static_cast<std::ptrdiff_t>(familiesUsed);
    auto same = std::find_if(families.begin(), usedEnd,
                             [&](const FamilySnapshot& s) { return s.name == family.name(); });
    if (same == usedEnd) {
      if (familiesUsed == families.size()) families.emplace_back();
      same = families.begin() + static_cast<std::ptrdiff_t>(familiesUsed++);
      same->name = family.name();
      same->help = family.help();
      same->kind = MetricKind::kGauge;
      // Emptied, not cleared: the label vectors of the last snapshot's series are filled again.
      for (SeriesSnapshot& series : same->series) series.labels.clear();
      seriesUsed[static_cast<size_t>(same - families.begin())] = 0;
    } else if (same->help != family.help() || same->kind != MetricKind::kGauge) {
      appendFailure(failures, family.name(), "help or kind differs between its declarations");
    }

    size_t& used = seriesUsed[static_cast<size_t>(same - families.begin())];
    for (size_t s = 0; s < family.seriesCount(); ++s) {
      const GaugeFamily::Series& series = family.series(s);
      if (used == same->series.size()) same->series.emplace_back();
      SeriesSnapshot& snapshot = same->series[used++];
      snapshot.value = series.gauge.value();
      snapshot.labels.reserve(names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string& value = series.label_values[i];
        if (!validUtf8(value))
          appendFailure(failures, family.name(),
                        "value of label \"" + names[i] + "\" is not valid UTF-8");
        snapshot.labels.emplace_back(names[i], value);
      }
      std::sort(snapshot.labels.begin(), snapshot.labels.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }
  families.resize(familiesUsed);
  for (size_t f = 0; f < familiesUsed; ++f) families[f].series.resize(seriesUsed[f]);

  for (FamilySnapshot& family : families) {
    std::sort(family.series.begin(), family.series.end(), seriesBefore);
    // Equal label pairs sort next to each other.
    for (size_t i = 1; i < family.series.size(); ++i) {
      if (family.series[i].labels != family.series[i - 1].labels) continue;
      std::string what = "repeated series ";
      appendLabels(family.series[i], what);
      appendFailure(failures, family.name, what);
    }
  }
  if (!failures.empty()) return Status::failure(std::move(failures));

  std::sort(families.begin(), families.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  return Status();
}

Result<std::vector<FamilySnapshot>> gatherFamilies(const Registry& registry) {
  std::vector<FamilySnapshot> families;
  Status gathered = gatherFamilies(registry, families);
  if (!gathered.ok()) return gathered;
  return families;
}

void renderFamily(const FamilySnapshot& family, std::string& out) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  appendEscaped(family.help, false, out);
  out += "\n# TYPE ";
  out += family.name;
  out += " gauge\n";
  for (const SeriesSnapshot& series : family.series) {
    out += family.name;
    appendLabels(series, out);
    out += ' ';
    out += formatValue(series.value).view();
    out += '\n';
  }
}

ValueText formatValue(double value) {
  ValueText text;
  char* out = text.data;
  auto put = [&](std::string_view s) { out = std::copy(s.begin(), s.end(), out); };
  if (std::isnan(value)) {
    put("NaN");
  } else if (std::isinf(value)) {
    put(value > 0 ? "+Inf" : "-Inf");
  } else if (value == 0) {
    put("0.0");  // negative zero too
  } else if (std::fabs(value) < 1e6 && value == std::trunc(value)) {
    // Integral below a million, as fan speeds mostly are: the shortest digits are the integer's
    // own, in fixed form.
    out = std::to_chars(out, text.data + sizeof(text.data), static_cast<int64_t>(value)).ptr;
    put(".0");
  } else {
    // The shortest round-trip digits come from to_chars as "[-]d[.ddd]e±XX"; lay them out again.
    char sci[32];
    const char* end =
        std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
      *out++ = '-';
      ++p;
    }
    char digits[20];
    size_t n = 0;
    for (; *p != 'e'; ++p)
      if (*p != '.') digits[n++] = *p;
    ++p;  // 'e'
    const bool negative_exponent = *p++ == '-';
    int exponent = 0;
    std::from_chars(p, end, exponent);
    if (negative_exponent) exponent = -exponent;

    if (exponent < -4 || exponent >= 6) {
      *out++ = digits[0];
      if (n > 1) {
        *out++ = '.';
        out = std::copy(digits + 1, digits + n, out);
      }
      *out++ = 'e';
      *out++ = negative_exponent ? '-' : '+';
      const int magnitude = negative_exponent ? -exponent : exponent;
      if (magnitude < 10) *out++ = '0';
      out = std::to_chars(out, text.data + sizeof(text.data), magnitude).ptr;
    } else if (exponent < 0) {
      put("0.");
      out = std::fill_n(out, -exponent - 1, '0');
      out = std::copy(digits, digits + n, out);
    } else {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      for (size_t i = 0; i < whole; ++i) *out++ = i < n ? digits[i] : '0';
      *out++ = '.';
      if (n > whole) {
        out = std::copy(digits + whole, digits + n, out);
      } else {
        *out++ = '0';
      }
    }
  }
  text.size = static_cast<size_t>(out - text.data);
  return text;
}

int FileOps::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileOps::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
int FileOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileOps::unlink(const char* path) { return ::unlink(path); }

void TempNameGenerator::draw(char out[9]) {
  uint32_t v;
  {
    std::lock_guard lock(mu_);
    if (!seeded_) {
      state_ = clockSeed();
      seeded_ = true;
    }
    state_ = state_ * 1664525u + 1013904223u;
    v = state_ % 1000000000u;
  }
  for (int i = 8; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
}

void TempNameGenerator::reseed() { seed(clockSeed()); }

void TempNameGenerator::seed(uint32_t seed) {
  std::lock_guard lock(mu_);
  state_ = seed;
  seeded_ = true;
}

TempNameGenerator& TempNameGenerator::process() {
  static TempNameGenerator generator;
  return generator;
}

FileOps& FileOps::real() {
  static FileOps ops;
  return ops;
}

MetricsFileWriter::MetricsFileWriter(std::string path, FileOps& ops, TempNameGenerator& names)
    : path_(std::move(path)), ops_(ops), names_(names) {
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
  platform::UniqueFd fd;
  for (int clashes = 0;;) {
    // Ten clashes in a row suggest another process drawing the same sequence: leave it.
    if (clashes > 10) names_.reseed();
    names_.draw(digits);
    int r;
    do r = ops_.open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (r < 0 && errno == EINTR);
    if (r >= 0) {
      fd.reset(r);
      break;
    }
    const int err = errno;
    if (err != EEXIST || ++clashes == 10000) return failure(err);
  }

  // From here on every failure leaves nothing behind but the file at `path` as it was.
  auto discard = [&](Status status) {
    fd.reset();
    int r;
    do r = ops_.unlink(tmp_.c_str());
    while (r < 0 && errno == EINTR);
    return status;
  };

  // A label value may be as long as a log line; the text of a family that holds one may not fit in
  // memory, which must not leave the temporary file behind.
  try {
    const Status gathered = gatherFamilies(registry, families_);
    if (!gathered.ok()) return discard(gathered);
    for (const FamilySnapshot& family : families_) {
      text_.clear();
      renderFamily(family, text_);
      size_t done = 0;
      while (done < text_.size()) {
        const ssize_t n = ops_.write(fd.get(), text_.data() + done, text_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return discard(failure(errno));
        // A regular file that takes no byte would keep us here for ever.
        if (n == 0) return discard(failure(EIO));
        done += static_cast<size_t>(n);
      }
    }
  } catch (const std::bad_alloc&) {
    return discard(failure(ENOMEM));
  }
  // A line-sized label's text is not kept for the next record.
  if (text_.capacity() > kKeptText) std::string().swap(text_);

  // Linux releases the descriptor even when close fails, so it is never retried.
  if (ops_.close(fd.release()) != 0) return discard(failure(errno));
  int r;
  // A change of mode, not the creation mode, so the process's umask plays no part.
  do r = ops_.chmod(tmp_.c_str(), 0644);
  while (r < 0 && errno == EINTR);
  if (r != 0) return discard(failure(errno));
  do r = ops_.rename(tmp_.c_str(), path_.c_str());
  while (r < 0 && errno == EINTR);
  if (r != 0) return discard(failure(errno));
  return Status();
}

platform::Status replaceMetricsFile(const std::string& path, const Registry& registry) {
  return MetricsFileWriter(path).replace(registry);
}

}  // namespace metrics
