#include "internal/quic/datagram_queue.h"

#include <gtest/gtest.h>

namespace tarnvex::quic {
namespace {

// Datagrams are dropped by age only once stamped (held back); those stamped
// before a bound leave from the head, in order, and the rest keep their place
// and bytes.
TEST(DatagramQueue, DropsFromTheHeadByTimeHeldBack) {
  DatagramQueue q(8);
  for (std::uint8_t i = 0; i < 5; ++i) {
    q.Push(std::vector<std::uint8_t>(10 + i, i));
    if (i < 4) q.Stamp(100 + i * 10);  // the last is not held back yet
  }
  EXPECT_EQ(q.DropOlderThan(100), 0u);
  EXPECT_EQ(q.DropOlderThan(121), 3u);  // stamped at 100, 110 and 120
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front().size(), 13u);
  EXPECT_EQ(q.front()[0], 3);
  EXPECT_EQ(q.DropOlderThan(1000), 1u);  // the unstamped one stays
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front()[0], 4);
  // Buffers come back from the pool for new datagrams without old bytes.
  for (std::uint8_t i = 0; i < 7; ++i) q.Push(std::vector<std::uint8_t>(3, 0xaa));
  EXPECT_TRUE(q.full());
  q.Stamp(200);
  EXPECT_EQ(q.front().size(), 14u);
  EXPECT_EQ(q.DropOlderThan(201), 8u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.DropOlderThan(2000), 0u);
}

}  // namespace
}  // namespace tarnvex::quic
