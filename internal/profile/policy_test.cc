#include "internal/profile/policy.h"

#include <gtest/gtest.h>

#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using namespace testing;

std::vector<codec::IPPrefix> List(std::initializer_list<const char*> texts) {
  std::vector<codec::IPPrefix> out;
  for (const char* t : texts) out.push_back(Prefix(t));
  return out;
}

TEST(PolicyValidate, PrefixRules) {
  std::vector<codec::IPPrefix> many;
  for (int i = 0; i < 33; ++i) many.push_back(Prefix("10.1." + std::to_string(i) + ".0/24"));
  std::vector<codec::IPPrefix> thirty_two(many.begin(), many.begin() + 32);
  struct Case {
    std::vector<codec::IPPrefix> local, peer;
    std::string want;
  } cases[] = {
      {List({"10.0.0.0/24"}), List({"192.168.1.0/24", "172.16.0.0/12"}), "ok"},
      {thirty_two, List({"192.168.1.0/24"}), "ok"},
      {many, List({"192.168.1.0/24"}), "one to 32 local and peer IPv4 prefixes are required"},
      {List({"10.0.0.0/24"}), {}, "one to 32 local and peer IPv4 prefixes are required"},
      {List({"10.0.0.1/24"}), List({"192.168.1.0/24"}),
       "prototype requires canonical IPv4 prefixes, without a default route"},
      {List({"10.0.0.0/24"}), List({"0.0.0.0/0"}),
       "prototype requires canonical IPv4 prefixes, without a default route"},
      {List({"10.0.0.0/24"}), List({"fd00::/64"}),
       "prototype requires canonical IPv4 prefixes, without a default route"},
      {List({"::ffff:10.0.0.0/120"}), List({"192.168.1.0/24"}),
       "prototype requires canonical IPv4 prefixes, without a default route"},
      {List({"10.0.0.0/24"}),
       {codec::IPPrefix()},
       "prototype requires canonical IPv4 prefixes, without a default route"},
      {List({"100.64.0.0/10"}), List({"192.168.1.0/24"}),
       "prototype routes must stay inside private IPv4 address space"},
      {List({"10.0.0.0/24"}), List({"192.168.0.0/15"}),
       "prototype routes must stay inside private IPv4 address space"},
      {List({"192.168.0.0/24"}), List({"10.0.0.0/7"}),
       "prototype routes must stay inside private IPv4 address space"},
      {List({"10.0.0.0/24"}), List({"10.0.0.128/25"}), "local and peer prefixes must not overlap"},
      {List({"10.0.0.0/24", "10.0.0.0/16"}), List({"192.168.1.0/24"}),
       "local and peer prefixes must not overlap"},
      {List({"10.0.0.0/24"}), List({"192.168.1.0/24", "192.168.1.7/32"}),
       "local and peer prefixes must not overlap"},
  };
  for (const auto& c : cases) {
    Policy p;
    p.local = c.local;
    p.peer = c.peer;
    EXPECT_EQ(Message(p.Validate()), c.want) << c.local.size() << " " << c.peer.size();
  }
}

TEST(PolicyValidate, AccessBinding) {
  const NetworkAccess access = SignedAccess();
  const codec::IPPrefix client = Prefix("10.9.0.2/32");
  const auto& routes = access.spec.routes;
  struct Case {
    const char* name;
    std::vector<codec::IPPrefix> local, peer;
    std::string want;
  } cases[] = {
      {"client side", {client}, routes, "ok"},
      {"server side", routes, {client}, "ok"},
      {"routes reordered",
       {client},
       {routes[1], routes[0]},
       "route policy differs from signed access"},
      {"server routes reordered",
       {routes[1], routes[0]},
       {client},
       "route policy differs from signed access"},
      {"a route missing", {client}, {routes[0]}, "route policy differs from signed access"},
      {"two local prefixes", List({"10.9.0.2/32", "10.9.0.4/31"}), routes,
       "network policy must bind exactly one allocated client source"},
      {"another client", List({"10.9.0.3/32"}), routes,
       "network policy must bind exactly one allocated client source"},
  };
  for (const auto& c : cases) {
    Policy p;
    p.local = c.local;
    p.peer = c.peer;
    p.access = access;
    EXPECT_EQ(Message(p.Validate()), c.want) << c.name;
  }
  // An access that fails verification makes the policy invalid with its message.
  Policy p = ClientPolicy(access);
  p.access->tunnel_server_ip = Addr("172.16.0.2");
  EXPECT_EQ(Message(p.Validate()), "invalid Ed25519 proof");
}

TEST(PolicyEncoding, CanonicalCBORRoundTrip) {
  Policy p = ClientPolicy(SignedAccess());
  auto cbor = codec::Marshal(p);
  ASSERT_TRUE(cbor.has_value()) << Message(cbor);
  Policy back;
  ASSERT_EQ(Message(codec::Unmarshal(*cbor, back)), "ok");
  EXPECT_EQ(back, p);
  EXPECT_EQ(Message(back.Validate()), "ok");
  EXPECT_EQ(*codec::Marshal(back), *cbor);
  // Without an access there is no "access" member.
  Policy plain;
  plain.local = List({"10.0.0.0/24"});
  plain.peer = List({"192.168.1.0/24"});
  auto json = codec::EncodeJSON(plain);
  EXPECT_EQ(*json, R"({"local":["10.0.0.0/24"],"allowed_ips":["192.168.1.0/24"]})");
}

TEST(ParsePolicy, Documents) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"local":["10.0.0.0/24"],"allowed_ips":["192.168.1.0/24"]})", "ok"},
      {" {\"allowed_ips\":[\"192.168.1.0/24\"],\"local\":[\"10.0.0.0/24\"]}\n", "ok"},
      {R"({"local":[],"local":[]})", "duplicate or invalid VPN policy field"},
      {R"([{"local":[]}])", "VPN policy must be an object"},
      {"", "VPN policy must be an object"},
      {R"({"local":["10.0.0.0/24"],"allowed_ips":["192.168.1.0/24"]}{})",
       "VPN policy must contain exactly one object"},
      {R"({"local":["10.0.0.0/24"],"Local":[]})", "unknown VPN policy field"},
      {R"({"local":["10.0.0.0/24"],"access":{}})", "unknown VPN policy field"},
      {R"({"local":["10.0.0.0/24"])", "invalid VPN policy end"},
      {R"({"local":["10.0.0.0/24"]])", "invalid VPN policy end"},
      {R"({])", "invalid VPN policy end"},
      {R"({"local":["10.0.0.0/24"] "allowed_ips":[]})", "duplicate or invalid VPN policy field"},
      {R"({"local":["10.0.0.0/24"],})", "duplicate or invalid VPN policy field"},
      {R"({"local":[],"allowed_ips":[]})", "one to 32 local and peer IPv4 prefixes are required"},
      {R"({"local":["10.0.0.0/24"],"allowed_ips":["10.0.0.0/25"]})",
       "local and peer prefixes must not overlap"},
      {std::string(65537, ' '), "VPN policy exceeds 64 KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(ParsePolicy(c.doc)), c.want) << c.doc.substr(0, 80);
  // A prefix the list decoder refuses gives the decoder's own error.
  EXPECT_NE(Message(ParsePolicy(R"({"local":["10.0.0.0/33"]})")), "ok");
}

}  // namespace
}  // namespace tarnvex::vpn
