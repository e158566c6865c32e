// The log reader: follows the current log file and hands each payload text to decoding.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "metrics/payload.h"
#include "platform/queue.h"

namespace logintake {

// Takes log paths from `logFiles` and payload texts from its current reader, whichever comes
// first. A path ends the current reader (waiting until it has returned) and starts one for the
// path; a payload text goes to metrics::emit_metric. Runs as its own task; never returns.
[[noreturn]] void readLogs(platform::Queue<std::string>& logFiles,
                           platform::Queue<metrics::ProxyPayload>& metricHandler);

// Follows `filename` from its end and sends the payload text of each new line on `lines`.
// Returns once `cancel` is requested, dropping a payload text it was handing over; its follower
// (file, watch) is released on return.
void readLogFile(const std::string& filename, platform::Queue<std::string>& lines,
                 std::stop_token cancel);

// The payload text of `line`: from its first "{" to its last "}" when "fan1" lies wholly
// between them; empty otherwise.
std::optional<std::string_view> findPayload(std::string_view line);

}  // namespace logintake
