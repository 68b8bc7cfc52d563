/*
 * Exercises the settings view as a round trip: build it from a configuration, alter it, apply it,
 * and compare the outcome with a configuration or an error text. One fixture is a version 2
 * profile decoded from literal JSON without network access; the other is the shared client
 * profile, which has it. Edits must start from a view of the configuration they are applied to, or
 * the revision check answers before the rule under test.
 */
#include "internal/profile/profile_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using testing::Addr;
using testing::ClientProfile;
using testing::Message;
using testing::Prefix;

// There is no network access here, so the view built from it has neither a policy nor an editable
// route selection.
const std::string kPinnedText =
    R"({"version":2,"mode":"client","address":"203.0.113.10:51820","state_dir":"/var/lib/tarnvex/home",)"
    R"("peer_bundle":"/var/lib/tarnvex/home/server.cbor","key_store":"file","local_ip":"10.9.0.5",)"
    R"("peer_ip":"10.9.0.1","run_uid":61001,"run_gid":61001,"expires_at":"0001-01-01T00:00:00Z",)"
    R"("authorization":"owner-pinned",)"
    R"("local_identity":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";

RuntimeConfig Pinned() {
  return *decodeRuntimeConfig(kPinnedText);
}

TEST(ProfileSettingsTest, ViewOfAProfile) {
  // The revision is the SHA-256 of the configuration's compact encoding.
  ProfileSettings pinned = settingsFor(Pinned());
  // The literal digest ties the test to the exact encoded bytes: adding, renaming or reordering an
  // encoded member of the configuration changes it.
  EXPECT_EQ(pinned.revision, "66feb7f1384c079c3320989a99171cc618696db82685df8e881efa4d8c3edc48");
  EXPECT_FALSE(pinned.route_editor_supported);
  EXPECT_FALSE(pinned.network_policy || pinned.expected_session_policy);
  EXPECT_EQ(pinned.authorization_sha256, "");
  EXPECT_EQ(pinned.local_ip, "10.9.0.5");
  // Absent optional members and the empty authorization digest drop out of the JSON, while the
  // empty interface and the zero interval are still written.
  EXPECT_EQ(
      *codec::EncodeJSON(pinned),
      R"({"route_editor_supported":false,"revision":")" + pinned.revision +
          R"(","mode":"client","address":"203.0.113.10:51820","local_ip":"10.9.0.5","peer_ip":"10.9.0.1",)"
          R"("physical_interface":"","session_seconds":0})");

  const RuntimeConfig c = ClientProfile();
  ProfileSettings view = settingsFor(c);
  EXPECT_TRUE(view.route_editor_supported);
  EXPECT_EQ(view.network_policy, c.network_access->spec);
  EXPECT_EQ(view.authorization_sha256, policyDigest(c));
  ASSERT_TRUE(view.expected_session_policy);
  EXPECT_TRUE(view.expected_session_policy->Matches(c.network_access));
  EXPECT_NE(view.revision, pinned.revision);

  // Sent back unchanged, the view yields the same configuration.
  auto same = applySettings(c, view);
  ASSERT_TRUE(same) << Message(same);
  EXPECT_EQ(*same, c);
  EXPECT_EQ(settingsFor(*same).revision, view.revision);
}

TEST(ProfileSettingsTest, EditChangesExactlyTheEditableFields) {
  RuntimeConfig c = ClientProfile();
  // Both are given values so that the test can see them cleared once the edit names an interface.
  c.bind_ip = "203.0.113.5";
  c.gateway = "203.0.113.1";
  ProfileSettings edit = settingsFor(c);
  edit.address = "203.0.113.20:51821";
  edit.session_seconds = 120;
  edit.physical_interface = "en1";
  edit.client_routes = ClientRouteSelection{{Prefix("10.20.0.128/25")}};
  // Read-only members are ignored on input.
  edit.route_editor_supported = false;
  edit.expected_session_policy.reset();
  edit.authorization_sha256 = "ignored";
  // Dropping the policy from the edit must not remove it from the profile; the expected value
  // below is a copy of the original and still has it.
  edit.network_policy.reset();

  auto next = applySettings(c, edit);
  ASSERT_TRUE(next) << Message(next);
  RuntimeConfig want = c;
  want.address = "203.0.113.20:51821";
  want.session_seconds = 120;
  want.physical_interface = "en1";
  want.client_routes = edit.client_routes;
  want.bind_ip.clear();
  want.gateway.clear();
  EXPECT_EQ(*next, want);

  // The old view is stale now.
  EXPECT_EQ(Message(applySettings(*next, edit)), "configuration changed; reload before saving");
  // Leaving the selection out removes it; an empty one is kept.
  ProfileSettings drop = settingsFor(*next);
  // This view comes from the updated configuration, so its revision is current and the edit gets
  // past the stale check.
  drop.client_routes.reset();
  EXPECT_FALSE(applySettings(*next, drop)->client_routes);
  // A present selection with no prefixes is distinct from an absent one, and the difference has to
  // survive the edit.
  drop.client_routes.emplace();
  EXPECT_EQ(applySettings(*next, drop)->client_routes, ClientRouteSelection{});
}

TEST(ProfileSettingsTest, RefusedEdits) {
  const RuntimeConfig c = ClientProfile();
  const std::string kInterval = "full handshake interval must be 60\u2013600 seconds";
  struct Case {
    std::string name;
    // The callback receives the configuration as well as the view, so a case can swap the profile
    // and rebuild a matching view.
    std::function<void(RuntimeConfig&, ProfileSettings&)> edit;
    std::string want;
  };
  // The stale case flips one bit in the first revision character, keeping the length but not the
  // text. The interval cases sit on either side of each bound: 59 and 601 fail, 60 and 600 pass.
  std::vector<Case> cases = {
      {"temporary profile",
       [](RuntimeConfig& cur, ProfileSettings& e) {
         cur.version = 1;
         // Rebuilding the view makes the revision match again, which leaves the version as the
         // sole reason for refusal.
         e = settingsFor(cur);
       },
       "configuration changed; reload before saving"},
      {"stale revision", [](RuntimeConfig&, ProfileSettings& e) { e.revision[0] ^= 1; },
       "configuration changed; reload before saving"},
      {"mode", [](RuntimeConfig&, ProfileSettings& e) { e.mode = "server"; },
       "configuration mode cannot be changed"},
      {"interval 59", [](RuntimeConfig&, ProfileSettings& e) { e.session_seconds = 59; },
       kInterval},
      {"interval 601", [](RuntimeConfig&, ProfileSettings& e) { e.session_seconds = 601; },
       kInterval},
      {"interval 60", [](RuntimeConfig&, ProfileSettings& e) { e.session_seconds = 60; }, "ok"},
      {"interval 600", [](RuntimeConfig&, ProfileSettings& e) { e.session_seconds = 600; }, "ok"},
      {"address text", [](RuntimeConfig&, ProfileSettings& e) { e.local_ip = "10.9.0.300"; },
       "PARSE"},
      {"virtual address", [](RuntimeConfig&, ProfileSettings& e) { e.local_ip = "10.9.0.3"; },
       "virtual addresses are assigned by the server and cannot be edited locally"},
      {"network policy port",
       [](RuntimeConfig&, ProfileSettings& e) { e.network_policy->rules[0].ports[0].first = 444; },
       "network policy is read-only and must be signed by the server"},
      {"policy on a pinned profile",
       [](RuntimeConfig& cur, ProfileSettings& e) {
         cur = Pinned();
         e = settingsFor(cur);
         // The pinned profile has no installed policy, so a present one differs from it even
         // though the policy itself is a normal fixture.
         e.network_policy = testing::Spec();
       },
       "network policy is read-only and must be signed by the server"},
      {"pinned address edit",
       [](RuntimeConfig& cur, ProfileSettings& e) {
         cur = Pinned();
         e = settingsFor(cur);
         // Version 2 allows what the version 3 case above refuses: a local address that differs
         // from the stored one.
         e.local_ip = "10.9.0.6";
       },
       "ok"},
      {"invalid result", [](RuntimeConfig&, ProfileSettings& e) { e.address = "127.0.0.1:1024"; },
       "VPN address must be a literal IP and unprivileged UDP port"},
      {"route out of scope",
       [](RuntimeConfig&, ProfileSettings& e) {
         // No check in applySettings itself looks at routes; this refusal comes from validating
         // the merged configuration.
         e.client_routes = ClientRouteSelection{{Prefix("10.1.0.0/16")}};
       },
       "网段 10.1.0.0/16 超出服务端授权范围，请先在服务端增加访问策略"},
  };
  for (const auto& k : cases) {
    RuntimeConfig cur = c;
    ProfileSettings e = settingsFor(cur);
    k.edit(cur, e);
    std::string got = Message(applySettings(cur, e));
    // The marker stands for the parser's own message, which is fetched at run time so that its
    // wording is not fixed here.
    if (k.want == "PARSE") {
      EXPECT_NE(got, "ok") << k.name;
      EXPECT_EQ(got, codec::IPAddr::Parse("10.9.0.300").error().Message()) << k.name;
    } else {
      EXPECT_EQ(got, k.want) << k.name;
    }
  }
}

}  // namespace
}  // namespace tarnvex::vpn
