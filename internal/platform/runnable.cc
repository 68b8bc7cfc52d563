/*
 * Lengthens a time limit by the time a watched process spent waiting for a CPU, using per-thread
 * figures read from /proc. Watch takes a baseline, Update adds what has accrued since the last
 * look to waited_, and Due turns that into a point in time no later than the cap. Callers sleep
 * until Next() and then ask Passed(), which calls Update only once that point is reached. The
 * object keeps its counts without locking, so calls on one object must not overlap.
 */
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
    // Figures that cannot be read keep their defaults of zero or false, as when a thread ends
    // between readdir and fopen.
    ThreadSched t;
    if (std::FILE* f = std::fopen((task + "/schedstat").c_str(), "re")) {
      unsigned long long run = 0, wait = 0;
      if (std::fscanf(f, "%llu %llu", &run, &wait) == 2) {
        t.run_ns = run;
        t.wait_ns = wait;
      }
      std::fclose(f);
    }
    if (std::FILE* f = std::fopen((task + "/status").c_str(), "re")) {
      char line[256];
      unsigned long long n = 0;
      while (std::fgets(line, sizeof line, f) != nullptr) {
        // The match starts at the beginning of the line, so "nonvoluntary_ctxt_switches" is not
        // taken for this one.
        if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) {
          t.sleeps = n;
          break;
        }
      }
      std::fclose(f);
    }
    if (std::FILE* f = std::fopen((task + "/stat").c_str(), "re")) {
      char buf[512];
      const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      const std::string stat(buf, n);
      // The command name may itself contain parentheses, so the last one is sought; the state
      // letter stands two characters after it.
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
  // For a limit of 100 ms a sixteenth is 6.25 ms, raised to 10 ms; for 60 s it is 3.75 s, cut to 1
  // s.
  look_every_ = std::clamp<std::chrono::nanoseconds>(limit_ / 16, kMinLookAgain, std::chrono::seconds(1));
  Watch(pid);
}

void RunnableDeadline::Watch(pid_t pid) {
  // Books the wait of the process watched so far before its baseline is replaced; waited_ carries
  // over to the new one.
  Update();
  pid_ = pid;
  seen_ = ahead_ = 0;
  threads_.clear();
  looked_ = Clock::now();
  if (pid <= 0) return;
  threads_ = ThreadsOf(pid);
  for (const auto& [tid, t] : threads_) seen_ += t.wait_ns;
}

void RunnableDeadline::Update() {
  if (pid_ <= 0) return;
  const auto now = Clock::now();
  auto threads = ThreadsOf(pid_);
  const auto since = static_cast<std::uint64_t>(std::chrono::nanoseconds(now - looked_).count());
  std::uint64_t wait = 0;
  // The least a thread surely waited since the last look: one runnable now
  // that has not slept since waited all the time it did not run, though
  // the scheduler counts the wait it is in only once it runs again.
  std::uint64_t at_least = 0;
  for (const auto& [tid, t] : threads) {
    wait += t.wait_ns;
    auto before = threads_.find(tid);
    // A thread that is new, or has slept since, may have spent the interval not wanting a CPU, so
    // nothing can be concluded about it.
    if (!t.runnable || before == threads_.end() || before->second.sleeps != t.sleeps) continue;
    const std::uint64_t ran = t.run_ns > before->second.run_ns ? t.run_ns - before->second.run_ns : 0;
    if (since > ran) at_least = std::max(at_least, since - ran);
  }
  // A thread that ended takes its count along: the sum may fall, and what
  // was counted stays counted. What was counted ahead of the scheduler is
  // taken off what it counts now.
  std::uint64_t more = wait > seen_ ? wait - seen_ : 0;
  // If one look credits 100 ms that the scheduler has not counted, ahead_ is 100 ms. When the
  // scheduler later reports 130 ms more, 100 are already known and only 30 are new, so the total
  // is 130 and not 230.
  const std::uint64_t known = std::min(more, ahead_);
  more -= known;
  ahead_ -= known;
  if (at_least > more) {
    ahead_ += at_least - more;
    more = at_least;
  }
  waited_ += std::chrono::nanoseconds(more);
  seen_ = wait;
  threads_ = std::move(threads);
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
  // Update may have moved Due() past now; the answer is then no, and the next look is put off by
  // look_every_.
  if (now >= Due()) return true;
  next_look_ = now + std::chrono::duration_cast<Clock::duration>(look_every_);
  return false;
}

}  // namespace tarnvex::platform
