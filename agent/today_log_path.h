// Today's log file path: the one place where the agent names a log file after the calendar.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// "log_" + `date` + ".txt" joined to `directory` and cleaned lexically; the bare file name when
// `directory` is empty.
std::string todayLogPath(std::string_view directory, std::string_view date);

}  // namespace agent
