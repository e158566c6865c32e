// Fuzzes the JSON reader against the first reader, which validated the whole text before it decoded
// (the oracle): the same failure, and so the same logged text, and the same record on every input.
// Besides: stored fields are always valid UTF-8, decoding is deterministic, a syntax error leaves
// the record untouched, and only success has an empty error text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/json_reader.h"
#include "tests/oracle/json_reader_oracle.h"

namespace {

// Decodes code points independently of the reader and rejects any ill-formed sequence.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void check(std::string_view text) {
  const metrics::ProxyPayload before{"f1", "f2", "t", "v", "c", "s"};
  metrics::ProxyPayload record = before;
  const metrics::JsonFailure failure = metrics::decodePayload(text, record);
  metrics::ProxyPayload again = before;
  if (metrics::decodePayload(text, again) != failure || again != record) __builtin_trap();

  metrics::ProxyPayload expected = before;
  const metrics::JsonFailure oracle = metrics::oracle::decodePayload(text, expected);
  if (failure != oracle || record != expected) __builtin_trap();
  if (metrics::jsonErrorText(failure) != metrics::jsonErrorText(oracle)) __builtin_trap();

  if (failure.syntax() && record != before) __builtin_trap();
  if (failure.ok() != metrics::jsonErrorText(failure).empty()) __builtin_trap();
  for (const std::string* field :
       {&record.Fan1, &record.Fan2, &record.Temp, &record.V, &record.Colour, &record.Sequence}) {
    if (!validUtf8(*field)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  // Most random bytes fail validation early; as a string value they reach the decoder's UTF-8
  // and escape handling far more often.
  check("{\"Colour\":\"" + std::string(text) + "\"}");
  return 0;
}
