// Removal of an installed profile: both services stopped and deleted (the
// manager first), then the profile file moved into "removed-profiles". The
// peer pin, the watermarks and records beside it, the state folder with the
// identity, the logs and the stored secret all stay.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/vpn/runtime_config.h"

namespace tarnvex::vpn {

Result<void> UninstallWindowsProfile(std::string_view profile, std::string_view owner);
// The profile belongs to `owner` and to the fixed service identity.
Result<void> validateWindowsRemovalConfig(std::string_view profile, std::string_view owner,
                                          const std::string& machine_dir, const RuntimeConfig& config);

}  // namespace tarnvex::vpn
