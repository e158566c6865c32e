#include "platform/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/local_time.h"
#include "platform/retry.h"

namespace platform {

void writeToStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n =
        retryOnEintr([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
    if (n <= 0) return;  // nobody to tell
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string formatLogLine(long when, std::string_view message) {
  std::string line = localDateTime(static_cast<std::time_t>(when));
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void logMessage(std::string_view message) {
  writeToStderr(formatLogLine(std::time(nullptr), message));
}

void logLine(std::initializer_list<std::string_view> operands) {
  std::string message;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) message.push_back(' ');
    message.append(op);
    first = false;
  }
  message.push_back('\n');
  logMessage(message);
}

void logFatal(std::string_view message) {
  writeToStderr(formatLogLine(std::time(nullptr), message));
  ::_exit(1);
}

void logFatalWithStack(std::string_view message) {
  std::string text = "FATAL -- ";
  text.append(message);
  writeToStderr(formatLogLine(std::time(nullptr), text));
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::_exit(1);
}

}  // namespace platform
