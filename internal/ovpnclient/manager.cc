#include "internal/ovpnclient/manager.h"

namespace tarnvex::ovpnclient {

using errors::Fail;

const Error& ErrUnavailable() {
  static const Error e = errors::New(std::string(kUnavailable));
  return e;
}

bool ValidID(std::string_view id) {
  if (id.size() != 17 || !id.starts_with("ovpn-")) return false;
  for (char c : id.substr(5)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string> ListIDs() { return {}; }

Result<void> Install(std::string_view, std::string_view, std::string_view) {
  return Fail(ErrUnavailable());
}

Result<void> Remove(std::string_view) {
  return Fail(ErrUnavailable());
}

Result<void> Serve(std::stop_token, std::string_view) {
  return Fail(ErrUnavailable());
}

Result<Status> Control(std::stop_token, std::string_view id, std::string_view action) {
  if (!ValidID(id) || (action != "status" && action != "up" && action != "down")) {
    return Fail(errors::New("invalid OpenVPN control request"));
  }
  return Fail(ErrUnavailable());
}

Result<void> UpdateRoutes(std::string_view id, std::string_view, std::string_view) {
  if (!ValidID(id)) return Fail(errors::New("invalid OpenVPN profile"));
  return Fail(ErrUnavailable());
}

}  // namespace tarnvex::ovpnclient
