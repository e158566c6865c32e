#include "platform/local_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace platform {
namespace {

// 2020-01-31 23:30 UTC: already 1 February east of UTC, still 31 January west of it.
constexpr std::time_t kWhen = 1580513400;

TEST(LocalZone, TzSettings) {
  struct Case {
    const char* tz;  // nullptr: unset
    const char* wantDate;
  };
  const Case cases[] = {
      {"", "2020-01-31"},
      {"UTC", "2020-01-31"},
      {"Asia/Tokyo", "2020-02-01"},
      {":Asia/Tokyo", "2020-02-01"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "2020-02-01"},
      {"No/Such_Zone", "2020-01-31"},
      {"JST-9", "2020-01-31"},  // a rule text, not a zone that loads: UTC
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    settleLocalZone();
    EXPECT_EQ(localDate(kWhen), c.wantDate);
  }
  ::setenv("TZ", "America/New_York", 1);
  settleLocalZone();
  EXPECT_EQ(localDate(kWhen + 3600), "2020-01-31");
  EXPECT_EQ(localDateTime(kWhen), "2020/01/31 18:30:00");
}

}  // namespace
}  // namespace platform
