// The agent's log: lines on standard error, each "YYYY/MM/DD HH:MM:SS message", written whole
// before the task goes on. The agent's tasks share one thread, so lines never interleave and
// nothing follows a fatal line, which ends the process at once. A failed write is ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// Writes `message` behind the local date-time prefix; adds a newline unless it ends in one.
void logMessage(std::string_view message);

// The line form: `operands` joined with one space each, always followed by a newline.
void logLine(std::initializer_list<std::string_view> operands);

// Logs `message` as one line and ends the process with status 1 at once: no destructors run, and
// no other task writes to the log after it.
[[noreturn]] void logFatal(std::string_view message);

// Logs "FATAL -- " and `message`, then a dump of the calling task's stack, one line a frame with
// the function's name where the binary exports it, and ends the process with status 1 at once; no
// other task writes to the log after it.
[[noreturn]] void logFatalWithStack(std::string_view message);

// Writes `text` to standard error as it is, with no prefix (the usage listing); a failed write is
// ignored.
void writeToStderr(std::string_view text);

// The text logMessage writes for `message` at `when`; exposed for tests.
std::string formatLogLine(long when, std::string_view message);

}  // namespace platform
