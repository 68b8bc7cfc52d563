// The stored forms: a registration file and an event-log line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/table.h"

namespace tarnvex::scm {

// The registration file: the configuration's fields (without the password)
// and "DeleteFlag", as one JSON object and a line feed.
std::string EncodeRegistration(const Entry& entry);
// Strict: no unknown field, right types and ranges, one JSON value.
Result<Entry> DecodeRegistration(std::string_view name, std::string_view text);

struct Event {
  std::string time;  // RFC 3339, UTC
  std::string source;
  std::uint16_t type = kEventError;
  std::uint32_t id = 0;
  std::string message;
  std::string user;  // the sender's SID
};
// One line of the event log (JSON and a line feed).
std::string EncodeEvent(const Event& event);
Result<Event> DecodeEvent(std::string_view line);

}  // namespace tarnvex::scm
