/*
 * Checks a profile's rules, its derived routes and digest, its strict decoding, the installation
 * of a newer allocation, and the creation and loading of an endpoint identity. The profile tests
 * start from one valid client profile, which small helpers turn into a server or an
 * allocation-free profile, and compare complete error texts, so both the wording and the order of
 * the checks are pinned. The identity tests work on real files in a temporary folder, made anew
 * for each test. They go through creation, refusal, interruption and takeover, and usually finish
 * by loading the identity or reading its secret to show that it still works.
 */
#include "internal/profile/runtime_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/codec/encoding.h"
#include "internal/keystore/keystore.h"
#include "internal/platform/fileops.h"
#include "internal/platform/testing.h"
#include "internal/profile/session_evidence.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using testing::Addr;
using testing::ClientProfile;
using testing::Message;
using testing::Prefix;
using testing::SharedAccess;


// Comparing rendered prefixes rather than prefix objects keeps the order significant and makes a
// failed expectation print readable addresses.
std::vector<std::string> Texts(const std::vector<codec::IPPrefix>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.String());
  return out;
}

// The server of ClientProfile().
RuntimeConfig Server() {
  // The server is the client's mirror image: the same allocation stays in place, while the mode,
  // listening address, tunnel addresses and local identity change sides. Changing only some of
  // them gives a profile that Validate refuses, as the "server identity" and "server addresses"
  // rows below show.
  RuntimeConfig c = ClientProfile();
  c.mode = "server";
  c.address = "0.0.0.0:51820";
  c.local_ip = Addr("172.16.0.1");
  c.peer_ip = Addr("10.9.0.2");
  // The pinned local identity has to be the fingerprint of the server bundle in the allocation,
  // otherwise the result is "network allocation does not match pinned server".
  c.local_identity = identity::BundleFingerprint(testing::Server().bundle);
  return c;
}

// An owner-pinned profile without an allocation.
RuntimeConfig Pinned() {
  // The version and the allocation must change together: version 3 without an allocation is
  // refused, and so is version 2 with one.
  RuntimeConfig c = ClientProfile();
  c.version = 2;
  c.network_access.reset();
  c.local_ip = Addr("10.9.0.5");
  c.peer_ip = Addr("10.9.0.1");
  return c;
}

// Each row applies one change to a valid profile and names the exact message expected. Because the
// first failing rule wins, a row's profile has to satisfy the rules checked before the one it
// targets.
TEST(RuntimeConfigTest, RuleTable) {
  // The whole table shares one clock reading. The expiry rows sit exactly on the limit or one
  // second beyond it, so a second reading could move them across.
  const codec::Time now = codec::Time::Now();
  const std::string kPersistent =
      "persistent VPN requires explicit owner-pinned authorization and a fixed local identity";
  const std::string kEngine =
      "VPN requires a supported version, client/server mode and a non-root engine UID";
  const std::string kPaths = "VPN state and public peer pin paths must be absolute and canonical";
  const std::string kPhysical = "physical source and gateway must be literal IPv4 addresses";
  const std::string kAddress = "VPN address must be a literal IP and unprivileged UDP port";
  const std::string kTemporary = "temporary VPN authorization must expire within the next 24 hours";
  const std::string kBadRoute = "本机路由无效，或覆盖本机地址、隧道对端、连接服务器";
  // Builds a valid version 1 profile and then lets f alter it. f runs last so that a row can
  // override any of the base values. The inner lambda copies f and now, because it is stored in
  // the table and runs after this outer call has returned.
  auto temporary = [&](std::function<void(RuntimeConfig&)> f) {
    return [=](RuntimeConfig& c) {
      c = Pinned();
      c.version = 1;
      c.authorization.clear();
      c.local_identity.clear();
      // Exactly 24 hours is still accepted; the "temporary too long" row uses 86401 seconds, one
      // more than the 86400 allowed.
      c.expires_at = now.Add(std::chrono::hours(24));
      f(c);
    };
  };
  // Switches the engine account from numeric ids to SIDs. Both ids are zeroed because the two
  // forms exclude each other: the "sids and uid" row sets the uid again and is refused.
  auto sids = [](std::string engine, std::string owner) {
    return [=](RuntimeConfig& c) {
      c.run_uid = c.run_gid = 0;
      c.windows_engine_sid = engine;
      c.windows_owner_sid = owner;
    };
  };
  auto routes = [](std::vector<std::string> list) {
    return [=](RuntimeConfig& c) {
      // The selection is created even for an empty list, since a present but empty selection means
      // something else than none: it is valid on a network client but refused on a pinned profile.
      c.client_routes.emplace();
      for (const auto& r : list) c.client_routes->routes.push_back(Prefix(r));
    };
  };
  // The mutation receives a fresh client profile and may replace it entirely. The expected text is
  // the full error message, or "ok" when validation succeeds.
  struct Case {
    std::string name;
    std::function<void(RuntimeConfig&)> mutate;
    std::string want;
  };
  // The rows follow the order in which the rules are checked, and the numbered headings inside the
  // table refer to that order. A new row belongs in the group of the rule it triggers.
  std::vector<Case> cases = {
      {"valid client", [](RuntimeConfig&) {}, "ok"},
      {"valid server", [](RuntimeConfig& c) { c = Server(); }, "ok"},
      {"valid pinned", [](RuntimeConfig& c) { c = Pinned(); }, "ok"},
      {"valid temporary", temporary([](RuntimeConfig&) {}), "ok"},
      // 1-6: options of one mode
      {"gateway on client", [](RuntimeConfig& c) { c.shared_gateway = "office"; },
       "shared gateway requires a signed server profile"},
      {"gateway name", [](RuntimeConfig& c) { c = Server(), c.shared_gateway = "Office"; },
       "shared gateway requires a signed server profile"},
      {"gateway on server", [](RuntimeConfig& c) { c = Server(), c.shared_gateway = "office-2"; },
       "ok"},
      {"delivery on client", [](RuntimeConfig& c) { c.policy_delivery = true; },
       "policy publication requires a network server"},
      {"endpoint loopback", [](RuntimeConfig& c) { c.policy_endpoint = "127.0.0.1:8443"; }, "ok"},
      {"endpoint v6 loopback", [](RuntimeConfig& c) { c.policy_endpoint = "[::1]:8443"; }, "ok"},
      {"endpoint mapped loopback",
       [](RuntimeConfig& c) { c.policy_endpoint = "[::ffff:127.0.0.1]:8443"; }, "ok"},
      {"endpoint v6 link-local", [](RuntimeConfig& c) { c.policy_endpoint = "[fe80::1]:8443"; },
       "invalid policy endpoint"},
      {"endpoint multicast", [](RuntimeConfig& c) { c.policy_endpoint = "224.0.0.1:8443"; },
       "invalid policy endpoint"},
      {"endpoint low port", [](RuntimeConfig& c) { c.policy_endpoint = "10.0.0.1:80"; },
       "invalid policy endpoint"},
      {"endpoint on server",
       [](RuntimeConfig& c) { c = Server(), c.policy_endpoint = "10.0.0.1:8443"; },
       "policy endpoint requires a network client"},
      {"audit scope", [](RuntimeConfig& c) { c.audit_scope = std::string(32, 'a'); }, "ok"},
      {"audit scope upper", [](RuntimeConfig& c) { c.audit_scope = std::string(32, 'A'); },
       "invalid audit scope"},
      {"invitations on client", [](RuntimeConfig& c) { c.enable_invitations = true; },
       "invitation listener is server-only"},
      {"interface", [](RuntimeConfig& c) { c.physical_interface = "en12"; }, "ok"},
      {"interface name", [](RuntimeConfig& c) { c.physical_interface = "eth0"; },
       "invalid automatic physical interface configuration"},
      {"interface and source",
       [](RuntimeConfig& c) {
         // Either setting alone is accepted, as the "interface" and "source" rows show; it is the
         // combination that is refused.
         c.physical_interface = "en0";
         c.bind_ip = "203.0.113.5";
       },
       "invalid automatic physical interface configuration"},
      // 7: version, mode, engine account
      {"version 4", [](RuntimeConfig& c) { c.version = 4; }, kEngine},
      {"mode", [](RuntimeConfig& c) { c.mode = "relay"; }, kEngine},
      {"root uid", [](RuntimeConfig& c) { c.run_uid = 0; }, kEngine},
      {"sids", sids("S-1-5-80-1-2-3-4-5", "S-1-5-21-1-2-3-1001"), "ok"},
      {"engine is owner", sids("S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"), kEngine},
      {"engine is system", sids("S-1-5-18", "S-1-5-21-1-2-3-1001"), kEngine},
      {"engine not canonical", sids("s-1-5-80-1-2-3-4-5", "S-1-5-21-1-2-3-1001"), kEngine},
      {"sids and uid",
       [&](RuntimeConfig& c) {
         // The helper must run first because it zeroes the uid; in the other order the 5 would be
         // overwritten and the profile would be valid.
         sids("S-1-5-80-1-2-3-4-5", "S-1-5-21-1-2-3-1001")(c);
         c.run_uid = 5;
       },
       kEngine},
      // 8-9: physical route override
      {"source", [](RuntimeConfig& c) { c.bind_ip = "203.0.113.5"; }, "ok"},
      {"source loopback", [](RuntimeConfig& c) { c.bind_ip = "127.0.0.1"; }, kPhysical},
      {"gateway v6", [](RuntimeConfig& c) { c.gateway = "2001:db8::1"; }, kPhysical},
      {"server override", [](RuntimeConfig& c) { c = Server(), c.gateway = "203.0.113.1"; },
       "server must not configure a physical route override"},
      // 10-12: tunnel addresses and allocation
      {"same addresses", [](RuntimeConfig& c) { c = Pinned(), c.peer_ip = c.local_ip; },
       "VPN runtime requires two distinct private IPv4 host addresses"},
      {"public address", [](RuntimeConfig& c) { c = Pinned(), c.peer_ip = Addr("203.0.113.7"); },
       "VPN runtime requires two distinct private IPv4 host addresses"},
      {"v3 without access",
       [](RuntimeConfig& c) {
         // Pinned() has dropped the allocation, so raising the version to 3 leaves a network
         // profile with nothing signed behind it.
         c = Pinned();
         c.version = 3;
       },
       "network runtime requires a valid dual-signed access policy"},
      {"client identity", [](RuntimeConfig& c) { c.local_identity = std::string(64, 'a'); },
       "network allocation does not match local client"},
      {"server identity",
       [](RuntimeConfig& c) { c = Server(), c.local_identity = std::string(64, 'a'); },
       "network allocation does not match pinned server"},
      {"server addresses", [](RuntimeConfig& c) { c = Server(), c.local_ip = Addr("172.16.0.2"); },
       "network allocation does not match pinned server"},
      {"downgrade", [](RuntimeConfig& c) { c.version = 2; },
       "network policies require runtime v3; downgrade refused"},
      // 13: server address
      {"client to loopback", [](RuntimeConfig& c) { c.address = "127.0.0.1:1024"; }, kAddress},
      {"privileged port", [](RuntimeConfig& c) { c.address = "203.0.113.10:1023"; }, kAddress},
      {"server privileged port", [](RuntimeConfig& c) { c = Server(), c.address = "0.0.0.0:1023"; },
       kAddress},
      {"host name", [](RuntimeConfig& c) { c.address = "vpn.example:51820"; }, kAddress},
      {"v6 server", [](RuntimeConfig& c) { c.address = "[2001:db8::1]:51820"; }, "ok"},
      // 14: route selection
      {"selection", routes({"10.20.0.128/25", "192.168.50.0/24"}), "ok"},
      {"empty selection", routes({}), "ok"},
      {"selection out of scope", routes({"10.20.0.0/16"}),
       "网段 10.20.0.0/16 超出服务端授权范围，请先在服务端增加访问策略"},
      {"selection overlap", routes({"10.20.0.0/24", "10.20.0.128/25"}),
       "本机路由重复或互相包含，请合并后保存"},
      {"selection not canonical", routes({"10.20.0.1/24"}), kBadRoute},
      {"selection holds server",
       [&](RuntimeConfig& c) { routes({"10.20.0.0/24"})(c), c.address = "10.20.0.9:51820"; },
       kBadRoute},
      {"selection on pinned", [&](RuntimeConfig& c) { c = Pinned(), routes({})(c); },
       "自定义路由仅适用于服务端签名授权的原生客户端"},
      {"selection of 129",
       [&](RuntimeConfig& c) {
         // Creates the empty selection that the loop fills. The 129 entries are identical, so they
         // break the overlap rule too; expecting the count message shows that the limit of 128 is
         // checked first.
         routes({})(c);
         for (int i = 0; i < 129; ++i) c.client_routes->routes.push_back(Prefix("10.20.0.0/32"));
       },
       "本机自定义路由不能超过 128 条"},
      // 15-17
      {"key store", [](RuntimeConfig& c) { c.key_store = "keychain"; },
       "VPN key_store must be platform or file"},
      {"trailing separator", [](RuntimeConfig& c) { c.state_dir = "/var/lib/tarnvex/"; }, kPaths},
      {"dot dot", [](RuntimeConfig& c) { c.state_dir = "/var/lib/../tarnvex"; }, kPaths},
      {"repeated separator", [](RuntimeConfig& c) { c.peer_bundle = "/var//lib/x.cbor"; }, kPaths},
      {"relative", [](RuntimeConfig& c) { c.state_dir = "var/lib/tarnvex"; }, kPaths},
      {"other separator", [](RuntimeConfig& c) { c.state_dir = "/var\\lib"; }, kPaths},
      {"drive path", [](RuntimeConfig& c) { c.peer_bundle = "C:\\tarnvex\\server.cbor"; }, kPaths},
      {"session 0", [](RuntimeConfig& c) { c.session_seconds = 0; }, "ok"},
      {"session 600", [](RuntimeConfig& c) { c.session_seconds = 600; }, "ok"},
      {"session -1", [](RuntimeConfig& c) { c.session_seconds = -1; },
       "VPN session duration must not exceed 600 seconds"},
      {"session 601", [](RuntimeConfig& c) { c.session_seconds = 601; },
       "VPN session duration must not exceed 600 seconds"},
      // 18: temporary profiles
      {"temporary too long",
       temporary([&](RuntimeConfig& c) { c.expires_at = now.Add(std::chrono::seconds(86401)); }),
       kTemporary},
      {"temporary expired",
       temporary([&](RuntimeConfig& c) { c.expires_at = now.Add(-std::chrono::seconds(1)); }),
       kTemporary},
      {"temporary pinned", temporary([](RuntimeConfig& c) { c.authorization = "owner-pinned"; }),
       kTemporary},
      // 19: persistent profiles
      {"persistent expiry", [&](RuntimeConfig& c) { c = Pinned(), c.expires_at = now; },
       kPersistent},
      {"persistent unpinned", [](RuntimeConfig& c) { c = Pinned(), c.authorization.clear(); },
       kPersistent},
      {"identity of 63",
       [](RuntimeConfig& c) { c = Pinned(), c.local_identity = std::string(63, 'a'); },
       kPersistent},
      {"identity upper case",
       [](RuntimeConfig& c) { c = Pinned(), c.local_identity = std::string(64, 'A'); },
       "invalid local identity digest"},
  };
  for (const auto& c : cases) {
    // Each row starts from a new profile, so no change carries over to the next. The non-fatal
    // expectation lets the remaining rows run after a failure, and the row's name tells which one
    // failed.
    RuntimeConfig config = ClientProfile();
    c.mutate(config);
    EXPECT_EQ(Message(config.Validate(now)), c.want) << c.name;
  }
}

// Follows one allocation through the session policy, the adapter routes and the digest, for the
// client, the server and a profile without an allocation.
TEST(RuntimeConfigTest, DerivedPolicyRoutesAndDigest) {
  const RuntimeConfig client = ClientProfile();
  vpn::Policy p = client.Policy();
  EXPECT_EQ(Texts(p.local), std::vector<std::string>{"10.9.0.2/32"});
  EXPECT_EQ(Texts(p.peer), (std::vector<std::string>{"10.20.0.0/24", "192.168.50.0/24"}));
  // A fatal check, because the next line dereferences the value.
  ASSERT_TRUE(p.access);
  EXPECT_EQ(*p.access, SharedAccess());
  vpn::Policy s = Server().Policy();
  // The server's policy is the exact swap of the client's: what one end treats as local, the other
  // treats as its peer.
  EXPECT_EQ(s.local, p.peer);
  EXPECT_EQ(s.peer, p.local);
  EXPECT_EQ(Texts(Pinned().Policy().local), std::vector<std::string>{"10.9.0.5/32"});
  EXPECT_EQ(Texts(Pinned().Policy().peer), std::vector<std::string>{"10.9.0.1/32"});

  // The tunnel server's own /32 comes first and is not among the signed routes, so it has to be
  // added from the profile's peer address.
  EXPECT_EQ(Texts(routePrefixes(client)),
            (std::vector<std::string>{"172.16.0.1/32", "10.20.0.0/24", "192.168.50.0/24"}));
  RuntimeConfig chosen = client;
  chosen.client_routes = ClientRouteSelection{{Prefix("10.20.0.128/25")}};
  EXPECT_EQ(Texts(routePrefixes(chosen)),
            (std::vector<std::string>{"172.16.0.1/32", "10.20.0.128/25"}));
  // An empty selection leaves just the peer route, whereas having no selection at all gives every
  // signed route.
  chosen.client_routes->routes.clear();
  EXPECT_EQ(Texts(routePrefixes(chosen)), std::vector<std::string>{"172.16.0.1/32"});
  // A server routes only to its client's /32, even though its profile carries the same signed
  // routes.
  EXPECT_EQ(Texts(routePrefixes(Server())), std::vector<std::string>{"10.9.0.2/32"});
  EXPECT_EQ(Texts(routePrefixes(Pinned())), std::vector<std::string>{"10.9.0.1/32"});

  // The digest is the SHA-256 of the allocation exactly as the profile file
  // holds it, and every view of the allocation agrees on it.
  std::string file = *codec::EncodeJSON(client);
  // The search string has no space after the colon, so it relies on the encoder writing compact
  // JSON.
  auto at = file.find("\"network_access\":");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the member's value: 17 is the length of the key with its quotes and colon, and the
  // final 1 drops the profile's closing brace. This works only while network_access is the last
  // field listed in RuntimeConfig::Fields().
  std::string member = file.substr(at + 17, file.size() - at - 17 - 1);
  std::string digest = policyDigest(client);
  EXPECT_EQ(digest, codec::HexEncode(crypto::Sha256(codec::AsBytes(member))));
  EXPECT_EQ(digest, *NetworkAccessDigest(SharedAccess()));
  EXPECT_EQ(SessionPolicyFor(client.network_access)->AuthorizationSHA256, digest);
  EXPECT_EQ(policyDigest(Pinned()), "");
  // The digest depends on the allocation alone, so both ends arrive at the same value although
  // their modes, addresses and identities differ.
  RuntimeConfig copy = Server();
  EXPECT_EQ(policyDigest(copy), digest);
}

// Pins the digest to a constant. Comparing two computed values would not notice a change in the
// encoding that affected both of them.
TEST(RuntimeConfigTest, DigestOfAFixedAllocation) {
  const std::string text =
      R"({"schema":"solvenor.network-policy/v1","network_id":"00112233445566778899aabbccddeeff","revision":7,)"
      R"("service_ip":"10.20.0.10","client_pool":"10.9.0.0/29","routes":["10.20.0.0/24"],)"
      R"("rules":[{"destination":"10.20.0.10/32","protocol":"tcp","ports":[{"first":443,"last":443}]}],)"
      R"("valid_until":"0001-01-01T00:00:00Z","client_ip":"10.9.0.2","tunnel_server_ip":"172.16.0.1",)"
      R"("client_fingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("server":{"version":0,"subject_id":"","role":"","namespace":"","device_instance_id":"","keyset_id":"",)"
      R"("keyset_epoch":0,"not_before_unix":0,"not_after_unix":0,"keys":null,"certificate_der":null},)"
      R"("proof":{"policy":"","context":"","signatures":null}})";
  // The rest of the profile stays at its defaults; the digest reads nothing but the allocation, so
  // this profile need not be valid.
  RuntimeConfig c;
  c.network_access.emplace();
  ASSERT_EQ(Message(codec::DecodeJSON(text, *c.network_access)), "ok");
  // Decoding and encoding again must reproduce the text byte for byte, including member order, the
  // null lists and the zero time. Any difference here would also change the digest below.
  EXPECT_EQ(*codec::EncodeJSON(*c.network_access), text);
  EXPECT_EQ(policyDigest(c), "7d25956658a8641472a2c0cc005ee6cf9a7b0b13e58a966a1f4063373d3c8103");
}

TEST(RuntimeConfigTest, Decoding) {
  const std::string good = *codec::EncodeJSON(ClientProfile());
  EXPECT_EQ(Message(decodeRuntimeConfig(good)), "ok");
  auto back = decodeRuntimeConfig(good);
  ASSERT_TRUE(back);
  // The comparison is the defaulted one, so a field that is declared but left out of Fields()
  // shows up here if the sample profile gives it a non-default value.
  EXPECT_EQ(*back, ClientProfile());

  std::string big = good;
  // Pads with spaces before the closing brace up to 65537 bytes, one above kMaxRuntimeConfig. A
  // text of 3000 bytes, for example, gets 62537 spaces. Whitespace there is legal JSON, so size is
  // the only reason for the refusal.
  big.insert(big.size() - 1, std::string(65537 - good.size(), ' '));
  EXPECT_EQ(Message(decodeRuntimeConfig(big)), "invalid or oversized VPN runtime JSON");
  EXPECT_EQ(Message(decodeRuntimeConfig("{\"version\":")), "invalid or oversized VPN runtime JSON");
  std::string unknown = good;
  // Inserted right after the opening brace, so the text remains well-formed and passes the
  // pre-check; the refusal comes from the decoder, which names the member.
  unknown.insert(1, "\"colour\":1,");
  EXPECT_EQ(Message(decodeRuntimeConfig(unknown)), "json: unknown field \"colour\"");
  // The strict pre-check admits exactly one value, so a second one never
  // reaches the decoder.
  EXPECT_EQ(Message(decodeRuntimeConfig(good + good)), "invalid or oversized VPN runtime JSON");
  std::string bad_version = good;
  // The 11 characters are the quoted key, the colon and one digit. The first match is the
  // profile's own version, because the allocation, whose server bundle has a version member too,
  // is encoded last. The error is Validate's, which shows that decoding ends with validation.
  bad_version.replace(bad_version.find("\"version\":3"), 11, "\"version\":9");
  EXPECT_EQ(Message(decodeRuntimeConfig(bad_version)),
            "VPN requires a supported version, client/server mode and a non-root engine UID");
}

TEST(RuntimeConfigTest, ExpiredAllocationDecodesAtItsValidationTime) {
  NetworkSpec spec = testing::Spec();
  // One hour in the past, and in whole seconds, so the value survives the JSON round trip
  // unchanged.
  spec.valid_until = codec::Time::FromUnix(codec::Time::Now().Unix() - 3600);
  RuntimeConfig c = ClientProfile();
  c.network_access = testing::SignedAccess(spec);
  const std::string text = *codec::EncodeJSON(c);
  // Judged at the present time, the expired allocation makes the profile fail with the address
  // rule's message, although its tunnel addresses have not changed.
  EXPECT_EQ(Message(decodeRuntimeConfig(text)),
            "VPN runtime requires two distinct private IPv4 host addresses");
  codec::Time at = policyValidationTime(c);
  // The expiry instant itself no longer counts as valid, so the latest usable moment is one
  // nanosecond earlier.
  EXPECT_EQ(at, spec.valid_until.Add(std::chrono::nanoseconds(-1)));
  EXPECT_EQ(Message(decodeRuntimeConfigAt(text, at)), "ok");
  // At the given time this profile's allocation has not expired, so that time comes back
  // unchanged.
  EXPECT_EQ(policyValidationTime(ClientProfile(), spec.valid_until), spec.valid_until);
}

TEST(RuntimeConfigTest, ConstrainClientRoutes) {
  RuntimeConfig c = ClientProfile();
  // Changes the routes after signing. That does no harm here, because clipping looks only at the
  // prefixes and the test never validates the profile.
  c.network_access->spec.routes = {Prefix("10.1.2.0/24"), Prefix("10.1.3.0/24")};
  EXPECT_FALSE(constrainClientRoutes(c));
  // The chosen /16 is wider than both signed networks, so it is narrowed to the two /24 routes
  // inside it.
  c.client_routes = ClientRouteSelection{{Prefix("10.1.0.0/16")}};
  EXPECT_EQ(Texts(constrainClientRoutes(c)->routes),
            (std::vector<std::string>{"10.1.2.0/24", "10.1.3.0/24"}));
  c.client_routes =
      ClientRouteSelection{{Prefix("10.1.2.128/25"), Prefix("10.1.2.0/24"), Prefix("10.9.0.0/16")}};
  EXPECT_EQ(Texts(constrainClientRoutes(c)->routes),
            (std::vector<std::string>{"10.1.2.128/25", "10.1.2.0/24"}));
  // The same two prefixes in the other order give one route: the /25 is dropped because an earlier
  // entry already covers it. The result therefore depends on the order of the selection.
  c.client_routes = ClientRouteSelection{{Prefix("10.1.2.0/24"), Prefix("10.1.2.128/25")}};
  EXPECT_EQ(Texts(constrainClientRoutes(c)->routes), std::vector<std::string>{"10.1.2.0/24"});
  // Without an allocation there is nothing to clip to, so an existing selection becomes empty; it
  // does not turn into none, which would stand for all routes.
  c.network_access.reset();
  EXPECT_TRUE(constrainClientRoutes(c)->routes.empty());
}

TEST(RuntimeConfigTest, WithNetworkAccess) {
  NetworkSpec next_spec = testing::Spec();
  next_spec.revision = 6;
  NetworkAccess next = testing::SignedAccess(next_spec);
  const identity::Bundle& server = testing::Server().bundle;

  RuntimeConfig c = ClientProfile();
  c.client_routes = ClientRouteSelection{{Prefix("10.20.0.0/16")}};
  auto updated = WithNetworkAccess(c, next, server);
  ASSERT_TRUE(updated) << Message(updated);
  EXPECT_EQ(updated->network_access->spec.revision, 6u);
  EXPECT_EQ(Texts(updated->client_routes->routes), std::vector<std::string>{"10.20.0.0/24"});

  // Installing the same revision a second time is refused: the revision must rise, not merely stay
  // level.
  EXPECT_EQ(Message(WithNetworkAccess(*updated, next, server)),
            "network policy update must advance the installed revision");
  // A higher revision does not help when the network differs; revisions are comparable only within
  // one network.
  NetworkSpec other = next_spec;
  other.network_id = std::string(32, 'f');
  other.revision = 9;
  EXPECT_EQ(Message(WithNetworkAccess(c, testing::SignedAccess(other), server)),
            "network policy update must advance the installed revision");
  // The allocation itself is acceptable, but the pinned bundle belongs to another server.
  EXPECT_EQ(Message(WithNetworkAccess(ClientProfile(), next, testing::OtherServer().bundle)),
            "network policy server does not match peer pin");

  // A pinned profile takes any allocation and becomes a network profile; its
  // tunnel server address stays as it was.
  RuntimeConfig pinned = Pinned();
  pinned.peer_ip = Addr("172.16.0.1");
  auto first = WithNetworkAccess(pinned, next, server);
  ASSERT_TRUE(first) << Message(first);
  EXPECT_EQ(first->version, 3);
  EXPECT_EQ(first->local_ip, Addr("10.9.0.2"));
  RuntimeConfig temp = Pinned();
  temp.version = 1;
  EXPECT_EQ(Message(WithNetworkAccess(temp, next, server)),
            "temporary profiles cannot be silently made persistent");

  // A server profile takes the client address as its peer, and pins the client.
  auto served = WithNetworkAccess(Server(), next, testing::Client().bundle);
  ASSERT_TRUE(served) << Message(served);
  EXPECT_EQ(served->peer_ip, Addr("10.9.0.2"));
  // For a server profile the pinned peer is the client, so passing the server's bundle fails on
  // the client check.
  EXPECT_EQ(Message(WithNetworkAccess(Server(), next, server)),
            "network policy client does not match peer pin");
}

// Gives each test a private temporary tree and removes it afterwards, whatever the outcome.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = platform::testing::MakeTempDir("tv-endpoint-");
    // With an empty base, dir_ would become the absolute path /profile/state, outside any
    // temporary folder.
    ASSERT_FALSE(base_.empty());
    // Only the path is set. Neither folder exists yet, so a creation has to make both levels
    // itself.
    dir_ = base_ + "/profile/state";
  }
  void TearDown() override { fs::remove_all(base_); }
  // Yields a pinned client profile for this test's state folder. Tests of a server, of the
  // platform store or of another folder overwrite those fields.
  RuntimeConfig ConfigFor(const identity::Bundle& b) {
    RuntimeConfig c = Pinned();
    c.state_dir = dir_;
    c.local_identity = identity::BundleFingerprint(b);
    return c;
  }
  std::string base_, dir_;
};

TEST_F(EndpointTest, InitOnceAndLoad) {
  auto first = InitEndpoint(dir_, "client", "owner@example", "file", dir_ + "/public.cbor");
  ASSERT_TRUE(first) << Message(first);
  EXPECT_EQ(first->role, "admin");
  EXPECT_EQ(first->namespace_, "tarnvex-owner");
  EXPECT_FALSE(fs::exists(dir_ + "/.init.lock"));
  // Tests for equality, so the folder must have exactly mode 0700: full access for the owner and
  // none for the group or others.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  // The bundle file holds the canonical bundle.
  std::string written = *platform::ReadFileBounded(dir_ + "/public.cbor", 1 << 16);
  EXPECT_EQ(written, codec::AsText(*identity::EncodeBundle(*first)));

  // A second initialisation never replaces the first identity.
  EXPECT_EQ(Message(InitEndpoint(dir_, "client", "owner@example", "file", dir_ + "/public.cbor")),
            "public bundle output already exists or cannot be inspected");
  // A new output path gets past the check for an existing bundle, so this call reaches the check
  // for an existing identity. The refusal must not leave a bundle at the new path either.
  EXPECT_EQ(Message(InitEndpoint(dir_, "client", "owner@example", "file", dir_ + "/public2.cbor")),
            "state already exists; refusing to replace identity");
  EXPECT_FALSE(fs::exists(dir_ + "/public2.cbor"));
  EXPECT_FALSE(fs::exists(dir_ + "/.init.lock"));

  auto loaded = loadEndpoint(ConfigFor(*first));
  ASSERT_TRUE(loaded) << Message(loaded);
  EXPECT_EQ(loaded->Data.local, *first);

  RuntimeConfig changed = ConfigFor(*first);
  changed.local_identity = std::string(64, 'a');
  EXPECT_EQ(Message(loadEndpoint(changed)),
            "local VPN identity changed; explicit owner configuration is required");
  // Carries the same wrong fingerprint, yet loads: a version 1 profile is not held to a pinned
  // identity.
  RuntimeConfig temporary = changed;
  temporary.version = 1;
  EXPECT_EQ(Message(loadEndpoint(temporary)), "ok");
  // The fingerprint is right this time, but the stored identity has the client's role "admin",
  // which a server profile does not accept.
  RuntimeConfig server = ConfigFor(*first);
  server.mode = "server";
  EXPECT_EQ(Message(loadEndpoint(server)), "VPN endpoint identity has the wrong namespace or role");
}

// A creation in progress holds ".init.lock" (here a child process holding
// it): a second one is refused at once. The lock ends with its holder, and
// the file it leaves behind is taken over.
TEST_F(EndpointTest, AnInitialisationLockLastsAsLongAsItsHolder) {
  // The child opens the lock file before any creation has run, so the folder has to exist already.
  fs::create_directories(dir_);
  const std::string lock = dir_ + "/.init.lock";
  // The pipe tells the parent that the lock is held; without it the parent could start its
  // creation before the child had locked the file.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    // Leaves with _exit so that the forked copy runs none of the test program's own exit handling.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its writing end, so if the child fails early this read returns 0 instead
  // of blocking for ever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(Message(InitEndpoint(dir_, "client", "s", "file", dir_ + "/p")),
            "VPN identity initialization is already locked");
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(dir_ + "/state.json"));

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  // Waits until the child is really gone, because the kernel drops its lock only as the process
  // ends. The file itself remains, and its mere presence must not block the next creation.
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  ASSERT_TRUE(fs::exists(lock));
  auto made = InitEndpoint(dir_, "client", "s", "file", dir_ + "/p");
  ASSERT_TRUE(made) << Message(made);
  EXPECT_FALSE(fs::exists(lock));
}

// The note a creation leaves in its lock: the secret's name, the lock file's
// identity and its state folder's.
std::string Note(const std::string& dir, const std::string& ref) {
  // Both files are identified by device and inode, which exist only once the lock file does, so
  // callers create it first. A note reads, for example, "identity-0123", "2049:77" and "2049:12"
  // on three lines. A failed stat gives a one-line text that is no such note.
  struct stat lock {}, folder {};
  if (::stat((dir + "/.init.lock").c_str(), &lock) != 0 || ::stat(dir.c_str(), &folder) != 0) return "unreadable";
  return fmt::format("{}\n{}:{}\n{}:{}", ref, lock.st_dev, lock.st_ino, folder.st_dev, folder.st_ino);
}

// A creation killed at any point leaves the lock file behind: the next one
// finishes the identity it had put in place, or makes one afresh, and the
// public bundle ends up whole either way.
TEST_F(EndpointTest, ACreationCutShortIsFinishedByTheNext) {
  // The order matters: from kStateOnly onwards an identity was already in place, and the code
  // below tests this with a comparison.
  enum class Left { kNothing, kTemporaries, kStateOnly, kPartBundle, kWholeBundle, kOtherBundle };
  for (Left left : {Left::kNothing, Left::kTemporaries, Left::kStateOnly, Left::kPartBundle, Left::kWholeBundle,
                    Left::kOtherBundle}) {
    SCOPED_TRACE(static_cast<int>(left));
    fs::remove_all(base_ + "/profile");
    const std::string bundle = dir_ + "/public.cbor";
    std::string published;
    if (left >= Left::kStateOnly) {
      // These interruptions are made by completing a creation and then damaging its result.
      // kWholeBundle changes nothing, which stands for a death after the bundle was written but
      // before the lock file was removed.
      auto first = InitEndpoint(dir_, "client", "owner@example", "file", bundle);
      ASSERT_TRUE(first) << Message(first);
      published = identity::BundleFingerprint(*first);
      const std::string whole = *platform::ReadFileBounded(bundle, 1 << 16);
      if (left == Left::kStateOnly) fs::remove(bundle);
      if (left == Left::kPartBundle) fs::resize_file(bundle, whole.size() / 2);
      if (left == Left::kOtherBundle) std::ofstream(bundle, std::ios::trunc) << "other";
    } else {
      fs::create_directories(dir_ + "/keys");
      // create_directories applies the umask, which may let others in, while a state folder must
      // be private to be accepted.
      fs::permissions(base_ + "/profile", fs::perms::owner_all);
      fs::permissions(dir_, fs::perms::owner_all);
      if (left == Left::kTemporaries) {
        std::ofstream(dir_ + "/.state-Ab12Cd") << "{";
        std::ofstream(dir_ + "/keys/.secret-Ab12Cd") << "x";
        // The secret the killed creation had stored, named in its lock file.
        const std::vector<std::uint8_t> secret = {1, 2, 3};
        ASSERT_EQ(Message(keystore::FileStore(dir_ + "/keys").Put("identity-0123", secret)), "ok");
      }
    }
    {
      // The killed creation's note: the secret's name, its own lock file
      // and its folder.
      std::ofstream(dir_ + "/.init.lock") << "";
      const std::string note = Note(dir_, "identity-0123");
      std::ofstream(dir_ + "/.init.lock") << (left == Left::kTemporaries ? note : "");
    }

    auto again = InitEndpoint(dir_, "client", "owner@example", "file", bundle);
    // Foreign content at the output path is never overwritten, even when finishing an interrupted
    // creation. The identity stays in place, and the remaining checks, which expect success, do
    // not apply.
    if (left == Left::kOtherBundle) {
      EXPECT_EQ(Message(again), "public bundle output already exists or cannot be inspected");
      EXPECT_EQ(*platform::ReadFileBounded(bundle, 1 << 16), "other");
      EXPECT_TRUE(fs::exists(dir_ + "/state.json"));
      continue;
    }
    ASSERT_TRUE(again) << Message(again);
    // Set only when an identity had been put in place; the takeover must then publish that one and
    // not make another.
    if (!published.empty()) {
      EXPECT_EQ(identity::BundleFingerprint(*again), published);
    }
    EXPECT_EQ(*platform::ReadFileBounded(bundle, 1 << 16), codec::AsText(*identity::EncodeBundle(*again)));
    EXPECT_FALSE(fs::exists(dir_ + "/.init.lock"));
    // The takeover also clears temporary files and the secret named in the note. In the rounds
    // that never created them these checks hold trivially.
    EXPECT_FALSE(fs::exists(dir_ + "/.state-Ab12Cd"));
    EXPECT_FALSE(fs::exists(dir_ + "/keys/.secret-Ab12Cd"));
    EXPECT_FALSE(keystore::FileStore(dir_ + "/keys").Get("identity-0123"));
    auto loaded = loadEndpoint(ConfigFor(*again));
    EXPECT_TRUE(loaded) << Message(loaded);
  }
  // Another role than the one cut short is never handed the identity.
  { std::ofstream(dir_ + "/.init.lock") << ""; }
  // Uses the client state left by the last round and an unused output path, so the role is what
  // stands in the way.
  EXPECT_EQ(Message(InitEndpoint(dir_, "server", "owner@example", "file", dir_ + "/p2")),
            "state already exists; refusing to replace identity");
}

// A stale lock whose note names another identity's secret, in the note's
// old form or its present one, takes that secret through no "keys" link:
// an old note is ignored, and a present one's takeover is refused before
// anything is removed, its lock left in place.
TEST_F(EndpointTest, AStaleLockRemovesNothingThroughAKeysLink) {
  const std::string other = base_ + "/other", mine = base_ + "/mine";
  for (bool old_form : {true, false}) {
    SCOPED_TRACE(old_form ? "old note" : "note");
    fs::remove_all(other);
    auto made = InitEndpoint(other, "client", "owner@example", "file", other + "/public.cbor");
    ASSERT_TRUE(made) << Message(made);
    const std::string ref = "identity-" + made->keyset_id;
    // Proves that the secret is there beforehand; otherwise its survival could not be judged
    // below.
    ASSERT_TRUE(keystore::FileStore(other + "/keys").Get(ref));
    // Removes the previous round's "keys" link without following it, so the other folder's secrets
    // are untouched.
    fs::remove_all(mine);
    fs::create_directory(mine);
    // Makes the folder private, so that a refusal cannot be caused by its permissions.
    fs::permissions(mine, fs::perms::owner_all);
    fs::create_directory_symlink(other + "/keys", mine + "/keys");
    { std::ofstream(mine + "/.init.lock") << ""; }
    struct stat lock {};
    ASSERT_EQ(::stat((mine + "/.init.lock").c_str(), &lock), 0);
    // The old form has two lines and lacks the folder's identity. Both forms name the real lock
    // file, so its inode alone does not rule the note out.
    const std::string note =
        old_form ? fmt::format("{}\n{}:{}", ref, lock.st_dev, lock.st_ino) : Note(mine, ref);
    { std::ofstream(mine + "/.init.lock") << note; }
    auto taken = InitEndpoint(mine, "client", "owner@example", "file", mine + "/public.cbor");
    EXPECT_FALSE(taken);
    // Reads through the real folder rather than the link, which shows directly whether the secret
    // was removed.
    auto kept = keystore::FileStore(other + "/keys").Get(ref);
    EXPECT_TRUE(kept) << Message(kept);
    EXPECT_FALSE(fs::exists(mine + "/state.json"));
    // A note of this folder's own stays for a run that can act on it; an
    // old one is never acted on.
    if (!old_form) {
      EXPECT_TRUE(fs::exists(mine + "/.init.lock"));
    }
  }
}

// A lock file hard-linked into a fresh folder before another folder's
// creation took it over holds that creation's note afterwards: the fresh
// folder's creation leaves the finished identity's secret alone.
TEST_F(EndpointTest, AStaleLockLinkedIntoAnotherFolderTakesNoSecret) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "the credential vault root is created by root";
  platform::testing::TestRoot root;
  const std::string first = base_ + "/first", fresh = base_ + "/fresh";
  for (const auto& d : {first, fresh}) {
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all);
  }
  // A creation cut short in `first`, its lock linked into `fresh`.
  { std::ofstream(first + "/.init.lock") << ""; }
  // Both names now refer to one inode, so the note written through `first` can be read in `fresh`,
  // and its lock line fits there as well. Only the folder line tells the two apart.
  ASSERT_EQ(::link((first + "/.init.lock").c_str(), (fresh + "/.init.lock").c_str()), 0);
  auto finished = InitEndpoint(first, "server", "gateway", "platform", first + "/public.cbor");
  ASSERT_TRUE(finished) << Message(finished);
  const std::string ref = "identity-" + finished->keyset_id;
  ASSERT_TRUE(keystore::PlatformStore().Get(ref));

  // This creation finds the other folder's note in its own stale lock. It must succeed with a new
  // identity and ignore the secret named there.
  auto other = InitEndpoint(fresh, "server", "gateway", "platform", fresh + "/public.cbor");
  EXPECT_TRUE(other) << Message(other);
  auto kept = keystore::PlatformStore().Get(ref);
  EXPECT_TRUE(kept) << Message(kept);
  // Loading goes further than finding the secret: it shows that the first identity is still
  // complete and usable.
  RuntimeConfig c = ConfigFor(*finished);
  c.state_dir = first;
  c.mode = "server";
  c.key_store = "platform";
  auto loaded = loadEndpoint(c);
  EXPECT_TRUE(loaded) << Message(loaded);
}

TEST_F(EndpointTest, RefusalsLeaveNoLock) {
  // Each of these three calls breaks a single option: the state path is relative, the mode is
  // unknown, or the key store is unknown.
  EXPECT_EQ(Message(InitEndpoint("relative", "client", "s", "file", dir_ + "/p")),
            "invalid independent VPN identity options");
  EXPECT_EQ(Message(InitEndpoint(dir_, "relay", "s", "file", dir_ + "/p")),
            "invalid independent VPN identity options");
  EXPECT_EQ(Message(InitEndpoint(dir_, "client", "s", "keychain", dir_ + "/p")),
            "invalid independent VPN identity options");

  fs::create_directories(dir_);
  { std::ofstream(dir_ + "/p") << "x"; }
  EXPECT_EQ(Message(InitEndpoint(dir_, "server", "s", "file", dir_ + "/p")),
            "public bundle output already exists or cannot be inspected");
  // A refusal after the folder exists must leave neither a lock file nor a half-made state behind.
  EXPECT_FALSE(fs::exists(dir_ + "/.init.lock"));
  EXPECT_FALSE(fs::exists(dir_ + "/state.json"));

  // The link points to a real directory, so following it would work; it is refused because it is a
  // link.
  fs::create_directories(base_ + "/real");
  fs::create_symlink(base_ + "/real", base_ + "/link");
  EXPECT_EQ(Message(InitEndpoint(base_ + "/link", "server", "s", "file", base_ + "/p")),
            "VPN identity directory must be private and not a symlink");
}

TEST_F(EndpointTest, PlatformKeyStore) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "the credential vault root is created by root";
  platform::testing::TestRoot root;
  auto made = InitEndpoint(dir_, "server", "gateway", "platform", dir_ + "/public.cbor");
  ASSERT_TRUE(made) << Message(made);
  // The secret goes to the platform vault, so the file store's folder must not appear.
  EXPECT_FALSE(fs::exists(dir_ + "/keys"));
  RuntimeConfig c = ConfigFor(*made);
  c.mode = "server";
  c.key_store = "platform";
  auto loaded = loadEndpoint(c);
  ASSERT_TRUE(loaded) << Message(loaded);
  EXPECT_EQ(loaded->Data.local, *made);
}

TEST(RuntimeConfigTest, SessionLifetime) {
  // The default of 0 means unset and gives 600 seconds, the same value as the largest one that may
  // be set explicitly.
  RuntimeConfig c;
  EXPECT_EQ(c.sessionLifetime(), std::chrono::seconds(600));
  c.session_seconds = 45;
  EXPECT_EQ(c.sessionLifetime(), std::chrono::seconds(45));
  c.session_seconds = 600;
  EXPECT_EQ(c.sessionLifetime(), std::chrono::seconds(600));
}

}  // namespace
}  // namespace tarnvex::vpn
