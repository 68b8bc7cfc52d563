/*
 * Converts between a Time, the system clock and RFC 3339 text. Both text directions meet in a
 * count of local seconds since 1970: formatting adds the offset to the Unix seconds and splits the
 * sum into a civil date and a second of the day, while parsing builds that sum and takes the
 * offset away. The date helpers number days in both directions, and flooring division keeps
 * instants before 1970 on the right day and second.
 */
#include "internal/codec/time.h"

#include <fmt/format.h>

namespace tarnvex::codec {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end of a year; January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down: y = -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Month lengths from March on follow this linear formula: April has index 1, and (153 + 2) / 5 =
  // 31 days precede it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. For the last day of an era, 146096
  // - 100 + 4 - 1 = 145999 gives year 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity, so the remainder a - q * b is never negative for a positive b:
// -1 over 86400 gives -1, leaving 86399. b must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table unchecked.
unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // One nanosecond before the epoch becomes second -1 with 999999999 nanoseconds, which keeps the
  // nanosecond part in the range FromUnix requires.
  std::int64_t s = FloorDiv(ns, 1000000000);
  return FromUnix(s, static_cast<std::int32_t>(ns - s * 1000000000));
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using Clock = std::chrono::system_clock;
  using Tick = Clock::duration;
  // The clock's range (about 1678-2262 with nanosecond ticks) is narrower
  // than a Time's: instants outside it, the unset time among them, give the
  // nearest end instead of wrapping around.
  constexpr std::int64_t kTicksPerSecond = Tick::period::den / Tick::period::num;
  // Whole ticks per second, and at most 1e9 of them, keep the divisor for the nanoseconds below
  // from becoming zero.
  static_assert(Tick::period::num == 1 && kTicksPerSecond <= 1000000000);
  constexpr Tick::rep kMax = Tick::max().count();
  constexpr Tick::rep kMin = Tick::min().count();
  const std::int64_t sub = nanos_ / (1000000000 / kTicksPerSecond);
  // Taking sub off the limit first avoids an overflow in the test itself. With nanosecond ticks,
  // second 9223372036 still fits with sub 854775807, but one tick more gives the maximum.
  if (seconds_ > (kMax - sub) / kTicksPerSecond) return Clock::time_point::max();
  if (seconds_ < kMin / kTicksPerSecond) return Clock::time_point::min();
  return Clock::time_point(Tick(seconds_ * kTicksPerSecond + sub));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Splitting d into seconds and remainder keeps this sum small. Adding -300 ms to 200000000
  // nanoseconds gives -100000000, which borrows one second and leaves 900000000. The copy below
  // carries the offset over.
  std::int64_t total = static_cast<std::int64_t>(nanos_) + d.count() % 1000000000;
  std::int64_t secs = seconds_ + d.count() / 1000000000 + FloorDiv(total, 1000000000);
  Time t = *this;
  t.seconds_ = secs;
  t.nanos_ = static_cast<std::int32_t>(total - FloorDiv(total, 1000000000) * 1000000000);
  return t;
}

Result<std::string> FormatRFC3339(const Time& t) {
  // Guard the arithmetic: anything this far out is outside the year range.
  constexpr std::int64_t kLimit = std::int64_t{1} << 52;
  if (t.Unix() > kLimit || t.Unix() < -kLimit) {
    return errors::Fail(errors::New("year outside of range [0,9999]"));
  }
  // The limit above leaves ample room for adding a 32-bit offset. The year is checked on this
  // local value, so 9999-12-31T23:30:00Z shown at +01:00 fails.
  std::int64_t local = t.Unix() + t.Offset();
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t sod = local - days * 86400;
  Civil c = CivilFromDays(days);
  if (c.year < 0 || c.year > 9999)
    return errors::Fail(errors::New("year outside of range [0,9999]"));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                sod / 3600, sod / 60 % 60, sod % 60);
  if (t.Nanos() != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then "005". The
    // loop stops because a nonzero digit exists.
    std::string frac = fmt::format("{:09d}", t.Nanos());
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.Offset() == 0) {
    out += 'Z';
  } else {
    // The sign is split off first, since dividing a negative offset would put a minus into both
    // fields: -19800 is written "-05:30".
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return errors::Fail(errors::Errorf("parsing time {}: not an RFC 3339 time", errors::Quote(s)));
  };
  // Cursor shared by digits and lit. Both move it only on success, so a failed lit('Z') leaves the
  // sign character in place for the next test.
  std::size_t i = 0;
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day) ||
      !lit('T') || !digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') ||
      !digits(2, second)) {
    return bad();
  }
  // The month test must come before DaysIn, which relies on it. A leap second, written as 60, is
  // rejected.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysIn(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stopping at a tenth digit also keeps the value within 32 bits.
      if (++n > 9) return bad();
      nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (n == 0) return bad();
    // Scales the digits to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times,
    // giving 250000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // "1970-01-01T01:00:00+01:00" has local second 3600 and offset 3600, so the instant is 0; In
  // keeps the offset for writing it back.
  return Time::FromUnix(local - offset, nanos).In(offset);
}

}  // namespace tarnvex::codec
