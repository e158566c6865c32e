// What the soak's proxy writes and what the metrics file must then show: every status object
// carries its record number in its values, so a metrics file names the one record it was written
// for, and a check value ties the other fields to that number.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace fault_soak {

// The six values of record `n`: fan1 is n itself, fan2 a check value of n, v "r<n>"; the
// temperature, colour and sequence vary with n.
struct RecordValues {
  std::string fan1, fan2, temp, v, colour, sequence;
};
RecordValues recordValues(int64_t n);

// A proxy log line carrying record `n`, newline included. `rng` picks its form: the proxy's own
// text around the object, the keys' order, a carriage return before the newline, a NUL byte or
// invalid UTF-8 in the text before the object, or a text of `padding` bytes before it (a line
// of megabytes). None of these changes the status object.
std::string recordLine(int64_t n, std::mt19937_64& rng, size_t padding = 0);

// A line that holds no status object, newline included: the proxy's ordinary text, or a hostile
// one (braces without "fan1", "fan1" outside the braces, invalid UTF-8, NUL bytes, a carriage
// return before the newline, empty lines). None of them is a payload, so none may end the agent.
std::string noiseLine(std::mt19937_64& rng, bool hostile);

// A line of `size` bytes without a payload (no brace at all), newline included.
std::string longNoiseLine(size_t size);

// A line whose status object is not JSON: the agent ends with the decoder's text.
std::string malformedLine();
// That text.
extern const char* const kMalformedError;

// What a metrics file read shows: the record it was written for, or why it is not a whole,
// well-formed file of one of our records.
struct MetricsContent {
  int64_t record = -1;  // -1: not well formed
  std::string problem;
};
MetricsContent parseMetrics(std::string_view text);

}  // namespace fault_soak
