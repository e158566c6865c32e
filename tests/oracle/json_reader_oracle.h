// The first JSON reader: it validates the whole text, then decodes it in a second scan. Kept as the
// oracle that the agent's one-pass reader is compared with, in tests and under the fuzzer.
#pragma once

#include <string_view>

#include "metrics/json_reader.h"

namespace metrics::oracle {

// Checks that `text` is exactly one JSON value with optional whitespace around it; reports the
// first syntax error. Uses no recursion.
JsonFailure checkJsonSyntax(std::string_view text);

// checkJsonSyntax, then, for a valid text, the decoding of metrics::decodePayload.
JsonFailure decodePayload(std::string_view text, ProxyPayload& payload);

}  // namespace metrics::oracle
