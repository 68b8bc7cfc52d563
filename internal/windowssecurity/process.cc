/*
 * Answers identity questions by comparing SIDs in string form, after testing that a user or
 * account SID has a usable number of sub-authorities. The two Require functions refuse when the
 * identity cannot be read. RequireUnprivilegedProcess gathers two facts and leaves the decision to
 * rejectPrivilegedProcess, which can thus be tested with plain booleans.
 */
#include "internal/windowssecurity/process.h"

#include <unistd.h>

#include "internal/platform/accounts.h"
#include "internal/platform/sid.h"

namespace tarnvex::windowssecurity {

namespace {

Error InspectIdentity() { return errors::New("inspect Windows process identity"); }

// At least one sub-authority is required: "S-1-5" names an authority but no account.
bool ValidSid(const platform::Sid& sid) {
  return !sid.sub.empty() && sid.sub.size() <= platform::kMaxSubAuthorities;
}

}  // namespace

Result<std::string> CurrentUserSID() {
  auto sid = platform::ProcessUserSid();
  // A failed lookup and a malformed SID give the same message; the lookup's own error is not
  // passed on.
  if (!sid || !ValidSid(*sid)) return errors::Fail(InspectIdentity());
  return sid->String();
}

Result<std::string> ResolveAccountSID(std::string_view name) {
  if (name.empty()) return errors::Fail(errors::New("Windows account name is required"));
  auto sid = platform::LookupAccountName(name);
  if (!sid) return errors::Fail(errors::Wrapf(sid.error(), "resolve Windows account {}", errors::Quote(name)));
  if (!ValidSid(*sid)) {
    return errors::Fail(errors::Errorf("Windows account {} has an invalid SID", errors::Quote(name)));
  }
  return sid->String();
}

Result<void> rejectPrivilegedProcess(std::string_view name, bool administrators_member, bool local_system) {
  if (administrators_member || local_system) {
    return errors::Fail(errors::Errorf("{} refuses Administrator or LocalSystem execution", name));
  }
  return {};
}

Result<void> RequireUnprivilegedProcess(std::string_view name) {
  auto admins = platform::ParseSid(platform::kAdministratorsSid);
  if (!admins) return errors::Fail(errors::Wrap("resolve Windows Administrators SID", admins.error()));
  const bool member = platform::ProcessIsAdministrator();
  auto user = platform::ProcessUserSid();
  if (!user || !ValidSid(*user)) return errors::Fail(InspectIdentity());
  const bool system = user->String() == platform::kLocalSystemSid;
  return rejectPrivilegedProcess(name, member, system);
}

Result<void> RequireCurrentUser(std::string_view configured_sid, std::string_view name) {
  // Parsing brings spellings to one form: "s-1-5-80-..." and "S-1-5-0080-..." both compare equal
  // to "S-1-5-80-...".
  auto configured = platform::ParseSid(configured_sid);
  if (!configured || !ValidSid(*configured)) {
    return errors::Fail(errors::New("configured Windows service account has an invalid SID"));
  }
  std::string current = TV_TRY(CurrentUserSID());
  // A process whose real or saved uid differs from its effective one can
  // switch identity, so it is not running as that account alone.
  uid_t ruid, euid, suid;
  // && stops when getresuid fails, so the three ids are compared only once filled in. After
  // setresuid(0, uid, 0) the effective uid is uid but ruid is 0, and the result is false.
  const bool single = ::getresuid(&ruid, &euid, &suid) == 0 && ruid == euid && suid == euid;
  if (!single || configured->String() != current) {
    return errors::Fail(errors::Errorf("{} is not running as its configured service identity", name));
  }
  return {};
}

}  // namespace tarnvex::windowssecurity
