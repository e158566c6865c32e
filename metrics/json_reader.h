// The JSON reader for status objects: validates the whole text, then decodes one object into a
// ProxyPayload. Its failure texts are what the agent logs before it exits.
#pragma once

#include <string_view>

#include "metrics/payload.h"
#include "platform/status.h"

namespace metrics {

// Decodes `text` into `payload` (whose fields are replaced only by string members that select
// them). Fails with a syntax error text, leaving `payload` untouched, when `text` is not one JSON
// value; fails with the first type error when the value is not an object or null, or a selected
// member holds a number, bool, object or array (the other members are still stored).
platform::Status decodePayload(std::string_view text, ProxyPayload& payload);

}  // namespace metrics
