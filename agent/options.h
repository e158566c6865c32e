// The command line: two text options, each written with one or two dashes and its value either as
// the next argument or after "="; parsing stops at "--" or the first argument that is no option.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace agent {

inline constexpr char kDefaultLogDirectory[] = "/opt/zel/network_proxy/current";
inline constexpr char kDefaultMetricsFilename[] = "/opt/node_exporter/textfile_collector/zel.prom";

struct Options {
  std::string log_directory = kDefaultLogDirectory;
  std::string metrics_filename = kDefaultMetricsFilename;
};

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kBad };
  Outcome outcome = Outcome::kRun;
  Options options;    // valid for kRun
  std::string error;  // the message line for kBad, without its newline
};

// Parses the arguments after the program name. Values are kept exactly as written. A request
// for help ("-h", "--help", "-help=x" ...) gives kHelp; a malformed or unknown option, or a missing
// value, gives kBad with its message.
ParsedCommandLine parseCommandLine(std::span<const std::string_view> args);

// The five-line usage listing, with `program` exactly as the system passed it.
std::string usageText(std::string_view program);

}  // namespace agent
