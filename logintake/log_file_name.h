// Which paths name log files: the pattern by which a new entry in the log directory is followed.
#pragma once

#include <string_view>

namespace logintake {

// True when `path` holds "log_" followed, on the same line, by ".txt": a search for the pattern
// "log_.*\.txt" anywhere in it, directory part included.
bool isLogFileName(std::string_view path);

}  // namespace logintake
