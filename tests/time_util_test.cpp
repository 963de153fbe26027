/*
 * Checks the time helpers against fixed instants. rfc3339_utc must print UTC with a "+00:00"
 * offset and the shortest exact fraction, and unix_millis must count whole milliseconds since
 * 1970, with earlier instants clamped to 0. Each fixed instant is a calendar day plus an offset
 * within it, while the functions that read the clock are checked only for shape and ordering.
 */
#include "time_util.h"

#include <gtest/gtest.h>

namespace mossgrove {
namespace {

using namespace std::chrono;

// duration_cast truncates toward zero to the system clock's tick.
system_clock::time_point at(sys_days day, nanoseconds in_day) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + in_day));
}

struct StampCase {
  nanoseconds in_day;
  const char* text;
};

TEST(Rfc3339, FractionUsesFewestExactDigits) {
  const sys_days day = 2025y / March / 1;
  const nanoseconds base = hours(8) + minutes(5) + seconds(9);
  // Fraction digits come in groups of three: 500 ms prints ".500", not ".5", while 123456700 ns
  // keeps all nine digits because it is not a whole number of microseconds.
  const StampCase cases[] = {
      {base, "2025-03-01T08:05:09+00:00"},
      {base + milliseconds(500), "2025-03-01T08:05:09.500+00:00"},
      {base + milliseconds(250), "2025-03-01T08:05:09.250+00:00"},
      {base + milliseconds(1), "2025-03-01T08:05:09.001+00:00"},
      {base + microseconds(123456), "2025-03-01T08:05:09.123456+00:00"},
      {base + microseconds(1), "2025-03-01T08:05:09.000001+00:00"},
      {base + nanoseconds(123456700), "2025-03-01T08:05:09.123456700+00:00"},
      {base + nanoseconds(1), "2025-03-01T08:05:09.000000001+00:00"},
      {nanoseconds(0), "2025-03-01T00:00:00+00:00"},
      {hours(23) + minutes(59) + seconds(59) + nanoseconds(999999999),
       "2025-03-01T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(day, c.in_day)), c.text);
}

TEST(Rfc3339, DatesAcrossEpochAndLeapDay) {
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(at(2024y / February / 29, hours(12))), "2024-02-29T12:00:00+00:00");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - milliseconds(250)),
            "1969-12-31T23:59:59.750+00:00");
}

TEST(Rfc3339, NowHasTheShape) {
  const std::string s = now_rfc3339_utc();
  // 25 is the length with no fraction: 19 characters for the date and time plus 6 for "+00:00".
  ASSERT_GE(s.size(), 25u);
  EXPECT_EQ(s.substr(s.size() - 6), "+00:00");
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s.find('Z'), std::string::npos);
}

TEST(UnixMillis, RoundsDownAndClampsBefore1970) {
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(unix_millis(epoch), 0u);
  // 1999999 ns is 1.999999 ms, which rounds down to 1.
  EXPECT_EQ(unix_millis(epoch + duration_cast<system_clock::duration>(nanoseconds(1999999))), 1u);
  EXPECT_EQ(unix_millis(epoch + seconds(1700000000) + milliseconds(123)), 1700000000123u);
  EXPECT_EQ(unix_millis(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(unix_millis(epoch - hours(24 * 365)), 0u);
  // This is read before now_unix_millis, so a clock that only moves forward keeps now at or above
  // it.
  const auto before = unix_millis(system_clock::now());
  const auto now = now_unix_millis();
  EXPECT_GE(now, before);
  EXPECT_GT(now, 1700000000000u);
}

}  // namespace
}  // namespace mossgrove
