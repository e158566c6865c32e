#include "platform/local_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/retry.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// A zone counts as loadable when its file opens and starts with the TZif magic; anything else
// would make the C library fall back to a guess of its own, which is not what the agent promises.
bool isZoneFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char magic[4];
  const ssize_t n = retryOnEintr([&] { return ::read(fd.get(), magic, sizeof magic); });
  return n == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

std::string findZoneFile(std::string_view name) {
  if (!name.empty() && name[0] == '/') {
    std::string path(name);
    return isZoneFile(path) ? path : "";
  }
  if (name.empty() || name == "UTC") return "";
  for (const char* dir : {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/",
                          "/etc/zoneinfo/"}) {
    std::string path = std::string(dir) + std::string(name);
    if (isZoneFile(path)) return path;
  }
  return "";
}

void format(char* buf, size_t size, const char* pattern, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  std::strftime(buf, size, pattern, &tm);
}

}  // namespace

void settleLocalZone() {
  const char* tz = std::getenv("TZ");
  std::string file;
  if (tz == nullptr) {
    file = isZoneFile("/etc/localtime") ? "/etc/localtime" : "";
  } else {
    std::string_view name(tz);
    if (!name.empty() && name[0] == ':') name.remove_prefix(1);
    file = findZoneFile(name);
  }
  // The C library reads a ":path" TZ as exactly that zone file; "UTC0" is UTC by rule.
  ::setenv("TZ", file.empty() ? "UTC0" : (":" + file).c_str(), 1);
  ::tzset();
}

std::string localDate(std::time_t when) {
  char buf[32];
  format(buf, sizeof buf, "%Y-%m-%d", when);
  return buf;
}

std::string localDateTime(std::time_t when) {
  char buf[32];
  format(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", when);
  return buf;
}

}  // namespace platform
