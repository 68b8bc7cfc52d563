// Per-packet judgement of the route filter on packets shaped like real
// traffic: full-size TCP segments and their acknowledgements, DNS, ping, a
// policy without an allocation and the worst case of an allocation (32 rules
// of 16 port ranges, none accepting).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "internal/profile/policy.h"

namespace tarnvex::vpn {
namespace {

// Times Policy::Judge on hand-built IPv4 packets, one benchmark for each kind of traffic. Access()
// describes an allocation, ClientPolicy() turns it into the client's policy, Packet() lays out the
// bytes, and Run() confirms the verdict before timing it. Policies and packets are function-local
// statics, so they are built once even when the library calls a benchmark repeatedly. Parse
// results are dereferenced directly, so the literals must be valid.
codec::IPAddr A(const char* s) {
  return *codec::IPAddr::Parse(s);
}
codec::IPPrefix P(const char* s) {
  return *codec::IPPrefix::Parse(s);
}

// Network byte order, high byte first: 0x1234 at offset 2 puts 0x12 in b[2] and 0x34 in b[3].
void Put16(std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The size includes the headers and must cover them: at least 40 bytes for TCP and 28 for UDP. The
// transport checksum stays zero; only the IPv4 header gets one.
std::vector<std::uint8_t> Packet(const char* src, const char* dst, std::uint8_t proto,
                                 unsigned sport, unsigned dport, std::size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  // Version 4 with a header of five 32-bit words, which is why the transport header starts at
  // offset 20.
  b[0] = 0x45;
  Put16(b, 2, static_cast<unsigned>(size));
  // Don't Fragment is set and the fragment offset is zero, so this is a whole packet.
  Put16(b, 6, 0x4000);
  b[8] = 64;
  b[9] = proto;
  const codec::IPAddr src_addr = A(src), dst_addr = A(dst);
  auto s = src_addr.Bytes();
  auto d = dst_addr.Bytes();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  if (proto == 1) {
    b[20] = static_cast<std::uint8_t>(sport);  // ICMP type
  } else {
    Put16(b, 20, sport);
    Put16(b, 22, dport);
    // A TCP header of five words, without options.
    if (proto == 6) b[32] = 0x50;
    // The UDP length covers its header and payload: a 60-byte packet gives 40.
    if (proto == 17) Put16(b, 24, static_cast<unsigned>(size - 20));
  }
  std::uint32_t sum = 0;
  // Adds the header as ten 16-bit words while the checksum field is still zero, then folds the
  // carries back in: 0x2A3F1 becomes 0xA3F1 + 2 = 0xA3F3. The complement of that is stored.
  for (int i = 0; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  Put16(b, 10, ~sum & 0xFFFF);
  return b;
}

NetworkAccess Access() {
  NetworkAccess a;
  a.spec.schema = std::string(kNetworkPolicySchema);
  a.spec.network_id = "00112233445566778899aabbccddeeff";
  a.spec.revision = 3;
  a.spec.service_ip = A("10.20.0.10");
  a.spec.client_pool = P("10.9.0.0/24");
  a.spec.routes = {P("10.20.0.0/24"), P("10.30.0.0/16"), P("192.168.50.0/24")};
  a.spec.rules = {
      {P("10.20.0.10/32"), "tcp", {{22, 22}, {443, 443}, {8000, 8080}}},
      {P("10.20.0.0/24"), "udp", {{53, 53}, {123, 123}}},
      {P("10.20.0.0/24"), "icmp", {}},
      {P("10.30.0.0/16"), "tcp", {{3389, 3389}, {5432, 5432}}},
  };
  // Relative to the current time, so the allocation is still valid when the benchmarks run.
  a.spec.valid_until = codec::Time::Now().Add(std::chrono::hours(24));
  a.client_ip = A("10.9.0.2");
  a.tunnel_server_ip = A("172.16.0.1");
  return a;
}

Policy ClientPolicy(const NetworkAccess& a) {
  Policy p;
  p.local = {P("10.9.0.2/32")};
  p.peer = a.spec.routes;
  p.access = a;
  return p;
}

void Run(benchmark::State& state, const Policy& policy, bool inbound,
         const std::vector<std::uint8_t>& packet, PacketVerdict want) {
  // Checked once up front, since a packet refused for an unexpected reason could take a shorter
  // path and yield a meaningless time.
  if (policy.Judge(inbound, packet) != want) {
    state.SkipWithError("unexpected verdict");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy.Judge(inbound, packet));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}

void BM_TCPSegmentFromClient(benchmark::State& state) {
  static const Policy p = ClientPolicy(Access());
  static const auto pkt = Packet("10.9.0.2", "10.20.0.10", 6, 51000, 443, 1100);
  Run(state, p, false, pkt, PacketVerdict::kAllowed);
}
BENCHMARK(BM_TCPSegmentFromClient);

void BM_TCPSegmentToClient(benchmark::State& state) {
  static const Policy p = ClientPolicy(Access());
  // The mirror image of the outgoing segment: the service port 443 is now the source port.
  static const auto pkt = Packet("10.20.0.10", "10.9.0.2", 6, 443, 51000, 1100);
  Run(state, p, true, pkt, PacketVerdict::kAllowed);
}
BENCHMARK(BM_TCPSegmentToClient);

void BM_TCPAckToSecondRoute(benchmark::State& state) {
  static const Policy p = ClientPolicy(Access());
  static const auto pkt = Packet("10.9.0.2", "10.30.4.5", 6, 51000, 5432, 40);
  Run(state, p, false, pkt, PacketVerdict::kAllowed);
}
BENCHMARK(BM_TCPAckToSecondRoute);

void BM_DNSQuery(benchmark::State& state) {
  static const Policy p = ClientPolicy(Access());
  static const auto pkt = Packet("10.9.0.2", "10.20.0.53", 17, 40000, 53, 60);
  Run(state, p, false, pkt, PacketVerdict::kAllowed);
}
BENCHMARK(BM_DNSQuery);

void BM_PingReply(benchmark::State& state) {
  static const Policy p = ClientPolicy(Access());
  // For ICMP the source port argument becomes the type, and 0 is an echo reply. 84 bytes are 20 of
  // IPv4, 8 of ICMP and 56 of data.
  static const auto pkt = Packet("10.20.0.10", "10.9.0.2", 1, 0, 0, 84);
  Run(state, p, true, pkt, PacketVerdict::kAllowed);
}
BENCHMARK(BM_PingReply);

void BM_NoAllocation(benchmark::State& state) {
  // Leaves access unset, so only the local and peer prefixes are given.
  static const Policy p = [] {
    Policy q;
    q.local = {P("10.9.0.0/24")};
    q.peer = {P("10.20.0.0/24"), P("192.168.50.0/24")};
    return q;
  }();
  static const auto pkt = Packet("10.9.0.2", "192.168.50.7", 6, 51000, 443, 1100);
  Run(state, p, false, pkt, PacketVerdict::kAllowed);
}
BENCHMARK(BM_NoAllocation);

void BM_WorstCaseDenied(benchmark::State& state) {
  static const Policy p = [] {
    NetworkAccess a = Access();
    a.spec.routes.clear();
    for (int i = 0; i < 16; ++i) {
      a.spec.routes.push_back(*codec::IPPrefix::Parse("10.20." + std::to_string(i) + ".0/24"));
    }
    a.spec.rules.clear();
    for (int r = 0; r < 32; ++r) {
      AccessRule rule{P("10.20.15.0/24"), "tcp", {}};
      for (int k = 0; k < 16; ++k) {
        // Gives 512 different single-port ranges, from 1000 up to 1000 + 3100 + 30 = 4130. A rule
        // spans 30 ports and the next starts 100 higher, so none overlap.
        auto port = static_cast<std::uint16_t>(1000 + r * 100 + k * 2);
        rule.ports.push_back({port, port});
      }
      a.spec.rules.push_back(rule);
    }
    return ClientPolicy(a);
  }();
  // The address is in the last of the 16 routes and matches the prefix of all 32 rules, as does
  // the protocol, but port 9 lies in none of their ranges.
  static const auto pkt = Packet("10.9.0.2", "10.20.15.9", 6, 51000, 9, 1100);
  Run(state, p, false, pkt, PacketVerdict::kServiceDenied);
}
BENCHMARK(BM_WorstCaseDenied);

}  // namespace
}  // namespace tarnvex::vpn

BENCHMARK_MAIN();
