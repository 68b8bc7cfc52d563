#include "internal/windowssecurity/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/platform/fileops.h"
#include "internal/platform/sid.h"

namespace tarnvex::windowssecurity {

namespace {

// The lexical clean form of an absolute path: single separators, no "." or
// ".." elements, no trailing separator.
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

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
    if (ace.type == platform::AceType::kDeny) continue;
    if (ace.type != platform::AceType::kAllow) return errors::Fail(errors::New("unverifiable installed ACE"));
    if (ace.flags & platform::kInheritOnly) continue;
    if ((ace.mask & write_mask) != 0 && !Trusted(ace.sid)) return errors::Fail(WritableByOthers());
  }
  return {};
}

Result<void> TrustedSystemPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || CleanAbsolute(path) != path) {
    return errors::Fail(errors::New("invalid installed path"));
  }
  if (path.find('\0') != std::string_view::npos) return errors::Fail(errors::FromErrno(EINVAL));
  std::string component(path);
  while (true) {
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
    component.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace tarnvex::windowssecurity
