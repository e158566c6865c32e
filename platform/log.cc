#include "platform/log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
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

namespace {

void appendNumber(std::string& out, uintptr_t value, int base) {
  char digits[2 * sizeof value + 1];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, end);
}

// One line a frame, innermost first: "#N FUNCTION+0xOFFSET (FILE+0xOFFSET)". The function's name
// comes from the dynamic symbol table, where the build exports the agent's own functions (the
// package's binary has no other), demangled. A coroutine's body or a function private to its file
// is exported under no name and shows as "??"; its offset in FILE is what addr2line takes.
std::string stackDump(void* const* frames, int n) {
  std::string dump;
  for (int i = 0; i < n; ++i) {
    const auto pc = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info info{};
    const bool found = ::dladdr(frames[i], &info) != 0;
    dump.push_back('#');
    appendNumber(dump, static_cast<uintptr_t>(i), 10);
    dump.push_back(' ');
    if (found && info.dli_sname != nullptr) {
      int status = -1;
      char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      dump.append(status == 0 && name != nullptr ? name : info.dli_sname);
      std::free(name);
      dump.append("+0x");
      appendNumber(dump, pc - reinterpret_cast<uintptr_t>(info.dli_saddr), 16);
    } else {
      dump.append("??");
    }
    if (found && info.dli_fname != nullptr) {
      dump.append(" (");
      dump.append(info.dli_fname);
      dump.append("+0x");
      appendNumber(dump, pc - reinterpret_cast<uintptr_t>(info.dli_fbase), 16);
      dump.push_back(')');
    } else {
      dump.append(" (0x");
      appendNumber(dump, pc, 16);
      dump.push_back(')');
    }
    dump.push_back('\n');
  }
  return dump;
}

}  // namespace

void logFatalWithStack(std::string_view message) {
  std::string text = "FATAL -- ";
  text.append(message);
  writeToStderr(formatLogLine(std::time(nullptr), text));
  // Taken here, so that the innermost frame is this function's.
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  writeToStderr(stackDump(frames, n));
  ::_exit(1);
}

}  // namespace platform
