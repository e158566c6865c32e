/*
 * Builds the file name first, so that an empty directory can return it before a "/" would make it
 * absolute.
 */
#include "agent/today_log_path.h"

#include "platform/path.h"

namespace agent {

std::string todayLogPath(std::string_view directory, std::string_view date) {
  std::string name = "log_";
  name.append(date);
  name += ".txt";
  if (directory.empty()) return name;
  std::string joined(directory);
  joined.push_back('/');
  joined += name;
  return platform::cleanPath(joined);
}

}  // namespace agent
