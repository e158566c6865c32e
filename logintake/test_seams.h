// Seams at the system-call boundary for the log intake's tests: a test may run its own step right
// when the code under test makes a call, to put a change of the disk exactly between two of that
// code's steps, where no notice and no turn of the loop can put it.
#pragma once

#include <functional>
#include <string>

namespace logintake::test {

// Runs once, with the path, at the next inotify_add_watch() of this process, before the watch is
// set up; then is cleared.
void beforeNextWatch(std::function<void(const std::string& path)> step);
// Likewise, right after the next inotify_add_watch() has set its watch up.
void afterNextWatch(std::function<void(const std::string& path)> step);

}  // namespace logintake::test
