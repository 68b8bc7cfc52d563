// tv-sweep-leftovers: removes what killed tests left (their folders under
// the temporary folder, service managers and other processes, network
// namespaces, accounts), told by the mark of a test process that has ended;
// what a running test uses is kept. CTest runs it before the tests (the
// fixture tv_leftovers), so that each run starts clean of the last one's.
#include <cstdio>

#include "internal/platform/testing.h"

int main() {
  const auto done = tarnvex::platform::testing::SweepLeftovers();
  for (const auto& line : done) std::printf("%s\n", line.c_str());
  std::printf("tv-sweep-leftovers: %zu left by ended tests\n", done.size());
  return 0;
}
