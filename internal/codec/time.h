// Points in time as records carry them.
//
// A Time is an instant (whole seconds since the Unix epoch plus nanoseconds)
// together with the UTC offset it was written with, which is kept so that a
// decoded time is written back the way it was read. The default value is the
// unset time, the instant 0001-01-01T00:00:00Z, written as that text in JSON
// and as null in CBOR.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::codec {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr std::int64_t kUnsetUnix = -62135596800;

  constexpr Time() = default;
  // An instant in UTC. `nanos` must be in [0, 1e9).
  static constexpr Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0) {
    Time t;
    t.seconds_ = seconds;
    t.nanos_ = nanos;
    return t;
  }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time Now() { return FromSystem(std::chrono::system_clock::now()); }

  std::int64_t Unix() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  // The UTC offset in seconds east of UTC that the time is shown in.
  std::int32_t Offset() const { return offset_; }
  bool IsZero() const { return seconds_ == kUnsetUnix && nanos_ == 0; }
  // The instant on the system clock; outside the clock's range (the unset
  // time included) the clock's earliest or latest point.
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown with another UTC offset.
  Time In(std::int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }
  Time UTC() const { return In(0); }
  Time Add(std::chrono::nanoseconds d) const;

  // Instants compare by their position in time only (not by offset).
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }
  // Same instant and same offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  std::int64_t seconds_ = kUnsetUnix;
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// RFC 3339 text with 0 to 9 fraction digits (no trailing zeros), "Z" for a
// zero offset, otherwise "+hh:mm"/"-hh:mm". Years outside 0000..9999 fail with
// "year outside of range [0,9999]".
Result<std::string> FormatRFC3339(const Time& t);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]Z|±hh:mm" with 1 to 9 fraction digits.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace tarnvex::codec
