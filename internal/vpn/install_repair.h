// Repair of an activated profile: re-creates missing service registrations
// from the approved profile, refuses registrations that differ, and starts
// the manager until its control pipe answers. It never creates or changes
// an identity, a profile file or a state folder.
#pragma once

#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"

namespace tarnvex::vpn {

Result<void> RepairWindowsInstalled(std::string_view profile, std::string_view owner);
// An error when the manager still lists `name` although its registry key is
// gone (or the check itself fails).
Result<void> staleWindowsServiceRegistration(scm::Manager& manager, std::string_view name);
// The exact registered form of a profile service of `kind` ("engine" or
// "manager"; the manager may carry a trailing " --auto-up") with a trusted
// executable. Errors: "unexpected VPN service command" or the path check's.
Result<void> validateRepairServiceCommand(std::string_view line, std::string_view profile, std::string_view kind);

}  // namespace tarnvex::vpn
