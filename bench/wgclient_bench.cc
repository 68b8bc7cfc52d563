// Validation of a WireGuard profile at its limits: 32 peers of 256 routes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "internal/codec/encoding.h"
#include "internal/wgclient/config.h"

namespace tarnvex::wgclient {
namespace {

Config Largest() {
  Config c;
  c.private_key = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  c.address = *codec::IPPrefix::Parse("192.168.0.2/24");
  c.mtu = 1420;
  for (int p = 0; p < 32; ++p) {
    std::vector<std::uint8_t> raw(32, 0x01);
    // The first key byte runs from 0x80 to 0x9f (peer 5 gets 0x85), so the 32 public keys all
    // differ.
    raw[0] = static_cast<std::uint8_t>(0x80 + p);
    Peer peer;
    peer.public_key = codec::Base64Encode(raw);
    peer.endpoint = "vpn.example.net:51820";
    for (int r = 0; r < 256; ++r) {
      peer.allowed_ips.push_back(*codec::IPPrefix::Parse(fmt::format("10.{}.{}.0/24", p, r)));
    }
    c.peers.push_back(peer);
  }
  return c;
}

void BM_ValidateLargest(benchmark::State& state) {
  // Built once, ahead of the loop, so that the timing covers Validate and not the parsing and
  // encoding above.
  const Config c = Largest();
  for (auto _ : state) {
    auto r = Validate(c);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateLargest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnvex::wgclient

BENCHMARK_MAIN();
