// Duration and date-time readers, against arithmetic:
// - any text: ParseDuration gives 0 or -1 and no value on -1;
// - a canonical duration (optionally signed, each part at most once, in
//   order, seconds perhaps with a fraction) reads as its seconds, a fraction
//   above zero rounding the magnitude up to the next second, totals held to
//   32 bits;
// - a date-time "YYYY-MM-DDThh:mm:ss[.f]" with Z, an offset or no zone, in a
//   Renew request, reads as timegm of its fields (the offset is ignored
//   there), and as an InitialTerminationTime it lies that far (offset
//   applied) from the clock read around the call;
// - FormatTime writes what the Renew reader reads back to the same second.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_util.h"
#include "soapmsg.h"

namespace {

long long Clamp32(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v; }

void AnyText(fuzz::Reader& in) {
  const std::string text = in.Rest();
  int seconds = 12345;
  int r = ParseDuration(text.c_str(), &seconds);
  FUZZ_CHECK(r == 0 || r == -1, "ParseDuration returned %d", r);
  if (r == -1) FUZZ_CHECK(seconds == 0, "a refused duration left %d", seconds);
  int again = 0;
  FUZZ_CHECK(ParseDuration(text.c_str(), &again) == r && again == seconds, "ParseDuration is not repeatable");
}

void CanonicalDuration(fuzz::Reader& in) {
  const uint8_t flags = in.Byte();
  const bool negative = flags & 0x80;
  const bool fraction = flags & 0x40;
  long long part[6];  // years, months, days, hours, minutes, seconds
  bool given[6];
  for (int i = 0; i < 6; ++i) {
    given[i] = (flags >> i) & 1;
    // Mostly small values, now and then anything up to INT_MAX.
    const uint8_t kind = in.Byte();
    part[i] = given[i] ? static_cast<long long>((kind & 1) ? in.Bits(4) & 0x7fffffff : in.Bits(1)) : 0;
  }
  static const char kDesignator[] = "YMDHMS";
  std::string text = negative ? "-P" : "P";
  for (int i = 0; i < 3; ++i) {
    if (given[i]) text += std::to_string(part[i]) + kDesignator[i];
  }
  const bool time_part = given[3] || given[4] || given[5];
  bool rounds_up = false;
  if (time_part) text += "T";
  for (int i = 3; i < 6; ++i) {
    if (!given[i]) continue;
    text += std::to_string(part[i]);
    if (i == 5 && fraction) {
      // Leading zeros now and then: "1.05" rounds up as "1.5" does, "1.00" does not.
      const uint64_t digits = in.Bits(2);
      text += "." + std::string(in.Byte() % 3, '0') + std::to_string(digits);
      rounds_up = digits != 0;
    }
    text += kDesignator[i];
  }
  const long long days = part[0] * 360 + part[1] * 30 + part[2];
  // A fraction above zero counts as one second more, never less than asked.
  const long long total =
      ((days * 24 + part[3]) * 60 + part[4]) * 60 + part[5] + (rounds_up ? 1 : 0);
  const long long expected = Clamp32((negative ? -1 : 1) * total);
  int seconds = 0;
  FUZZ_CHECK(ParseDuration(text.c_str(), &seconds) == 0, "canonical duration %s refused", text.c_str());
  FUZZ_CHECK(seconds == expected, "%s read as %d, not %lld", text.c_str(), seconds, expected);
}

SoapMsgPtr Parse(const char* element, const std::string& value) {
  std::string body =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
      " xmlns:n=\"http://docs.oasis-open.org/wsn/b-2\" xmlns:t=\"http://www.onvif.org/ver10/events/wsdl\">"
      "<s:Body>";
  body += std::strcmp(element, "renew") == 0
              ? "<n:Renew><n:TerminationTime>" + value + "</n:TerminationTime></n:Renew>"
              : "<t:CreatePullPointSubscription><t:InitialTerminationTime>" + value +
                    "</t:InitialTerminationTime></t:CreatePullPointSubscription>";
  body += "</s:Body></s:Envelope>";
  SoapMsgPtr msg(soapmsg_parse(body.c_str()));
  FUZZ_CHECK(msg != nullptr, "request with time %s does not parse", value.c_str());
  return msg;
}

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

void DateTime(fuzz::Reader& in) {
  struct tm t {};
  const int year = 1 + static_cast<int>(in.Bits(2) % 9999);
  const int month = 1 + in.Byte() % 12;
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = 1 + in.Byte() % DaysIn(year, month);
  t.tm_hour = in.Byte() % 24;
  t.tm_min = in.Byte() % 60;
  t.tm_sec = in.Byte() % 60;
  const uint8_t zone = in.Byte();
  const int off_h = in.Byte() % 15, off_m = in.Byte() % 60;
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  std::string value = text;
  if (zone & 4) value += "." + std::to_string(in.Bits(2));
  long long offset = 0;
  switch (zone & 3) {
    case 0: value += "Z"; break;
    case 1: break;  // no zone: UTC
    case 2:
    case 3:
      std::snprintf(text, sizeof text, "%c%02d:%02d", (zone & 3) == 2 ? '+' : '-', off_h, off_m);
      value += text;
      offset = (off_h * 60LL + off_m) * 60 * ((zone & 3) == 2 ? 1 : -1);
      break;
  }
  struct tm copy = t;
  const long long at = static_cast<long long>(timegm(&copy));

  const SoapMsgPtr renew = Parse("renew", value);
  FUZZ_CHECK(!renew->renew_is_duration, "%s read as a duration", value.c_str());
  const struct tm& r = renew->renew_time;
  FUZZ_CHECK(r.tm_year == t.tm_year && r.tm_mon == t.tm_mon && r.tm_mday == t.tm_mday &&
                 r.tm_hour == t.tm_hour && r.tm_min == t.tm_min && r.tm_sec == t.tm_sec,
             "%s read as %d-%d-%d %d:%d:%d", value.c_str(), r.tm_year, r.tm_mon, r.tm_mday, r.tm_hour,
             r.tm_min, r.tm_sec);
  FUZZ_CHECK(static_cast<long long>(UtcTimeOf(r)) == at, "%s: UtcTimeOf %lld, timegm %lld", value.c_str(),
             static_cast<long long>(UtcTimeOf(r)), at);

  // From now to the time, offset applied; 0 when it is not in the future.
  auto until = [&](long long now) {
    long long d = at - offset - now;
    return d <= 0 ? 0 : Clamp32(d);
  };
  const long long before = time(nullptr);
  const SoapMsgPtr pull = Parse("pullpoint", value);
  const long long after = time(nullptr);
  FUZZ_CHECK(pull->act_type == ACT_CREATE_PULL_POINT_SUBSCRIPTION, "pull point act_type %d", pull->act_type);
  FUZZ_CHECK(pull->initial_termination >= until(after) && pull->initial_termination <= until(before),
             "%s: initial termination %d, expected %lld..%lld", value.c_str(), pull->initial_termination,
             until(after), until(before));
}

void FormatRoundTrip(fuzz::Reader& in) {
  // 0000-01-01 .. 9999-12-31 as seconds since the epoch.
  const long long lo = -62167219200LL, hi = 253402300799LL;
  const long long t = lo + static_cast<long long>(in.Bits(8) % static_cast<uint64_t>(hi - lo + 1));
  char text[80];
  FUZZ_CHECK(FormatTime(static_cast<time_t>(t), text, sizeof text - 1, true) > 0, "FormatTime(%lld) wrote nothing", t);
  if (text[0] == '-') return;  // years before 1 are not xs:dateTime text the reader takes
  const SoapMsgPtr msg = Parse("renew", text);
  FUZZ_CHECK(static_cast<long long>(UtcTimeOf(msg->renew_time)) == t, "%lld written as %s reads as %lld", t, text,
             static_cast<long long>(UtcTimeOf(msg->renew_time)));
  FUZZ_CHECK(UtcText(static_cast<time_t>(t)) == text, "UtcText differs from FormatTime for %lld", t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  switch (in.Byte() % 4) {
    case 0: AnyText(in); break;
    case 1: CanonicalDuration(in); break;
    case 2: DateTime(in); break;
    case 3: FormatRoundTrip(in); break;
  }
  return 0;
}
