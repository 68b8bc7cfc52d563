// Per-packet cost of the TUN adapter: Write (device into the stack, to a UDP
// socket) and Read (a UDP datagram from the stack out of the device). Runs in
// a network namespace of its own; needs root or CAP_SYS_ADMIN.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/netif/netlink.h"
#include "internal/netif/testing.h"
#include "internal/netif/tun.h"

namespace tarnvex::netif {
namespace {

// Sends packets through a TUN device in both directions, one per timed pass. Both benchmarks share
// one Env, which enters a new network namespace, configures the device and binds a UDP socket to
// the local address. BM_Write feeds raw packets to the device and empties the socket; BM_Read
// sends from the socket and reads from the device. A set-up failure is kept as text and turned
// into a skip.
const IPv4Addr kLocal{{10, 77, 0, 2}};
const IPv4Addr kRemote{{10, 99, 0, 5}};

using testing::SockAddr;

struct Env {
  std::unique_ptr<Tun> tun;
  int sock = -1;  // bound to kLocal:6000
  std::string error;

  Env() {
    // Comes first because the device and socket belong to the namespace that is current when they
    // are created. Only the calling thread moves.
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("cannot create a network namespace: ") + std::strerror(errno);
      return;
    }
    auto nl = Netlink::Open();
    auto t = Tun::Create("Solvenor-bench");
    if (!nl || !t) {
      error = !nl ? nl.error().Message() : t.error().Message();
      return;
    }
    tun = std::move(*t);
    int i = tun->Index();
    // The calls run left to right, and the link must be up before a route can use it. The route
    // covers kRemote, so traffic to it leaves through the device. If several calls fail, the last
    // message is kept.
    for (auto r : {nl->SetMTU(i, 1100), nl->SetUp(i, true), nl->AddAddress(i, IPv4Prefix{kLocal, 32}),
                   nl->AddRoute(i, IPv4Prefix{IPv4Addr{{10, 99, 0, 0}}, 24}, 55)}) {
      if (!r) error = r.error().Message();
    }
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = SockAddr(kLocal, 6000);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) error = "bind failed";
  }
};

Env& GetEnv() {
  static Env env;
  return env;
}

// An IPv4/UDP packet from kRemote:7000 to kLocal:6000 with `payload` bytes.
std::vector<std::uint8_t> InboundPacket(std::size_t payload) {
  return testing::UdpPacket(kRemote, 7000, kLocal, 6000, std::string(payload, 'a'));
}

void BM_Write(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  // The argument is the size of the whole packet, so 20 bytes of IPv4 and 8 of UDP header come
  // off: 60 leaves 32 bytes of payload, and 1100, the MTU set above, leaves 1072.
  auto packet = InboundPacket(static_cast<std::size_t>(state.range(0)) - 28);
  char sink[2048];
  std::int64_t n = 0;
  for (auto _ : state) {
    auto r = env.tun->Write(packet);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    // Emptying the socket every 64 packets keeps its receive buffer from filling, and spreads the
    // cost of draining over those packets.
    if (++n % 64 == 0) {
      while (::recv(env.sock, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
      }
    }
  }
  while (::recv(env.sock, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Write)->Arg(60)->Arg(1100);

void BM_Read(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)) - 28, 'b');
  sockaddr_in to = SockAddr(kRemote, 5000);
  std::vector<std::uint8_t> buf(2048);
  for (auto _ : state) {
    ::sendto(env.sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    auto r = env.tun->Read(buf);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Read)->Arg(60)->Arg(1100);

}  // namespace
}  // namespace tarnvex::netif

BENCHMARK_MAIN();
