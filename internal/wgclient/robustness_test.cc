// Mutated profile records and keys: a clean refusal or a valid value, and the
// device text of an accepted profile is always one key=value per line.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/codec/mutate_testing.h"
#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/wgclient/config.h"
#include "internal/wgclient/device.h"
#include "internal/wgclient/install.h"
#include "internal/wgclient/manager.h"
#include "internal/wgclient/routes.h"

namespace tarnvex::wgclient {
namespace {

std::string Mutate(std::string s, std::mt19937& rng) {
  // NUL is built with std::string(1, '\0') because a "\0" literal would convert to an empty
  // string.
  static const codec::testing::MutationStyle style{
      .pieces = {"\n", "\r", std::string(1, '\0'), ":", "::", ".", "/", "[", "]", "%", " ", "\\",
                 "=", "0", "255", "-", "+", "f", "\xe2\x80\xa8"},
      .max_edits = 3,
      .max_erase = 4,
      .max_copy = 8,
      .alphabet = "0123456789abcdef.:/[]"};
  return codec::testing::Mutate(std::move(s), rng, style);
}

const std::vector<std::string> kKeys = {"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
                                        "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="};
const std::vector<std::string> kPrefixes = {"10.1.0.0/16", "192.168.50.7/24", "198.51.100.0/24",
                                            "10.64.0.0/10"};
const std::vector<std::string> kEndpoints = {"vpn.example.net:51820", "[2001:db8::1]:51820",
                                             "198.51.100.7:4500"};

// Checks what the manager checks before it hands a profile to the device.
void CheckAccepted(const Config& c, const std::string& text) {
  std::size_t lines = 0, start = 0;
  while (start < text.size()) {
    // Text without a closing newline fails here. ASSERT leaves this helper only; the calling test
    // goes on with its next mutation.
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text.data() + start, end - start);
    EXPECT_NE(line.find('='), std::string_view::npos) << line;
    // The length 2 is given explicitly, since a view made from the bare literal would end at the
    // NUL and look for \r only.
    EXPECT_EQ(line.find_first_of(std::string_view("\r\0", 2)), std::string_view::npos) << line;
    ++lines;
    start = end + 1;
  }
  // Three device lines, then four per peer, one more for a preshared key and one per allowed
  // prefix. The unmutated record in MutatedRecords gives 3 + (4 + 1 + 2) + (4 + 0 + 1) = 15. A
  // line break carried in by a field value would raise the count above this.
  std::size_t want = 3;
  for (const Peer& peer : c.peers)
    want += 4 + (peer.preshared_key.empty() ? 0 : 1) + peer.allowed_ips.size();
  EXPECT_EQ(lines, want);
}

// Mutated profile records, read as the manager reads them from disk.
TEST(Robustness, MutatedRecords) {
  const std::string seed =
      R"({"private_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","address":"10.8.0.2/24","mtu":1420,)"
      R"("listen_port":51820,"dns":["1.1.1.1","2001:db8::53"],"peers":[{"public_key":)"
      R"("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","preshared_key":)"
      R"("AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","endpoint":"198.51.100.7:51820",)"
      R"("allowed_ips":["10.1.2.3/16","192.168.50.0/24"],"keepalive":25},{"public_key":)"
      R"("BAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=","endpoint":"[2001:db8::1]:4500",)"
      R"("allowed_ips":["172.16.0.0/12"]}]})";
  Config parsed;
  // The unmutated record has to be accepted first; otherwise refusals below would say nothing
  // about the mutations.
  ASSERT_TRUE(codec::DecodeJSON(seed, parsed));
  ASSERT_TRUE(Validate(parsed));
  std::mt19937 rng(1214);
  int decoded = 0, accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = Mutate(seed, rng);
    // Text has to pass the syntax check and then decode into a Config; a mutation that fails
    // either is a clean refusal and is skipped.
    if (!codec::ValidateJSON(text)) continue;
    Config c;
    if (!codec::DecodeJSON(text, c)) continue;
    ++decoded;
    auto device = UAPI(c);
    // UAPI has to accept exactly what Validate accepts, so neither can be loosened or tightened
    // alone.
    EXPECT_EQ(static_cast<bool>(device), static_cast<bool>(Validate(c)));
    // Comes before the skip below, because a revision has to exist for a decoded configuration
    // that Validate refuses, too.
    EXPECT_EQ(RouteRevision(Public(c)).size(), 64u);
    if (!device) continue;
    ++accepted;
    CheckAccepted(c, *device);
  }
  // Floors that keep the test from passing emptily: if nearly all mutations were refused, the
  // checks inside the loop would hardly run.
  EXPECT_GT(decoded, 1000);
  EXPECT_GT(accepted, 100);
  for (int i = 0; i < 5000; ++i) {
    std::string k = Mutate(kKeys[rng() % kKeys.size()], rng);
    if (auto hex = key(k)) {
      EXPECT_EQ(hex->size(), 64u) << k;
      // Decoding to bytes and encoding again has to give back the very text that was accepted, so
      // a variant spelling of the same key has to be refused by key().
      EXPECT_EQ(codec::Base64Encode(*codec::HexDecode(*hex)), k);  // one spelling per key
    }
  }
}

// Builds Config values field by field instead of through JSON, so bad values reach Validate and
// UAPI without the decoder refusing them first.
TEST(Robustness, MutatedProfiles) {
  std::mt19937 rng(20261214);
  auto pick = [&](const std::vector<std::string>& v) {
    std::string s = v[rng() % v.size()];
    // About one value in three is mutated; the rest stay as listed, so that enough profiles pass
    // as a whole.
    return rng() % 3 == 0 ? Mutate(s, rng) : s;
  };
  auto prefix = [&](const std::vector<std::string>& v) {
    auto p = codec::IPPrefix::Parse(pick(v));
    // A text that does not parse becomes a default-made prefix, which puts the decision on
    // Validate instead of dropping the case.
    return p ? *p : codec::IPPrefix();
  };
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    Config c;
    c.private_key = pick(kKeys);
    c.address = prefix({"10.8.0.2/24", "10.8.0.2/32", "172.20.1.1/16"});
    c.mtu = rng() % 4 == 0 ? static_cast<std::int64_t>(rng() % 2000) : 1420;
    // One time in four the port is drawn from -100 to 69899, past both ends of the 16-bit range.
    // The cast comes before the subtraction, which would otherwise wrap around in unsigned
    // arithmetic.
    c.listen_port = rng() % 4 == 0 ? static_cast<std::int64_t>(rng() % 70000) - 100 : 0;
    if (rng() % 3 == 0) c.dns = {pick({"1.1.1.1", "2001:4860:4860::8888"})};
    std::size_t peers = 1 + rng() % 2;
    for (std::size_t p = 0; p < peers; ++p) {
      Peer peer;
      peer.public_key = p == 0 ? pick(kKeys) : Mutate(kKeys[1], rng);
      if (rng() % 2) peer.preshared_key = pick(kKeys);
      peer.endpoint = pick(kEndpoints);
      // Up to 69999, so some draws lie above 65535.
      peer.keepalive = rng() % 4 == 0 ? static_cast<std::int64_t>(rng() % 70000) : 25;
      std::size_t routes = 1 + rng() % 3;
      for (std::size_t r = 0; r < routes; ++r) {
        // Up to three draws from four prefixes, so the same route can turn up twice within a peer
        // or in both peers.
        peer.allowed_ips.push_back(prefix(kPrefixes));
      }
      c.peers.push_back(peer);
    }
    auto text = UAPI(c);
    EXPECT_EQ(static_cast<bool>(text), static_cast<bool>(Validate(c)));
    std::string revision = RouteRevision(Public(c));
    EXPECT_EQ(revision.size(), 64u);
    if (!text) continue;
    ++accepted;
    CheckAccepted(c, *text);
  }
  // Guards against a loop in which hardly any profile gets as far as CheckAccepted.
  EXPECT_GT(accepted, 100);
}

// Mutated texts of the manager's pipe, route-edit requests, installation
// records and device replies: a clean refusal or a value that encodes and
// decodes back to itself.
template <class T>
void RoundTrips(const T& v, Result<T> (*decode)(std::string_view)) {
  auto json = codec::EncodeJSON(v);
  ASSERT_TRUE(json);
  auto again = decode(*json);
  ASSERT_TRUE(again) << *json;
  // Compares the encoded texts, so T needs no equality operator and a field lost in decoding shows
  // up as a difference.
  EXPECT_EQ(*codec::EncodeJSON(*again), *json);
}

TEST(Robustness, MutatedPipeAndEditTexts) {
  const std::string config =
      R"({"protocol":"wireguard","address":"10.8.0.2/24","mtu":1420,"endpoints":["vpn.example.net:51820"],)"
      R"("routes":["10.1.0.0/16"],"dns":["1.1.1.1"],"peer_keys":["AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="],)"
      R"("security":"x"})";
  // The first entry is a response and the second a request, each ending in a newline. tx_bytes is
  // the largest unsigned 64-bit value, 2^64 - 1, which a signed or floating-point reader would not
  // keep.
  const std::vector<std::string> replies = {
      R"({"status":{"protocol":"wireguard","state":"connected","device":"Corvane-WG-0123456789ab",)"
      R"("address":"10.8.0.2/24","rx_bytes":300,"tx_bytes":18446744073709551615,"last_handshake_unix":1700000000,)"
      R"("last_error":"e","configuration":)" + config + R"(},"error":"unknown WireGuard operation"})" "\n",
      R"({"action":"status"})" "\n"};
  // The second route is a bare address, the form that ParseRoutes turns into a /32.
  const std::string update =
      R"({"revision":"00","owner":"S-1-5-21-1-2-3-1001","peers":[{"public_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
      R"("routes":["10.1.0.0/16","10.2.3.4"]}]})";
  const std::string installed =
      R"({"id":"wg-0123456789ab","owner":"S-1-5-21-1-2-3-1001","use_system_dns":true,"config":{"private_key":)"
      R"("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","address":"10.8.0.2/24","mtu":1420,"peers":[{"public_key":)"
      R"("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","endpoint":"198.51.100.7:51820","allowed_ips":["10.1.0.0/16"]}]},"x":1})";
  // Two public_key sections, the second without tx_bytes, so the reader meets repeated keys and a
  // missing one even before mutation.
  const std::string get =
      "private_key=00\nlisten_port=51820\npublic_key=01\nrx_bytes=100\ntx_bytes=20\nlast_handshake_time_sec=1700000000\n"
      "public_key=02\nrx_bytes=200\nlast_handshake_time_sec=5\nerrno=0\n";
  std::mt19937 rng(29);
  int decoded = 0;
  for (int i = 0; i < 4000; ++i) {
    if (auto r = DecodeResponse(Mutate(replies[0], rng))) {
      ++decoded;
      RoundTrips<response>(*r, DecodeResponse);
    }
    if (auto r = DecodeRequest(Mutate(replies[1], rng))) {
      ++decoded;
      RoundTrips<Request>(*r, DecodeRequest);
    }
    if (auto r = DecodeRouteUpdate(Mutate(update, rng))) {
      ++decoded;
      RoundTrips<RouteUpdate>(*r, DecodeRouteUpdate);
      for (const auto& peer : r->peers) {
        if (auto routes = ParseRoutes(peer.routes)) {
          // What ParseRoutes accepts has to be IPv4, not a default route and already masked;
          // applyRouteUpdate stores these values as they come.
          for (const auto& p : *routes) EXPECT_TRUE(p.Addr().Is4() && p.Bits() > 0 && p == p.Masked());
        }
      }
    }
    if (auto r = DecodeInstalled(Mutate(installed, rng))) {
      ++decoded;
      RoundTrips<Installed>(*r, DecodeInstalled);
    }
    // ParseStats has no refusal: it returns a value for whatever text it gets, and the handshake
    // time in it may not go negative.
    DeviceStats s = ParseStats(Mutate(get, rng));
    EXPECT_GE(s.last_handshake, 0);
  }
  // Each of the 4000 rounds tries four decoders, so this asks for more than 2000 successes in
  // 16000 attempts.
  EXPECT_GT(decoded, 2000);
}

}  // namespace
}  // namespace tarnvex::wgclient
