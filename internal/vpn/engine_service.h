// The engine service of one installed profile: run unprivileged under the
// profile's own account, it opens sessions to the pinned server and pumps
// their packets through the packet pipe to the network manager, renewing
// each session with a fresh handshake, until the service is stopped.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::vpn {

class ServiceLog;

// No error after a stop; an error when the service must end. `ready` is
// called once the engine has started: its identity loaded and its audit
// key stored.
Result<void> WindowsEngine(std::stop_token stop, const std::string& config_path, std::string_view profile,
                           ServiceLog* log, const std::function<void()>& ready = {});

}  // namespace tarnvex::vpn
