/*
 * Checks the IPv4 text forms, masking and prefix comparison through the public functions. The
 * format test turns accepted texts back into strings, and the second test builds its prefixes with
 * the helper P.
 */
#include "internal/netif/ipv4.h"

#include <gtest/gtest.h>

namespace tarnvex::netif {
namespace {

// For valid literals only, since the result is unwrapped without a check.
IPv4Prefix P(std::string_view s) { return IPv4Prefix::Parse(s).value(); }

TEST(IPv4Test, ParseAndFormat) {
  for (std::string_view ok : {"0.0.0.0/0", "10.77.0.2/32", "255.255.255.255/32", "192.168.1.7/24"}) {
    auto p = IPv4Prefix::Parse(ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(p->String(), ok);
  }
  for (std::string_view bad : {"", "10.0.0.0", "10.0.0/8", "10.0.0.0.0/8", "10.0.0.256/8", "10.0.0.01/8",
                               "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/", "10..0.0/8", "+1.0.0.0/8", "10.0.0.0/-1",
                               " 10.0.0.0/8", "::1/128"}) {
    auto p = IPv4Prefix::Parse(bad);
    ASSERT_FALSE(p) << bad;
    // The message quotes the whole prefix, even when only its address part is wrong.
    EXPECT_EQ(p.error().Message(), "invalid IPv4 prefix " + errors::Quote(bad));
  }
  EXPECT_FALSE(IPv4Addr::Parse("1.2.3"));
  EXPECT_EQ(IPv4Addr::Parse("1.2.3.4")->ToUint32(), 0x01020304u);
}

TEST(IPv4Test, MaskContainsOverlaps) {
  EXPECT_EQ(P("10.77.1.2/16").Masked(), P("10.77.0.0/16"));
  // Length 0 takes the separate branch of the mask calculation.
  EXPECT_EQ(P("10.77.1.2/0").Masked(), P("0.0.0.0/0"));
  EXPECT_TRUE(P("10.0.0.0/8").Contains(*IPv4Addr::Parse("10.77.0.2")));
  EXPECT_FALSE(P("10.0.0.0/8").Contains(*IPv4Addr::Parse("11.0.0.0")));
  EXPECT_TRUE(P("0.0.0.0/0").Contains(*IPv4Addr::Parse("1.2.3.4")));
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  // The first two cases swap the same pair, because overlap must not depend on which side is
  // shorter.
  for (const Case& c : {Case{"10.0.0.0/8", "10.77.0.0/16", true}, Case{"10.77.0.0/16", "10.0.0.0/8", true},
                        Case{"10.0.0.0/8", "11.0.0.0/8", false}, Case{"10.77.0.2/32", "10.77.0.3/32", false},
                        Case{"10.77.0.2/32", "10.77.0.2/32", true}, Case{"0.0.0.0/0", "1.2.3.4/32", true}}) {
    EXPECT_EQ(P(c.a).Overlaps(P(c.b)), c.overlap) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace tarnvex::netif
