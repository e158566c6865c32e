/*
 * Cleans a path in one pass from left to right, building the result element by element and cutting
 * it back at each "..". It works on text alone, so a link before ".." is not followed.
 */
#include "platform/path.h"

namespace platform {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `dotdot` is where a ".." may no longer back up: past the root, or past leading ".." elements.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' &&
               (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      // For "a/b/.." the cut stops at the "/" and leaves "a"; for "/a/.." it stops at `dotdot`, 1,
      // and keeps the root.
      if (out.size() > dotdot) {
        size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < path.size() && path[i] != '/') out.push_back(path[i++]);
    }
  }
  // Elements that cancel out, as in "a/..", leave nothing.
  if (out.empty()) return ".";
  return out;
}

}  // namespace platform
