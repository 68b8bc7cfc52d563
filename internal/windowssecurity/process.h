// Who is this process, which SID does an account name stand for, and is the
// process unprivileged or running as its configured service account.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::windowssecurity {

// The canonical SID string of the process user (its effective uid).
// Error: "inspect Windows process identity".
Result<std::string> CurrentUserSID();

// The SID of a local account name, such as "NT SERVICE\<service>".
// Errors: "Windows account name is required", "resolve Windows account %q: %w",
// "Windows account %q has an invalid SID".
Result<std::string> ResolveAccountSID(std::string_view name);

// Succeeds when the process is neither an Administrators member nor
// LocalSystem; `name` labels the caller in the refusal
// "<name> refuses Administrator or LocalSystem execution".
Result<void> RequireUnprivilegedProcess(std::string_view name);

// The decision step of RequireUnprivilegedProcess.
Result<void> rejectPrivilegedProcess(std::string_view name, bool administrators_member, bool local_system);

// Succeeds when the process user is the account the configured SID names
// (compared in canonical form). Errors: "configured Windows service account
// has an invalid SID", CurrentUserSID's error, "<name> is not running as its
// configured service identity".
Result<void> RequireCurrentUser(std::string_view configured_sid, std::string_view name);

}  // namespace tarnvex::windowssecurity
