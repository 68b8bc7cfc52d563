// The accounts services run under, as the service manager sees them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::scm {

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The ids a registration's account runs under: root for LocalSystem, the
// kept ids of "NT SERVICE\<service>" (allocated on first use). Root only.
Result<AccountIds> AccountIdsFor(std::string_view account, std::string_view service);
// Marks a virtual account as belonging to a registered service (or not).
Result<void> SetAccountRegistered(std::string_view service, bool registered);
// The SID of "NT SERVICE\<service>".
Result<std::string> VirtualAccountSid(std::string_view service);
// Account name -> SID and back, as the platform resolves them (1332 when
// unknown).
Result<std::string> LookupAccountName(std::string_view name);
Result<std::string> LookupAccountSid(std::string_view sid);
// The SID of a caller's uid.
std::string SidOfUid(uid_t uid);

}  // namespace tarnvex::scm
