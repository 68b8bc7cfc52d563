// Test support: a private platform root per test, and running code as
// another account in a child process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tarnvex::platform::testing {

// A fresh root-owned 0755 folder under the system temporary folder, made the
// platform root (TVX_PLATFORM_ROOT) for the object's lifetime and removed
// with everything in it afterwards.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// True when the test runs as root (tests of other accounts need it).
bool IsRoot();

// Runs `body` in a forked child under uid/gid (no supplementary groups) and
// returns its exit code (128 + signal when killed, 255 when the switch
// failed). Call it only while the process has a single thread.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& body);

// Starts `body` in a forked child under uid/gid and returns its pid without
// waiting; Wait() collects it as RunAs does.
pid_t StartAs(uid_t uid, gid_t gid, const std::function<int()>& body);
int Wait(pid_t pid);

}  // namespace tarnvex::platform::testing
