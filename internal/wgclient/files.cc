/*
 * Turns a profile id into its paths and names, and guards the file work done on them. Reads pass
 * through openRegular into readInput, which caps the size. Ownership checks climb from a path to
 * the root, and replacements are written beside the records before being renamed into place. The
 * id is joined in unchanged, so callers must validate it first, as Install and ReadInstalled do
 * with ValidID.
 */
#include "internal/wgclient/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/windowssecurity/acl.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::wgclient {
namespace {

std::string Installation() { return platform::ProgramFiles() + "/SolvenorVPN"; }

}  // namespace

std::string StateDir() { return Installation() + "/wireguard-state"; }
std::string RecordPath(std::string_view id) { return StateDir() + "/" + std::string(id) + ".json"; }
std::string IntentPath(std::string_view id) { return RecordPath(id) + ".intent"; }
std::string RouteLockPath(std::string_view id) { return RecordPath(id) + ".routes.lock"; }
std::string RetiredPath(std::string_view id) { return RecordPath(id) + ".retired"; }
std::string ProgramDir(std::string_view id) { return Installation() + "/wireguard/" + std::string(id); }
std::string ShippedWintunPath() { return platform::ProgramFiles() + "/Solvenor Secure Connect/wintun.dll"; }
std::string ServiceName(std::string_view id) { return "CorvaneWireGuard-" + std::string(id); }
std::string PipeName(std::string_view id) {
  return "\\\\.\\pipe\\trevlon-corvane-wireguard-" + std::string(id);
}

Result<void> requireAdmin() {
  if (!platform::ProcessIsAdministrator())
    return errors::Fail(errors::New("WireGuard system installation requires administrator authentication"));
  return {};
}

Result<void> validateOwner(std::string_view sid) {
  auto parsed = platform::ParseSid(sid);
  // The round trip through the parser refuses text that parses but is spelled differently from the
  // SID's own string form.
  if (!parsed || parsed->String() != sid) return errors::Fail(errors::New("invalid WireGuard owner SID"));
  return {};
}

Result<platform::UniqueFd> openRegular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New("WireGuard input must be regular"));
  return platform::OpenNoFollow(path);
}

Result<std::string> readInput(const std::string& path, std::size_t bound) {
  platform::UniqueFd fd = TV_TRY(openRegular(path));
  struct stat st {};
  // The descriptor is checked again because the path may have been swapped between lstat and open;
  // this result describes the very file being read.
  if (::fstat(fd.Get(), &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > bound)
    return errors::Fail(errors::New("invalid WireGuard input file"));
  // The spare byte exposes a file that grows after fstat. With bound 16 the buffer holds 17 bytes:
  // a file now 20 bytes long fills all 17 and is refused, while one of exactly 16 stops at end of
  // file and passes.
  std::string data(bound + 1, '\0');
  std::size_t used = 0;
  while (used < data.size()) {
    ssize_t n = ::read(fd.Get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::PathError("read", path, errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > bound) return errors::Fail(errors::New("WireGuard input exceeds bound"));
  data.resize(used);
  return data;
}

Result<void> protectedFile(const std::string& path) {
  TV_CHECK(windowssecurity::TrustedSystemPath(path));
  std::string component = platform::CleanPath(path);
  while (true) {
    struct stat st {};
    if (::lstat(component.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", component, errno));
    if (S_ISLNK(st.st_mode)) return errors::Fail(errors::New("reparse point refused"));
    platform::SecurityDescriptor sd = TV_TRY(platform::ReadSecurity(component));
    // A missing owner becomes an empty string, which matches none of the accepted SIDs and so is
    // refused.
    const std::string owner = sd.owner ? sd.owner->String() : "";
    if (owner != platform::kLocalSystemSid && owner != platform::kAdministratorsSid &&
        owner != platform::kTrustedInstallerSid)
      return errors::Fail(errors::New("WireGuard system file has untrusted owner"));
    if (component == "/") return {};
    std::size_t slash = component.rfind('/');
    // Climbs one folder: "/a/b" becomes "/a", then "/", where the slash at index 0 is kept so that
    // the root is checked too before the loop returns.
    component.resize(slash == 0 ? 1 : slash);
  }
}

Result<void> trustedSelf() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned count.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return errors::Fail(errors::PathError("readlink", "/proc/self/exe", errno));
  return protectedFile(std::string(buf, static_cast<std::size_t>(n)));
}

Result<void> setACL(const std::string& path, bool inherit, bool users) {
  const std::string f = inherit ? "OICI" : "";
  std::string sddl = "D:P(A;" + f + ";FA;;;SY)(A;" + f + ";FA;;;BA)";
  // This entry carries no inheritance flags, so even with inherit set, children don't receive the
  // Users access.
  if (users) sddl += "(A;;GRGX;;;BU)";
  return windowssecurity::setWindowsACL(path, sddl);
}

Result<void> writeExclusive(const std::string& path, std::string_view data) {
  return platform::WriteFileOnce(path, data, platform::CreateOptions{.mode = 0600});
}

Result<void> replaceProtected(std::string_view prefix, const std::string& target, std::string_view data) {
  // One generator per thread needs no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  platform::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
    tmp = StateDir() + "/" + std::string(prefix) + std::to_string(rng() % 10000000000ull);
    // O_EXCL makes an existing name fail with EEXIST, which draws another number, up to 16 tries;
    // other errors end the call at once.
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) fd.Reset(raw);
    else if (errno != EEXIST) return errors::Fail(errors::PathError("open", tmp, errno));
  }
  if (!fd.Valid()) return errors::Fail(errors::PathError("open", tmp, EEXIST));
  auto result = [&]() -> Result<void> {
    // Access is narrowed while the file is still empty, so the data is never in it under the wider
    // ACL.
    TV_CHECK(setACL(tmp, false, false));
    TV_CHECK(platform::WriteAll(fd.Get(), data, tmp));
    // Flushing before the rename keeps a crash from leaving the target name on incomplete data.
    if (::fsync(fd.Get()) != 0) return errors::Fail(errors::PathError("sync", tmp, errno));
    // Release gives up ownership first, so the destructor can't close the same descriptor twice.
    if (::close(fd.Release()) != 0) return errors::Fail(errors::PathError("close", tmp, errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return errors::Fail(errors::PathError("rename", tmp, errno));
    return {};
  }();
  if (!result) ::unlink(tmp.c_str());
  return result;
}

// Install compares this text directly with the digest it is given, so an uppercase digest doesn't
// match.
std::string Sha256Hex(std::string_view data) { return codec::HexEncode(crypto::Sha256(codec::AsBytes(data))); }

}  // namespace tarnvex::wgclient
