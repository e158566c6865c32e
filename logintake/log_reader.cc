// The log reader's two stages: readLogs switches between files and decodes payload texts;
// readLogFile follows one file and picks the payload text out of each new line.
#include "logintake/log_reader.h"

#include <cstring>
#include <memory>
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

namespace {

// The date of a daily log file's name, "YYYY-MM-DD" of ".../log_YYYY-MM-DD.txt"; empty when the
// last element of `path` has another shape.
std::string_view dayOf(std::string_view path) {
  constexpr std::string_view kShape = "log_dddd-dd-dd.txt";
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() != kShape.size()) return {};
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) return {};
  }
  return name.substr(4, 10);
}

}  // namespace

bool leavesTheDays(std::string_view from, std::string_view to) {
  // Dates of one shape compare as texts do, and any date comes after the empty text.
  const std::string_view fromDay = dayOf(from);
  return !fromDay.empty() && dayOf(to) < fromDay;
}

namespace {

// Kept out of readLogs' own body, which every record goes through.
void sayWhereASwitchLeavesTheDays(const std::string& from, const std::string& to) {
  if (!leavesTheDays(from, to)) return;
  platform::logMessage("Switching from " + from + " to " + to +
                       ", which is not a later day's log file");
}

}  // namespace

platform::Task<> readLogFile(FileFollower& follower, platform::Queue<std::string_view>& lines,
                             platform::Queue<bool>& ended) {
  for (;;) {
    const FileFollower::Next next = co_await follower.next();
    if (next.step == FileFollower::Step::kStopped) break;
    std::optional<std::string_view> payload = findPayload(next.line);
    if (!payload) continue;
    // A view into the follower's buffer, which stays as it is until this task runs again: not
    // before readLogs has decoded the text.
    co_await lines.send(std::move(*payload));
  }
  // The follower has stopped, on its own or because a switch asked it to finish, and let go of
  // its file and watches. readLogs takes this when it switches, once it has taken every text.
  bool stopped = true;
  co_await ended.send(std::move(stopped));
}

platform::Task<> readLogs(platform::Queue<LogFile>& logFiles,
                          platform::Queue<metrics::ProxyPayload>& metricHandler) {
  // Payload texts as views into the current reader's buffer: a sender does not run again before
  // its receiver next waits, and emit_metric reads the text before it first waits, so the text
  // is never copied.
  platform::Queue<std::string_view> logLines;
  platform::Queue<bool> readerEnded;
  // The current reader's: its finish goes after its follower, which refers to it.
  std::optional<platform::CancelEvent> finish;
  std::unique_ptr<FileFollower> follower;
  platform::Spawned reader;
  for (;;) {
    std::variant<std::string_view, LogFile> taken =
        co_await platform::receiveEither(logLines, logFiles);
    if (taken.index() == 0) [[likely]] {
      // Payload texts come from the current reader alone, so its file is where this one was.
      metrics::EmitMetric emitted =
          metrics::emit_metric(std::get<0>(taken), metricHandler, follower->path());
      co_await emitted;
      continue;
    }
    LogFile& next = std::get<1>(taken);
    // Start-up and the directory's watcher may both name today's file: a second reader would
    // lose what the first had read but not handed over, and start again past what came between.
    if (follower && follower->follows(next.path)) continue;
    // Any new entry whose path matches takes the agent over, a copy or a compressed old log
    // included; and from one of those, nothing short of the next day's file or a restart takes it
    // back to today's. Said, since only the operator can tell which it is.
    if (follower) sayWhereASwitchLeavesTheDays(follower->path(), next.path);
    if (follower) {
      // The old file's lines up to its size at this moment still come, in order, before the new
      // file's: a rotation or a new day loses none that the agent could read, and since nothing
      // written later is read, a busy old file holds the switch up no longer than its backlog.
      finish->raise();
      for (;;) {
        std::variant<std::string_view, bool> last =
            co_await platform::receiveEither(logLines, readerEnded);
        if (last.index() == 1) break;
        metrics::EmitMetric emitted =
            metrics::emit_metric(std::get<0>(last), metricHandler, follower->path());
        co_await emitted;
      }
      co_await reader.join();
      follower.reset();
    }
    finish.emplace();
    follower = std::make_unique<FileFollower>(
        std::move(next.path),
        next.created ? FileFollower::Start::kAtStart : FileFollower::Start::kAtEnd, *finish,
        next.made);
    reader = platform::EventLoop::current().spawn(readLogFile(*follower, logLines, readerEnded));
  }
}

}  // namespace logintake
