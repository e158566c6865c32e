// The decoded status object of the blade chassis, and its hand-over to the metrics publisher.
#pragma once

#include <string>
#include <string_view>

#include "platform/queue.h"
#include "platform/task.h"

namespace metrics {

// One status object. Every field is valid UTF-8, empty when its key was absent or null.
struct ProxyPayload {
  std::string Fan1;
  std::string Fan2;
  std::string Temp;
  std::string V;
  std::string Colour;
  std::string Sequence;

  bool operator==(const ProxyPayload&) const = default;
};

// Decodes one payload text and hands the record to the publisher; returns once it has been taken.
// A text that does not decode is logged as "Cannot decode a status object from SOURCE: TEXT" and
// then as one fatal line of TEXT alone, which ends the process with status 1; one whose texts do
// not fit in memory is dropped with a log line. `source` says where the text came from (the log
// file's path). Awaited by the readLogs task; `line` and `source` must live until it returns.
platform::Task<> emit_metric(std::string_view line, platform::Queue<ProxyPayload>& metricHandler,
                             std::string_view source);

}  // namespace metrics
