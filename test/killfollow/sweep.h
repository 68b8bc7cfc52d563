// The steps a kill sweep kills at: every `stride`-th of its `steps`, and
// always the first, the middle and the last, so that a sweep whose stride
// exceeds its steps (the sanitizer build's) still kills at each end and in
// between; every step with TVX_KILL_SWEEP=all (scripts/kill-sweep.sh).
#pragma once

#include <cstdlib>
#include <string_view>

namespace tarnvex::killfollow {

inline bool SweepEverything() {
  const char* all = std::getenv("TVX_KILL_SWEEP");
  return all != nullptr && std::string_view(all) == "all";
}

inline bool SweepKillsAt(long k, long steps, long stride) {
  return SweepEverything() || (stride > 0 && k % stride == 0) || k == 1 || k == (steps + 1) / 2 || k == steps;
}

}  // namespace tarnvex::killfollow
