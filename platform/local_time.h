// The host's local clock and calendar, for the log prefix and for today's log file name.
#pragma once

#include <ctime>
#include <string>

namespace platform {

// Settles the local time zone once, before any task starts: TZ names a zone file (":name" and
// absolute paths too); unset TZ means /etc/localtime; an empty TZ, "UTC", or a zone whose file
// cannot be loaded means UTC. Not thread-safe: it changes the environment of the process.
void settleLocalZone();

// "YYYY-MM-DD" of `when` in the local zone.
std::string localDate(std::time_t when);

// "YYYY/MM/DD HH:MM:SS" of `when` in the local zone.
std::string localDateTime(std::time_t when);

}  // namespace platform
