/*
 * Pins the parser's outcomes, stored values and exact error texts with a table of argument lists,
 * and the usage listing with one comparison of the whole text. A new parsing rule needs only a new
 * row, as the loop below the table treats the rows alike.
 */
#include "agent/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent {
namespace {

using Outcome = ParsedCommandLine::Outcome;

TEST(ParseCommandLine, Table) {
  struct Case {
    // Views are enough here because the rows are built from string literals, which outlive the
    // table.
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string logDirectory;  // for kRun
    std::string metrics;       // for kRun
    std::string error;         // for kBad
  };
  // The rows take the defaults from the constants, so changing a default leaves this table valid;
  // the usage test spells the defaults out and has to be changed with them.
  const std::string d = kDefaultLogDirectory, m = kDefaultMetricsFilename;
  const Case cases[] = {
      {{}, Outcome::kRun, d, m, ""},
      {{"-log_directory="}, Outcome::kRun, "", m, ""},
      {{"-log_directory", "/a"}, Outcome::kRun, "/a", m, ""},
      {{"--log_directory", "/a"}, Outcome::kRun, "/a", m, ""},
      {{"-log_directory=/a"}, Outcome::kRun, "/a", m, ""},
      {{"--log_directory=/a"}, Outcome::kRun, "/a", m, ""},
      {{"extra", "-log_directory", "/srv/logs"}, Outcome::kRun, d, m, ""},
      {{"--", "-log_directory", "/srv/logs"}, Outcome::kRun, d, m, ""},
      {{"-", "-log_directory", "/srv/logs"}, Outcome::kRun, d, m, ""},
      {{"", "-log_directory", "/srv/logs"}, Outcome::kRun, d, m, ""},
      {{"-log_directory", "/a", "-log_directory", "/b"}, Outcome::kRun, "/b", m, ""},
      {{"-log_directory", "-metrics_filename"}, Outcome::kRun, "-metrics_filename", m, ""},
      {{"-log_directory=/a=b"}, Outcome::kRun, "/a=b", m, ""},
      {{"-metrics_filename", "/m.prom", "x", "-bogus"}, Outcome::kRun, d, "/m.prom", ""},
      {{"-metrics_filename", " spaced "}, Outcome::kRun, d, " spaced ", ""},
      {{"-log_directory"}, Outcome::kBad, "", "", "flag needs an argument: -log_directory"},
      {{"--metrics_filename"}, Outcome::kBad, "", "", "flag needs an argument: -metrics_filename"},
      {{"-x"}, Outcome::kBad, "", "", "flag provided but not defined: -x"},
      {{"--x=1"}, Outcome::kBad, "", "", "flag provided but not defined: -x"},
      {{"-log_directory", "/a", "-x"}, Outcome::kBad, "", "", "flag provided but not defined: -x"},
      {{"---x"}, Outcome::kBad, "", "", "bad flag syntax: ---x"},
      {{"-=x"}, Outcome::kBad, "", "", "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kBad, "", "", "bad flag syntax: --=x"},
      {{"-h"}, Outcome::kHelp, "", "", ""},
      {{"-help"}, Outcome::kHelp, "", "", ""},
      {{"--help"}, Outcome::kHelp, "", "", ""},
      {{"-h=1"}, Outcome::kHelp, "", "", ""},
      {{"-log_directory", "/a", "-h", "-x"}, Outcome::kHelp, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets keep empty arguments and spaces visible in a failure message: an empty argument
    // followed by "-x" shows as "[][-x]", whereas an empty list shows nothing.
    for (auto a : c.args) trace += "[" + std::string(a) + "]";
    SCOPED_TRACE(trace);
    ParsedCommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    // Options are compared for kRun alone, because they mean nothing otherwise: after
    // "-log_directory /a -h" the result is kHelp, yet its log_directory already holds "/a".
    if (c.outcome == Outcome::kRun) {
      EXPECT_EQ(got.options.log_directory, c.logDirectory);
      EXPECT_EQ(got.options.metrics_filename, c.metrics);
    }
    // A kHelp row checks the outcome and no more, so its empty texts are just fillers.
    if (c.outcome == Outcome::kBad) {
      EXPECT_EQ(got.error, c.error);
    }
  }
}

// Compares every byte, including the four spaces and tab before each help text, the quotes around
// the defaults and the final newline. The program name must come through with its directory part
// intact.
TEST(UsageText, FiveLinesWithTheProgramNameAsInvoked) {
  EXPECT_EQ(usageText("./build/agent"),
            "Usage of ./build/agent:\n"
            "  -log_directory string\n"
            "    \tThe directory to watch for log files (default "
            "\"/opt/zel/network_proxy/current\")\n"
            "  -metrics_filename string\n"
            "    \tThe file to output metrics (default "
            "\"/opt/node_exporter/textfile_collector/zel.prom\")\n");
}

}  // namespace
}  // namespace agent
