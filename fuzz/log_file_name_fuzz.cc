// The log file name search agrees with a regular-expression engine searching for "log_.*\.txt",
// every byte taken as one character.
#include <re2/re2.h>

#include <cstdint>
#include <string>

#include "logintake/log_file_name.h"

namespace {

const RE2& logFilePattern() {
  static const RE2* pattern = [] {
    RE2::Options latin1;
    latin1.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("log_.*\\.txt", latin1);
  }();
  return *pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (logintake::isLogFileName(path) != RE2::PartialMatch(path, logFilePattern())) __builtin_trap();
  return 0;
}
