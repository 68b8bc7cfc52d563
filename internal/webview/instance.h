// Single-instance lock of a desktop program.
//
// The first process to take the lock for an id keeps it for its lifetime (an
// exclusive flock on "<dir>/<id>.lock") and listens on "<dir>/<id>.sock". A
// later process finds the lock taken, tells the running one to show itself
// and is refused with ErrAlreadyRunning. Only a peer of the same user is
// heard on either side.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errors/errors.h"

namespace tarnvex::webview {

// Another process holds the lock; it has been asked to show itself.
extern const Error ErrAlreadyRunning;

class InstanceLock {
 public:
  // Takes the lock for `id` (letters, digits, ".", "_", "-"; at most 64) in
  // `dir`, or in DefaultInstanceDir(id) when `dir` is empty. Each hand-over
  // from a later process runs `on_second_instance` on the lock's own thread.
  static Result<std::unique_ptr<InstanceLock>> Acquire(std::string_view id,
                                                       std::function<void()> on_second_instance,
                                                       std::string dir = {});

  // Stops listening and releases the lock.
  ~InstanceLock();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock() = default;
  void Listen();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string socket_path_;
  std::function<void()> on_second_;
  std::thread thread_;
};

// $XDG_RUNTIME_DIR when it is set and is a private directory of this user;
// else "<home>/.cache/<id>" in the account's own home, created private. The directory is checked: a real
// directory (not a link) owned by this user with no access for others.
Result<std::string> DefaultInstanceDir(std::string_view id);

}  // namespace tarnvex::webview
