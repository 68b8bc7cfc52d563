#include "internal/platform/thread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tarnvex::platform {

namespace {

// The kernel's scheduling attributes, first version (48 bytes).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for the normal class: the length of a turn, ns
  std::uint64_t deadline;
  std::uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);

// The shortest turn the kernel accepts.
constexpr std::uint64_t kShortTurnNs = 100'000;

}  // namespace

void PreferShortTurns() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != SCHED_OTHER) return;
  attr.size = sizeof attr;
  attr.flags = 0;
  attr.runtime = kShortTurnNs;
  attr.deadline = attr.period = 0;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace tarnvex::platform
