/*
 * Implements file reading, creation, replacement, moving and locking on top of raw Linux calls,
 * with each failure turned into an error that carries the errno. Both whole-file writers follow
 * one path: a randomly named temporary beside the target gets its mode and security, then the
 * data, then a flush, and only then the target's name, after which the folder is flushed. They
 * differ in the last move, which either replaces the target or refuses to. Descriptors are held by
 * UniqueFd, so early returns close them, and a FileLock lasts as long as its descriptor stays
 * open.
 */
#include "internal/platform/fileops.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "internal/platform/security.h"

namespace tarnvex::platform {

// The source gives up its descriptor before the old one here is closed, so exactly one object ends
// up owning it.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

UniqueFd::~UniqueFd() { Reset(); }

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes the held descriptor before taking the new one, so the caller must not pass the descriptor
// already held. With the default of -1 it just closes.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result can be opened as a folder in
// each case.
std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the folder of `path` passes a default access list to new files;
// the creation mode then already combined with it (and no umask applied).
bool InheritsAccessList(const std::string& path) {
  // A folder without a default list yields an empty list rather than null, hence the entry count.
  // Null means the query failed, for instance on a file system without access lists, and counts as
  // not inheriting.
  acl_t def = acl_get_file(DirOf(path).c_str(), ACL_TYPE_DEFAULT);
  if (def == nullptr) return false;
  const bool inherits = acl_entries(def) > 0;
  acl_free(def);
  return inherits;
}

// Gives a freshly created file its final mode and security. The mode is set
// exactly (whatever the umask) unless the folder's inherited access list
// governs the new file.
Result<void> Finish(int fd, const std::string& path, const CreateOptions& options) {
  // On a file with an extended access list, chmod would rewrite the list's mask through the group
  // bits, so an inherited list is left alone. The explicit security comes second so that this
  // chmod cannot disturb it.
  if (!InheritsAccessList(path) && ::fchmod(fd, options.mode) != 0) {
    return errors::Fail(errors::PathError("chmod", path, errno));
  }
  if (options.security != nullptr) TV_CHECK(ApplySecurityFd(fd, *options.security, path));
  return {};
}

std::string RandomSuffix() {
  // One generator per thread avoids a lock. Uniqueness does not rest on it: a forked child may
  // repeat its parent's names, and the exclusive create with retry in the writers settles such
  // clashes.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace

Result<UniqueFd> OpenNoFollow(const std::string& path) {
  // A final link makes the open fail with ELOOP. O_NOCTTY keeps a terminal device from becoming
  // the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  UniqueFd owned(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

Result<std::string> ReadFdBounded(int fd, std::size_t max_bytes, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::PathError("stat", name, errno));
  // Checked before the size, since st_size says nothing useful about a pipe or a device.
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(errors::Errorf("{} is not a regular file", name).WithErrno(EINVAL));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return errors::Fail(errors::Errorf("{} exceeds {} bytes", name, max_bytes).WithErrno(EFBIG));
  }
  std::string out;
  // The extra byte lets the read that meets end of file happen without growing the buffer: a
  // 100-byte file gets 101 bytes, the first read fills 100 and the next returns 0.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      // The buffer never exceeds max_bytes + 1, and filling that last byte proves the file is too
      // long. With a bound of 10000, a growing file goes from 101 to 4298 and then to 10001 bytes,
      // where reading stops and the check below refuses it.
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", name, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) {
    return errors::Fail(errors::Errorf("{} exceeds {} bytes", name, max_bytes).WithErrno(EFBIG));
  }
  out.resize(used);
  return out;
}

Result<std::string> ReadFileBounded(const std::string& path, std::size_t max_bytes) {
  UniqueFd fd = TV_TRY(OpenNoFollow(path));
  return ReadFdBounded(fd.Get(), max_bytes, path);
}

std::vector<std::string> NamesWithPrefix(int dirfd, std::string_view prefix) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // dirfd stays open.
  DIR* d = ::fdopendir(::dup(dirfd));
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // A name equal to the prefix is left out; at least one more character is required.
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Best effort: a missing folder or a failed removal is passed over silently. Calls go through the
// opened folder, so renaming it midway cannot redirect a removal. kUnlocked protects only writers
// that flock their temporary, which WriteFileAtomic and WriteFileOnce do not do.
void RemoveTemporaries(const std::string& dir, std::string_view prefix, Temporaries which) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.Valid()) return;
  for (const auto& name : NamesWithPrefix(dfd.Get(), prefix)) {
    struct stat named {};
    if (which == Temporaries::kAll) {
      if (::fstatat(dfd.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode))
        ::unlinkat(dfd.Get(), name.c_str(), 0);
      continue;
    }
    // The lock is taken on what was opened; the name is removed only while
    // it still names that file.
    UniqueFd fd(::openat(dfd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (!fd.Valid() || ::fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    // Between the open and the lock, the writer may have renamed its file away or another may have
    // reused the name. Equal inode and device numbers show that the name still leads to the locked
    // file.
    if (::fstatat(dfd.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
      ::unlinkat(dfd.Get(), name.c_str(), 0);
  }
}

Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", dir, errno));
  UniqueFd owned(fd);
  if (::fsync(fd) != 0) return errors::Fail(errors::PathError("sync", dir, errno));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const CreateOptions& options) {
  const std::string dir = DirOf(path);
  std::string tmp;
  UniqueFd fd;
  // Only a name clash is worth another attempt; any other error would repeat and is returned at
  // once.
  for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
    tmp = dir + "/." + BaseOf(path) + ".tmp-" + RandomSuffix();
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (raw >= 0) {
      fd.Reset(raw);
    } else if (errno != EEXIST) {
      return errors::Fail(errors::PathError("create", tmp, errno));
    }
  }
  if (!fd.Valid()) return errors::Fail(errors::PathError("create", tmp, EEXIST));
  auto body = [&]() -> Result<void> {
    // Mode and security come before the data, so the content is never readable under looser
    // rights. The flush comes before the rename, or a crash could leave the new name on incomplete
    // content.
    TV_CHECK(Finish(fd.Get(), tmp, options));
    TV_CHECK(WriteAll(fd.Get(), data, tmp));
    if (::fsync(fd.Get()) != 0) return errors::Fail(errors::PathError("sync", tmp, errno));
    // Release comes first so that the destructor does not close the same number again. The result
    // is checked because some file systems report write errors only at close.
    if (::close(fd.Release()) != 0) return errors::Fail(errors::PathError("close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return errors::Fail(errors::PathError("rename", path, errno));
    }
    return {};
  };
  if (auto r = body(); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename is already visible here; this flush makes the new folder entry survive a crash.
  return SyncDir(dir);
}

Result<UniqueFd> CreateFileOnce(const std::string& path, const CreateOptions& options) {
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (raw < 0) return errors::Fail(errors::PathError("create", path, errno));
  UniqueFd fd(raw);
  // The file exists from here on, so a failure to finish it removes it again, and a later attempt
  // does not meet a leftover with EEXIST.
  if (auto r = Finish(fd.Get(), path, options); !r) {
    ::unlink(path.c_str());
    return errors::Fail(r.error());
  }
  return fd;
}

Result<void> WriteFileOnce(const std::string& path, std::string_view data, const CreateOptions& options) {
  // An existing target fails before anything is written; the no-replace
  // move below settles a race.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return errors::Fail(errors::PathError("create", path, EEXIST));
  if (errno != ENOENT) return errors::Fail(errors::PathError("lstat", path, errno));
  const std::string dir = DirOf(path);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.Valid(); ++attempt) {
    tmp = dir + "/." + BaseOf(path) + ".tmp-" + RandomSuffix();
    // CreateFileOnce already applies mode and security, so the body below starts with the data.
    auto created = CreateFileOnce(tmp, options);
    if (created) {
      fd = std::move(*created);
    } else if (created.error().Errno() != EEXIST) {
      return errors::Fail(created.error());
    }
  }
  if (!fd.Valid()) return errors::Fail(errors::PathError("create", tmp, EEXIST));
  auto body = [&]() -> Result<void> {
    TV_CHECK(WriteAll(fd.Get(), data, tmp));
    if (::fsync(fd.Get()) != 0) return errors::Fail(errors::PathError("sync", tmp, errno));
    if (::close(fd.Release()) != 0) return errors::Fail(errors::PathError("close", tmp, errno));
    // A target that appeared since the lstat gives EEXIST here, reported with the same "create
    // <path>" text as the early check.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
      return errors::Fail(errors::PathError("create", path, errno));
    return {};
  };
  if (auto r = body(); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return SyncDir(dir);
}

Result<void> MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return errors::Fail(errors::PathError("rename", to, errno));
  }
  // The target folder is flushed first, so that the new entry is on disk before the removal of the
  // old one is forced out. A move within one folder needs a single flush.
  TV_CHECK(SyncDir(DirOf(to)));
  if (DirOf(from) != DirOf(to)) TV_CHECK(SyncDir(DirOf(from)));
  return {};
}

Result<void> MoveReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errors::Fail(errors::PathError("rename", to, errno));
  TV_CHECK(SyncDir(DirOf(to)));
  if (DirOf(from) != DirOf(to)) TV_CHECK(SyncDir(DirOf(from)));
  return {};
}

Result<FileLock> FileLock::AcquireFd(UniqueFd fd, bool wait) {
  while (::flock(fd.Get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    // Windows error 33 is a lock violation, so a busy lock can be told from other failures. On any
    // error return, the descriptor passed in is closed with the parameter.
    return errors::Fail(errors::FromErrno(e).WithWinCode(e == EWOULDBLOCK ? 33 : errors::WinCodeForErrno(e)));
  }
  return FileLock(std::move(fd));
}

Result<FileLock> FileLock::Acquire(const std::string& path, bool wait, mode_t mode) {
  // There is no O_TRUNC, so locking an existing file keeps its content.
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (raw < 0) return errors::Fail(errors::PathError("open", path, errno));
  auto lock = AcquireFd(UniqueFd(raw), wait);
  if (!lock) return errors::Fail(errors::Wrapf(lock.error(), "lock {}", path));
  return lock;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::Fail(errors::PathError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  // Parents are made first, by recursion that ends at an existing folder or a path without a
  // further slash. For "/a/b/" the recursion creates "/a/b", and the EEXIST from the outer call is
  // then accepted, as it is when another process creates the folder first.
  if (slash != std::string::npos && slash > 0) TV_CHECK(MkdirAll(path.substr(0, slash), mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return errors::Fail(errors::PathError("mkdir", path, errno));
  }
  return {};
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("write", name, errno));
    }
    // A short write leaves the rest for the next turn: 10 bytes with 4 written leaves 6. Empty
    // data makes no call at all.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarnvex::platform
