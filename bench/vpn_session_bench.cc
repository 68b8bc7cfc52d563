// The VPN session over loopback: the full set-up (QUIC, hybrid TLS 1.3 and
// the dual-identity session handshake at both ends), the round trip of one
// packet echoed by the server, and one-way packet throughput through the
// session's filtered datagrams, with the heap allocations each packet costs
// (counted across every thread of the process: both sessions, their I/O
// thread and the benchmark's own).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/codec/encoding.h"
#include "internal/identity/signer.h"
#include "internal/securechannel/config.h"
#include "internal/tunnel/selftest.h"
#include "internal/tunnel/session.h"

// Every heap allocation of the process goes through these, C++ new
// included; they count and hand over to the C library's allocator.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

extern "C" {
void* malloc(std::size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  return memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept {
  __libc_free(p);
}
}

namespace tarnvex::vpn {
namespace {

std::uint64_t Allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

using namespace std::chrono_literals;

// Two endpoints as long-running programs hold them: each loads its keys
// once; the server accepts on its own thread, one session after another.
struct Endpoints {
  identity::GeneratedIdentity client = *identity::Generate("bench-client", "admin", "bench");
  identity::GeneratedIdentity server = *identity::Generate("bench-server", "agent", "bench");
  std::shared_ptr<const identity::Signer> client_keys =
      *identity::Signer::Load(client.bundle, client.secrets);
  std::shared_ptr<const identity::Signer> server_keys =
      *identity::Signer::Load(server.bundle, server.secrets);
  vpn::Policy policy;
  std::unique_ptr<quic::Listener> listener;
  SessionConfig client_cfg;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::unique_ptr<Session>>> accepted;
  std::jthread acceptor;

  Endpoints() {
    policy.local = {*codec::IPPrefix::Parse("10.77.0.1/32")};
    policy.peer = {*codec::IPPrefix::Parse("10.77.0.2/32")};
    auto tls = *securechannel::VPNServerConfig({client.bundle}, server.bundle, server.secrets);
    listener = std::move(*quic::Listener::Listen("127.0.0.1:0", tls, quic::QUICConfig()));
    client_cfg = ClientConfig();
    acceptor = std::jthread([this](std::stop_token stop) {
      const SessionConfig cfg = ServerConfig();
      while (!stop.stop_requested()) {
        auto s = Accept(quic::Context{stop}, *listener, cfg);
        std::lock_guard lock(mu);
        accepted = std::move(s);
        cv.notify_all();
      }
    });
  }
  SessionConfig ClientConfig() const {
    return {client.bundle, client.secrets, server.bundle, policy, client_keys};
  }
  SessionConfig ServerConfig() const {
    return {server.bundle, server.secrets, client.bundle, reversed(policy), server_keys};
  }

  // Both ends of a new session.
  bool Connect(std::unique_ptr<Session>& c, std::unique_ptr<Session>& s) {
    auto dialed = Dial(quic::Context::WithTimeout(10s), listener->Address(), client_cfg);
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return accepted.has_value(); })) return false;
    auto server_side = std::move(*accepted);
    accepted.reset();
    if (!dialed || !server_side) return false;
    c = std::move(*dialed);
    s = std::move(*server_side);
    return true;
  }
};

Endpoints& Shared() {
  static Endpoints* e = new Endpoints();
  return *e;
}

std::vector<std::uint8_t> Probe(std::size_t size, bool up) {
  const auto a = codec::IPAddr::V4({10, 77, 0, 1}), b = codec::IPAddr::V4({10, 77, 0, 2});
  std::vector<std::uint8_t> payload(size - 20, 0x5a);
  return up ? IPv4Packet(a, b, payload) : IPv4Packet(b, a, payload);
}

void BM_SessionSetup(benchmark::State& state) {
  Endpoints& e = Shared();
  for (auto _ : state) {
    std::unique_ptr<Session> c, s;
    if (!e.Connect(c, s)) {
      state.SkipWithError("session set-up failed");
      return;
    }
    state.PauseTiming();
    c->Close();
    s->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionSetup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacketRoundTrip(benchmark::State& state) {
  Endpoints& e = Shared();
  std::unique_ptr<Session> c, s;
  if (!e.Connect(c, s)) {
    state.SkipWithError("session set-up failed");
    return;
  }
  std::jthread echo([&](std::stop_token stop) {
    const auto reply = Probe(static_cast<std::size_t>(state.range(0)), false);
    std::vector<std::uint8_t> buf(65535);
    while (!stop.stop_requested()) {
      auto in = s->Receive(buf, quic::Context::WithTimeout(100ms, stop));
      if (in)
        (void)s->Send(reply);
      else if (!errors::Is(in.error(), quic::ErrTimeout))
        return;
    }
  });
  const auto packet = Probe(static_cast<std::size_t>(state.range(0)), true);
  std::vector<std::uint8_t> buf(65535);
  std::int64_t lost = 0;
  for (auto _ : state) {
    for (;;) {
      (void)c->Send(packet);
      if (c->Receive(buf, quic::Context::WithTimeout(200ms))) break;
      ++lost;
    }
  }
  state.counters["resent"] = static_cast<double>(lost);
  state.SetBytesProcessed(state.iterations() * 2 * state.range(0));
  echo.request_stop();
  echo.join();
  c->Close();
  s->Close();
}
BENCHMARK(BM_PacketRoundTrip)->Arg(46)->Arg(1100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Bursts of packets client to server; counts what arrives (datagrams are
// unreliable: a full send queue drops the oldest).
void BM_PacketThroughput(benchmark::State& state) {
  Endpoints& e = Shared();
  std::unique_ptr<Session> c, s;
  if (!e.Connect(c, s)) {
    state.SkipWithError("session set-up failed");
    return;
  }
  std::atomic<std::int64_t> received{0};
  std::jthread sink([&](std::stop_token stop) {
    std::vector<std::uint8_t> buf(65535);
    while (!stop.stop_requested()) {
      auto in = s->Receive(buf, quic::Context::WithTimeout(100ms, stop));
      if (in)
        received.fetch_add(1, std::memory_order_relaxed);
      else if (!errors::Is(in.error(), quic::ErrTimeout))
        return;
    }
  });
  const auto packet = Probe(static_cast<std::size_t>(state.range(0)), true);
  std::int64_t sent = 0, gone = 0;
  // Warm up, so buffers grown once are not counted.
  for (int i = 0; i < 2048; ++i) (void)c->Send(packet);
  std::this_thread::sleep_for(100ms);
  received.store(0);
  const std::uint64_t before = Allocations();
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      if (c->Send(packet)) ++sent;
    }
    // Pace to what the receiver keeps up with; what has not arrived after a
    // while is lost.
    const auto give_up = std::chrono::steady_clock::now() + 50ms;
    while (sent - gone - received.load(std::memory_order_relaxed) > 128) {
      if (std::chrono::steady_clock::now() > give_up) {
        gone = sent - received.load(std::memory_order_relaxed);
        break;
      }
      std::this_thread::yield();
    }
  }
  std::this_thread::sleep_for(50ms);
  const std::uint64_t allocations = Allocations() - before;
  sink.request_stop();
  sink.join();
  const std::int64_t delivered = received.load();
  state.counters["delivered_pps"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_ratio"] =
      sent ? static_cast<double>(delivered) / static_cast<double>(sent) : 0;
  state.counters["allocs_per_packet"] =
      sent ? static_cast<double>(allocations) / static_cast<double>(sent) : 0;
  state.SetBytesProcessed(delivered * state.range(0));
  c->Close();
  s->Close();
}
BENCHMARK(BM_PacketThroughput)->Arg(1100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnvex::vpn
BENCHMARK_MAIN();
