/*
 * Pins down the rules, messages and JSON form of network policies and signed allocations. The
 * table tests start from a valid fixture, apply one edit per case and compare the exact message,
 * so they also fix the order in which the rules are checked. The signature tests sign with fixture
 * identities and then alter the pins, a signed byte or the signing domain. The last test fixes the
 * encoded text and what the strict decoder refuses.
 */
#include "internal/profile/network_access.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/identity/proof.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using namespace testing;

TEST(NetworkSpec, ValidationRules) {
  // One instant serves both the edits and the validation, so the expiry cases can sit exactly on
  // the boundary: equal to now is expired, one nanosecond later is valid.
  const codec::Time now = codec::Time::Now();
  using Edit = std::function<void(NetworkSpec&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"fixture", [](NetworkSpec&) {}, "ok"},
      {"schema", [](NetworkSpec& s) { s.schema = "solvenor.network-policy/v2"; },
       "invalid or unbounded network policy"},
      {"upper-case id", [](NetworkSpec& s) { s.network_id = "00112233445566778899AABBCCDDEEFF"; },
       "invalid or unbounded network policy"},
      {"revision 0", [](NetworkSpec& s) { s.revision = 0; }, "invalid or unbounded network policy"},
      {"17 routes",
       [](NetworkSpec& s) {
         s.routes.clear();
         for (int i = 0; i < 17; ++i)
           s.routes.push_back(Prefix("10.20." + std::to_string(i) + ".0/24"));
       },
       "invalid or unbounded network policy"},
      {"33 rules", [](NetworkSpec& s) { s.rules.resize(33, s.rules[2]); },
       "invalid or unbounded network policy"},
      {"no rules", [](NetworkSpec& s) { s.rules.clear(); }, "invalid or unbounded network policy"},
      {"pool /23", [](NetworkSpec& s) { s.client_pool = Prefix("10.8.0.0/23"); },
       "network policy requires a private service IP and a canonical /24 to /29 client pool"},
      {"pool /30", [](NetworkSpec& s) { s.client_pool = Prefix("10.9.0.0/30"); },
       "network policy requires a private service IP and a canonical /24 to /29 client pool"},
      {"pool host bits", [](NetworkSpec& s) { s.client_pool = Prefix("10.9.0.1/29"); },
       "network policy requires a private service IP and a canonical /24 to /29 client pool"},
      {"public service", [](NetworkSpec& s) { s.service_ip = Addr("8.8.8.8"); },
       "network policy requires a private service IP and a canonical /24 to /29 client pool"},
      {"pool overlaps a route", [](NetworkSpec& s) { s.client_pool = Prefix("10.20.0.0/24"); },
       "local and peer prefixes must not overlap"},
      {"public route", [](NetworkSpec& s) { s.routes[1] = Prefix("100.64.0.0/24"); },
       "prototype routes must stay inside private IPv4 address space"},
      {"service off the routes", [](NetworkSpec& s) { s.service_ip = Addr("10.21.0.1"); },
       "service IP is outside routes or network policy has expired"},
      {"expired at validation", [now](NetworkSpec& s) { s.valid_until = now; },
       "service IP is outside routes or network policy has expired"},
      {"valid a nanosecond longer",
       [now](NetworkSpec& s) { s.valid_until = now.Add(std::chrono::nanoseconds(1)); }, "ok"},
      {"rule host bits", [](NetworkSpec& s) { s.rules[0].destination = Prefix("10.20.0.10/24"); },
       "noncanonical access rule"},
      {"rule wider than route",
       [](NetworkSpec& s) { s.rules[1].destination = Prefix("10.20.0.0/16"); },
       "access rule is outside authorized routes"},
      {"tcp without ports", [](NetworkSpec& s) { s.rules[0].ports.clear(); },
       "TCP/UDP rules require bounded explicit ports"},
      {"17 ranges",
       [](NetworkSpec& s) {
         // These 17 equal ranges also overlap one another, but the count is checked first and
         // decides the message.
         s.rules[1].ports.resize(17, PortRange{53, 53});
       },
       "TCP/UDP rules require bounded explicit ports"},
      {"range from 0",
       [](NetworkSpec& s) {
         s.rules[0].ports = {{0, 10}};
       },
       "invalid port range"},
      {"reversed range",
       [](NetworkSpec& s) {
         s.rules[0].ports = {{90, 80}};
       },
       "invalid port range"},
      {"overlapping ranges",
       [](NetworkSpec& s) {
         // 85 lies within 80-90, so the two ranges share the ports 85 to 90.
         s.rules[0].ports = {{80, 90}, {85, 95}};
       },
       "overlapping port ranges"},
      {"adjacent ranges",
       [](NetworkSpec& s) {
         // 91 follows directly after 90, and touching ranges share no port.
         s.rules[0].ports = {{80, 90}, {91, 95}};
       },
       "ok"},
      {"icmp with ports",
       [](NetworkSpec& s) {
         // Rule 2 of the fixture is the ICMP one, which must have no ports, not even a valid
         // range.
         s.rules[2].ports = {{1, 1}};
       },
       "ICMP echo rules cannot contain ports"},
      {"upper-case TCP", [](NetworkSpec& s) { s.rules[0].protocol = "TCP"; },
       "unsupported access protocol"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from reaching the next.
    NetworkSpec s = Spec();
    c.edit(s);
    EXPECT_EQ(Message(s.Validate(now)), c.want) << c.name;
  }
}

TEST(NetworkAccess, AllocationRules) {
  const codec::Time now = codec::Time::Now();
  // Same namespace as the real server, so in the signer case only the role is wrong.
  auto admin = identity::Generate("not-a-server", identity::kRoleAdmin, kIdentityNamespace);
  ASSERT_TRUE(admin.has_value());
  using Edit = std::function<void(NetworkAccess&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"first host", [](NetworkAccess& a) { a.client_ip = Addr("10.9.0.1"); }, "ok"},
      {"last host", [](NetworkAccess& a) { a.client_ip = Addr("10.9.0.6"); }, "ok"},
      {"network address", [](NetworkAccess& a) { a.client_ip = Addr("10.9.0.0"); },
       "invalid allocated client identity or address"},
      {"outside the pool", [](NetworkAccess& a) { a.client_ip = Addr("10.9.0.8"); },
       "invalid allocated client identity or address"},
      {"mapped client", [](NetworkAccess& a) { a.client_ip = Addr("::ffff:10.9.0.2"); },
       "invalid allocated client identity or address"},
      {"upper-case fingerprint",
       [](NetworkAccess& a) { a.client_fingerprint = std::string(64, 'A'); },
       "invalid allocated client identity or address"},
      {"tunnel in the pool", [](NetworkAccess& a) { a.tunnel_server_ip = Addr("10.9.0.5"); },
       "invalid allocated client identity or address"},
      {"tunnel in a route", [](NetworkAccess& a) { a.tunnel_server_ip = Addr("192.168.50.1"); },
       "invalid allocated client identity or address"},
      {"public tunnel", [](NetworkAccess& a) { a.tunnel_server_ip = Addr("1.1.1.1"); },
       "invalid allocated client identity or address"},
      {"broadcast address", [](NetworkAccess& a) { a.client_ip = Addr("10.9.0.7"); },
       "invalid client allocation or network signer"},
      {"admin signer", [&admin](NetworkAccess& a) { a.server = admin->bundle; },
       "invalid client allocation or network signer"},
  };
  for (const auto& c : cases) {
    NetworkAccess a = UnsignedAccess();
    c.edit(a);
    // Sign whatever the case holds, so that only the rule under test can fail.
    const identity::Bundle signer = a.server;
    // The secrets have to belong to the bundle the case put in `server`; the admin case therefore
    // signs with the admin's own.
    const identity::Secrets& secrets =
        signer == Server().bundle ? Server().secrets : admin->secrets;
    ASSERT_EQ(Message(identity::SignRecord(a, kNetworkAccessDomain, signer, secrets)), "ok");
    EXPECT_EQ(Message(a.Verify(now)), c.want) << c.name;
  }
  // A signer outside its validity window.
  NetworkAccess a = SignedAccess();
  // One second after the signer's window ends. The fixture policy has no expiry, so the refusal
  // comes from the signer and not from the policy.
  EXPECT_EQ(Message(a.Verify(codec::Time::FromUnix(a.server.not_after_unix + 1))),
            "invalid client allocation or network signer");
}

TEST(NetworkAccess, SignatureAndPins) {
  const NetworkAccess access = SignedAccess();
  const std::string json = *codec::EncodeJSON(access);
  const std::string server_fp = identity::BundleFingerprint(Server().bundle);
  const std::string client_fp = identity::BundleFingerprint(Client().bundle);

  auto parsed = ParseNetworkAccess(json, server_fp, client_fp);
  ASSERT_TRUE(parsed.has_value()) << Message(parsed);
  EXPECT_EQ(*parsed, access);

  // The signature is good here; only the pinned server differs, which Verify alone would not
  // notice.
  EXPECT_EQ(Message(ParseNetworkAccess(json, identity::BundleFingerprint(OtherServer().bundle),
                                       client_fp)),
            "network policy does not match pinned endpoints");
  // 64 lower-case hex digits are a well-formed fingerprint, so this fails on the comparison.
  EXPECT_EQ(Message(ParseNetworkAccess(json, server_fp, std::string(64, 'a'))),
            "network policy does not match pinned endpoints");

  // One flipped byte of a signed member: a port digit.
  std::string flipped = json;
  const auto at = flipped.find("\"last\":443");
  ASSERT_NE(at, std::string::npos);
  // The match is ten characters long, so offset 9 is its final digit. The range 443-444 is still
  // valid and clear of 8000-8080, so the edited policy passes the rules and the signature check
  // has to catch it.
  flipped[at + 9] = '4';  // 443-443 -> 443-444
  EXPECT_EQ(Message(ParseNetworkAccess(flipped, server_fp, client_fp)), "invalid Ed25519 proof");

  // Signed by the same server under another domain.
  NetworkAccess other = UnsignedAccess();
  // The right keys sign the right record, and only the domain differs, which shows that a
  // signature made for one purpose does not count for another.
  ASSERT_TRUE(
      identity::SignRecord(other, "solvenor/policy-release/v1", Server().bundle, Server().secrets));
  EXPECT_EQ(Message(other.Verify(codec::Time::Now())),
            "proof does not satisfy dual-required policy");
}

TEST(NetworkAccess, JSONForm) {
  NetworkSpec spec = Spec();
  const std::string json = *codec::EncodeJSON(spec);
  // Members follow the order of Fields(). The ICMP rule shows no "ports", since that field is left
  // out when empty, while an unset valid_until is still written, as the zero time.
  EXPECT_EQ(
      json,
      R"({"schema":"solvenor.network-policy/v1","network_id":"00112233445566778899aabbccddeeff","revision":5,)"
      R"("service_ip":"10.20.0.10","client_pool":"10.9.0.0/29","routes":["10.20.0.0/24","192.168.50.0/24"],)"
      R"("rules":[{"destination":"10.20.0.10/32","protocol":"tcp","ports":[{"first":443,"last":443},)"
      R"({"first":8000,"last":8080}]},{"destination":"10.20.0.0/24","protocol":"udp","ports":[{"first":53,)"
      R"("last":53}]},{"destination":"10.20.0.0/24","protocol":"icmp"}],"valid_until":"0001-01-01T00:00:00Z"})");
  // The spec's members stand at the top level of the allocation.
  const std::string access = *codec::EncodeJSON(UnsignedAccess());
  // Dropping the closing brace of the spec's JSON leaves a prefix that the allocation's own
  // members continue.
  EXPECT_TRUE(access.starts_with(json.substr(0, json.size() - 1) +
                                 R"(,"client_ip":"10.9.0.2","tunnel_server_ip")"));

  std::string without_expiry = json;
  // The leading comma goes with the member, so the text stays valid JSON. The member's absence
  // then has to decode to the same unset time as the written zero value.
  without_expiry.erase(without_expiry.find(R"(,"valid_until")"),
                       std::string(R"(,"valid_until":"0001-01-01T00:00:00Z")").size());
  auto parsed = ParseNetworkSpec(without_expiry);
  ASSERT_TRUE(parsed.has_value()) << Message(parsed);
  EXPECT_TRUE(parsed->valid_until.IsZero());
  EXPECT_EQ(*parsed, spec);

  // The pre-check already refuses a second value.
  EXPECT_EQ(Message(ParseNetworkSpec(json + "{}")), "invalid or oversized enrollment JSON");
  // White space after the value is accepted, unlike a second value.
  EXPECT_EQ(Message(ParseNetworkSpec(json + "\n\n")), "ok");
  EXPECT_EQ(Message(ParseNetworkSpec(std::string(65537, ' '))),
            "invalid or oversized enrollment JSON");
  // Two member names that differ only in letter case are refused as well.
  EXPECT_EQ(Message(ParseNetworkSpec(R"({"schema":"a","Schema":"b"})")),
            "invalid or oversized enrollment JSON");
  // An unknown member gets through the pre-check and is refused by the decoder with its own
  // message, before Validate could object to the schema "a".
  EXPECT_EQ(Message(ParseNetworkSpec(R"({"schema":"a","extra":1})")),
            R"(json: unknown field "extra")");
}

}  // namespace
}  // namespace tarnvex::vpn
