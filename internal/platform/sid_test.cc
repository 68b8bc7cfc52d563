/*
 * Checks the SID code through its public functions: spellings that must come out in canonical
 * form, strings that must be refused with the one shared error, and service names whose SIDs are
 * known in advance or must agree with each other.
 */
#include "internal/platform/sid.h"

#include <gtest/gtest.h>

namespace tarnvex::platform {
namespace {

TEST(Sid, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"S-1-5-18", "S-1-5-18"},
           Case{"s-1-5-18", "S-1-5-18"},
           Case{"S-1-5-0018", "S-1-5-18"},
           Case{"S-01-5-18", "S-1-5-18"},
           Case{"SY", "S-1-5-18"},
           Case{"BA", "S-1-5-32-544"},
           Case{"AU", "S-1-5-11"},
           Case{"S-1-0x5-18", "S-1-5-18"},
           Case{"S-1-0x100000000-7", "S-1-0x000100000000-7"},
           Case{"S-1-5-21-4294967295-1-2-1000", "S-1-5-21-4294967295-1-2-1000"},
           Case{"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
       }) {
    // Asserted before *got is read, as a failed result holds no value to compare.
    auto got = CanonicalSid(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Sid, Malformed) {
  // Several entries sit one past a limit: 4294967296 is 2^32, 0x1000000000000 is 2^48, and the
  // long one has 16 sub-authorities. Others guard against loose number reading, such as a sign, a
  // space or a trailing newline.
  for (const char* in : {"", "S", "S-1", "S-1-5", "S-2-5-18", "S-1-5-18-", "S-1--5", "S-1-5-4294967296",
                         "S-1-5-x", "X-1-5-18", "S-1-5-+18", "S-1-5- 18", "sy", "S-1-0x1000000000000-1",
                         "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "S-1-5-18\n"}) {
    auto got = ParseSid(in);
    ASSERT_FALSE(got) << errors::Quote(in);
    EXPECT_EQ(got.error().Message(), "malformed SID");
    EXPECT_TRUE(errors::Is(got.error(), ErrMalformedSid()));
  }
}

TEST(Sid, VirtualServiceAccounts) {
  // The rule reproduces the well-known TrustedInstaller SID.
  EXPECT_EQ(VirtualServiceSid("TrustedInstaller")->String(), kTrustedInstallerSid);
  EXPECT_EQ(VirtualServiceSid("SolvenorVPNEngine-office")->String(),
            "S-1-5-80-3373818216-1310044701-3160366460-754122606-1465056276");
  // Names compare without case.
  EXPECT_EQ(*VirtualServiceSid("solvenorvpnengine-OFFICE"), *VirtualServiceSid("SolvenorVPNEngine-office"));
  EXPECT_FALSE(VirtualServiceSid(""));
}

}  // namespace
}  // namespace tarnvex::platform
