// OpenVPN operations on an installed profile. This platform runs no OpenVPN
// component: every operation refuses with one fixed text, so the command line
// and the desktop give the same answer.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/ovpnclient/config.h"

namespace tarnvex::ovpnclient {

inline constexpr std::string_view kUnavailable =
    "OpenVPN 系统组件尚未在此平台启用；现有原生和 WireGuard 连接不受影响";

// The refusal every system operation returns; callers may test for it with
// errors::Is.
const Error& ErrUnavailable();

// The state of one OpenVPN profile; never filled on this platform.
struct Status {
  std::string protocol;                        // "protocol"
  std::string state;                           // "state"
  std::string device;                          // "device", omitted when empty
  std::string address;                         // "address", omitted when empty
  std::string last_error;                      // "last_error", omitted when empty
  std::string last_event;                      // "last_event", omitted when empty
  std::optional<PublicConfig> configuration;   // "configuration", omitted when absent
};

// True for "ovpn-" followed by exactly 12 lowercase hex digits.
bool ValidID(std::string_view id);

Result<void> Install(std::string_view id, std::string_view path, std::string_view sha256);
Result<void> Remove(std::string_view id);
Result<void> Serve(std::stop_token stop, std::string_view id);
// "invalid OpenVPN control request" for a bad id or an action other than
// "status", "up" or "down"; the refusal otherwise.
Result<Status> Control(std::stop_token stop, std::string_view id, std::string_view action);
// "invalid OpenVPN profile" for a bad id; the refusal otherwise.
Result<void> UpdateRoutes(std::string_view id, std::string_view path, std::string_view sha256);

}  // namespace tarnvex::ovpnclient
