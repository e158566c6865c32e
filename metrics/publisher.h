// The metrics publisher: owns the four blade families and rewrites the metrics file per record.
#pragma once

#include <string>

#include "metrics/metrics_file.h"
#include "metrics/payload.h"
#include "metrics/registry.h"
#include "platform/queue.h"
#include "platform/status.h"
#include "platform/task.h"

namespace metrics {

// Takes each record from `metricHandler`, sets the families (logging "Got invalid value for ...: "
// lines for numbers that do not convert) and rewrites `metrics_filename`. A failed rewrite leaves
// the file as it was and is logged once per cause, and the first success after it once. Runs as
// its own task on the event loop for the life of the process; never returns.
platform::Task<> writeMetrics(std::string metrics_filename,
                              platform::Queue<ProxyPayload>& metricHandler);

// The work of writeMetrics for one record, apart from the waiting.
class Publisher {
 public:
  // Sets up the four families; writes nothing.
  explicit Publisher(std::string metrics_filename);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Sets the families from `payload`, logging one line for each of Fan1, Fan2 and Temp that does
  // not convert (and using 0 for it), then rewrites the metrics file. Returns the rewrite's result,
  // which it has logged when it differs from the last one: "Cannot write metrics file PATH: TEXT"
  // when writing starts to fail or fails for another reason, "Metrics file PATH is written again"
  // at the first success after a failure.
  platform::Status publish(const ProxyPayload& payload);

 private:
  platform::Status rewrite(const ProxyPayload& payload);

  std::string metricsFilename_;
  MetricsFileWriter file_;
  std::string failing_;  // the text of the failure last logged; empty while writing works
  Registry registry_;
  GaugeFamily& fanSpeed_;
  Gauge* fan1_ = nullptr;  // its two series, once the first record has made them
  Gauge* fan2_ = nullptr;
  Gauge& temperature_;
  GaugeFamily& version_;
  GaugeFamily& colours_;
};

}  // namespace metrics
