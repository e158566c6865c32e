// Fuzzes lexical path cleaning: the result is idempotent and in normal form (no "//", no "."
// element, no ".." after a named element, no trailing "/" but for the root), keeps the input's
// rootedness, and names what a plain split-and-stack reading of the input names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"

namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The elements the input stands for, worked out on a stack independently of cleanPath.
std::vector<std::string_view> model(std::string_view path, bool rooted) {
  std::vector<std::string_view> stack;
  for (std::string_view e : elements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  return stack;
}

void checkNormalForm(const std::string& out) {
  if (out.empty()) __builtin_trap();
  if (out.find("//") != std::string::npos) __builtin_trap();
  if (out.size() > 1 && out.back() == '/') __builtin_trap();
  bool named = false;  // a named element has been seen
  for (std::string_view e : elements(out)) {
    if (e == "." && out != ".") __builtin_trap();
    if (e == "..") {
      if (named || out[0] == '/') __builtin_trap();
    } else {
      named = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = platform::cleanPath(in);
  checkNormalForm(out);
  if (platform::cleanPath(out) != out) __builtin_trap();

  const bool rooted = !in.empty() && in[0] == '/';
  if (rooted != (out[0] == '/')) __builtin_trap();

  const std::vector<std::string_view> want = model(in, rooted);
  if (want.empty()) {
    if (out != (rooted ? "/" : ".")) __builtin_trap();
  } else if (elements(out) != want) {
    __builtin_trap();
  }
  return 0;
}
