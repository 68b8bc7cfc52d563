#include "internal/platform/runnable.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnvex::platform {

std::map<pid_t, ThreadSched> ThreadsOf(pid_t pid) {
  const std::string base = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::map<pid_t, ThreadSched> out;
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return out;
  while (auto* d = ::readdir(dir)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const std::string task = base + "/" + d->d_name;
    ThreadSched t;
    if (std::FILE* f = std::fopen((task + "/schedstat").c_str(), "re")) {
      unsigned long long run = 0, wait = 0;
      if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) {
        t.run_ns = run;
        t.wait_ns = wait;
      }
      std::fclose(f);
    }
    if (std::FILE* f = std::fopen((task + "/stat").c_str(), "re")) {
      char buf[512];
      const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      const std::string stat(buf, n);
      const auto close = stat.rfind(')');
      t.runnable = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
    }
    out.emplace(static_cast<pid_t>(std::atol(d->d_name)), t);
  }
  ::closedir(dir);
  return out;
}

std::uint64_t RunQueueWaitNs(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& [tid, t] : ThreadsOf(pid)) total += t.wait_ns;
  return total;
}

RunnableDeadline::RunnableDeadline(std::chrono::milliseconds limit, pid_t pid, int cap)
    : start_(Clock::now()), limit_(limit) {
  cap_ = start_ + limit * std::max(cap, 1);
  look_every_ = std::clamp<std::chrono::nanoseconds>(limit_ / 16, kMinLookAgain, std::chrono::seconds(1));
  Watch(pid);
}

void RunnableDeadline::Watch(pid_t pid) {
  Update();
  pid_ = pid;
  seen_ = ahead_ = 0;
  ran_.clear();
  looked_ = Clock::now();
  if (pid <= 0) return;
  for (const auto& [tid, t] : ThreadsOf(pid)) {
    seen_ += t.wait_ns;
    ran_[tid] = t.run_ns;
  }
}

void RunnableDeadline::Update() {
  if (pid_ <= 0) return;
  const auto now = Clock::now();
  const auto threads = ThreadsOf(pid_);
  std::uint64_t wait = 0;
  bool stuck = false;
  std::map<pid_t, std::uint64_t> ran;
  for (const auto& [tid, t] : threads) {
    wait += t.wait_ns;
    ran[tid] = t.run_ns;
    auto before = ran_.find(tid);
    if (t.runnable && before != ran_.end() && before->second == t.run_ns) stuck = true;
  }
  // A thread that ended takes its count along: the sum may fall, and what
  // was counted stays counted. What was counted ahead of the scheduler is
  // taken off what it counts now.
  std::uint64_t more = wait > seen_ ? wait - seen_ : 0;
  const std::uint64_t known = std::min(more, ahead_);
  more -= known;
  ahead_ -= known;
  if (stuck) {
    // Runnable and not run since the last look: waiting all along.
    const auto since = static_cast<std::uint64_t>(std::chrono::nanoseconds(now - looked_).count());
    if (since > more) {
      ahead_ += since - more;
      more = since;
    }
  }
  waited_ += std::chrono::nanoseconds(more);
  seen_ = wait;
  ran_ = std::move(ran);
  looked_ = now;
}

RunnableDeadline::Clock::time_point RunnableDeadline::Due() const {
  return std::min(cap_, start_ + std::chrono::duration_cast<Clock::duration>(limit_ + waited_));
}

RunnableDeadline::Clock::time_point RunnableDeadline::Next() const {
  return std::min(cap_, std::max(Due(), next_look_));
}

bool RunnableDeadline::Passed() {
  if (Clock::now() < Next()) return false;
  Update();
  const auto now = Clock::now();
  if (now >= Due()) return true;
  next_look_ = now + std::chrono::duration_cast<Clock::duration>(look_every_);
  return false;
}

}  // namespace tarnvex::platform
