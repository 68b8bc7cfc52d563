// Removal of an installed profile: both services stopped and deleted (the
// manager first), then the profile file moved into "removed-profiles". The
// peer pin, the watermarks and records beside it, the state folder with the
// identity, the logs and the stored secret all stay.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

// A profile with no profile file and a prepared record (an enrollment never
// completed) is removed likewise: the record's owner must be `owner`, the
// engine service the enrollment (or bootstrap) kind of the profile; nothing
// is moved, the record stays.
Result<void> UninstallWindowsProfile(std::string_view profile, std::string_view owner);
// Stops `svc` unless it is stopped (a stop refused because the service is
// no longer active is fine), waits at most 20 s for the stop, and deletes
// it. Errors: the manager's, "profile service has not stopped;
// configuration retained".
Result<void> stopAndDeleteProfileService(scm::Service& svc);
// The profile belongs to `owner` and to the fixed service identity.
Result<void> validateWindowsRemovalConfig(std::string_view profile, std::string_view owner,
                                          const std::string& machine_dir, const RuntimeConfig& config);

}  // namespace tarnvex::vpn
