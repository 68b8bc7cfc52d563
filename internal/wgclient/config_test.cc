/*
 * Checks the profile code by comparing exact messages and exact text. Rule checks start from a
 * fresh copy of one small valid profile and edit it, so a failed case points to its edit. The same
 * profile feeds the checks on record JSON, device text, public view and revision. Keys are made of
 * repeated bytes, which makes their expected hex easy to build.
 */
#include "internal/wgclient/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/codec/encoding.h"

namespace tarnvex::wgclient {
namespace {

// Keys of 32 bytes of 0x01, 0x02, 0x03 and of zeros.
const std::string kK1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kK2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kK3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
const std::string kZero = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// 32 copies of one byte's hex digits.
std::string Hex(const char* byte) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += byte;
  return s;
}

// The result is dereferenced unchecked, so the text must be a valid prefix. Host bits stay as
// written, which the masking cases depend on.
codec::IPPrefix P(const char* text) {
  return *codec::IPPrefix::Parse(text);
}

std::string JSON(const PublicConfig& p) {
  return *codec::EncodeJSON(p);
}

Config Base() {
  Config c;
  c.private_key = kK2;
  c.address = P("10.8.0.2/24");
  c.mtu = 1420;
  Peer peer;
  peer.public_key = kK1;
  peer.endpoint = "vpn.example.net:51820";
  peer.allowed_ips = {P("10.1.0.0/16"), P("192.168.50.0/24")};
  c.peers.push_back(peer);
  return c;
}

// A profile at its limits: 32 peers of 256 disjoint /24 routes each
// (10.<peer>.<n>.0/24), the client address outside all of them.
Config Largest() {
  Config c = Base();
  c.address = P("192.168.0.2/24");
  c.peers.clear();
  for (int p = 0; p < 32; ++p) {
    std::vector<std::uint8_t> raw(32, 0x01);
    // First bytes 0x80 to 0x9f give 32 different keys, none of them zero, so neither the duplicate
    // nor the zero check fires.
    raw[0] = static_cast<std::uint8_t>(0x80 + p);
    Peer peer;
    peer.public_key = codec::Base64Encode(raw);
    peer.endpoint = "vpn.example.net:51820";
    for (int r = 0; r < 256; ++r) {
      peer.allowed_ips.push_back(P(fmt::format("10.{}.{}.0/24", p, r).c_str()));
    }
    c.peers.push_back(peer);
  }
  return c;
}

Peer SecondPeer() {
  Peer peer;
  peer.public_key = kK3;
  peer.endpoint = "198.51.100.7:4500";
  peer.allowed_ips = {P("172.16.0.0/12")};
  return peer;
}

TEST(Config, ValidID) {
  EXPECT_TRUE(ValidID("wg-0123456789ab"));
  // The bad IDs cover one digit too few and one too many, an uppercase digit, a changed prefix, a
  // letter past f, and text with no digits at all.
  for (const char* bad : {"wg-0123456789a", "wg-0123456789abc", "wg-0123456789aB",
                          "WG-0123456789ab", "wg_0123456789ab", "wg-0123456789ag", "", "wg-"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

TEST(Config, KeyDecoding) {
  EXPECT_EQ(*key(kK1), Hex("01"));
  // The expected value is 31 bytes of 0xff and a last byte of 0x7f. The slashes show that the
  // standard alphabet is accepted, where the URL form is refused below.
  EXPECT_EQ(*key("/////////////////////////////////////////38="), std::string(62, 'f') + "7f");
  const std::string length = "WireGuard key must encode exactly 32 bytes";
  // Text that doesn't decode and text that decodes to the wrong size share one message. A zero key
  // has the right size, so it gets its own.
  const std::pair<std::string, std::string> bad[] = {
      {kK1.substr(0, 43), length},                               // closing "=" missing
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==", length},  // 31 bytes
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB", length},  // 33 bytes
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=", length},  // stray low bits
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\n", length},
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\nQEBAQE=", length},
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE", length},
      {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBA-E=", length},  // URL alphabet
      {"", length},
      {kZero, "zero WireGuard key refused"},
  };
  for (const auto& [text, message] : bad) {
    auto r = key(text);
    // Stops the test on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), message) << text;
  }
}

TEST(Config, ValidateRules) {
  const std::string address = "one unicast IPv4 client address is required";
  const std::string counts = "invalid WireGuard MTU, port or peer count";
  const std::string endpoint = "invalid WireGuard endpoint";
  const std::string keepalive = "invalid keepalive or route count";
  const std::string split =
      "initial adapter requires IPv4 split routes; default, loopback and multicast routes are not "
      "supported";
  const std::string overlap = "overlapping peer AllowedIPs";
  const std::string length = "WireGuard key must encode exactly 32 bytes";
  using Edit = std::function<void(Config&)>;
  // Replaces the whole route list, so the route under test can't collide with those from Base.
  // Keeping the bare pointer works because the callers pass string literals, which live as long as
  // the program.
  auto route = [](const char* r) {
    return Edit([r](Config& c) { c.peers[0].allowed_ips = {P(r)}; });
  };
  // Takes a std::string rather than a C string because one case holds a NUL byte, which would
  // otherwise end the text early.
  auto ep = [](std::string e) { return Edit([e](Config& c) { c.peers[0].endpoint = e; }); };
  auto addr = [](const char* a) { return Edit([a](Config& c) { c.address = P(a); }); };
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: accepted
  };
  // Limits are tried on both sides, such as MTU 575 and 576 or port 65535 and 65536. Some rows
  // break several rules at once and so fix the order of checks: 33 copies of one peer report the
  // count, not a duplicate, and 257 copies of one route report the count, not an overlap.
  const Case cases[] = {
      {"base", [](Config&) {}, ""},
      {"private key short", [](Config& c) { c.private_key.pop_back(); }, length},
      {"private key zero", [&](Config& c) { c.private_key = kZero; }, "zero WireGuard key refused"},
      {"address loopback", addr("127.0.0.2/8"), address},
      {"address multicast", addr("224.0.0.5/32"), address},
      {"address unspecified", addr("0.0.0.0/0"), address},
      {"address link-local", addr("169.254.1.1/16"), address},
      {"address broadcast", addr("255.255.255.255/32"), address},
      {"address IPv6", addr("fd00::2/64"), address},
      {"address IPv4-mapped", addr("::ffff:10.8.0.2/120"), address},
      {"address missing", [](Config& c) { c.address = codec::IPPrefix(); }, address},
      {"address any length", addr("10.8.0.2/0"), ""},
      {"address reserved range", addr("240.0.0.1/8"), ""},
      {"address low", addr("0.1.2.3/8"), ""},
      {"mtu 575", [](Config& c) { c.mtu = 575; }, counts},
      {"mtu 1421", [](Config& c) { c.mtu = 1421; }, counts},
      {"mtu 576", [](Config& c) { c.mtu = 576; }, ""},
      {"port -1", [](Config& c) { c.listen_port = -1; }, counts},
      {"port 65536", [](Config& c) { c.listen_port = 65536; }, counts},
      {"port 65535", [](Config& c) { c.listen_port = 65535; }, ""},
      {"no peers", [](Config& c) { c.peers.clear(); }, counts},
      {"33 peers", [](Config& c) { c.peers.resize(33, c.peers[0]); }, counts},
      {"peer key zero", [&](Config& c) { c.peers[0].public_key = kZero; },
       "zero WireGuard key refused"},
      {"duplicate peer",
       [](Config& c) {
         // Only the key is shared with the first peer. Endpoint and routes differ, so the public
         // key alone must decide.
         Peer p = SecondPeer();
         p.public_key = c.peers[0].public_key;
         p.endpoint = "bad";  // the duplicate is found first
         c.peers.push_back(p);
       },
       "duplicate peer"},
      {"psk 31 bytes",
       [](Config& c) { c.peers[0].preshared_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="; },
       length},
      {"psk zero", [&](Config& c) { c.peers[0].preshared_key = kZero; },
       "zero WireGuard key refused"},
      {"psk valid", [&](Config& c) { c.peers[0].preshared_key = kK3; }, ""},
      {"endpoint port 0", ep("vpn.example.net:0"), endpoint},
      {"endpoint port 65536", ep("vpn.example.net:65536"), endpoint},
      {"endpoint port signed", ep("vpn.example.net:+80"), endpoint},
      {"endpoint no port", ep("vpn.example.net"), endpoint},
      {"endpoint empty port", ep("vpn.example.net:"), endpoint},
      {"endpoint empty host", ep(":51820"), endpoint},
      {"endpoint space", ep("vpn example:51820"), endpoint},
      {"endpoint slash", ep("vpn/example:51820"), endpoint},
      {"endpoint backslash", ep("vpn\\example:51820"), endpoint},
      {"endpoint line feed", ep("vpn\nexample:51820"), endpoint},
      {"endpoint NUL", ep(std::string("vpn\0x:51820", 11)), endpoint},
      {"endpoint bare IPv6", ep("2001:db8::1:51820"), endpoint},
      {"endpoint open bracket", ep("[2001:db8::1:51820"), endpoint},
      {"endpoint empty brackets", ep("[]:51820"), endpoint},
      {"endpoint IPv6 bracketed", ep("[2001:db8::1]:51820"), ""},
      {"endpoint IPv4", ep("203.0.113.9:51820"), ""},
      {"keepalive -1", [](Config& c) { c.peers[0].keepalive = -1; }, keepalive},
      {"keepalive 65536", [](Config& c) { c.peers[0].keepalive = 65536; }, keepalive},
      {"keepalive 65535", [](Config& c) { c.peers[0].keepalive = 65535; }, ""},
      {"no routes", [](Config& c) { c.peers[0].allowed_ips.clear(); }, keepalive},
      {"256 routes",
       [](Config& c) {
         c.peers[0].allowed_ips.clear();
         for (int i = 0; i < 256; ++i)
           c.peers[0].allowed_ips.push_back(P(fmt::format("10.9.{}.0/24", i).c_str()));
       },
       ""},
      {"257 routes", [](Config& c) { c.peers[0].allowed_ips.resize(257, P("10.1.0.0/16")); },
       keepalive},
      {"default route", route("0.0.0.0/0"), split},
      {"half default", route("0.0.0.0/1"), split},
      {"loopback route", route("127.0.0.0/8"), split},
      {"multicast route", route("224.0.0.0/24"), split},
      {"IPv6 route", route("2001:db8::/32"), split},
      {"missing route", [](Config& c) { c.peers[0].allowed_ips = {codec::IPPrefix()}; }, split},
      {"other loopback", route("127.1.0.0/16"), ""},
      {"other multicast", route("239.1.0.0/16"), ""},
      {"route holds client", route("10.8.0.0/24"), "client address overlaps an AllowedIPs route"},
      {"route host bits hold client", route("10.8.0.99/24"),
       "client address overlaps an AllowedIPs route"},
      {"overlap same peer",
       [](Config& c) {
         c.address = P("192.168.1.2/24");
         c.peers[0].allowed_ips = {P("10.0.0.0/8"), P("10.1.0.0/16")};
       },
       overlap},
      {"overlap other peer",
       [](Config& c) {
         c.peers.push_back(SecondPeer());
         c.peers[1].allowed_ips = {P("10.1.2.0/24")};
       },
       overlap},
      {"overlap by host bits",
       [](Config& c) {
         c.peers[0].allowed_ips = {P("10.1.0.0/16"), P("10.1.9.9/16")};
       },
       overlap},
      {"overlap by a wider later route",
       [](Config& c) {
         c.address = P("192.168.1.2/24");
         c.peers[0].allowed_ips = {P("10.1.2.0/24"), P("10.3.0.0/16"), P("10.0.0.0/8")};
       },
       overlap},
      {"overlap at the top of the address space",
       [](Config& c) {
         // The first range ends at 0xffffffff, the largest 32-bit value, and the second is just
         // that address. The comparison must hold there without wrapping around.
         c.peers[0].allowed_ips = {P("240.0.0.0/4"), P("255.255.255.255/32")};
       },
       overlap},
      {"adjacent routes",
       [](Config& c) {
         c.peers[0].allowed_ips = {P("10.2.0.0/16"), P("10.0.0.0/15"), P("10.3.0.0/16"),
                                   P("255.255.255.254/32"), P("255.255.255.255/32")};
       },
       ""},
      {"largest profile", [](Config& c) { c = Largest(); }, ""},
      {"largest profile, last route overlaps the first",
       [](Config& c) {
         c = Largest();
         c.peers[31].allowed_ips[255] = P("10.0.0.128/25");
       },
       overlap},
      {"largest profile, last route holds an earlier peer's",
       [](Config& c) {
         c = Largest();
         c.peers[31].allowed_ips[255] = P("10.16.0.0/12");
       },
       overlap},
      {"second peer", [](Config& c) { c.peers.push_back(SecondPeer()); }, ""},
      {"endpoint in tunnel",
       [](Config& c) {
         c.peers[0].endpoint = "198.51.100.7:51820";
         c.peers[0].allowed_ips = {P("198.51.100.0/24")};
       },
       "endpoint would be routed into its own tunnel"},
      {"endpoint in tunnel host bits",
       [](Config& c) {
         c.peers[0].endpoint = "198.51.100.7:51820";
         c.peers[0].allowed_ips = {P("198.51.100.200/24")};
       },
       "endpoint would be routed into its own tunnel"},
      {"other peer's endpoint is not checked",
       [](Config& c) {
         c.peers.push_back(SecondPeer());
         c.peers[0].allowed_ips = {P("198.51.100.0/24")};
       },
       ""},
      {"17 DNS", [](Config& c) { c.dns.assign(17, "1.1.1.1"); }, "too many DNS addresses"},
      {"16 DNS", [](Config& c) { c.dns.assign(16, "1.1.1.1"); }, ""},
      {"DNS name",
       [](Config& c) {
         // The first entry is valid, so the loop must go on to the second one to find the name.
         c.dns = {"1.1.1.1", "dns.example"};
       },
       "initial adapter supports IP DNS addresses only"},
      {"DNS prefix", [](Config& c) { c.dns = {"1.1.1.1/32"}; },
       "initial adapter supports IP DNS addresses only"},
      {"DNS IPv6",
       [](Config& c) {
         // IPv6 is accepted for DNS although the client address and the routes must be IPv4.
         c.dns = {"2001:4860:4860::8888", "9.9.9.9"};
       },
       ""},
      {"first failure wins",
       [](Config& c) {
         // Three rules are broken, and the edits are made in another order than Validate checks.
         // The address message wins because that check comes before MTU and DNS.
         c.mtu = 1;
         c.dns = {"x"};
         c.address = P("127.0.0.1/8");
       },
       address},
  };
  for (const Case& tc : cases) {
    Config c = Base();
    tc.edit(c);
    Config before = c;
    auto r = Validate(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
      // UAPI must hand on the same error and return no text for a refused profile.
      auto u = UAPI(c);
      ASSERT_FALSE(u) << tc.name;
      EXPECT_EQ(u.error().Message(), tc.want) << tc.name;
    }
    EXPECT_EQ(c.address, before.address) << tc.name;
  }
}

TEST(Config, RecordJSON) {
  Config c = Base();
  c.peers[0].allowed_ips = {P("10.1.2.3/16")};
  // The listen port, DNS, preshared key and keepalive are zero or empty here and must be missing
  // from the JSON, not written as 0 or as empty values.
  const std::string want =
      "{\"private_key\":\"" + kK2 +
      "\",\"address\":\"10.8.0.2/24\",\"mtu\":1420,\"peers\":[{\"public_key\":\"" + kK1 +
      "\",\"endpoint\":\"vpn.example.net:51820\",\"allowed_ips\":[\"10.1.2.3/16\"]}]}";
  EXPECT_EQ(*codec::EncodeJSON(c), want);
  c.listen_port = 51820;
  c.dns = {"1.1.1.1"};
  c.peers[0].preshared_key = kK3;
  c.peers[0].keepalive = 25;
  std::string full = *codec::EncodeJSON(c);
  // The fragments include the neighbouring fields, so they check where each optional field appears
  // as well as its value.
  EXPECT_NE(full.find(R"("mtu":1420,"listen_port":51820,"dns":["1.1.1.1"],"peers")"),
            std::string::npos);
  EXPECT_NE(full.find(R"("preshared_key":")" + kK3 + R"(","endpoint")"), std::string::npos);
  EXPECT_NE(full.find(R"(["10.1.2.3/16"],"keepalive":25})"), std::string::npos);

  Config back;
  ASSERT_TRUE(codec::DecodeJSON(full, back));
  // Encoding the decoded record again compares all its fields at once, without needing an equality
  // operator on Config.
  EXPECT_EQ(*codec::EncodeJSON(back), full);
  EXPECT_EQ(back.peers[0].allowed_ips[0].String(), "10.1.2.3/16");  // host bits kept

  // A bare address has no length and does not decode.
  std::string bare = want;
  bare.replace(bare.find("10.8.0.2/24"), 11, "10.8.0.2");
  EXPECT_FALSE(codec::DecodeJSON(bare, back));
  // An IPv6 address decodes and is refused by the rules.
  std::string v6 = want;
  v6.replace(v6.find("10.8.0.2/24"), 11, "fd00::2/64");
  ASSERT_TRUE(codec::DecodeJSON(v6, back));
  EXPECT_EQ(Validate(back).error().Message(), "one unicast IPv4 client address is required");
}

TEST(Config, UAPIText) {
  Config c = Base();
  c.peers[0].allowed_ips = {P("10.1.2.3/16")};
  auto hex = Hex;
  // A listen port or keepalive of 0 is written out here, unlike in the record JSON, where it is
  // left out.
  EXPECT_EQ(*UAPI(c), "private_key=" + hex("02") +
                          "\nlisten_port=0\nreplace_peers=true\npublic_key=" + hex("01") +
                          "\nreplace_allowed_ips=true\nendpoint=vpn.example.net:51820\npersistent_"
                          "keepalive_interval=0\n"
                          "allowed_ip=10.1.0.0/16\n");

  c.listen_port = 51821;
  Peer second = SecondPeer();
  second.keepalive = 25;
  second.preshared_key = kK2;
  second.allowed_ips.push_back(P("192.168.7.9/24"));
  c.peers.push_back(second);
  EXPECT_EQ(*UAPI(c), "private_key=" + hex("02") +
                          "\nlisten_port=51821\nreplace_peers=true\npublic_key=" + hex("01") +
                          "\nreplace_allowed_ips=true\nendpoint=vpn.example.net:51820\npersistent_"
                          "keepalive_interval=0\n"
                          "allowed_ip=10.1.0.0/16\npublic_key=" +
                          hex("03") +
                          "\nreplace_allowed_ips=true\nendpoint=198.51.100.7:4500\npersistent_"
                          "keepalive_interval=25\n"
                          "preshared_key=" +
                          hex("02") + "\nallowed_ip=172.16.0.0/12\nallowed_ip=192.168.7.0/24\n");
}

TEST(Config, PublicViewAndRevision) {
  Config c = Base();
  // Set so that the search for kK3 below proves something: without a preshared key in the profile
  // it could never be found.
  c.peers[0].preshared_key = kK3;
  PublicConfig pub = Public(c);
  const std::string json = JSON(pub);
  EXPECT_EQ(json,
            "{\"protocol\":\"wireguard\",\"address\":\"10.8.0.2/"
            "24\",\"mtu\":1420,\"endpoints\":[\"vpn.example.net:"
            "51820\"],\"routes\":[\"10.1.0.0/16\",\"192.168.50.0/24\"],\"peer_keys\":[\"" +
                kK1 +
                "\"],\"security\":\"WireGuard \xc2\xb7 classical identity \xc2\xb7 not Corvane "
                "hybrid/PQ\"}");
  EXPECT_EQ(json.size(), 271u);
  // The text has 54 characters but 56 bytes, as each of the two middle dots takes two bytes in
  // UTF-8.
  EXPECT_EQ(kSecurity.size(), 56u);
  // A fixed hash fails on any change to field names, field order or the constant texts, even one
  // that looks harmless, because revisions computed before and after it would differ.
  EXPECT_EQ(RouteRevision(pub), "e2377d231a3ad75b5294612db3f56eece962770751f535a79d75708fd739de1c");
  EXPECT_EQ(json.find(kK2), std::string::npos);  // private key
  EXPECT_EQ(json.find(kK3), std::string::npos);  // pre-shared key

  // Routes keep their host bits in the view; DNS appears only when set.
  c.address = P("10.8.0.2/24");
  c.peers[0].allowed_ips = {P("10.1.2.3/16")};
  c.dns = {"1.1.1.1", "2001:db8::53"};
  EXPECT_NE(JSON(Public(c)).find(
                R"("routes":["10.1.2.3/16"],"dns":["1.1.1.1","2001:db8::53"],"peer_keys")"),
            std::string::npos);
}

TEST(Config, RevisionFollowsOnlyTheView) {
  const std::string base = RouteRevision(Public(Base()));
  using Edit = std::function<void(Config&)>;
  // These fields don't reach the public view, so the revision must stay the same when they change.
  const std::pair<const char*, Edit> same[] = {
      {"private key", [](Config& c) { c.private_key = kK3; }},
      {"listen port", [](Config& c) { c.listen_port = 4242; }},
      {"keepalive", [](Config& c) { c.peers[0].keepalive = 25; }},
      {"preshared key", [](Config& c) { c.peers[0].preshared_key = kK3; }},
  };
  for (const auto& [name, edit] : same) {
    Config c = Base();
    edit(c);
    EXPECT_EQ(RouteRevision(Public(c)), base) << name;
  }
  const std::pair<const char*, Edit> changed[] = {
      {"address", [](Config& c) { c.address = P("10.8.0.3/24"); }},
      {"address length", [](Config& c) { c.address = P("10.8.0.2/25"); }},
      {"mtu", [](Config& c) { c.mtu = 1400; }},
      {"endpoint", [](Config& c) { c.peers[0].endpoint = "vpn.example.net:51821"; }},
      {"route", [](Config& c) { c.peers[0].allowed_ips[1] = P("192.168.51.0/24"); }},
      {"route host bits", [](Config& c) { c.peers[0].allowed_ips[1] = P("192.168.50.1/24"); }},
      {"route order",
       [](Config& c) { std::swap(c.peers[0].allowed_ips[0], c.peers[0].allowed_ips[1]); }},
      {"dns", [](Config& c) { c.dns = {"1.1.1.1"}; }},
      {"peer key", [](Config& c) { c.peers[0].public_key = kK3; }},
  };
  for (const auto& [name, edit] : changed) {
    // A fresh profile each time keeps edits from adding up, so each row proves that its own change
    // is enough.
    Config c = Base();
    edit(c);
    EXPECT_NE(RouteRevision(Public(c)), base) << name;
  }
}

}  // namespace
}  // namespace tarnvex::wgclient
