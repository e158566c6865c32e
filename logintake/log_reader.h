// The log reader: follows the current log file and hands each payload text to decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logintake/file_follower.h"
#include "metrics/payload.h"
#include "platform/cancel_event.h"
#include "platform/queue.h"
#include "platform/task.h"

namespace logintake {

// A log file for readLogs to follow. One just created (a new day's file, as the directory's
// watcher saw it made) holds nothing from before the agent learned of it, and is read from its
// start; any other (today's file at start-up, a file moved in) is followed from its end.
struct LogFile {
  LogFile(std::string path, bool created, std::optional<MadeFile> made = std::nullopt)
      : path(std::move(path)), created(created), made(made) {}

  std::string path;
  bool created = false;
  // For one created: what the watcher knew of the file made, when it could look it up.
  std::optional<MadeFile> made;
};

// Takes log files from `logFiles` and payload texts from its current reader, whichever was offered
// first. A file that the current reader already follows (the one it has open, or the path it still
// waits for) changes nothing. Any other is a switch: the current reader's follower is asked to
// finish, its payload texts up to its file's size at that moment still go to decoding, and once
// the reader has ended (its follower released) one is started for the new file. A switch that
// leavesTheDays() logs "Switching from OLD to NEW, which is not a later day's log file" first. A
// payload text goes to metrics::emit_metric, which returns once the record has been taken. A task
// on the event loop; never returns.
platform::Task<> readLogs(platform::Queue<LogFile>& logFiles,
                          platform::Queue<metrics::ProxyPayload>& metricHandler);

// Hands the payload text of each new line of the file that `follower` follows on to `lines`, each
// send waiting until it is taken; the text is a view into the follower's buffer, valid until the
// receiver next waits. Once the follower has stopped (on its own, or asked to finish), sends true
// on `ended` and returns when that is taken. A task on the event loop.
platform::Task<> readLogFile(FileFollower& follower, platform::Queue<std::string_view>& lines,
                             platform::Queue<bool>& ended);

// Whether a switch from `from` to `to` takes the agent off the daily log files: `from` is named for
// a day (log_YYYY-MM-DD.txt) and `to` is not a later day's file. Only the last elements count;
// `to` with the same name as `from` is that day's file made anew.
bool leavesTheDays(std::string_view from, std::string_view to);

// The payload text of `line`: from its first "{" to its last "}" when "fan1" lies wholly
// between them; empty otherwise.
std::optional<std::string_view> findPayload(std::string_view line);

}  // namespace logintake
