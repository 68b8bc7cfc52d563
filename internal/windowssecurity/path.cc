/*
 * Walks from an installed path up to "/", opening each component and testing its owner and access
 * list. The walk ends with an error at the first component that is missing, a link or open to
 * change by an account outside the three SIDs in Trusted. One descriptor serves both the link test
 * and the security read, so both look at the same object.
 */
#include "internal/windowssecurity/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/sid.h"

namespace tarnvex::windowssecurity {

namespace {

bool Trusted(const platform::Sid& sid) {
  const std::string s = sid.String();
  return s == platform::kLocalSystemSid || s == platform::kAdministratorsSid || s == platform::kTrustedInstallerSid;
}

Error WritableByOthers() { return errors::New("installed file writable by non-administrator"); }

}  // namespace

Result<void> checkInstalledSecurity(const platform::SecurityDescriptor& sd, bool directory) {
  // An owner can always rewrite the access list, so it must be trusted too.
  if (!sd.owner || !Trusted(*sd.owner)) return errors::Fail(WritableByOthers());
  if (!sd.has_dacl) return errors::Fail(errors::New("installed path has no DACL"));
  const std::uint32_t write_mask = directory ? kDirectoryWriteCapableMask : kFileWriteCapableMask;
  for (const platform::Ace& ace : sd.dacl) {
    // Deny entries grant nothing. Ignoring them can only make the verdict stricter, since an allow
    // entry is refused even where a deny would cancel it.
    if (ace.type == platform::AceType::kDeny) continue;
    if (ace.type != platform::AceType::kAllow) return errors::Fail(errors::New("unverifiable installed ACE"));
    if (ace.flags & platform::kInheritOnly) continue;
    if ((ace.mask & write_mask) != 0 && !Trusted(ace.sid)) return errors::Fail(WritableByOthers());
  }
  return {};
}

Result<void> TrustedSystemPath(std::string_view path) {
  if (!platform::IsCleanAbsolute(path)) {
    return errors::Fail(errors::New("invalid installed path"));
  }
  // c_str() ends at the first NUL, so "/opt/a\0b" would otherwise be checked as "/opt/a".
  if (path.find('\0') != std::string_view::npos) return errors::Fail(errors::FromErrno(EINVAL));
  std::string component(path);
  while (true) {
    // With O_PATH, O_NOFOLLOW opens a final link itself rather than failing, hence the S_ISLNK
    // test below.
    int raw = ::open(component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return errors::Fail(errors::New("installed path missing or linked"));
    platform::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || S_ISLNK(st.st_mode)) {
      return errors::Fail(errors::New("installed path missing or linked"));
    }
    platform::SecurityDescriptor sd = TV_TRY(platform::ReadSecurityFd(fd.Get(), component));
    TV_CHECK(checkInstalledSecurity(sd, S_ISDIR(st.st_mode)));
    if (component == "/") return {};
    std::size_t slash = component.rfind('/');
    // Goes "/opt/a", "/opt", "/": a slash at index 0 is kept, so the loop ends at the root.
    component.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace tarnvex::windowssecurity
