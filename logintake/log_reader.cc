// The log reader's two stages: readLogs switches between files and decodes payload texts;
// readLogFile follows one file and picks the payload text out of each new line.
#include "logintake/log_reader.h"

#include <cstring>
#include <new>
#include <utility>
#include <variant>

#include "logintake/file_follower.h"
#include "platform/event_loop.h"
#include "platform/log.h"

namespace logintake {

std::optional<std::string_view> findPayload(std::string_view line) {
  // Lines hold no "\n", so the pattern's leftmost-first match always starts at the first "{" and,
  // its repetitions being greedy, ends at the last "}"; it exists when "fan1" fits in between.
  const char* data = line.data();
  const auto* open = static_cast<const char*>(std::memchr(data, '{', line.size()));
  if (open == nullptr) return std::nullopt;
  const auto* close = static_cast<const char*>(memrchr(data, '}', line.size()));
  if (close == nullptr || close < open) return std::nullopt;
  const std::string_view between(open + 1, static_cast<size_t>(close - open - 1));
  if (between.find("fan1") == std::string_view::npos) return std::nullopt;
  return std::string_view(open, static_cast<size_t>(close - open + 1));
}

platform::Task<> readLogFile(std::string filename, platform::Queue<std::string>& lines,
                             platform::CancelEvent& cancel) {
  {
    FileFollower follower(filename, cancel);
    // A run of lines already read costs no wait, so the cancel is looked at here too.
    while (!cancel.raised()) {
      const FileFollower::Next next = co_await follower.next();
      if (next.step == FileFollower::Step::kCancelled) co_return;
      if (next.step == FileFollower::Step::kStopped) break;
      const std::optional<std::string_view> payload = findPayload(next.line);
      if (!payload) continue;
      std::string text;
      try {
        text.assign(*payload);
      } catch (const std::bad_alloc&) {
        platform::logMessage("Dropping a line of " + filename + ": out of memory after " +
                             std::to_string(next.line.size()) + " bytes");
        continue;
      }
      // Gives way to the cancel, dropping the text: nothing of this file reaches readLogs after it
      // has asked this reader to end.
      const bool taken = co_await lines.send(std::move(text), cancel);
      if (!taken) co_return;
    }
  }
  // The follower is gone (its file and watches released); only the cancel is left to take.
  co_await cancel.wait();
}

platform::Task<> readLogs(platform::Queue<std::string>& logFiles,
                          platform::Queue<metrics::ProxyPayload>& metricHandler) {
  platform::Queue<std::string> logLines;
  std::optional<platform::CancelEvent> cancel;  // the current reader's
  platform::Spawned reader;
  bool running = false;
  for (;;) {
    std::variant<std::string, std::string> taken =
        co_await platform::receiveEither(logLines, logFiles);
    if (taken.index() == 0) {
      co_await metrics::emit_metric(std::get<0>(taken), metricHandler);
      continue;
    }
    if (running) {
      // Goes on once the reader has returned and released its follower, so at most one file is
      // followed at any time.
      cancel->raise();
      co_await reader.join();
    }
    cancel.emplace();
    reader = platform::EventLoop::current().spawn(
        readLogFile(std::move(std::get<1>(taken)), logLines, *cancel));
    running = true;
  }
}

}  // namespace logintake
