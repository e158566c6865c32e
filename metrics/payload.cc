// emit_metric: the step between a payload text taken from the log and the metrics publisher.
#include "metrics/payload.h"

#include <new>
#include <string>
#include <utility>

#include "metrics/json_reader.h"
#include "platform/log.h"

namespace metrics {

platform::Task<> emit_metric(std::string_view line, platform::Queue<ProxyPayload>& metricHandler,
                             std::string_view source) {
  // A fresh record per text: a key that this text omits must not keep an earlier text's value.
  ProxyPayload record;
  try {
    const JsonFailure failure = decodePayload(line, record);
    if (!failure.ok()) {
      // The fatal line holds the reader's text alone; the line before it says where to look.
      const std::string text = jsonErrorText(failure);
      platform::logMessage("Cannot decode a status object from " + std::string(source) + ": " +
                           text);
      platform::logFatal(text);
    }
  } catch (const std::bad_alloc&) {
    // Its texts may be as long as the line: one that does not fit is dropped, not the agent.
    platform::logMessage("Dropping a status object of " + std::to_string(line.size()) +
                         " bytes: out of memory");
    co_return;
  }
  co_await metricHandler.send(std::move(record));
}

}  // namespace metrics
