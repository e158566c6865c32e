// A record's own work allocates nothing once the first records have sized the buffers: decoding
// the status object, setting the families and rewriting the file. Every operator new of this test
// binary is counted, which is why these tests have a binary of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "metrics/json_reader.h"
#include "metrics/payload.h"
#include "metrics/publisher.h"
#include "platform/event_loop.h"
#include "platform/queue.h"
#include "platform/task.h"
#include "platform/test_support.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// The replacements pair malloc with free, which g++ cannot tell from a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace metrics {
namespace {

// The status object of record `i`: its fans, temperature, version and colours change from one
// record to the next, as a proxy's do, within texts of the same kind.
std::string statusObject(int i) {
  static const char* const kColours[] = {"red", "green", "blue", "amber"};
  return R"({"fan1":")" + std::to_string(1000 + i) + R"(","fan2":")" +
         std::to_string(1300 - i % 500) + R"(","temp":")" + std::to_string(20 + i % 40) + "." +
         std::to_string(i % 10) + R"(","v":"1.2.)" + std::to_string(i % 12) + R"(","colour":")" +
         kColours[i % 4] + R"(","sequence":"solid"})";
}

TEST(SteadyState, ARecordAllocatesNothing) {
  platform::test::TempDir dir;
  Publisher publisher(dir / "zel.prom");
  constexpr int kWarmUp = 10;
  constexpr int kRecords = 1000;
  std::vector<std::string> texts;
  for (int i = 0; i < kWarmUp + kRecords; ++i) texts.push_back(statusObject(i));

  long counted = 0;
  for (int i = 0; i < kWarmUp + kRecords; ++i) {
    if (i == kWarmUp) counted = allocations.load();
    // A fresh record per text, as emit_metric makes it.
    ProxyPayload record;
    const JsonFailure failure = decodePayload(texts[static_cast<size_t>(i)], record);
    ASSERT_TRUE(failure.ok()) << jsonErrorText(failure);
    ASSERT_TRUE(publisher.publish(record).ok());
  }
  EXPECT_EQ(allocations.load() - counted, 0) << "over " << kRecords << " records";
}

platform::Task<> emitAll(const std::vector<std::string>& texts,
                         platform::Queue<ProxyPayload>& metricHandler, size_t warmUp,
                         long& counted) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i == warmUp) counted = allocations.load();
    EmitMetric emitted = emit_metric(texts[i], metricHandler, "logs/log_x.txt");
    co_await emitted;
  }
}

// The same on the event loop, through the hand-over to the publisher's task, as the agent runs it.
TEST(SteadyState, AHandOverToThePublisherAllocatesNothing) {
  if (!platform::task_internal::kPoolFrames) GTEST_SKIP() << "task frames are not reused here";
  platform::test::TempDir dir;
  constexpr size_t kWarmUp = 10;
  std::vector<std::string> texts;
  for (int i = 0; i < static_cast<int>(kWarmUp) + 1000; ++i) texts.push_back(statusObject(i));
  platform::Queue<ProxyPayload> metricHandler;
  long counted = 0;
  {
    platform::EventLoop loop;
    loop.spawn(writeMetrics(dir / "zel.prom", metricHandler));
    loop.spawn(emitAll(texts, metricHandler, kWarmUp, counted));
    loop.runUntilIdle();
    EXPECT_EQ(allocations.load() - counted, 0) << "over " << texts.size() - kWarmUp << " records";
  }
}

// The counter itself: a test that could never fail would show nothing.
TEST(SteadyState, TheCounterSeesAnAllocation) {
  const long before = allocations.load();
  std::string* text = new std::string(100, 'x');
  delete text;
  EXPECT_EQ(allocations.load() - before, 2);  // the string object and its buffer
}

}  // namespace
}  // namespace metrics
