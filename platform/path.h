// Lexical path cleaning: works on the text alone, follows no link and looks nothing up.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Returns the shortest path that names the same file by lexical rules alone: runs of "/" become
// one, "." elements go, ".." removes the element before it (and goes right after the root), leading
// ".." of a relative path stay, no trailing "/" but for the root, and an empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace platform
