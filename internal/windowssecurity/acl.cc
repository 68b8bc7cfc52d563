/*
 * Applies SDDL access lists to paths: one function parses the string and applies only its DACL,
 * the other vets a folder with lstat and then hands the first a fixed two-entry list built from
 * the process SID.
 */
#include "internal/windowssecurity/acl.h"

#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/security.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::windowssecurity {

Result<void> setWindowsACL(const std::string& path, std::string_view sddl) {
  platform::SecurityDescriptor sd = TV_TRY(platform::ParseSddl(sddl));
  if (!sd.has_dacl) {
    return errors::Fail(
        errors::New("The object identifier does not represent a valid object.").WithWinCode(4312));
  }
  // With owner and group cleared, a string such as "O:SYD:P..." on a file of uid 1000 changes its
  // list but leaves uid 1000 the owner.
  sd.owner.reset();
  sd.group.reset();
  sd.protected_dacl = true;
  return platform::ApplySecurity(path, sd);
}

Result<void> protectEndpointDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Fail(errors::New("VPN identity directory must not be a link"));
  }
  // A folder another account made first stays that account's whatever its
  // access list says: never adopt one.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return errors::Fail(errors::New("VPN identity directory is owned by another account"));
  }
  std::string user = TV_TRY(CurrentUserSID());
  return setWindowsACL(dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + ")");
}

}  // namespace tarnvex::windowssecurity
