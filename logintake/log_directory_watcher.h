// The log directory watcher: notices new daily log files and hands their paths to readLogs.
#pragma once

#include <string>
#include <string_view>

#include "logintake/log_reader.h"
#include "platform/queue.h"
#include "platform/task.h"

namespace logintake {

// Watches `directory` (cleaned; empty means ".") with inotify and sends every entry created or
// moved in whose path matches "log_.*\.txt" on `newLogNotifier` (as created, or not when moved
// in), waiting until it is taken. Setup failures are fatal: "Cannot watch log directory DIR:
// TEXT", then the system's text alone, status 1; read errors of the watch are logged as "error: "
// lines and watching goes on; where they say changes were lost (the kernel's queue overflowed), the
// directory is looked at again and the newest log file that came meanwhile is sent, as its lost
// creation would have been ("After lost notices, following PATH, which came into DIR meanwhile",
// or "After lost notices, no new log file came into DIR"). Once the path no longer names the
// directory watched (it, or a directory or link on the way to it, was removed, moved or replaced),
// logs "Log directory DIR is gone: TEXT", "Log directory DIR was replaced" or "Log directory DIR
// cannot be reached any more: TEXT" and ends the process with status 1; a part of the path that
// cannot be watched is said once, "Cannot watch log directory DIR for removal or replacement:
// cannot watch X: TEXT", and looked at every half second. Then waits on `done` for ever.
// A task on the event loop, with two more of its own: the watch's events and the guard.
platform::Task<> watch(std::string directory, platform::Queue<LogFile>& newLogNotifier,
                       platform::Queue<bool>& done);

}  // namespace logintake
