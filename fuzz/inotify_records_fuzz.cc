// Random bytes through the inotify record decoding: no crash, records come out in order, paths are
// the watch's directory and the entry's name without its NUL padding, and never more items than
// whole records plus one error for a bad end.
#include <sys/inotify.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "platform/directory_changes.h"
#include "platform/inotify_records.h"

namespace {

constexpr size_t kHeader = sizeof(inotify_event);

// Checks `items` against the records of `bytes`, walked here independently of the decoder.
bool consistent(std::string_view bytes, const std::vector<platform::WatchItem>& items,
                platform::WatchPaths table, const platform::WatchPaths& tableAfter) {
  size_t at = 0;
  size_t next = 0;
  size_t records = 0;
  const auto takeError = [&] {
    return next < items.size() && std::holds_alternative<platform::WatchError>(items[next++]);
  };
  while (bytes.size() - at >= kHeader) {
    inotify_event header;
    std::memcpy(&header, bytes.data() + at, kHeader);
    if (header.len > bytes.size() - at - kHeader) break;
    ++records;
    std::string_view name = bytes.substr(at + kHeader, header.len);
    name = name.substr(0, name.find('\0'));
    at += kHeader + header.len;

    // An overflow record is the error alone, whatever else its mask holds.
    if (header.mask & IN_Q_OVERFLOW) {
      if (!takeError()) return false;
      continue;
    }
    const auto watch = table.find(header.wd);
    const std::string dir = watch == table.end() ? std::string() : watch->second;
    if ((header.mask & IN_DELETE_SELF) && watch != table.end()) table.erase(watch);
    if (header.mask & IN_IGNORED) continue;

    if (next >= items.size()) return false;
    const auto* event = std::get_if<platform::WatchEvent>(&items[next++]);
    if (event == nullptr) return false;
    const std::string_view path = event->path;
    if (path.substr(0, dir.size()) != dir) return false;
    const std::string_view rest = path.substr(dir.size());
    if (name.empty() ? !rest.empty()
                     : rest.size() != name.size() + 1 || rest[0] != '/' || rest.substr(1) != name)
      return false;
    if (rest.find('\0') != std::string_view::npos) return false;
  }
  if ((bytes.empty() || at < bytes.size()) && !takeError()) return false;
  return next == items.size() && items.size() <= records + 1 && table == tableAfter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const platform::WatchPaths table = {{1, "/var/log/proxy"}, {2, "/"}, {3, "."}, {4, "logs"}};
  platform::WatchPaths paths = table;
  const std::vector<platform::WatchItem> items = platform::decodeRecords(bytes, paths);
  if (!consistent(bytes, items, table, paths)) __builtin_trap();
  return 0;
}
