#include "internal/profile/policy_release.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/profile/decode.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using namespace testing;
using std::chrono::hours;
using std::chrono::seconds;

std::string S() {
  return identity::BundleFingerprint(Server().bundle);
}
std::string C() {
  return identity::BundleFingerprint(Client().bundle);
}

NetworkSpec SpecAt(std::uint64_t revision) {
  NetworkSpec s = Spec();
  s.revision = revision;
  return s;
}

PolicyRelease Release(std::uint64_t revision, std::string_view state,
                      codec::Time issued = codec::Time::Now().Add(-seconds(1))) {
  PolicyRelease r;
  r.schema = std::string(kPolicyReleaseSchema);
  r.network_id = std::string(kNetworkID);
  r.client_fingerprint = C();
  r.revision = revision;
  r.state = std::string(state);
  r.issued_at = issued;
  if (state == kReleaseActive) r.access = SignedAccess(SpecAt(revision));
  return r;
}

PolicyRelease Signed(PolicyRelease r) {
  EXPECT_EQ(Message(r.Sign(Server().bundle, Server().secrets)), "ok");
  return r;
}

TEST(PolicyRelease, VerifyRules) {
  using Edit = std::function<void(PolicyRelease&)>;
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::string_view state;
    Edit edit;
    std::string want;
  } cases[] = {
      {"active", 5, kReleaseActive, [](PolicyRelease&) {}, "ok"},
      {"revoked", 9, kReleaseRevoked, [](PolicyRelease&) {}, "ok"},
      // Read against the clock just before signing: signing and verifying
      // can take seconds on a loaded machine, which only brings the issue
      // time closer.
      {"issued 60 s ahead", 5, kReleaseActive,
       [](PolicyRelease& r) { r.issued_at = codec::Time::Now().Add(seconds(60)); }, "ok"},
      {"issued 65 s ahead", 5, kReleaseActive,
       [](PolicyRelease& r) { r.issued_at = codec::Time::Now().Add(seconds(65)); },
       "policy release identity or scope mismatch"},
      {"no issue time", 5, kReleaseActive, [](PolicyRelease& r) { r.issued_at = {}; },
       "policy release identity or scope mismatch"},
      {"schema", 5, kReleaseActive,
       [](PolicyRelease& r) { r.schema = "solvenor.policy-release/v2"; },
       "policy release identity or scope mismatch"},
      {"another network", 5, kReleaseActive,
       [](PolicyRelease& r) { r.network_id = std::string(32, 'f'); },
       "policy release identity or scope mismatch"},
      {"another client", 5, kReleaseActive,
       [](PolicyRelease& r) { r.client_fingerprint = std::string(64, 'e'); },
       "policy release identity or scope mismatch"},
      {"revision 0", 0, kReleaseRevoked, [](PolicyRelease&) {},
       "policy release identity or scope mismatch"},
      {"access of another revision", 5, kReleaseActive,
       [](PolicyRelease& r) { r.access = SignedAccess(SpecAt(6)); },
       "invalid active policy release"},
      {"active without access", 5, kReleaseActive, [](PolicyRelease& r) { r.access.reset(); },
       "invalid active policy release"},
      {"access for another client", 5, kReleaseActive,
       [](PolicyRelease& r) {
         NetworkAccess a = UnsignedAccess(SpecAt(5));
         a.client_fingerprint = std::string(64, 'e');
         ASSERT_TRUE(a.Sign(Server().bundle, Server().secrets));
         r.access = a;
       },
       "invalid active policy release"},
      {"access by another server", 5, kReleaseActive,
       [](PolicyRelease& r) {
         NetworkAccess a = UnsignedAccess(SpecAt(5));
         ASSERT_TRUE(a.Sign(OtherServer().bundle, OtherServer().secrets));
         r.access = a;
       },
       "invalid active policy release"},
      {"revocation with access", 5, kReleaseRevoked,
       [](PolicyRelease& r) { r.access = SignedAccess(SpecAt(5)); },
       "revocation must not carry access"},
      {"unknown state", 5, "paused", [](PolicyRelease&) {}, "invalid policy release state"},
  };
  for (const auto& c : cases) {
    PolicyRelease r = Release(c.revision, c.state);
    c.edit(r);
    r = Signed(r);
    EXPECT_EQ(Message(r.Verify(S(), C(), kNetworkID)), c.want) << c.name;
  }
  PolicyRelease ok = Signed(Release(5, kReleaseActive));
  EXPECT_EQ(Message(ok.Verify(identity::BundleFingerprint(OtherServer().bundle), C(), kNetworkID)),
            "policy release identity or scope mismatch");
  EXPECT_EQ(Message(ok.Verify(S(), std::string(64, 'E'), kNetworkID)),
            "policy release identity or scope mismatch");
}

TEST(PolicyRelease, SignatureOverTheJSON) {
  const PolicyRelease r = Signed(Release(5, kReleaseActive));
  const std::string json = *codec::EncodeJSON(r);
  PolicyRelease back;
  ASSERT_EQ(Message(DecodeEnrollment(json, back)), "ok");
  EXPECT_EQ(back, r);
  EXPECT_EQ(Message(back.Verify(S(), C(), kNetworkID)), "ok");

  // One flipped byte in a signed member: a year earlier is still a valid issue time.
  std::string flipped = json;
  const auto year = flipped.find("\"issued_at\":\"") + 16;
  ASSERT_GE(flipped[year], '1');
  flipped[year] = static_cast<char>(flipped[year] - 1);
  ASSERT_EQ(Message(DecodeEnrollment(flipped, back)), "ok");
  EXPECT_EQ(Message(back.Verify(S(), C(), kNetworkID)), "invalid Ed25519 proof");
  flipped = json;
  const auto sig = flipped.find("\"bytes\":\"", flipped.rfind("\"proof\"")) + 9;
  flipped[sig] = flipped[sig] == 'A' ? 'B' : 'A';
  ASSERT_EQ(Message(DecodeEnrollment(flipped, back)), "ok");
  EXPECT_NE(Message(back.Verify(S(), C(), kNetworkID)), "ok");

  // Signed under another record's domain.
  PolicyRelease other = Release(5, kReleaseActive);
  other.server = Server().bundle;
  ASSERT_TRUE(identity::SignRecord(other, kNetworkAccessDomain, Server().bundle, Server().secrets));
  EXPECT_EQ(Message(other.Verify(S(), C(), kNetworkID)),
            "proof does not satisfy dual-required policy");
}

TEST(PolicyRelease, HistoryJudgesAllocationAsOfIssue) {
  const codec::Time now = codec::Time::Now();
  NetworkSpec spec = SpecAt(7);
  spec.valid_until = now.Add(-hours(1));
  PolicyRelease r = Release(7, kReleaseActive, now.Add(-hours(2)));
  r.access = SignedAccess(spec);
  r = Signed(r);
  EXPECT_EQ(Message(r.VerifyHistory(S(), C(), kNetworkID)), "ok");
  EXPECT_EQ(Message(r.Verify(S(), C(), kNetworkID)), "invalid active policy release");
}

TEST(PolicyRelease, UpdateDecisions) {
  const NetworkAccess installed5 = SignedAccess(SpecAt(5));
  const NetworkAccess installed7 = SignedAccess(SpecAt(7));
  const PolicyRelease w7 = Signed(Release(7, kReleaseActive));
  const PolicyRelease w7_revoked = Signed(Release(7, kReleaseRevoked));
  const PolicyRelease w4 = Signed(Release(4, kReleaseActive));

  PolicyRelease r5_same = Release(5, kReleaseActive);
  r5_same.access = installed5;
  r5_same = Signed(r5_same);
  const PolicyRelease r5_other =
      Signed(Release(5, kReleaseActive));  // a fresh signature: another allocation

  NetworkSpec rules_only = SpecAt(8);
  rules_only.rules.pop_back();
  PolicyRelease r8_rules = Release(8, kReleaseActive);
  r8_rules.access = SignedAccess(rules_only);
  r8_rules = Signed(r8_rules);
  NetworkSpec moved = SpecAt(8);
  moved.client_pool = Prefix("10.9.0.0/28");  // one bit of the pool's length
  PolicyRelease r8_moved = Release(8, kReleaseActive);
  r8_moved.access = SignedAccess(moved);
  r8_moved = Signed(r8_moved);
  NetworkAccess tunnel_moved = UnsignedAccess(SpecAt(8));
  tunnel_moved.tunnel_server_ip = Addr("172.16.0.2");
  ASSERT_TRUE(tunnel_moved.Sign(Server().bundle, Server().secrets));
  PolicyRelease r8_tunnel = Release(8, kReleaseActive);
  r8_tunnel.access = tunnel_moved;
  r8_tunnel = Signed(r8_tunnel);

  const std::optional<PolicyRelease> none;
  struct Case {
    const char* name;
    std::optional<PolicyRelease> watermark;
    const NetworkAccess* installed;
    PolicyRelease pulled;
    std::string want;  // "unchanged", "changed", "install" or the refusal
  } cases[] = {
      {"same allocation", none, &installed5, r5_same, "unchanged"},
      {"installed revision revoked", none, &installed5, Signed(Release(5, kReleaseRevoked)),
       "policy revision differs from installed authorization"},
      {"installed revision, other allocation", none, &installed5, r5_other,
       "policy revision differs from installed authorization"},
      {"below installed", none, &installed5, Signed(Release(4, kReleaseActive)),
       "policy revision rollback refused"},
      {"below watermark", w7, &installed5, Signed(Release(6, kReleaseActive)),
       "policy revision rollback refused"},
      {"watermark again, profile behind", w7, &installed5, w7, "install"},
      {"watermark again, profile current", w7, &installed7, w7, "unchanged"},
      {"another release at the watermark", w7, &installed5, Signed(Release(7, kReleaseActive)),
       "policy revision equivocation refused"},
      {"revocation at the watermark", w7_revoked, &installed5, w7_revoked, "unchanged"},
      {"installed after the watermark", w4, &installed5, r5_same, "changed"},
      {"installed after the watermark, other allocation", w4, &installed5, r5_other,
       "policy differs from the installed revision"},
      {"newer with other rules", w7, &installed5, r8_rules, "install"},
      {"newer moving the pool", w7, &installed5, r8_moved,
       "policy delivery cannot change pinned network allocation"},
      {"newer moving the tunnel server", none, &installed5, r8_tunnel,
       "policy delivery cannot change pinned network allocation"},
      {"newer revocation", w7, &installed5, Signed(Release(8, kReleaseRevoked)), "changed"},
      {"watermark of another network",
       [] {
         PolicyRelease w = Release(7, kReleaseRevoked);
         w.network_id = std::string(32, 'f');
         return Signed(w);
       }(),
       &installed5, r8_rules, "policy release identity or scope mismatch"},
  };
  for (const auto& c : cases) {
    auto got = DecidePolicyUpdate(c.watermark, *c.installed, C(), Server().bundle, c.pulled);
    std::string text = !got                               ? got.error().Message()
                       : *got == PolicyAction::kUnchanged ? "unchanged"
                       : *got == PolicyAction::kChanged   ? "changed"
                                                          : "install";
    EXPECT_EQ(text, c.want) << c.name;
  }
  // A release by a server the profile does not pin.
  PolicyRelease foreign = Release(8, kReleaseRevoked);
  ASSERT_TRUE(foreign.Sign(OtherServer().bundle, OtherServer().secrets));
  EXPECT_EQ(Message(DecidePolicyUpdate(none, installed5, C(), Server().bundle, foreign)),
            "policy release identity or scope mismatch");
}

TEST(PolicyRelease, UpdateOfAnInstalledProfile) {
  const RuntimeConfig installed = ClientProfile();  // allocation at revision 5
  const std::optional<PolicyRelease> none;
  const PolicyRelease r8 = Signed(Release(8, kReleaseActive));

  RuntimeConfig server = installed;
  server.mode = "server";
  RuntimeConfig bare = installed;
  bare.network_access.reset();
  for (const RuntimeConfig* k : {&server, &bare}) {
    EXPECT_EQ(Message(policyUpdate(none, *k, Server().bundle, r8)),
              "policy delivery requires a pinned network client");
  }

  // A newer allocation is installed into the profile.
  auto got = policyUpdate(none, installed, Server().bundle, r8);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->changed);
  ASSERT_TRUE(got->config.network_access);
  EXPECT_EQ(*got->config.network_access, *r8.access);
  EXPECT_EQ(got->config.version, 3);

  // A revocation changes nothing in the profile but is reported.
  got = policyUpdate(none, installed, Server().bundle, Signed(Release(8, kReleaseRevoked)));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->config, installed);

  // The installed allocation again: nothing to do.
  PolicyRelease same = Release(5, kReleaseActive);
  same.access = *installed.network_access;
  got = policyUpdate(none, installed, Server().bundle, Signed(same));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->changed);
  EXPECT_EQ(got->config, installed);

  // The decision's refusals come through.
  EXPECT_EQ(Message(policyUpdate(none, installed, Server().bundle,
                                 Signed(Release(4, kReleaseActive)))),
            "policy revision rollback refused");
}

}  // namespace
}  // namespace tarnvex::vpn
