// Accounts and their SIDs.
//
//   LocalSystem            S-1-5-18                uid 0
//   Administrators         S-1-5-32-544            gid 0
//   Authenticated Users    S-1-5-11                the "other" class of a file
//   "NT SERVICE\<name>"    S-1-5-80-<SHA-1 rule>   a uid/gid allocated once by the
//                                                  service manager and kept forever
//   a user                 S-1-5-21-A-B-C-<uid>    A-B-C fixed per platform root
//   any other group        S-1-22-2-<gid>          (never a trusted account)
//
// Virtual accounts are kept in a registry file under the platform root,
// written only by root (the service manager). No system user entries are
// created for them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/sid.h"

namespace tarnvex::platform {

// The uid/gid range of virtual service accounts (below the block systemd
// uses for dynamic users).
inline constexpr uid_t kVirtualAccountFirstId = 61000;
inline constexpr uid_t kVirtualAccountLastId = 61183;

struct VirtualAccount {
  std::string service;  // the service name as first registered
  Sid sid;
  uid_t uid = 0;
  gid_t gid = 0;
  bool registered = false;  // the service currently exists
};

// "<root>/Windows/virtual-accounts"
std::string VirtualAccountRegistryPath();

// The machine's domain SID S-1-5-21-A-B-C of this platform root.
Sid MachineDomainSid();

// Account <-> id mapping.
Result<Sid> SidForUid(uid_t uid);
Result<Sid> SidForGid(gid_t gid);
// Errors carry Windows error 1332 when the SID names no account here.
Result<uid_t> UidForSid(const Sid& sid);
Result<gid_t> GidForSid(const Sid& sid);

// Virtual accounts (registry). Allocation needs root; it returns the kept
// account when one exists for the service (marking it registered).
Result<VirtualAccount> AllocateVirtualAccount(std::string_view service);
// Marks the service's account as (no longer) registered; its ids stay.
Result<void> SetVirtualAccountRegistered(std::string_view service, bool registered);
Result<std::vector<VirtualAccount>> ListVirtualAccounts();
Result<std::optional<VirtualAccount>> FindVirtualAccount(const Sid& sid);

// Looks an account name up: "NT AUTHORITY\SYSTEM" (or "SYSTEM",
// "LocalSystem"), "BUILTIN\Administrators", "NT AUTHORITY\Authenticated
// Users", "NT SERVICE\<service>" (only while registered), or a local user
// name, bare or as "<host>\<name>" / ".\<name>". Names compare without regard
// to ASCII case, except user names. Unknown names give an error carrying
// Windows error 1332.
Result<Sid> LookupAccountName(std::string_view name);
// The account name of a SID ("NT AUTHORITY\SYSTEM", "NT SERVICE\<name>", the
// user name, ...), or the 1332 error.
Result<std::string> LookupAccountSid(const Sid& sid);

// The process token: its user (the effective uid) and whether it holds the
// Administrators group enabled (uid 0 or gid 0 as real, effective or saved
// id, or group 0 among its supplementary groups).
Result<Sid> ProcessUserSid();
bool ProcessIsAdministrator();

}  // namespace tarnvex::platform
