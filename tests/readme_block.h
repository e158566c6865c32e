// The README's shell blocks, for whole-process tests that run them as an operator would.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/agent_process.h"

namespace agent_test {

// The lines of the README's fenced block that follows the line "<!-- MARKER -->" (other lines,
// such as further markers, may stand between the two), each with its newline; nothing when the
// README has no such block.
inline std::optional<std::string> readmeBlock(const std::string& marker) {
  std::ifstream readme(std::string(AGENT_SOURCE_DIR) + "/README.md");
  std::string line, block;
  bool marked = false, inside = false;
  while (std::getline(readme, line)) {
    if (!marked) {
      marked = line == "<!-- " + marker + " -->";
    } else if (!inside) {
      inside = line.rfind("```", 0) == 0;
    } else if (line == "```") {
      return block;
    } else {
      block += line + "\n";
    }
  }
  return std::nullopt;
}

// `text` with each line that starts with `start` replaced by `line` (without its newline); the
// README's blocks begin with the settings an operator fills in, such as "logdir=".
inline std::string withLine(std::string text, const std::string& start, const std::string& line) {
  std::istringstream in(text);
  std::string out, each;
  while (std::getline(in, each)) out += (each.rfind(start, 0) == 0 ? line : each) + "\n";
  return out;
}

// `text` with every `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

struct ShellRun {
  int status = -1;     // the exit status; -1 when the shell did not exit
  std::string output;  // standard output and standard error, as they came
};

// Runs `script` with bash from a file in `dir`, with `env` ("NAME=VALUE" each) set on top of the
// test's environment, and waits for it to end.
inline ShellRun runShell(const std::string& script, const std::string& dir,
                         const std::vector<std::string>& env = {}) {
  const std::string file = dir + "/script.sh", out = dir + "/script.out";
  std::ofstream(file) << script;
  std::string command = "env";
  for (const std::string& e : env) command += " '" + e + "'";
  command += " bash '" + file + "' >'" + out + "' 2>&1 </dev/null";
  ShellRun run;
  const int status = std::system(command.c_str());
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.output = readFile(out).value_or("");
  return run;
}

}  // namespace agent_test
