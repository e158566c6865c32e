// Checks the payload scan against a regular-expression engine on arbitrary bytes: both must
// find the same text, or both none. Lines never hold "\n", so those bytes are replaced first.
#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "logintake/log_reader.h"

namespace {

const RE2& payloadPattern() {
  static const RE2* pattern = [] {
    RE2::Options latin1;  // every byte one character, as in a line of any encoding
    latin1.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("({.*fan1.*})", latin1);
  }();
  return *pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  for (char& c : line)
    if (c == '\n') c = 'x';
  re2::StringPiece want;
  const bool matched = RE2::PartialMatch(line, payloadPattern(), &want);
  const std::optional<std::string_view> got = logintake::findPayload(line);
  if (got.has_value() != matched) __builtin_trap();
  if (matched && (got->data() != want.data() || got->size() != want.size())) __builtin_trap();
  return 0;
}
