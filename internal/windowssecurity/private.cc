/*
 * Writes private files with a descriptor built from the current user's SID, and tests the owner
 * and access list of existing files and folders against that user and LocalSystem. The tests work
 * on open descriptors: the path versions open without following links and then call the descriptor
 * versions. The rules differ, as an entry for another account on a file may carry no right at all,
 * while on a folder it may still allow reading.
 */
#include "internal/windowssecurity/private.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/fileops.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::windowssecurity {

namespace {

// The same list as PrivateFileSDDL with an owner in front; a change to one string belongs in the
// other too.
Result<platform::SecurityDescriptor> PrivateDescriptor() {
  std::string user = TV_TRY(CurrentUserSID());
  return platform::ParseSddl("O:" + user + "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")");
}

}  // namespace

Result<std::string> PrivateFileSDDL() {
  std::string user = TV_TRY(CurrentUserSID());
  return "D:P(A;;FA;;;SY)(A;;FA;;;" + user + ")";
}

Result<void> CreatePrivateFile(const std::string& path, std::string_view data) {
  platform::SecurityDescriptor sd = TV_TRY(PrivateDescriptor());
  return platform::WriteFileOnce(path, data, {.mode = 0600, .security = &sd});
}

Result<void> ReplacePrivateFile(const std::string& path, std::string_view data) {
  platform::SecurityDescriptor sd = TV_TRY(PrivateDescriptor());
  return platform::WriteFileAtomic(path, data, {.mode = 0600, .security = &sd});
}

Result<void> CheckPrivateFd(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return errors::Fail(errors::New("private file must be a regular file"));
  }
  const std::string user = TV_TRY(CurrentUserSID());
  auto allowed = [&](const platform::Sid& sid) {
    const std::string s = sid.String();
    return s == user || s == platform::kLocalSystemSid;
  };
  platform::SecurityDescriptor sd = TV_TRY(platform::ReadSecurityFd(fd, name));
  if (!sd.owner || !allowed(*sd.owner)) return errors::Fail(errors::New("private file has an unexpected owner"));
  for (const platform::Ace& ace : sd.dacl) {
    if (ace.type == platform::AceType::kDeny) continue;
    // The type test stands before the inherit-only skip, so an entry of another type is refused
    // here even if it is inherit-only; CheckPrivateFolderFd skips inherit-only entries first.
    if (ace.type != platform::AceType::kAllow) {
      return errors::Fail(errors::New("private file has an unverifiable ACE"));
    }
    if ((ace.flags & platform::kInheritOnly) || ace.mask == 0) continue;
    // Any right counts, even plain read: mode 0640 on a file of uid 1000 is refused.
    if (!allowed(ace.sid)) return errors::Fail(errors::New("private file is accessible to another account"));
  }
  return {};
}

Result<void> CheckPrivateFolderFd(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    // fstat can succeed on something that is not a folder and then sets no errno, so ENOTDIR is
    // given explicitly.
    return errors::Fail(errors::Errorf("private folder {} is missing or a link", path).WithErrno(ENOTDIR));
  }
  const std::string user = TV_TRY(CurrentUserSID());
  auto allowed = [&](const platform::Sid& sid) {
    const std::string s = sid.String();
    return s == user || s == platform::kLocalSystemSid;
  };
  platform::SecurityDescriptor sd = TV_TRY(platform::ReadSecurityFd(fd, path));
  if (!sd.owner || !allowed(*sd.owner)) {
    return errors::Fail(errors::Errorf("private folder {} is owned by another account", path));
  }
  // Rights that change the folder or what it holds. Read rights are left out, so a folder that
  // others can list passes.
  constexpr std::uint32_t kChange = platform::kGenericWrite | platform::kGenericAll | platform::kWriteOwner |
                                    platform::kWriteDac | platform::kDelete | platform::kFileWriteData |
                                    platform::kFileAppendData | platform::kFileDeleteChild;
  for (const platform::Ace& ace : sd.dacl) {
    if (ace.type == platform::AceType::kDeny || (ace.flags & platform::kInheritOnly)) continue;
    if (ace.type != platform::AceType::kAllow || ((ace.mask & kChange) != 0 && !allowed(ace.sid))) {
      return errors::Fail(errors::Errorf("private folder {} is writable by another account", path));
    }
  }
  return {};
}

Result<void> CheckPrivateFolder(const std::string& path) {
  int raw = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    // Saved first, because building the message may overwrite errno.
    int e = errno;
    return errors::Fail(errors::Errorf("private folder {} is missing or a link", path).WithErrno(e));
  }
  platform::UniqueFd fd(raw);
  return CheckPrivateFolderFd(fd.Get(), path);
}

Result<std::string> ReadPrivateFile(const std::string& path, std::size_t max_bytes) {
  platform::UniqueFd fd = TV_TRY(platform::OpenNoFollow(path));
  // Check and read share one descriptor, so swapping the path between them does not change which
  // file is read.
  TV_CHECK(CheckPrivateFd(fd.Get(), path));
  return platform::ReadFdBounded(fd.Get(), max_bytes, path);
}

}  // namespace tarnvex::windowssecurity
