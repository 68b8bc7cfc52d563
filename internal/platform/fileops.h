// File operations with the guarantees the system relies on:
//   - replacement is atomic and written through (a reader sees the old or the
//     new content, never a mix, also after a crash);
//   - create-once never follows a link and never opens an existing file;
//   - a no-replace move fails when the target exists;
//   - exclusive locks exclude other processes and other descriptors of the
//     same process (open-file-description locks, never classic POSIX locks);
//   - bounded reads never follow a final link and accept only regular files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::platform {

struct SecurityDescriptor;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Options for files this layer creates.
struct CreateOptions {
  mode_t mode = 0600;                                 // applied exactly (umask ignored)
  const SecurityDescriptor* security = nullptr;       // owner and access list, when set
};

// Reads a whole regular file of at most `max_bytes`: the final component is
// opened without following a link, the descriptor must be a regular file,
// and a file that grows past the bound while being read is refused too.
// Errors: the open error ("open <path>: ..."), "<path> is not a regular file",
// "<path> exceeds <max> bytes" (errno EFBIG).
Result<std::string> ReadFileBounded(const std::string& path, std::size_t max_bytes);
// The same on an open descriptor (reads from its current offset).
Result<std::string> ReadFdBounded(int fd, std::size_t max_bytes, std::string_view name);

// Opens `path` read-only without following a final link; non-blocking open so
// that a FIFO cannot stall the caller (the flag is cleared after the open).
Result<UniqueFd> OpenNoFollow(const std::string& path);

// Replaces `path` with `data` atomically: a temporary file in the same folder
// is written, flushed to disk, renamed over the target, and the folder is
// flushed. On failure the target is unchanged and the temporary removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             const CreateOptions& options = {});

// Creates `path` exclusively (never through a link) with the final mode and
// security from the first instant; fails with errno EEXIST when it exists.
Result<UniqueFd> CreateFileOnce(const std::string& path, const CreateOptions& options = {});
// Creates `path` once with `data`: a temporary file beside it, with the final
// mode and security, is written, flushed to disk and moved into place without
// replacing, and the folder is flushed. The file appears whole or not at all,
// also when the process dies half-way (a stray temporary may stay); fails with
// errno EEXIST ("create <path>: ...") when `path` exists.
Result<void> WriteFileOnce(const std::string& path, std::string_view data,
                           const CreateOptions& options = {});

// Renames `from` to `to`; fails with errno EEXIST when `to` exists. Both
// folders are flushed afterwards.
Result<void> MoveNoReplace(const std::string& from, const std::string& to);
// Renames `from` over `to` and flushes the folders (write-through move).
Result<void> MoveReplace(const std::string& from, const std::string& to);

// The names in the open folder `dirfd` that start with `prefix` and go on.
std::vector<std::string> NamesWithPrefix(int dirfd, std::string_view prefix);

// Which temporaries RemoveTemporaries removes.
enum class Temporaries {
  kAll,       // the caller knows no other writer is at work in the folder
  kUnlocked,  // each live writer holds a lock (flock) on its own temporary
};

// Removes the files of `dir` whose names start with `prefix` (and go on):
// the temporaries a writer killed between their creation and their rename
// left behind. Only regular files are removed; a writer calls it for its
// own name pattern.
void RemoveTemporaries(const std::string& dir, std::string_view prefix, Temporaries which = Temporaries::kAll);

// Flushes a folder's entries to disk.
Result<void> SyncDir(const std::string& dir);

// Creates the folder `path` and its missing parents with `mode` (mkdir -p).
// An existing folder is fine; an existing non-folder fails with ENOTDIR.
Result<void> MkdirAll(const std::string& path, mode_t mode);
// Writes all of `data` to `fd`, through interruptions and short writes.
// Error: "write <name>: <cause>".
Result<void> WriteAll(int fd, std::string_view data, const std::string& name);

// An exclusive whole-file lock held as long as the object lives.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;
  bool Held() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  void Unlock() { fd_.Reset(); }

  // Opens (creating with `mode` when missing, never through a link) and locks
  // `path`. With wait false a held lock fails at once with errno EWOULDBLOCK.
  static Result<FileLock> Acquire(const std::string& path, bool wait, mode_t mode = 0600);
  // Locks an already open descriptor (its open file description).
  static Result<FileLock> AcquireFd(UniqueFd fd, bool wait);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tarnvex::platform
