// The decoded status object of the blade chassis, and its hand-over to the metrics publisher.
#pragma once

#include <coroutine>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/proxy_payload.h"
#include "platform/queue.h"
#include "platform/task.h"

namespace metrics {

// Awaitable: decodes one payload text and hands the record to the publisher; resumes once it has
// been taken. A text that does not decode is logged as "Cannot decode a status object from SOURCE:
// TEXT" and then as one fatal line of TEXT alone, which ends the process with status 1; one whose
// texts do not fit in memory is dropped with a log line. `source` says where the text came from
// (the log file's path). `line` is read only before the first wait, and `source` must live until
// the await ends. A plain object rather than a task of its own: a record costs no frame. Await it
// as a named value of the awaiting task, which must not move it.
class [[nodiscard]] EmitMetric {
 public:
  EmitMetric(std::string_view line, platform::Queue<ProxyPayload>& metricHandler,
             std::string_view source)
      : line_(line), source_(source), send_(metricHandler.send(std::move(record_))) {}
  EmitMetric(const EmitMetric&) = delete;
  EmitMetric& operator=(const EmitMetric&) = delete;

  // Decodes; true when the record was dropped, so that nothing is sent.
  bool await_ready();
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> task) {
    return send_.await_suspend(task);
  }
  void await_resume() const noexcept {}

 private:
  std::string_view line_;
  std::string_view source_;
  // A fresh record per text: a key that this text omits must not keep an earlier text's value.
  ProxyPayload record_;
  platform::Queue<ProxyPayload>::Send send_;  // of record_, declared before it
};

// The decoding and hand-over of `line` by the readLogs task: an EmitMetric to await.
inline EmitMetric emit_metric(std::string_view line, platform::Queue<ProxyPayload>& metricHandler,
                              std::string_view source) {
  return EmitMetric(line, metricHandler, source);
}

}  // namespace metrics
