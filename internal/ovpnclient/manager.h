// OpenVPN operations on an installed profile. This platform runs no OpenVPN
// component: every operation refuses with one fixed text, so the command line
// and the desktop give the same answer.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>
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
  std::string protocol;
  std::string state;
  std::string device;
  std::string address;
  std::string last_error;
  std::string last_event;
  std::optional<PublicConfig> configuration;

  static codec::FieldList Fields() {
    return {codec::Field<&Status::protocol>("protocol"),
            codec::Field<&Status::state>("state"),
            codec::Field<&Status::device>("device").OmitEmpty(),
            codec::Field<&Status::address>("address").OmitEmpty(),
            codec::Field<&Status::last_error>("last_error").OmitEmpty(),
            codec::Field<&Status::last_event>("last_event").OmitEmpty(),
            codec::Field<&Status::configuration>("configuration").OmitEmpty()};
  }
};

// True for "ovpn-" followed by exactly 12 lowercase hex digits.
bool ValidID(std::string_view id);

// The installed OpenVPN ids: none on this platform, which has no OpenVPN
// state folder.
std::vector<std::string> ListIDs();

Result<void> Install(std::string_view id, std::string_view path, std::string_view sha256);
Result<void> Remove(std::string_view id);
Result<void> Serve(std::stop_token stop, std::string_view id);
// "invalid OpenVPN control request" for a bad id or an action other than
// "status", "up" or "down"; the refusal otherwise.
Result<Status> Control(std::stop_token stop, std::string_view id, std::string_view action);
// "invalid OpenVPN profile" for a bad id; the refusal otherwise.
Result<void> UpdateRoutes(std::string_view id, std::string_view path, std::string_view sha256);

}  // namespace tarnvex::ovpnclient
