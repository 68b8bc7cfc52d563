// Bulk TCP throughput through a real tunnel (TUN adapter, manager, packet
// pipe, engine, session, server endpoint) between two network namespaces,
// beside wireguard-go between the same two namespaces in the same run; and
// the idle resident memory of the engine and manager services. Prints its
// figures; asserts nothing about them. Run by scripts/bench-tunnel.sh.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/crypto/random.h"
#include "internal/netif/testing.h"
#include "internal/vpn/tunnel_testing.h"

namespace tarnvex::vpn {
namespace {

using namespace std::chrono_literals;
using netif::testing::Spawn;
using netif::testing::WaitExit;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kIperf = "/usr/bin/iperf3";
constexpr const char* kWireGuard = "/usr/bin/wireguard-go";

int Seconds() {
  const char* s = std::getenv("TV_BENCH_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 10;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  WaitExit(pid);
}

// Resident memory of a process in KiB (VmRSS).
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() { return CpuSeconds(::getpid()); }

// A Curve25519 key pair in the base64 and hex forms WireGuard uses.
struct WgKey {
  std::string private_hex, public_hex;
};
WgKey NewKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  std::uint8_t priv[32], pub[32];
  std::size_t n = 32;
  EVP_PKEY_get_raw_private_key(key, priv, &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &n);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return {codec::HexEncode(std::span<const std::uint8_t>(priv, 32)),
          codec::HexEncode(std::span<const std::uint8_t>(pub, 32))};
}

std::string UapiSet(const std::string& path, const std::string& request) {
  std::string reply;
  for (int tries = 0; tries < 500 && reply.empty(); ++tries) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t r;
      while (reply.find("\n\n") == std::string::npos && (r = ::read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    if (reply.empty()) std::this_thread::sleep_for(10ms);
  }
  return reply;
}

class TunnelBench : public testing::TunnelFixture {
 protected:
  void SetUp() override { SetUpTunnel({.tarnvex_bin = TV_TARNVEX_BIN, .scm_bin = SCM_DAEMON_BIN}); }

  // iperf3 from the client namespace to a one-off server at ip:port in the
  // server namespace; received bits per second (0 on failure).
  double Iperf(const std::string& ip, int port) {
    const std::string p = std::to_string(port);
    pid_t server = Spawn({kIp, "netns", "exec", ns_server_, kIperf, "-s", "-1", "-B", ip, "-p", p},
                         work_ + "/iperf-server.out");
    const std::string out = work_ + "/iperf-client.json";
    double bps = 0;
    for (int tries = 0; tries < 100 && bps == 0; ++tries) {
      int rc = WaitExit(Spawn({kIp, "netns", "exec", ns_client_, kIperf, "-c", ip, "-p", p, "-t",
                           std::to_string(Seconds()), "-J"},
                          out));
      if (rc == 0) {
        auto v = codec::JSONValue::Parse(Slurp(out));
        const auto* o = v ? v->AsObject() : nullptr;
        if (o && o->contains("end")) {
          const auto& end = *o->at("end").AsObject();
          if (end.contains("sum_received"))
            bps = std::stod(*end.at("sum_received").AsObject()->at("bits_per_second").AsNumberText());
        }
      }
      if (bps == 0) std::this_thread::sleep_for(100ms);
    }
    Stop(server);
    return bps;
  }

  // A wireguard-go device in each namespace, joined over the cable:
  // 10.99.0.1 (client) and 10.99.0.2 (server) at `mtu`.
  void WireGuardUp(int mtu) {
    const std::string dc = "tvbc" + tag_, ds = "tvbs" + tag_;
    wg_[0] = Spawn({kIp, "netns", "exec", ns_client_, kWireGuard, "-f", dc}, "/dev/null", "/dev/null",
                   {"LOG_LEVEL=silent", "WG_PROCESS_FOREGROUND=1"});
    wg_[1] = Spawn({kIp, "netns", "exec", ns_server_, kWireGuard, "-f", ds}, "/dev/null", "/dev/null",
                   {"LOG_LEVEL=silent", "WG_PROCESS_FOREGROUND=1"});
    WgKey c = NewKey(), s = NewKey();
    ASSERT_EQ(UapiSet("/var/run/wireguard/" + dc + ".sock",
                      "set=1\nprivate_key=" + c.private_hex + "\npublic_key=" + s.public_hex +
                          "\nendpoint=198.18.0.2:51999\nallowed_ip=10.99.0.2/32\n\n"),
              "errno=0\n\n");
    ASSERT_EQ(UapiSet("/var/run/wireguard/" + ds + ".sock",
                      "set=1\nprivate_key=" + s.private_hex + "\nlisten_port=51999\npublic_key=" + c.public_hex +
                          "\nallowed_ip=10.99.0.1/32\n\n"),
              "errno=0\n\n");
    for (const auto& [ns, dev, addr] :
         {std::tuple{ns_client_, dc, "10.99.0.1/24"}, std::tuple{ns_server_, ds, "10.99.0.2/24"}}) {
      ASSERT_EQ(WaitExit(Spawn({kIp, "-n", ns, "addr", "add", addr, "dev", dev}, "/dev/null")), 0);
      ASSERT_EQ(WaitExit(Spawn({kIp, "-n", ns, "link", "set", dev, "mtu", std::to_string(mtu), "up"}, "/dev/null")), 0);
    }
  }

  void WireGuardDown() {
    for (pid_t& p : wg_) {
      Stop(p);
      p = -1;
    }
  }

  void TearDown() override {
    WireGuardDown();
    TunnelFixture::TearDown();
  }

  pid_t wg_[2] = {-1, -1};
};

TEST_F(TunnelBench, BulkTcpBesideWireGuardAndIdleMemory) {
  if (IsSkipped()) return;
  for (const char* p : {kIperf, kWireGuard})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  ASSERT_EQ(Tarnvex({"up", kProfile}).status, 0);
  ASSERT_EQ(WaitStatus([](const ManagedStatus& s) { return s.State == "connected"; }).State, "connected");
  const pid_t engine = ServicePid(engine_service_), manager = ServicePid(manager_service_);

  // Idle: connected, no traffic for a few seconds.
  std::this_thread::sleep_for(3s);
  const long engineIdle = RssKiB(engine), managerIdle = RssKiB(manager);

  const double e0 = CpuSeconds(engine), m0 = CpuSeconds(manager), s0 = OwnCpuSeconds();
  const double ours = Iperf(kServiceIP, 8000);
  const double e1 = CpuSeconds(engine), m1 = CpuSeconds(manager), s1 = OwnCpuSeconds();
  const long engineBusy = RssKiB(engine), managerBusy = RssKiB(manager);

  WireGuardUp(1420);
  const double wg = Iperf("10.99.0.2", 8001);
  WireGuardDown();
  WireGuardUp(1100);
  const double wg1100 = Iperf("10.99.0.2", 8001);
  WireGuardDown();

  const double secs = Seconds();
  fmt::print("tunnel (mtu 1100):            {:8.1f} Mbit/s\n", ours / 1e6);
  fmt::print("wireguard-go (mtu 1420):      {:8.1f} Mbit/s\n", wg / 1e6);
  fmt::print("wireguard-go (mtu 1100):      {:8.1f} Mbit/s\n", wg1100 / 1e6);
  fmt::print("ratio tunnel / wireguard-go:  {:8.2f} (same mtu: {:.2f})\n", wg > 0 ? ours / wg : 0.0,
             wg1100 > 0 ? ours / wg1100 : 0.0);
  fmt::print("cpu during the tunnel run (share of one core): engine {:.2f}, manager {:.2f}, server endpoint {:.2f}\n",
             (e1 - e0) / secs, (m1 - m0) / secs, (s1 - s0) / secs);
  fmt::print("engine idle rss:  {:6.1f} MiB (after the run {:.1f} MiB)\n", engineIdle / 1024.0, engineBusy / 1024.0);
  fmt::print("manager idle rss: {:6.1f} MiB (after the run {:.1f} MiB)\n", managerIdle / 1024.0, managerBusy / 1024.0);
  EXPECT_GT(ours, 0);
  EXPECT_GT(wg, 0);
}

}  // namespace
}  // namespace tarnvex::vpn
