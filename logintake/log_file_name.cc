// The log file name pattern as a direct scan.
#include "logintake/log_file_name.h"

namespace logintake {

bool isLogFileName(std::string_view path) {
  // Same as searching for "log_.*\.txt": the leftmost "log_" of a line leaves the most room for a
  // ".txt" after it, and "." matches anything but a line feed, so only a line feed can end a try.
  constexpr std::string_view kHead = "log_";
  constexpr std::string_view kTail = ".txt";
  size_t from = 0;
  for (;;) {
    const size_t head = path.find(kHead, from);
    if (head == std::string_view::npos) return false;
    const size_t rest = head + kHead.size();
    const size_t lineEnd = path.find('\n', rest);
    const std::string_view line = path.substr(
        rest, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - rest);
    if (line.find(kTail) != std::string_view::npos) return true;
    if (lineEnd == std::string_view::npos) return false;
    from = lineEnd + 1;
  }
}

}  // namespace logintake
