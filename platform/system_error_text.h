// Lower-case, locale-free texts for system error numbers ("no such file or directory").
#pragma once

#include <string>

namespace platform {

// Returns the platform's lower-case text for `errnum`, or "errno N" for a number it does not know.
std::string errnoText(int errnum);

}  // namespace platform
