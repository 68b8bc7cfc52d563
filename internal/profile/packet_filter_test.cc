/*
 * Builds IPv4 packets from small specs, changes one detail at a time and compares the filter's
 * verdict or message with the expected one. A shared constant fixture supplies the policies: the
 * two ends of one allocation, one with an expiry, one without an access and one wider than its
 * access. The table covers the rules and their order, and later tests cover expiry, rule search,
 * parallel use and damaged packets. Cases aimed at a later check must recompute the checksum after
 * an edit, or the checksum refusal would hide the verdict they look for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/profile/policy.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// A request from the client to the service and the service's reply.
PacketSpec Request() {
  // The defaults of PacketSpec already describe an accepted request, so a case states only what it
  // changes.
  return {};
}
PacketSpec Reply() {
  PacketSpec p;
  // The service is now the source, so 443 moves to the source port, the one judged for packets
  // going to the client.
  p.src = "10.20.0.10";
  p.dst = "10.9.0.2";
  p.src_port = 443;
  p.dst_port = 40000;
  return p;
}

// Takes the spec by value and returns the changed copy, so one expression can derive a packet from
// Request() or Reply().
template <class F>
PacketSpec With(PacketSpec p, F f) {
  f(p);
  return p;
}

// Cuts a packet to `n` bytes and fixes its total length and checksum.
Bytes Cut(Bytes b, std::size_t n) {
  b.resize(n);
  // The total length goes in before Reseal because the checksum covers these two bytes.
  b[2] = static_cast<std::uint8_t>(n >> 8);
  b[3] = static_cast<std::uint8_t>(n);
  Reseal(b);
  return b;
}

// Members are initialized in the order they are declared: access must stay above client, which is
// built from it.
struct Fixture {
  codec::Time expiry = codec::Time::Now().Add(std::chrono::hours(1));
  NetworkAccess access = SignedAccess();
  Policy client = ClientPolicy(access);
  Policy server;
  Policy expiring;
  Policy plain;  // no access
  Policy
      wide;  // an unvalidated policy wider than its access, to reach the access's own address rules
  Fixture() {
    // The server holds the same prefixes with the sides exchanged, so one packet can be judged as
    // outbound at one end and inbound at the other.
    server.local = client.peer;
    server.peer = client.local;
    server.access = access;
    NetworkSpec spec = Spec();
    // The expiry is set before SignedAccess runs, so it is part of what gets signed.
    spec.valid_until = expiry;
    expiring = ClientPolicy(SignedAccess(spec));
    plain.local = {Prefix("10.9.0.0/29")};
    plain.peer = {Prefix("10.20.0.0/24")};
    wide.local = {Prefix("10.9.0.0/29")};
    wide.peer = {Prefix("10.0.0.0/8")};
    wide.access = access;
  }
};

const Fixture& F() {
  // Built on first use and shared by the tests. It is constant, so threads can read it together
  // and no test can disturb another.
  static const Fixture f;
  return f;
}

struct Case {
  const char* name;
  // Points into the shared fixture, which outlives the table.
  const Policy* policy;
  bool inbound;
  Bytes packet;
  std::string want;  // "ok" or the refusal's message
};

TEST(PacketFilter, Table) {
  const Fixture& f = F();
  const Policy* client = &f.client;
  const Policy* server = &f.server;
  const auto tcp = [](auto fn) { return Packet(With(Request(), fn)); };
  const auto icmp = [](const char* src, const char* dst, std::uint8_t type, std::uint8_t code = 0) {
    PacketSpec p;
    p.src = src;
    p.dst = dst;
    p.protocol = 1;
    p.icmp_type = type;
    p.icmp_code = code;
    return Packet(p);
  };
  // The udp defaults are set before fn runs, so a case can still override them, as the one with
  // port 54 does.
  const auto udp = [](auto fn) {
    PacketSpec p = Request();
    p.protocol = 17;
    p.dst_port = 53;
    fn(p);
    return Packet(p);
  };
  Bytes bad_sum = Packet(Request());
  // Flips a bit in the stored checksum and leaves it unsealed, so only the checksum is wrong.
  bad_sum[10] ^= 0x01;
  Bytes v6 = Packet(Request());
  // Version 6 with the length nibble still 5. The version is tested before the checksum, so no
  // reseal is needed.
  v6[0] = 0x65;
  Bytes short_ihl = Packet(Request());
  // A length nibble of 4 means 16 bytes, below the 20-byte minimum.
  short_ihl[0] = 0x44;
  Reseal(short_ihl);
  Bytes long_ihl = Packet(With(Request(), [](PacketSpec& p) { p.protocol = 253; }));  // 20 bytes
  // Claims 6 words, 24 bytes, in a packet of 20. The length test refuses it before the checksum
  // would be summed past the end.
  long_ihl[0] = 0x46;
  Bytes padded = Packet(Request());
  padded.push_back(0);  // total length one less than the packet
  Bytes long_total = Packet(Request());
  // The total length now exceeds the packet by one; resealing makes sure the length is the only
  // thing wrong.
  long_total[3] += 1;
  Reseal(long_total);

  const std::vector<Case> cases = {
      {"request from client", client, false, Packet(Request()), "ok"},
      {"reply to client", client, true, Packet(Reply()), "ok"},
      {"server sends reply", server, false, Packet(Reply()), "ok"},
      {"server receives request", server, true, Packet(Request()), "ok"},
      {"1100 bytes", client, false, tcp([](PacketSpec& p) { p.payload = 1100 - 40; }), "ok"},
      {"no access, anything routed", &f.plain, false,
       Packet(With(Request(),
                   [](PacketSpec& p) {
                     // An unknown protocol, a fragment and header options together: each would be
                     // refused under an access, but without one only the addresses count.
                     p.protocol = 253;
                     p.frag = 0x2001;
                     p.options = 8;
                   })),
       "ok"},

      {"19 bytes", client, false, Cut(Packet(Request()), 19), "invalid or oversized IPv4 packet"},
      {"1101 bytes", client, false, tcp([](PacketSpec& p) { p.payload = 1101 - 40; }),
       "invalid or oversized IPv4 packet"},
      {"version 6", client, true, v6, "invalid or oversized IPv4 packet"},
      {"empty", client, true, Bytes{}, "invalid or oversized IPv4 packet"},
      {"header length 16", client, false, short_ihl, "invalid IPv4 header or total length"},
      {"header past packet", client, false, long_ihl, "invalid IPv4 header or total length"},
      {"trailing padding", client, true, padded, "invalid IPv4 header or total length"},
      {"total length beyond packet", client, false, long_total,
       "invalid IPv4 header or total length"},
      {"bad checksum", client, false, bad_sum, "invalid IPv4 header checksum"},

      {"reflected outbound", client, false, Packet(Reply()),
       "packet addresses are outside the authorized route policy"},
      {"reflected inbound", client, true, Packet(Request()),
       "packet addresses are outside the authorized route policy"},
      {"destination off the routes", client, false, tcp([](PacketSpec& p) { p.dst = "10.30.0.1"; }),
       "packet addresses are outside the authorized route policy"},
      {"server forwards to another host", server, false,
       Packet(With(Reply(), [](PacketSpec& p) { p.dst = "10.9.0.3"; })),
       "packet addresses are outside the authorized route policy"},

      {"options with access", client, false, tcp([](PacketSpec& p) { p.options = 4; }),
       "network-policy-fragment-or-options"},
      {"more fragments", client, false, tcp([](PacketSpec& p) { p.frag = 0x2000; }),
       "network-policy-fragment-or-options"},
      {"fragment offset", server, true, tcp([](PacketSpec& p) { p.frag = 0x0001; }),
       "network-policy-fragment-or-options"},
      {"reserved bit", client, true, Packet(With(Reply(), [](PacketSpec& p) { p.frag = 0x8000; })),
       "network-policy-fragment-or-options"},
      {"no flags", client, false, tcp([](PacketSpec& p) { p.frag = 0; }), "ok"},
      {"another pool address", &f.wide, false, tcp([](PacketSpec& p) { p.src = "10.9.0.3"; }),
       "network-policy-client-address"},
      {"outside every route, GRE", &f.wide, false, tcp([](PacketSpec& p) {
         // Protocol 47 would be refused too; the expected message shows that the destination is
         // tested first.
         p.dst = "10.30.0.1";
         p.protocol = 47;
       }),
       "network-policy-destination"},

      {"echo request from client", client, false, icmp("10.9.0.2", "10.20.0.10", 8), "ok"},
      {"echo reply to client", client, true, icmp("10.20.0.10", "10.9.0.2", 0), "ok"},
      {"echo request to client", client, true, icmp("10.20.0.10", "10.9.0.2", 8),
       "network-policy-icmp-echo-only"},
      {"echo reply from client", client, false, icmp("10.9.0.2", "10.20.0.10", 0),
       "network-policy-icmp-echo-only"},
      {"echo code 1", client, false, icmp("10.9.0.2", "10.20.0.10", 8, 1),
       "network-policy-icmp-echo-only"},
      {"unreachable", server, true, icmp("10.9.0.2", "10.20.0.10", 3),
       "network-policy-icmp-echo-only"},
      {"short icmp", client, false, Cut(icmp("10.9.0.2", "10.20.0.10", 8), 27),
       "network-policy-icmp-echo-only"},

      {"short tcp", client, false, Cut(Packet(Request()), 39), "network-policy-malformed-tcp"},
      {"tcp offset 4", client, false, tcp([](PacketSpec& p) { p.tcp_offset = 4; }),
       "network-policy-malformed-tcp"},
      {"tcp offset past payload", client, false, tcp([](PacketSpec& p) {
         // Six words need 24 bytes, but the 20-byte header and 3 bytes of payload make 23.
         p.tcp_offset = 6;
         p.payload = 3;
       }),
       "network-policy-malformed-tcp"},
      {"tcp offset with options", client, false, tcp([](PacketSpec& p) {
         // The boundary that passes: 20 + 4 bytes hold exactly the 24 that the offset claims.
         p.tcp_offset = 6;
         p.payload = 4;
       }),
       "ok"},
      {"port range first", client, false, tcp([](PacketSpec& p) { p.dst_port = 8000; }), "ok"},
      {"port range last", client, false, tcp([](PacketSpec& p) { p.dst_port = 8080; }), "ok"},
      {"below range", client, false, tcp([](PacketSpec& p) { p.dst_port = 7999; }),
       "network-policy-service-denied"},
      {"above range", client, false, tcp([](PacketSpec& p) { p.dst_port = 8081; }),
       "network-policy-service-denied"},
      {"source port is not the service", client, false, tcp([](PacketSpec& p) {
         // A client may pick any source port, so 443 there must not open port 22.
         p.src_port = 443;
         p.dst_port = 22;
       }),
       "network-policy-service-denied"},
      {"reply from an unserved port", client, true,
       Packet(With(Reply(),
                   [](PacketSpec& p) {
                     // For a reply the source port is judged: 22 is refused although the client's
                     // own port is 443.
                     p.src_port = 22;
                     p.dst_port = 443;
                   })),
       "network-policy-service-denied"},
      {"host outside the rule", client, false, tcp([](PacketSpec& p) { p.dst = "10.20.0.11"; }),
       "network-policy-service-denied"},
      {"route without rules", client, false, tcp([](PacketSpec& p) { p.dst = "192.168.50.1"; }),
       "network-policy-service-denied"},

      {"dns", client, false, udp([](PacketSpec&) {}), "ok"},
      {"dns reply", client, true, udp([](PacketSpec& p) {
         // Comes from the DNS host's port 53, so the rule that admits the query admits this
         // answer.
         p.src = "10.20.0.9";
         p.dst = "10.9.0.2";
         p.src_port = 53;
         p.dst_port = 5353;
       }),
       "ok"},
      {"udp length above payload", client, false,
       udp([](PacketSpec& p) { p.udp_length_delta = 1; }), "network-policy-malformed-udp"},
      {"udp length below payload", client, false, udp([](PacketSpec& p) {
         // The datagram has 8 + 4 = 12 bytes while its length field says 11; a length that merely
         // fits is not enough.
         p.payload = 4;
         p.udp_length_delta = -1;
       }),
       "network-policy-malformed-udp"},
      {"short udp", client, false, Cut(udp([](PacketSpec&) {}), 27),
       "network-policy-malformed-udp"},
      {"udp port not served", client, false, udp([](PacketSpec& p) { p.dst_port = 54; }),
       "network-policy-service-denied"},
      {"tcp on the udp port", client, false, tcp([](PacketSpec& p) {
         // This host and port are served over udp only, so the rule's protocol name has to refuse
         // the tcp packet.
         p.dst = "10.20.0.9";
         p.dst_port = 53;
       }),
       "network-policy-service-denied"},

      {"GRE inside a route", client, false, tcp([](PacketSpec& p) { p.protocol = 47; }),
       "network-policy-protocol"},
      {"protocol 253 to client", client, true,
       Packet(With(Reply(), [](PacketSpec& p) { p.protocol = 253; })), "network-policy-protocol"},
  };
  for (const auto& c : cases) {
    // Judge and Check must agree on each case, so both are compared with the same text.
    EXPECT_EQ(Message(VerdictResult(c.policy->Judge(c.inbound, c.packet))), c.want) << c.name;
    EXPECT_EQ(Message(c.policy->Check(c.inbound, c.packet)), c.want) << c.name;
  }
}

TEST(PacketFilter, AllocationExpiry) {
  const Fixture& f = F();
  const Bytes request = Packet(Request());
  // JudgeAt takes the time as an argument, so the edge can be tested to the nanosecond: one before
  // the expiry passes, the expiry itself does not.
  EXPECT_EQ(f.expiring.JudgeAt(false, request, f.expiry.Add(-std::chrono::nanoseconds(1))),
            PacketVerdict::kAllowed);
  EXPECT_EQ(f.expiring.JudgeAt(false, request, f.expiry), PacketVerdict::kExpired);
  // Expiry stops replies as well as requests.
  EXPECT_EQ(f.expiring.JudgeAt(true, Packet(Reply()), f.expiry.Add(std::chrono::hours(1))),
            PacketVerdict::kExpired);
  EXPECT_EQ(Message(VerdictResult(PacketVerdict::kExpired)), "network-policy-expired");
  // Expiry comes before the header and address rules of the access.
  EXPECT_EQ(f.expiring.JudgeAt(
                false, Packet(With(Request(), [](PacketSpec& p) { p.frag = 0x2000; })), f.expiry),
            PacketVerdict::kExpired);
  // Without an expiry nothing expires.
  EXPECT_EQ(f.client.JudgeAt(false, request, codec::Time::FromUnix(253402300799)),
            PacketVerdict::kAllowed);
  // The wall clock: an expiry just passed refuses at once; one seconds ahead
  // (near enough for the precise clock to decide) and one an hour ahead pass.
  const codec::Time now = codec::Time::Now();
  struct {
    codec::Time until;
    PacketVerdict want;
  } wall[] = {
      {now.Add(-std::chrono::nanoseconds(1)), PacketVerdict::kExpired},
      {now.Add(std::chrono::seconds(30)), PacketVerdict::kAllowed},
      {now.Add(std::chrono::hours(1)), PacketVerdict::kAllowed},
  };
  for (const auto& w : wall) {
    Policy p = f.client;
    // Changed after signing, which is enough here: judging reads the field and does not verify the
    // signature, which is the work of Validate.
    p.access->spec.valid_until = w.until;
    EXPECT_EQ(p.Judge(false, request), w.want);
    // The direct entry must give the same answer as the one through the route policy.
    EXPECT_EQ(p.access->JudgePacket(request), w.want);
  }
}

TEST(PacketFilter, AccessRulesInSignedOrder) {
  // A matching tcp rule without the port falls through to a later one; the
  // 32nd rule with its 16th range still accepts.
  NetworkSpec spec = Spec();
  // Without this the rules that Spec() brings along would stay in front of the ones built here.
  spec.rules.clear();
  // These 31 rules match the address and protocol but open only port 1, so the search has to pass
  // them all.
  for (int i = 0; i < 31; ++i) spec.rules.push_back({Prefix("10.20.0.0/24"), "tcp", {{1, 1}}});
  AccessRule last{Prefix("10.20.0.10/32"), "tcp", {}};
  // Sixteen one-port ranges, 100, 102 and so on up to 100 + 2 * 15 = 130. Port 130 is met only by
  // the last range, and 131 by none.
  for (std::uint16_t k = 0; k < 16; ++k)
    last.ports.push_back(
        {static_cast<std::uint16_t>(100 + 2 * k), static_cast<std::uint16_t>(100 + 2 * k)});
  spec.rules.push_back(last);
  Policy p = ClientPolicy(SignedAccess(spec));
  // Shows that a policy with this many rules and ranges passes validation, not just judgement.
  ASSERT_EQ(Message(p.Validate()), "ok");
  EXPECT_EQ(p.Judge(false, Packet(With(Request(), [](PacketSpec& s) { s.dst_port = 130; }))),
            PacketVerdict::kAllowed);
  EXPECT_EQ(p.Judge(false, Packet(With(Request(), [](PacketSpec& s) { s.dst_port = 131; }))),
            PacketVerdict::kServiceDenied);
}

TEST(PacketFilter, ConcurrentJudgements) {
  const Fixture& f = F();
  const Bytes request = Packet(Request());
  const Bytes reply = Packet(Reply());
  // Declared before failures, so it would be destroyed after it; the threads use failures by
  // reference and must be joined before the test ends.
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The policy with an expiry is used so that each judgement also goes through the wall
        // clock and its shared margin.
        if (f.expiring.Judge(false, request) != PacketVerdict::kAllowed) ++failures;
        if (f.expiring.Judge(true, reply) != PacketVerdict::kAllowed) ++failures;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read below.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tarnvex::vpn

namespace tarnvex::vpn {
namespace {

TEST(PacketFilter, MutatedPacketsNeverReadPastTheirEnd) {
  // Every prefix of valid packets and random byte flips of them: each gives
  // some verdict (ASan checks the reads), and the same one every time.
  const Fixture& f = F();
  std::vector<Bytes> seeds = {Packet(Request()), Packet(Reply()),
                              Packet(With(Request(),
                                          [](PacketSpec& p) {
                                            p.protocol = 17;
                                            p.dst_port = 53;
                                          })),
                              Packet(With(Request(), [](PacketSpec& p) {
                                // ICMP with options: refused as kFragmentOrOptions under an
                                // access, but allowed by the policy without one when the packet is
                                // whole.
                                p.protocol = 1;
                                p.options = 8;
                              }))};
  // A fixed nonzero start makes the xorshift sequence the same on each run, so a failure can be
  // repeated. From zero it would yield only zeros.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const auto& seed : seeds) {
    // Runs from the empty packet up to and including the whole one.
    for (std::size_t n = 0; n <= seed.size(); ++n) {
      // A separate vector holds just these n bytes, so a read past them leaves its buffer instead
      // of landing in the rest of the seed.
      std::vector<std::uint8_t> cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
      for (const Policy* p : {&f.client, &f.server, &f.wide, &f.plain}) {
        (void)p->Judge(false, cut);
        (void)p->Judge(true, cut);
      }
    }
    for (int i = 0; i < 3000; ++i) {
      Bytes b = seed;
      // Three flips of one bit each; they may hit the same bit and cancel out.
      for (int k = 0; k < 3; ++k)
        b[next() % b.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      // About half are resealed to get past the checksum to the later rules; the others mostly end
      // at the checksum or before it.
      if (next() % 2) Reseal(b);
      const bool inbound = next() % 2;
      // This access has no expiry, so the clock cannot change the answer between the two calls.
      EXPECT_EQ(f.wide.Judge(inbound, b), f.wide.Judge(inbound, b));
      (void)f.client.Judge(inbound, b);
    }
  }
}

}  // namespace
}  // namespace tarnvex::vpn
