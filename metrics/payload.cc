// emit_metric: the step between a payload text taken from the log and the metrics publisher.
#include "metrics/payload.h"

#include <new>
#include <string>
#include <utility>

#include "metrics/json_reader.h"
#include "platform/log.h"

namespace metrics {

bool EmitMetric::await_ready() {
  try {
    const JsonFailure failure = decodePayload(line_, record_);
    if (!failure.ok()) {
      // The fatal line holds the reader's text alone; the line before it says where to look.
      const std::string text = jsonErrorText(failure);
      platform::logMessage("Cannot decode a status object from " + std::string(source_) + ": " +
                           text);
      platform::logFatal(text);
    }
  } catch (const std::bad_alloc&) {
    // Its texts may be as long as the line: one that does not fit is dropped, not the agent.
    platform::logMessage("Dropping a status object of " + std::to_string(line_.size()) +
                         " bytes: out of memory");
    return true;
  }
  return send_.await_ready();
}

}  // namespace metrics
