// The log reader: follows the current log file and hands each payload text to decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "metrics/payload.h"
#include "platform/cancel_event.h"
#include "platform/queue.h"
#include "platform/task.h"

namespace logintake {

// Takes log paths from `logFiles` and payload texts from its current reader, whichever was offered
// first. A path ends the current reader (raising its cancel and waiting until it has returned, its
// follower released) and starts one for the path; a payload text goes to metrics::emit_metric,
// which returns once the record has been taken. A task on the event loop; never returns.
platform::Task<> readLogs(platform::Queue<std::string>& logFiles,
                          platform::Queue<metrics::ProxyPayload>& metricHandler);

// Follows `filename` from its end and sends the payload text of each new line on `lines`. Returns
// once `cancel` is raised, dropping a payload text it was handing over; its follower (file,
// watches) is released on return. A task on the event loop.
platform::Task<> readLogFile(std::string filename, platform::Queue<std::string>& lines,
                             platform::CancelEvent& cancel);

// The payload text of `line`: from its first "{" to its last "}" when "fan1" lies wholly
// between them; empty otherwise.
std::optional<std::string_view> findPayload(std::string_view line);

}  // namespace logintake
