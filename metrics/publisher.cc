// The publisher task: the only owner of the registry, so a rewrite always shows one whole record.
#include "metrics/publisher.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>

#include "metrics/metrics_file.h"
#include "metrics/number_parsing.h"
#include "platform/log.h"
#include "platform/system_error_text.h"

namespace metrics {

Publisher::Publisher(std::string metrics_filename)
    : metricsFilename_(std::move(metrics_filename)),
      file_(metricsFilename_),
      fanSpeed_(registry_.addFamily("blade_fan_speed_rpm",
                                    "Current speed of the fan in the blade chassis", {"fan"})),
      temperature_(registry_.addGauge("blade_temperature_celcius",
                                      "Current temperature of the blade chassis")),
      version_(registry_.addFamily("blade_firmware_version",
                                   "The firmware version currently deployed to the blade",
                                   {"version"})),
      colours_(registry_.addFamily("blade_colours",
                                   "The currently configured colours for the Blade LED strip",
                                   {"colour", "sequence"})) {}

platform::Status Publisher::publish(const ProxyPayload& payload) {
  if (fan1_ == nullptr) {
    // The fan family gets its two series with the first record and keeps them: from then on
    // nothing adds to it, so the two stay where they are.
    fanSpeed_.add({"1"});
    fanSpeed_.add({"2"});
    fan1_ = &fanSpeed_.add({"1"});
    fan2_ = &fanSpeed_.add({"2"});
  }
  std::optional<int64_t> fan1 = parseInt64(payload.Fan1);
  if (!fan1) platform::logLine({"Got invalid value for Fan1: ", payload.Fan1});
  fan1_->set(static_cast<double>(fan1.value_or(0)));

  std::optional<int64_t> fan2 = parseInt64(payload.Fan2);
  if (!fan2) platform::logLine({"Got invalid value for Fan2: ", payload.Fan2});
  fan2_->set(static_cast<double>(fan2.value_or(0)));

  std::optional<double> temp = parseDouble(payload.Temp);
  if (!temp) platform::logLine({"Got invalid value for Temp: ", payload.Temp});
  temperature_.set(temp.value_or(0));

  platform::Status status = rewrite(payload);
  if (!status.ok()) {
    // The file keeps the last record that made it to disk; the next record sets every family.
    if (status.message() != failing_) {
      failing_ = status.message();
      platform::logMessage("Cannot write metrics file " + metricsFilename_ + ": " + failing_);
    }
  } else if (!failing_.empty()) {
    failing_.clear();
    platform::logMessage("Metrics file " + metricsFilename_ + " is written again");
  }
  return status;
}

platform::Status Publisher::rewrite(const ProxyPayload& payload) {
  // Label values are as long as the texts of the status object, which may not fit in memory.
  try {
    version_.setOnly({payload.V}, 1);
    colours_.setOnly({payload.Colour, payload.Sequence}, 1);
  } catch (const std::bad_alloc&) {
    return platform::Status::failure(platform::errnoText(ENOMEM));
  }
  return file_.replace(registry_);
}

platform::Task<> writeMetrics(std::string metrics_filename,
                              platform::Queue<ProxyPayload>& metricHandler) {
  Publisher publisher(std::move(metrics_filename));
  for (;;) {
    // A failed rewrite has been logged; the next record tries again with a fresh name. The record
    // is read where its sender holds it: publishing it takes no wait.
    const ProxyPayload& record = co_await metricHandler.borrow();
    (void)publisher.publish(record);
  }
}

}  // namespace metrics
