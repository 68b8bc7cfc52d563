#include "internal/keystore/keystore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "internal/codec/encoding.h"
#include "internal/crypto/random.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::keystore {

namespace {

using errors::Error;
using errors::Fail;
using errors::New;

// Removes a temporary file on every way out.
struct TempFile {
  std::string path;
  platform::UniqueFd fd;
  ~TempFile() {
    fd.Reset();
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The vault's temporaries: a writer holds a lock (flock) on its own from
// its creation until it has been linked in.
constexpr std::string_view kItemTemporary = ".item-";

Result<bool> IsLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::PathError("lstat", path, errno));
  return S_ISLNK(st.st_mode);
}

Result<std::string> UserSID() {
  return windowssecurity::CurrentUserSID();
}

// Gives `path` (or, when fd >= 0, the open file) the protected access list
// of `sddl` and the current user as owner.
Result<void> ApplyProtection(const std::string& path, int fd, bool directory) {
  if (fd < 0) {
    if (TV_TRY(IsLink(path))) return Fail(New("key store path must not be a reparse point"));
  }
  const std::string user = TV_TRY(UserSID());
  const std::string flags = directory ? "OICI" : "";
  platform::SecurityDescriptor sd = TV_TRY(platform::ParseSddl(
      "O:" + user + "D:P(A;" + flags + ";FA;;;SY)(A;" + flags + ";FA;;;" + user + ")"));
  if (fd >= 0) return platform::ApplySecurityFd(fd, sd, path);
  return platform::ApplySecurity(path, sd);
}

// The protection check: owner the current user or LocalSystem, an access
// list that admits nobody else.
Result<void> CheckProtection(const std::string& path, int fd) {
  if (TV_TRY(IsLink(path))) return Fail(New("key store path must not be a reparse point"));
  const std::string user = TV_TRY(UserSID());
  auto trusted = [&](const platform::Sid& sid) {
    const std::string s = sid.String();
    return s == user || s == platform::kLocalSystemSid;
  };
  auto sd = fd >= 0 ? platform::ReadSecurityFd(fd, path) : platform::ReadSecurity(path);
  if (!sd || !sd->owner || !trusted(*sd->owner)) return Fail(New("secret has an unexpected owner"));
  if (!sd->has_dacl || sd->dacl.empty()) return Fail(New("secret lacks a private DACL"));
  for (const platform::Ace& ace : sd->dacl) {
    if (ace.type == platform::AceType::kDeny) continue;
    if (ace.type != platform::AceType::kAllow) return Fail(New("secret has an unverifiable ACE"));
    if ((ace.flags & platform::kInheritOnly) != 0 || ace.mask == 0) continue;
    if (!trusted(ace.sid)) return Fail(New("secret is accessible to another identity"));
  }
  return {};
}

// A vault item's text is the secret itself: unpadded standard base64, made
// and read in memory for secrets, never in ordinary memory.
crypto::SecretBuffer RawBase64(std::span<const std::uint8_t> data) {
  crypto::SecretBuffer out(codec::Base64EncodedLen(data.size(), codec::Base64Padding::kUnpadded));
  codec::Base64EncodeTo(data, codec::Base64Padding::kUnpadded,
                        std::span(reinterpret_cast<char*>(out.data()), out.size()));
  return out;
}

Result<crypto::SecretBuffer> DecodeRawBase64(std::span<const std::uint8_t> text) {
  crypto::SecretBuffer out(codec::Base64DecodedMaxLen(text.size()));
  const std::size_t n = TV_TRY(codec::Base64DecodeTo(codec::AsText(text), codec::Base64Padding::kUnpadded, out.span()));
  if (n != out.size()) return Fail(New("illegal base64 data"));  // never for valid unpadded text
  return out;
}

}  // namespace

const errors::Error& ErrSecretNotFound() {
  static const Error err = New("secret not found");
  return err;
}

Result<void> ValidateRef(std::string_view ref) {
  if (ref.empty() || ref.size() > 128) return Fail(New("invalid secret reference length"));
  std::size_t i = 0;
  while (i < ref.size()) {
    codec::DecodedRune r = codec::DecodeRune(ref.substr(i));
    char32_t c = r.rune;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) {
      std::string shown;
      codec::AppendRune(shown, c);
      // Go's %q of a rune: a single-quoted character literal.
      std::string q = errors::Quote(shown);
      q.front() = '\'';
      q.back() = '\'';
      if (shown == "'") q = "'\\''";
      if (shown == "\"") q = "'\"'";
      return Fail(errors::Errorf("invalid character {} in secret reference", q));
    }
    i += r.size;
  }
  return {};
}

// ---- FileStore --------------------------------------------------------------

Result<std::string> FileStore::Path(std::string_view ref) const {
  TV_CHECK(ValidateRef(ref));
  if (Dir.empty()) return Fail(New("empty key store directory"));
  std::string p = Dir;
  if (p.back() != '/') p += '/';
  return p + std::string(ref) + std::string(kSecretFileSuffix);
}

Result<void> FileStore::Put(std::string_view ref, std::span<const std::uint8_t> value) const {
  const std::string path = TV_TRY(Path(ref));
  if (value.empty() || value.size() > kMaxFileSecret) return Fail(New("invalid secret size"));
  if (auto r = platform::MkdirAll(Dir, 0700); !r) return Fail(errors::Wrap("create key store", r.error()));

  auto protect_dir = [&]() -> Result<void> {
    struct stat st {};
    if (::lstat(Dir.c_str(), &st) != 0) return Fail(errors::PathError("lstat", Dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(New("key store path is not a directory"));
    // A folder another account made first is never adopted.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      return Fail(New("key store directory is owned by another account"));
    return ApplyProtection(Dir, -1, true);
  };
  if (auto r = protect_dir(); !r)
    return Fail(errors::Wrap("protect key store directory", r.error()));

  TempFile tmp;
  {
    std::string tmpl = Dir + (Dir.back() == '/' ? "" : "/") + ".secret-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
      return Fail(errors::Wrap("create temporary secret", errors::PathError("open", tmpl, errno)));
    tmp.path = tmpl;
    tmp.fd.Reset(fd);
  }
  if (auto r = ApplyProtection(tmp.path, tmp.fd.Get(), false); !r) {
    return Fail(errors::Wrap("protect temporary secret", r.error()));
  }
  if (auto r = platform::WriteAll(tmp.fd.Get(), codec::AsText(value), tmp.path); !r)
    return Fail(errors::Wrap("write secret", r.error()));
  if (::fsync(tmp.fd.Get()) != 0)
    return Fail(errors::Wrap("sync secret", errors::FromErrno(errno)));
  if (::close(tmp.fd.Release()) != 0)
    return Fail(errors::Wrap("close secret", errors::FromErrno(errno)));
  if (auto r = platform::MoveNoReplace(tmp.path, path); !r)
    return Fail(errors::Wrap("commit secret", r.error()));
  return {};
}

Result<crypto::SecretBuffer> FileStore::Get(std::string_view ref) const {
  const std::string path = TV_TRY(Path(ref));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(ErrSecretNotFound());
    return Fail(errors::Wrap("stat secret", errors::PathError("lstat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(New("stored secret must be a regular file"));
  // Check and read the very file that was examined.
  auto fd = platform::OpenNoFollow(path);
  if (!fd) return Fail(errors::Wrap("read secret", fd.error()));
  struct stat fst {};
  if (::fstat(fd->Get(), &fst) != 0 || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
    return Fail(New("stored secret must be a regular file"));
  }
  if (auto r = CheckProtection(path, fd->Get()); !r) {
    return Fail(errors::Wrapf(r.error(), "secret {} protection", errors::Quote(ref)));
  }
  if (auto r = CheckProtection(Dir, -1); !r)
    return Fail(errors::Wrap("key store directory protection", r.error()));
  auto data = platform::ReadFdBounded(fd->Get(), kMaxFileSecret, path);
  if (!data) {
    if (data.error().Errno() == EFBIG) return Fail(New("stored secret has invalid size"));
    return Fail(errors::Wrap("read secret", data.error()));
  }
  if (data->empty()) return Fail(New("stored secret has invalid size"));
  crypto::SecretBuffer out(codec::AsBytes(*data));
  crypto::Wipe(data->data(), data->size());
  return out;
}

Result<void> FileStore::Delete(std::string_view ref) const {
  const std::string path = TV_TRY(Path(ref));
  // Removed in the store's own folder, as Put makes it: never through a
  // link, never in a folder another account made.
  platform::UniqueFd dir(::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    if (errno == ENOENT) return Fail(ErrSecretNotFound());
    if (errno == ELOOP || errno == ENOTDIR) return Fail(New("key store path is not a directory"));
    return Fail(errors::PathError("open", Dir, errno));
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return Fail(errors::PathError("stat", Dir, errno));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return Fail(New("key store directory is owned by another account"));
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (::unlinkat(dir.Get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return Fail(ErrSecretNotFound());
    return Fail(errors::PathError("remove", path, errno));
  }
  return {};
}

// ---- PlatformStore -----------------------------------------------------------

namespace {

// The vault root is root's and writable by nobody else: each account's
// folder in it is made by root (the account itself when it is root, the
// service manager for service accounts), so no account can make another's
// first. Root makes the root when it is missing (with the platform root
// above it on a fresh machine) and closes a root left open to all.
Result<void> CheckVaultRoot(const std::string& root, bool create) {
  if (create && ::geteuid() == 0) {
    if (auto r = platform::MkdirAll(root, 0755); !r) return Fail(r.error());
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Fail(errors::PathError("lstat", root, errno));
  if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) != 0 && create && ::geteuid() == 0) {
    if (::chmod(root.c_str(), 0755) != 0) return Fail(errors::PathError("chmod", root, errno));
    st.st_mode &= ~static_cast<mode_t>(07022);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) {
    return Fail(New("credential vault root is not a trusted folder"));
  }
  return {};
}

// The account's own folder: a real folder owned by the account, 0700.
Result<void> CheckVaultDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(errors::PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(New("credential vault is not private to its account"));
  }
  return {};
}

// Moves a vault folder another account made aside, to "<dir>.refused-<inode>"
// or, when that name is taken too (it may have been planted as well), to a
// fresh name with a random part; never onto anything that exists.
Result<void> SetAside(const std::string& dir, ino_t inode) {
  std::string aside = fmt::format("{}.refused-{}", dir, inode);
  int err = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) {
      std::array<std::uint8_t, 8> random{};
      TV_CHECK(crypto::RandomBytes(random));
      aside = fmt::format("{}.refused-{}-{:02x}", dir, inode, fmt::join(random, ""));
    }
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    err = errno;
    if (err != EEXIST) break;
  }
  return Fail(errors::Errorf(
      "credential vault {} was made by another account and could not be moved aside ({}): remove it",
      dir, std::strerror(err)));
}

// Service accounts have no home: their vaults are in the vault root.
bool IsServiceAccount(uid_t uid) {
  return uid >= platform::kVirtualAccountFirstId && uid <= platform::kVirtualAccountLastId;
}

// An ordinary account's home folder, from the account database.
Result<std::string> HomeOf(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
    return Fail(errors::Errorf("credential vault: account {} has no home folder", uid));
  }
  std::string home = platform::CleanPath(pw.pw_dir);
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return Fail(errors::Errorf(
        "credential vault: the home folder {} of account {} is missing or not the account's", home,
        uid));
  }
  return home;
}

// Creates the running account's vault folder when it is missing.
Result<void> MakeVaultDir(const std::string& dir) {
  const uid_t uid = ::geteuid();
  if (uid == 0) {
    TV_CHECK(CheckVaultRoot(PlatformStore::VaultRoot(), true));
    return PlatformStore::PrepareAccountVault(0, 0);
  }
  if (IsServiceAccount(uid)) {
    if (::access(dir.c_str(), F_OK) != 0) {
      return Fail(errors::Errorf(
          "credential vault {} of this service account is missing: the service manager makes it "
          "when it starts the service",
          dir));
    }
    return {};
  }
  return platform::MkdirAll(dir, 0700);
}

// An item file: a regular file (never a link) owned by the account, 0600.
Result<void> CheckItem(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errors::FromErrno(errno));
  if (!S_ISREG(st.st_mode)) return Fail(New("credential item must be a regular file"));
  if (st.st_uid != ::geteuid()) return Fail(New("credential item has an unexpected owner"));
  if ((st.st_mode & 077) != 0) return Fail(New("credential item is accessible to another account"));
  return {};
}

Result<std::string> ItemPath(std::string_view ref) {
  return TV_TRY(PlatformStore::VaultDir()) + "/" + PlatformStore::Target(ref);
}

}  // namespace

std::string PlatformStore::Target(std::string_view ref) {
  return std::string(kCredentialService) + ":" + std::string(ref);
}

std::string PlatformStore::VaultRoot() {
  return platform::Root() + "/Credentials";
}

Result<std::string> PlatformStore::VaultDir() {
  const uid_t uid = ::geteuid();
  if (uid == 0 || IsServiceAccount(uid)) {
    return VaultRoot() + "/" + TV_TRY(windowssecurity::CurrentUserSID());
  }
  return TV_TRY(HomeOf(uid)) + "/" + std::string(kUserVaultFolder);
}

Result<void> PlatformStore::PrepareAccountVault(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return Fail(New("only root prepares credential vaults"));
  const std::string root = VaultRoot();
  TV_CHECK(CheckVaultRoot(root, true));
  platform::Sid sid = TV_TRY(platform::SidForUid(uid));
  const std::string dir = root + "/" + sid.String();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0) return {};
    // Made by another account while the root was open to all: moved aside,
    // never used.
    TV_CHECK(SetAside(dir, st.st_ino));
  } else if (errno != ENOENT) {
    return Fail(errors::PathError("lstat", dir, errno));
  }
  // Made root's and private first, then given to the account.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::PathError("mkdir", dir, errno));
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Fail(errors::PathError("open", dir, errno));
  platform::UniqueFd fd(raw);
  if (::fstat(raw, &st) != 0 || st.st_uid != 0) return Fail(New("credential vault is not private to its account"));
  if (::fchmod(raw, 0700) != 0 || ::fchown(raw, uid, gid) != 0) return Fail(errors::PathError("chown", dir, errno));
  return {};
}

Result<void> PlatformStore::RemoveDeadTemporaries(std::string_view sid) {
  if (::geteuid() != 0) return Fail(New("only root cleans another account's credential vault"));
  const platform::Sid account = TV_TRY(platform::ParseSid(sid));
  const uid_t uid = TV_TRY(platform::UidForSid(account));
  const std::string root = VaultRoot();
  const std::string dir = root + "/" + account.String();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::PathError("lstat", dir, errno));
  }
  TV_CHECK(CheckVaultRoot(root, false));
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return Fail(New("credential vault is not private to its account"));
  platform::RemoveTemporaries(dir, kItemTemporary, platform::Temporaries::kUnlocked);
  return {};
}

Result<void> PlatformStore::Put(std::string_view ref, std::span<const std::uint8_t> value) const {
  TV_CHECK(ValidateRef(ref));
  const crypto::SecretBuffer blob = RawBase64(value);
  if (value.empty() || blob.size() > kMaxPlatformBlob) return Fail(New("invalid secret size"));
  const std::string path = TV_TRY(ItemPath(ref));
  const std::string dir = path.substr(0, path.find_last_of('/'));

  // Look-up.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    return Fail(errors::Errorf("secret {} already exists", errors::Quote(ref)));
  if (errno != ENOENT && errno != ENOTDIR) {
    return Fail(
        errors::Wrap("check Windows Credential Manager", errors::PathError("lstat", path, errno)));
  }

  // Write: a complete private file in the account's vault, published by a
  // move that never replaces an existing item.
  auto store = [&]() -> Result<void> {
    TV_CHECK(MakeVaultDir(dir));
    TV_CHECK(CheckVaultDir(dir));
    // The temporaries no writer holds: those of writes killed before their link.
    platform::RemoveTemporaries(dir, kItemTemporary, platform::Temporaries::kUnlocked);
    TempFile tmp;
    // Locked until this write ends; a temporary that another write's
    // clean-up took before it was locked is made again.
    platform::UniqueFd hold;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      std::string tmpl = dir + "/" + std::string(kItemTemporary) + "XXXXXX";
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) return Fail(errors::PathError("open", tmpl, errno));
      tmp.path = tmpl;
      tmp.fd.Reset(fd);
      hold.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      struct stat mine {}, named {};
      if (!hold.Valid() || ::flock(hold.Get(), LOCK_EX) != 0) return Fail(errors::PathError("lock", tmpl, errno));
      if (::fstat(fd, &mine) != 0 || ::lstat(tmpl.c_str(), &named) != 0 || mine.st_ino != named.st_ino) {
        tmp.path.clear();
        tmp.fd.Reset();
        fd = -1;
      }
    }
    if (fd < 0) return Fail(errors::PathError("open", dir + "/" + std::string(kItemTemporary), EEXIST));
    if (::fchmod(fd, 0600) != 0) return Fail(errors::FromErrno(errno));
    TV_CHECK(platform::WriteAll(
        fd, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), tmp.path));
    if (::fsync(fd) != 0) return Fail(errors::FromErrno(errno));
    if (::close(tmp.fd.Release()) != 0) return Fail(errors::FromErrno(errno));
    // Moved to its name without replacing anything there; no copy stays
    // under the temporary's name once the item is in place.
    TV_CHECK(platform::MoveNoReplace(tmp.path, path));
    tmp.path.clear();
    return {};
  };
  if (auto r = store(); !r) {
    if (r.error().Errno() == EEXIST)
      return Fail(errors::Errorf("secret {} already exists", errors::Quote(ref)));
    return Fail(errors::Wrap("store secret in Windows Credential Manager", r.error()));
  }
  return {};
}

Result<crypto::SecretBuffer> PlatformStore::Get(std::string_view ref) const {
  TV_CHECK(ValidateRef(ref));
  const std::string path = TV_TRY(ItemPath(ref));
  auto read = [&]() -> Result<crypto::SecretBuffer> {
    platform::UniqueFd fd = TV_TRY(platform::OpenNoFollow(path));
    TV_CHECK(CheckItem(fd.Get()));
    TV_CHECK(CheckVaultDir(path.substr(0, path.find_last_of('/'))));
    // One byte more than an item may hold tells an oversized item apart.
    crypto::SecretBuffer text(kMaxPlatformBlob + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(errors::PathError("read", path, errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > kMaxPlatformBlob) return Fail(errors::PathError("read", path, EFBIG));
    crypto::SecretBuffer exact(text.span().first(got));
    return exact;
  };
  auto blob = read();
  if (!blob) {
    if (blob.error().Errno() == ENOENT || blob.error().Errno() == ENOTDIR)
      return Fail(ErrSecretNotFound());
    if (blob.error().Errno() == EFBIG)
      return Fail(New("Windows Credential Manager item is corrupt"));
    return Fail(errors::Wrap("read secret from Windows Credential Manager", blob.error()));
  }
  auto value = DecodeRawBase64(blob->span());
  if (!value || value->empty()) return Fail(New("Windows Credential Manager item is corrupt"));
  return std::move(*value);
}

Result<void> PlatformStore::Delete(std::string_view ref) const {
  TV_CHECK(ValidateRef(ref));
  const std::string path = TV_TRY(ItemPath(ref));
  const std::string dir = path.substr(0, path.find_last_of('/'));
  auto remove = [&]() -> Result<void> {
    TV_CHECK(CheckVaultDir(dir));
    if (::unlink(path.c_str()) != 0) return Fail(errors::PathError("remove", path, errno));
    return platform::SyncDir(dir);
  };
  if (auto r = remove(); !r) {
    if (r.error().Errno() == ENOENT || r.error().Errno() == ENOTDIR)
      return Fail(ErrSecretNotFound());
    return Fail(errors::Wrap("delete secret from Windows Credential Manager", r.error()));
  }
  return {};
}

}  // namespace tarnvex::keystore
