#include "internal/platform/thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace tarnvex::platform {
namespace {

struct Attr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
};

Attr Current() {
  Attr a{};
  EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &a, sizeof a, 0), 0);
  return a;
}

// A thread of the normal class gets the short turn and keeps its nice value
// (a service started at a lower priority must not be raised); a batch
// thread is left as it is.
TEST(PreferShortTurns, ShortensOnlyNormalThreadsAndKeepsTheirNiceValue) {
  if (Current().runtime == 0) GTEST_SKIP() << "this kernel has no per-thread turns";
  struct Case {
    int policy, niceStep;  // added to the test's own nice value
    bool shortened;
  };
  for (const Case c : {Case{SCHED_OTHER, 0, true}, Case{SCHED_OTHER, 7, true}, Case{SCHED_BATCH, 3, false}}) {
    SCOPED_TRACE(testing::Message() << "policy " << c.policy << " nice step " << c.niceStep);
    std::thread([&] {
      sched_param none{};
      ASSERT_EQ(::sched_setscheduler(0, c.policy, &none), 0);
      const auto self = static_cast<id_t>(::gettid());
      const int nice = std::min(19, ::getpriority(PRIO_PROCESS, self) + c.niceStep);
      ASSERT_EQ(::setpriority(PRIO_PROCESS, self, nice), 0);
      const Attr before = Current();
      PreferShortTurns();
      const Attr after = Current();
      EXPECT_EQ(after.policy, static_cast<std::uint32_t>(c.policy));
      EXPECT_EQ(after.nice, nice);
      if (c.shortened) {
        EXPECT_EQ(after.runtime, 100'000u);
      } else {
        EXPECT_EQ(after.runtime, before.runtime);
      }
    }).join();
  }
}

}  // namespace
}  // namespace tarnvex::platform
