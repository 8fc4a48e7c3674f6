#include "timeutil.h"

#include <climits>
#include <cstdio>
#include <limits>

namespace {

// Reads "%d%c" at p; false when fewer than two items are read.
bool ReadPart(const char** p, int* value, char* designator) {
  int used = 0;
  if (std::sscanf(*p, "%d%c%n", value, designator, &used) < 2) return false;
  *p += used;
  return true;
}

// True when the digits that start at p (a fraction) are not all zero.
bool HasNonZeroDigit(const char* p) {
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (*p != '0') return true;
  }
  return false;
}

int Clamp32(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

int ParseDuration(const char* text, int* seconds) {
  *seconds = 0;
  if (text == nullptr) return -1;
  const char* p = text;
  long long sign = 1;
  if (*p == '-') {
    sign = -1;
    ++p;
  }
  if (*p != 'P') return -1;
  ++p;
  if (*p == '\0') return 0;
  long long years = 0, months = 0, days = 0, hours = 0, minutes = 0, secs = 0;
  bool roundUp = false;
  int value = 0;
  char designator = 0;
  if (*p != 'T') {
    for (;;) {
      if (!ReadPart(&p, &value, &designator)) return -1;
      switch (designator) {
        case 'Y': years = value; break;
        case 'M': months = value; break;
        case 'D': days = value; break;
        default: return -1;
      }
      if (*p == '\0') {
        *seconds = Clamp32(sign * (years * 360 + months * 30 + days) * 86400);
        return 0;
      }
      if (*p == 'T') break;
    }
  }
  ++p;  // past "T"
  const long long date_days = years * 360 + months * 30 + days;
  if (*p == '\0') {
    *seconds = Clamp32(sign * date_days * 86400);
    return 0;
  }
  for (;;) {
    if (!ReadPart(&p, &value, &designator)) return -1;
    bool done = false;
    switch (designator) {
      case 'H': hours = value; break;
      case 'M': minutes = value; break;
      case 'S': secs = value; break;
      case '.': {
        // Fractional seconds end the text: a fraction above zero counts as a
        // whole second more, so that a wait or a lifetime is never shorter
        // than asked. Anything after the fraction is not read.
        float fraction = 0;
        if (std::sscanf(p - 1, "%f", &fraction) != 1) return -1;
        secs = value;
        roundUp = HasNonZeroDigit(p);
        done = true;
        break;
      }
      default: return -1;
    }
    if (done || *p == '\0') break;
  }
  long long total = ((date_days * 24 + hours) * 60 + minutes) * 60 + secs;
  // Away from zero: the magnitude is what was asked for.
  if (roundUp) total += total < 0 ? -1 : 1;
  *seconds = Clamp32(sign * total);
  return 0;
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, long long m, long long d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

time_t HeldToTimeT(long long v) {
  constexpr long long lo = static_cast<long long>(std::numeric_limits<time_t>::min());
  constexpr long long hi = static_cast<long long>(std::numeric_limits<time_t>::max());
  return static_cast<time_t>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

// Worked out in 64 bits: timegm fails past 2038 where time_t has 32 bits, and
// a client's far-off date must not read as "already over".
time_t UtcTimeOf(const struct tm& t) {
  long long year = 1900LL + t.tm_year + t.tm_mon / 12;
  long long mon = t.tm_mon % 12;
  if (mon < 0) {
    mon += 12;
    --year;
  }
  const long long days = DaysFromCivil(year, mon + 1, 1) + t.tm_mday - 1;
  return HeldToTimeT(days * 86400 + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec);
}

time_t AddSeconds(time_t base, long long seconds) {
  // Saturates instead of wrapping: a long renewal must not end up in the past.
  const long long b = static_cast<long long>(base);
  if (seconds > 0 && b > std::numeric_limits<long long>::max() - seconds)
    return std::numeric_limits<time_t>::max();
  if (seconds < 0 && b < std::numeric_limits<long long>::min() - seconds)
    return std::numeric_limits<time_t>::min();
  return HeldToTimeT(b + seconds);
}

size_t FormatTime(time_t t, char* buffer, size_t size, bool utc) {
  if (buffer == nullptr || size == 0) return 0;
  struct tm parts {};
  bool ok = utc ? gmtime_r(&t, &parts) != nullptr : localtime_r(&t, &parts) != nullptr;
  size_t n = ok ? std::strftime(buffer, size, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", &parts) : 0;
  if (n == 0) buffer[0] = '\0';
  return n;
}

std::string UtcText(time_t t) {
  char buf[64];
  buf[0] = '\0';
  FormatTime(t, buf, sizeof(buf) - 1, true);
  return buf;
}
