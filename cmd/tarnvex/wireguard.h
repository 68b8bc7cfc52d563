// The "wireguard" and "openvpn" words of the engine.
#pragma once

#include <span>
#include <string>

#include "cmd/tarnvex/run.h"
#include "internal/errors/errors.h"

namespace tarnvex::cmd {

errors::Result<void> wireGuardCommand(std::span<const std::string> args, Output& io);
errors::Result<void> openVPNCommand(std::span<const std::string> args, Output& io);

}  // namespace tarnvex::cmd
