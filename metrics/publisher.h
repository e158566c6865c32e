// The metrics publisher: owns the four blade families and rewrites the metrics file per record.
#pragma once

#include <string>

#include "metrics/payload.h"
#include "platform/queue.h"

namespace metrics {

// Takes each record from `metrics`, sets the families (logging "Got invalid value for ...: "
// lines for numbers that do not convert) and rewrites `metrics_filename`; a failed rewrite is
// silent. Runs as its own task for the life of the process; never returns.
[[noreturn]] void writeMetrics(std::string metrics_filename,
                               platform::Queue<ProxyPayload>& metrics);

}  // namespace metrics
