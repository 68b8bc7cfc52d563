/*
 * Translates between service accounts, SIDs and user ids for the service manager. The platform
 * layer does the lookups; this code chooses by kind of account and makes sure that failed name and
 * SID lookups carry a Windows error code.
 */
#include "internal/scm/accounts.h"

#include "internal/platform/accounts.h"
#include "internal/platform/sid.h"
#include "internal/scm/layout.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm {

Result<std::string> VirtualAccountSid(std::string_view service) {
  auto sid = TV_TRY(platform::VirtualServiceSid(service));
  return sid.String();
}

Result<AccountIds> AccountIdsFor(std::string_view account, std::string_view service) {
  if (IsLocalSystemAccount(account)) return AccountIds{0, 0};
  // An account that is neither LocalSystem nor virtual is refused as a failed logon, before any
  // ids are allocated.
  if (!VirtualAccountService(account)) return errors::Fail(WinError(kErrServiceLogonFailed));
  auto a = TV_TRY(platform::AllocateVirtualAccount(service));
  return AccountIds{a.uid, a.gid};
}

Result<void> SetAccountRegistered(std::string_view service, bool registered) {
  return platform::SetVirtualAccountRegistered(service, registered);
}

Result<std::string> LookupAccountName(std::string_view name) {
  auto sid = platform::LookupAccountName(name);
  // A code set by the platform is kept; 1332 is added only if there is none.
  if (!sid)
    return errors::Fail(sid.error().WinCode() ? sid.error()
                                              : sid.error().WithWinCode(kErrNoneMapped));
  return sid->String();
}

Result<std::string> LookupAccountSid(std::string_view text) {
  auto sid = platform::ParseSid(text);
  // Text that is not a SID gets the same code as an unknown one.
  if (!sid) return errors::Fail(WinError(kErrNoneMapped));
  auto name = platform::LookupAccountSid(*sid);
  if (!name)
    return errors::Fail(name.error().WinCode() ? name.error()
                                               : name.error().WithWinCode(kErrNoneMapped));
  return *name;
}

std::string SidOfUid(uid_t uid) {
  auto sid = platform::SidForUid(uid);
  // A uid without a SID gives an empty string, which callers must handle.
  return sid ? sid->String() : std::string();
}

}  // namespace tarnvex::scm
