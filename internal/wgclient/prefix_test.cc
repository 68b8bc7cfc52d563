/*
 * Checks Prefix and Addr through their text forms, in both directions. Accepted texts have to
 * print in canonical form and parse back to an equal value, and refused ones have to give nullopt.
 * Masking, containment, overlap and the unicast test then run on values parsed from literals.
 */
#include "internal/wgclient/prefix.h"

#include <gtest/gtest.h>

namespace tarnvex::wgclient {
namespace {

TEST(Prefix, ParseKeepsHostBitsAndRoundTrips) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.8.0.2/24", "10.8.0.2/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"2001:DB8:0:0:0:0:0:1/64", "2001:db8::1/64"},
      {"::/0", "::/0"},
      {"1:0:0:1:0:0:0:1/128", "1:0:0:1::1/128"},
      {"1:0:0:2:0:0:3:4/128", "1::2:0:0:3:4/128"},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.3/120"},
      {"64:ff9b::10.1.2.3/96", "64:ff9b::a01:203/96"},
      {"10.8.0.2", nullptr},
      {"10.8.0.2/", nullptr},
      {"10.8.0.2/33", nullptr},
      {"10.8.0.2/024", nullptr},
      {"10.8.0.2/+4", nullptr},
      {"10.8.0.2/-1", nullptr},
      {"010.8.0.2/24", nullptr},
      {"10.8.0/24", nullptr},
      {"10.8.0.2.1/24", nullptr},
      {"10.8.0.256/24", nullptr},
      {"10..0.2/24", nullptr},
      {" 10.8.0.2/24", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"1::2::3/64", nullptr},
      {"12345::/64", nullptr},
      {"1:2:3:4:5:6:7:8:9/64", nullptr},
      {"1:2:3:4:5:6:7::8/64", nullptr},
      {"1:2:3:1.2.3.4/64", nullptr},
      {":1::/64", nullptr},
      {"2001:db8::/129", nullptr},
      {"/24", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto p = Prefix::Parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, since the next lines dereference p.
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->String(), c.want) << c.text;
    // Equality covers family, bytes and length, so host bits lost in printing would show here.
    EXPECT_EQ(Prefix::Parse(p->String()), p) << c.text;
  }
}

TEST(Prefix, MaskContainsOverlap) {
  // Both helpers dereference the optional unchecked, so a text passed to them has to parse.
  auto p = [](const char* t) { return *Prefix::Parse(t); };
  auto a = [](const char* t) { return *Addr::Parse(t); };
  EXPECT_EQ(p("10.1.2.3/16").Masked().String(), "10.1.0.0/16");
  EXPECT_EQ(p("10.1.2.3/0").Masked().String(), "0.0.0.0/0");
  EXPECT_EQ(p("10.1.2.3/32").Masked().String(), "10.1.2.3/32");
  EXPECT_EQ(p("2001:db8:ffff::1/33").Masked().String(), "2001:db8:8000::/33");
  EXPECT_TRUE(p("10.1.2.3/16").Contains(a("10.1.255.255")));
  EXPECT_FALSE(p("10.1.2.3/16").Contains(a("10.2.0.0")));
  EXPECT_FALSE(p("0.0.0.0/0").Contains(a("::1")));
  EXPECT_TRUE(p("10.0.0.0/8").Overlaps(p("10.1.0.0/16")));
  EXPECT_TRUE(p("10.1.0.0/16").Overlaps(p("10.0.0.0/8")));
  EXPECT_FALSE(p("10.0.0.0/16").Overlaps(p("10.1.0.0/16")));
  // A zero length matches all addresses of its own family and none of the other.
  EXPECT_FALSE(p("::/0").Overlaps(p("0.0.0.0/0")));
  EXPECT_FALSE(Prefix().Overlaps(Prefix()));
  EXPECT_EQ(Prefix().String(), "");
}

TEST(Addr, GlobalUnicast) {
  const std::pair<const char*, bool> cases[] = {
      {"10.8.0.2", true},      {"192.168.1.1", true},     {"240.0.0.1", true},   {"0.1.2.3", true},
      {"0.0.0.0", false},      {"255.255.255.255", false}, {"127.0.0.2", false},  {"224.0.0.5", false},
      {"239.255.0.1", false},  {"169.254.1.1", false},    {"2001:db8::1", true}, {"::", false},
      {"::1", false},          {"ff02::1", false},        {"fe80::1", false},    {"::ffff:127.0.0.1", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(Addr::Parse(text)->IsGlobalUnicast(), want) << text;
}

}  // namespace
}  // namespace tarnvex::wgclient
