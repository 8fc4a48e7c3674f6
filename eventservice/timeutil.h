#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// The time values of the event service: durations and dates as requests
// give them, and UTC times as responses and notifications write them.

// ISO 8601 duration ("PT10S", "P1DT2H", "-PT5S") to seconds; a year counts
// 360 days, a month 30. Returns 0, or -1 on a malformed text. *seconds is 0
// unless the call succeeds. Totals beyond 32 bits are clamped.
[[nodiscard]] int ParseDuration(const char* text, int* seconds);

// Seconds since the epoch of a UTC calendar time (fields out of range carry
// over, as with timegm), held to time_t's range: where time_t has 32 bits, a
// date past January 2038 gives the last second it can hold.
[[nodiscard]] time_t UtcTimeOf(const struct tm& t);

// base + seconds, held to time_t's range.
[[nodiscard]] time_t AddSeconds(time_t base, long long seconds);

// Writes t as "%Y-%m-%dT%H:%M:%SZ" in UTC, or as local time without the zone
// marker when utc is false. Returns the length written (0 when it does not fit).
size_t FormatTime(time_t t, char* buffer, size_t size, bool utc);

// t as FormatTime writes it in UTC; empty when it does not format.
[[nodiscard]] std::string UtcText(time_t t);
