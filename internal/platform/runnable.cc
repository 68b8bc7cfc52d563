#include "internal/platform/runnable.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace tarnvex::platform {

std::uint64_t RunQueueWaitNs(pid_t pid) {
  const std::string base = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return 0;
  std::uint64_t total = 0;
  while (auto* d = ::readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const std::string path = base + "/" + d->d_name + "/schedstat";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    unsigned long long run = 0, wait = 0;
    if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) total += wait;
    std::fclose(f);
  }
  ::closedir(dir);
  return total;
}

RunnableDeadline::RunnableDeadline(std::chrono::milliseconds limit, pid_t pid, int cap)
    : start_(Clock::now()), limit_(limit) {
  cap_ = start_ + limit * std::max(cap, 1);
  Watch(pid);
}

void RunnableDeadline::Watch(pid_t pid) {
  Update();
  pid_ = pid;
  seen_ = pid > 0 ? RunQueueWaitNs(pid) : 0;
}

void RunnableDeadline::Update() {
  if (pid_ <= 0) return;
  const std::uint64_t now = RunQueueWaitNs(pid_);
  // A thread that ended takes its count along: the sum may fall, and what
  // was counted stays counted.
  if (now > seen_) waited_ += std::chrono::nanoseconds(now - seen_);
  seen_ = now;
}

RunnableDeadline::Clock::time_point RunnableDeadline::Next() const {
  return std::min(cap_, start_ + std::chrono::duration_cast<Clock::duration>(limit_ + waited_));
}

bool RunnableDeadline::Passed() {
  if (Clock::now() < Next()) return false;
  Update();
  return Clock::now() >= Next();
}

}  // namespace tarnvex::platform
