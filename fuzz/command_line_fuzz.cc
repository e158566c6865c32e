// Fuzzes the command line, taking the bytes as arguments split on NUL: a bad command line always
// carries one of its three messages about an argument that was given, and the values of a good one
// survive being written back as "-name=value" and parsed again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options.h"

namespace {

using Outcome = agent::ParsedCommandLine::Outcome;

bool startsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

bool isArgument(const std::vector<std::string_view>& args, std::string_view text) {
  for (std::string_view a : args)
    if (a == text) return true;
  return false;
}

// The message names an argument as given, or the name of one (without dashes and "=" part).
bool knownMessage(const std::vector<std::string_view>& args, std::string_view error) {
  constexpr std::string_view kSyntax = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kNoValue = "flag needs an argument: -";
  if (startsWith(error, kSyntax)) return isArgument(args, error.substr(kSyntax.size()));
  if (startsWith(error, kUndefined)) {
    const std::string_view name = error.substr(kUndefined.size());
    if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) return false;
    if (name == "log_directory" || name == "metrics_filename" || name == "h" || name == "help")
      return false;
    for (std::string_view a : args)
      if (startsWith(a, "-" + std::string(name)) || startsWith(a, "--" + std::string(name)))
        return true;
    return false;
  }
  if (startsWith(error, kNoValue)) {
    const std::string_view name = error.substr(kNoValue.size());
    return (name == "log_directory" || name == "metrics_filename") && !args.empty() &&
           (args.back() == "-" + std::string(name) || args.back() == "--" + std::string(name));
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  if (!bytes.empty()) {
    for (size_t at = 0;;) {
      const size_t nul = bytes.find('\0', at);
      args.push_back(bytes.substr(at, nul == std::string_view::npos ? nul : nul - at));
      if (nul == std::string_view::npos) break;
      at = nul + 1;
    }
  }

  const agent::ParsedCommandLine parsed = agent::parseCommandLine(args);
  switch (parsed.outcome) {
    case Outcome::kBad:
      if (!knownMessage(args, parsed.error)) __builtin_trap();
      break;
    case Outcome::kHelp:
      if (!parsed.error.empty()) __builtin_trap();
      break;
    case Outcome::kRun: {
      if (!parsed.error.empty()) __builtin_trap();
      const std::string again[] = {"-log_directory=" + parsed.options.log_directory,
                                   "-metrics_filename=" + parsed.options.metrics_filename};
      const std::vector<std::string_view> views(std::begin(again), std::end(again));
      const agent::ParsedCommandLine reparsed = agent::parseCommandLine(views);
      if (reparsed.outcome != Outcome::kRun ||
          reparsed.options.log_directory != parsed.options.log_directory ||
          reparsed.options.metrics_filename != parsed.options.metrics_filename) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
