/*
 * Checks duration parsing, time formatting and time_t arithmetic against expected values. The
 * tables run row by row, with SCOPED_TRACE showing the row's text or year in a failure. Expected
 * times are held as long long and pass through Held, so the same rows work where time_t has 32
 * bits. The formatting test changes the process-wide TZ setting and puts it back before it ends.
 */
#include "timeutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace {

constexpr long long kTimeMax = std::numeric_limits<time_t>::max();
constexpr long long kTimeMin = std::numeric_limits<time_t>::min();
// Clamps before the cast, which could otherwise lose the value: with a 32-bit time_t, 2147483648
// becomes 2147483647.
time_t Held(long long v) { return static_cast<time_t>(std::min(std::max(v, kTimeMin), kTimeMax)); }

TEST(ParseDurationTest, ReadsIsoDurations) {
  struct Case { const char* text; int result; int seconds; };
  // A month adds 30 days, so P1M2D is 32 days, and a repeated designator replaces the earlier
  // value: PT1M1M is 60, not 120. In PT1.5M the parser reads 1 and the point, rounds up to 2 and
  // does not look at the M.
  const Case cases[] = {
      {"PT10S", 0, 10}, {"PT1H30M", 0, 5400}, {"P1D", 0, 86400}, {"P1DT", 0, 86400},
      {"P1Y", 0, 31104000}, {"P2M", 0, 5184000}, {"-PT5S", 0, -5}, {"P", 0, 0}, {"PT", 0, 0},
      {"P1DT2H", 0, 93600}, {"PT1M1M", 0, 60}, {"P1M2DT3H4M5S", 0, ((32 * 24 + 3) * 60 + 4) * 60 + 5},
      // A fraction above zero counts as a whole second more, away from zero.
      {"PT0.5S", 0, 1}, {"PT1.9S", 0, 2}, {"PT1.1S", 0, 2}, {"PT0.001S", 0, 1},
      {"PT1.0S", 0, 1}, {"PT1.000S", 0, 1}, {"PT0.0S", 0, 0}, {"P1DT0.5S", 0, 86401},
      {"PT1M0.5S", 0, 61}, {"-PT1.5S", 0, -2}, {"PT2147483647.5S", 0, 2147483647},
      {"PT1.5M", 0, 2}, {"PT2.5", 0, 3},  // the integer before the point is seconds
      {"PT10", -1, 0}, {"P1W", -1, 0}, {"10S", -1, 0}, {"PT5X", -1, 0}, {"PT1.", -1, 0},
      {"", -1, 0}, {"-", -1, 0}, {"P1DTT", -1, 0},
      {"P100Y", 0, 2147483647},  // beyond 32 bits: clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no row expects, so a failed parse that left the output untouched would not
    // pass as 0.
    int seconds = 12345;
    EXPECT_EQ(ParseDuration(c.text, &seconds), c.result);
    EXPECT_EQ(seconds, c.seconds);
  }
  int seconds = 7;
  EXPECT_EQ(ParseDuration(nullptr, &seconds), -1);
  EXPECT_EQ(seconds, 0);
}

TEST(FormatTimeTest, WritesUtcAndLocalTimes) {
  char buf[64];
  EXPECT_EQ(FormatTime(0, buf, sizeof(buf) - 1, true), 20u);
  EXPECT_STREQ(buf, "1970-01-01T00:00:00Z");
  FormatTime(1714979289, buf, sizeof(buf) - 1, true);
  EXPECT_STREQ(buf, "2024-05-06T07:08:09Z");
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv returned. After that, old just
  // tells an unset TZ from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC+2", 1);  // two hours behind UTC
  tzset();
  FormatTime(1714979289, buf, sizeof(buf) - 1, false);
  EXPECT_STREQ(buf, "2024-05-06T05:08:09");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  // Too small for 20 characters and the terminator, so strftime returns 0 and FormatTime empties
  // the buffer.
  char tiny[8];
  EXPECT_EQ(FormatTime(0, tiny, sizeof(tiny), true), 0u);
  EXPECT_STREQ(tiny, "");
}

TEST(TimeArithmetic, HoldsToTheClockRange) {
  struct Case { int year, mon, mday, hour, min, sec; long long want; };
  const Case cases[] = {
      {1970, 0, 1, 0, 0, 0, 0},
      {2000, 1, 29, 12, 0, 0, 951825600},    // a leap day
      {2024, 12, 1, 0, 0, 0, 1735689600},    // month 12 carries into 2025
      {2025, -1, 1, 0, 0, 0, 1733011200},    // month -1 is last December
      {2024, 0, 1, 24, 60, 60, 1704157260},  // so do hours, minutes and seconds
      {2038, 0, 19, 3, 14, 7, 2147483647},   // the last second of a 32-bit clock
      {2038, 0, 19, 3, 14, 8, 2147483648LL},
      {9999, 11, 31, 23, 59, 59, 253402300799LL},
      {1901, 11, 13, 20, 45, 52, -2147483648LL},
      {1600, 0, 1, 0, 0, 0, -11676096000LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    struct tm t {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    t.tm_hour = c.hour;
    t.tm_min = c.min;
    t.tm_sec = c.sec;
    EXPECT_EQ(UtcTimeOf(t), Held(c.want));
  }
  struct tm extreme {};  // whatever a client writes: no overflow on the way
  extreme.tm_year = INT_MAX;
  extreme.tm_mon = INT_MAX;
  extreme.tm_mday = INT_MAX;
  extreme.tm_sec = INT_MAX;
  EXPECT_GE(UtcTimeOf(extreme), Held(253402300799LL));
  extreme.tm_year = extreme.tm_mon = extreme.tm_mday = extreme.tm_sec = INT_MIN;
  EXPECT_LE(UtcTimeOf(extreme), Held(-11676096000LL));

  const time_t now = time(nullptr);
  EXPECT_EQ(AddSeconds(now, 60), now + 60);
  EXPECT_EQ(AddSeconds(1000, -2000), -1000);
  EXPECT_EQ(AddSeconds(now, INT_MAX), Held(static_cast<long long>(now) + INT_MAX));
  EXPECT_EQ(AddSeconds(now, INT_MIN), Held(static_cast<long long>(now) + INT_MIN));
  EXPECT_EQ(AddSeconds(static_cast<time_t>(kTimeMax), 1), static_cast<time_t>(kTimeMax));
  EXPECT_EQ(AddSeconds(static_cast<time_t>(kTimeMin), -1), static_cast<time_t>(kTimeMin));
  // This sum does not fit in long long, so AddSeconds has to return before adding: 1 is greater
  // than LLONG_MAX - LLONG_MAX, which is 0.
  EXPECT_EQ(AddSeconds(1, LLONG_MAX), static_cast<time_t>(kTimeMax));
  EXPECT_EQ(AddSeconds(-1, LLONG_MIN), static_cast<time_t>(kTimeMin));
}


}  // namespace
