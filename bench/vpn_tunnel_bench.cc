// A real tunnel (TUN adapter, manager, packet pipe, engine, session, server
// endpoint) between two network namespaces beside wireguard-go between the
// same two namespaces, measured in one run whose rounds alternate between
// the two: bulk TCP with 1 and 4 streams uploaded and downloaded, the client
// and server sides' CPU per Gbit each way, ping round trips beside one bulk
// stream each way (the tunnel's once more at the rate wireguard-go's stream
// carried) and UDP loss at a light rate and at one near capacity;
// after each round the transport counters of the server's session under
// that round's load and the kernel's drop counters of both namespaces; and
// the idle resident memory of the engine and manager services. Prints the
// medians over the rounds and their ratios; asserts nothing about them. Run
// by scripts/bench-tunnel.sh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr const char* kPerf = "/usr/bin/perf";
// Runs a command in a new session; it keeps the process (a spawned child
// leads no process group), so the pid stays the command's.
constexpr const char* kSetsid = "/usr/bin/setsid";

int EnvInt(const char* name, int fallback) {
  const char* s = std::getenv(name);
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}
int Seconds() { return EnvInt("TV_BENCH_SECONDS", 10); }
int Rounds() { return EnvInt("TV_BENCH_ROUNDS", 3); }
// Where the profile run leaves its recordings (empty: no profile run).
std::string ProfileDir() {
  const char* s = std::getenv("TV_BENCH_PROFILE");
  return s != nullptr ? s : "";
}
// The UDP loss measurement may run longer than the others: loss that comes
// in rare bursts shows only over minutes.
int UdpSeconds() { return EnvInt("TV_BENCH_UDP_SECONDS", Seconds()); }
// The UDP rates of the loss measurements, Mbit/s: light, and near what
// either side carries at most.
constexpr int kUdpMbit[] = {50, 200};
// The UDP payload: fits both tunnels' MTU.
constexpr std::size_t kUdpPayload = 1000;
// The UDP port both far ends listen on (the profile lets DNS through).
constexpr std::uint16_t kUdpPort = 53;

// Which way a bulk transfer goes: the client sends, or the server does.
enum Direction { kUpload, kDownload };
constexpr Direction kDirections[] = {kUpload, kDownload};
const char* DirectionName(Direction d) { return d == kUpload ? "upload" : "download"; }
// The name of the tunnel's figures with its bulk stream held to the rate
// wireguard-go's carried.
std::string AtWireGuardRate(Direction d) { return std::string(DirectionName(d)) + " at wireguard-go's rate"; }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

sockaddr_in Addr(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::uint16_t IcmpChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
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
  // server namespace with `streams` parallel streams, uploading (the client
  // sends) or downloading (the server sends), as fast as it goes or at
  // `limit_bps` when that is above 0; received bits per second (0 on
  // failure). Both ends run in sessions of their own, so that
  // the in-process test server does not share the benchmark's scheduling
  // group with the load it carries.
  double Iperf(const std::string& ip, int port, int streams, Direction dir, double limit_bps = 0) {
    const std::string p = std::to_string(port);
    pid_t server = Spawn({kIp, "netns", "exec", ns_server_, kSetsid, kIperf, "-s", "-1", "-B", ip, "-p", p},
                         work_ + "/iperf-server.out");
    const std::string out = work_ + "/iperf-client.json";
    double bps = 0;
    for (int tries = 0; tries < 100 && bps == 0; ++tries) {
      std::vector<std::string> args = {kIp,    "netns", "exec", ns_client_, kSetsid, kIperf, "-c", ip, "-p", p, "-t",
                                       std::to_string(Seconds()), "-P", std::to_string(streams), "-J"};
      if (dir == kDownload) args.push_back("-R");
      if (limit_bps > 0) args.insert(args.end(), {"-b", fmt::format("{:.0f}", limit_bps)});
      int rc = WaitExit(Spawn(args, out));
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
  // 10.99.0.1 (client) and 10.99.0.2 (server) at `mtu`. Each runs in a
  // session of its own, as the service manager starts the tunnel's
  // services: with the kernel's per-session scheduling groups, a process
  // left in the benchmark's session would share one group's CPU with the
  // CPU-bound load of the busy case while the tunnel's client does not.
  void WireGuardUp(int mtu = 1420) {
    // Interface names hold 15 bytes: the devices are named by this process.
    const std::string tag = fmt::format("{:x}", ::getpid() & 0xfffff);
    const std::string dc = "tvbc" + tag, ds = "tvbs" + tag;
    wg_[0] = Spawn({kIp, "netns", "exec", ns_client_, kSetsid, kWireGuard, "-f", dc}, "/dev/null", "/dev/null",
                   {"LOG_LEVEL=silent", "WG_PROCESS_FOREGROUND=1"});
    wg_[1] = Spawn({kIp, "netns", "exec", ns_server_, kSetsid, kWireGuard, "-f", ds}, "/dev/null", "/dev/null",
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

  // Echo requests from the client namespace to `ip` every 10 ms for `secs`
  // seconds: the round trips in milliseconds of those answered, and how
  // many were sent.
  std::pair<std::vector<double>, int> PingSeries(const std::string& ip, int secs) {
    int s = -1;
    InClient([&] { s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); });
    if (s < 0) return {};
    // A reply's round trip ends when it enters the client's network stack,
    // as the kernel stamps it, not when the receiving thread next gets a CPU:
    // on a busy machine that wait is the bench's own, and it would count in
    // the round trips of whichever tunnel it fell on.
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      ::close(s);
      return {};
    }
    const sockaddr_in to = Addr(ip, 0);
    const auto ident = static_cast<std::uint16_t>(::getpid() ^ 0x5a5a);
    const int count = secs * 100;
    // The send times on the clock of the kernel's stamps.
    std::vector<timespec> sent(static_cast<std::size_t>(count));
    std::vector<double> rtt;
    std::atomic<bool> done{false};
    std::thread rx([&] {
      std::uint8_t buf[1500];
      while (!done.load()) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(s, &msg, 0);
        const cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (n < 28 || c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec at;
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        const std::size_t ihl = (buf[0] & 0x0f) * 4u;
        if (ihl + 8 > static_cast<std::size_t>(n) || buf[ihl] != 0) continue;
        if (((buf[ihl + 4] << 8) | buf[ihl + 5]) != ident) continue;
        const int seq = (buf[ihl + 6] << 8) | buf[ihl + 7];
        if (seq < count) {
          const timespec& t0 = sent[static_cast<std::size_t>(seq)];
          rtt.push_back(static_cast<double>(at.tv_sec - t0.tv_sec) * 1e3 +
                        static_cast<double>(at.tv_nsec - t0.tv_nsec) / 1e6);
        }
      }
    });
    auto next = std::chrono::steady_clock::now();
    for (int seq = 0; seq < count; ++seq) {
      std::uint8_t pkt[64] = {8, 0, 0, 0, static_cast<std::uint8_t>(ident >> 8), static_cast<std::uint8_t>(ident),
                              static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
      const std::uint16_t sum = IcmpChecksum(pkt, sizeof pkt);
      pkt[2] = static_cast<std::uint8_t>(sum >> 8);
      pkt[3] = static_cast<std::uint8_t>(sum);
      ::clock_gettime(CLOCK_REALTIME, &sent[static_cast<std::size_t>(seq)]);
      ::sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(1s);  // late answers
    done = true;
    rx.join();
    ::close(s);
    return {rtt, count};
  }

  // Ping round trips while one bulk TCP stream runs to or from the same far
  // end, as fast as it goes or at `limit_bps` (see Iperf).
  struct Pings {
    std::vector<double> rtt;  // ms, of those answered
    int sent = 0;
    double bulk_bps = 0;  // what the bulk stream carried meanwhile
  };
  Pings PingUnderLoad(const std::string& ip, int port, Direction dir, double limit_bps = 0) {
    Pings result;
    std::thread bulk([&] { result.bulk_bps = Iperf(ip, port, 1, dir, limit_bps); });
    std::this_thread::sleep_for(1s);  // the stream is up to speed
    std::tie(result.rtt, result.sent) = PingSeries(ip, std::max(1, Seconds() - 2));
    bulk.join();
    return result;
  }

  // UDP at `mbit` from the client namespace to ip:kUdpPort for the run's
  // seconds, paced every millisecond; the share of datagrams lost.
  double UdpLoss(const std::string& ip, int mbit) {
    int tx = -1, rx = -1;
    InClient([&] { tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    InServer([&] {
      rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int big = 4 << 20;
      ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
      const sockaddr_in a = Addr(ip, kUdpPort);
      if (::bind(rx, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(rx);
        rx = -1;
      }
    });
    if (tx < 0 || rx < 0) {
      if (tx >= 0) ::close(tx);
      if (rx >= 0) ::close(rx);
      return -1;
    }
    std::atomic<bool> done{false};
    std::atomic<long> received{0};
    std::thread counter([&] {
      std::uint8_t buf[2048];
      while (!done.load()) {
        pollfd p{rx, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        while (::recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) received.fetch_add(1);
      }
    });
    const sockaddr_in to = Addr(ip, kUdpPort);
    const double per_ms = mbit * 1e6 / 8 / 1000 / static_cast<double>(kUdpPayload);
    std::vector<std::uint8_t> payload(kUdpPayload, 0x55);
    long sent = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 1; tick <= UdpSeconds() * 1000; ++tick) {
      const long due = static_cast<long>(per_ms * tick);
      for (; sent < due; ++sent)
        ::sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    }
    std::this_thread::sleep_for(1s);  // stragglers
    done = true;
    counter.join();
    ::close(tx);
    ::close(rx);
    return sent > 0 ? 1.0 - static_cast<double>(received.load()) / static_cast<double>(sent) : -1;
  }

  // The kernel's counters of the client's or the server's namespace that
  // show where packets go missing outside the tunnel's processes: UDP
  // datagrams in and out and those dropped for want of socket buffer, and
  // each device's packets dropped either way.
  std::map<std::string, std::uint64_t> NetCounters(bool client) const {
    std::map<std::string, std::uint64_t> c;
    auto read = [&] {
      // Per thread: the namespace of the thread, not of the process.
      std::istringstream snmp(Slurp("/proc/thread-self/net/snmp"));
      std::vector<std::string> names;
      for (std::string line; std::getline(snmp, line);) {
        if (!line.starts_with("Udp: ")) continue;
        std::istringstream fields(line.substr(5));
        if (names.empty()) {
          for (std::string f; fields >> f;) names.push_back(f);
          continue;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
          std::uint64_t v = 0;
          fields >> v;
          c["udp " + names[i]] = v;
        }
        break;
      }
      std::istringstream dev(Slurp("/proc/thread-self/net/dev"));
      for (std::string line; std::getline(dev, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find('|') != std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name == "lo") continue;
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t v[16] = {};
        for (auto& x : v) fields >> x;
        c[name + " rx_drop"] = v[3];
        c[name + " tx_drop"] = v[11];
      }
    };
    if (client) InClient(read);
    else InServer(read);
    return c;
  }

  // What changed between two readings of NetCounters, those that did.
  static std::string CounterChanges(const std::map<std::string, std::uint64_t>& before,
                                    const std::map<std::string, std::uint64_t>& after) {
    std::string out;
    for (const auto& [k, v] : after) {
      auto it = before.find(k);
      const std::uint64_t d = v - (it == before.end() ? 0 : it->second);
      if (d == 0) continue;
      out += fmt::format("{}{} {}", out.empty() ? "" : ", ", k, d);
    }
    return out.empty() ? "none moved" : out;
  }

  // Samples the transport counters of the server's session every 100 ms
  // from Start to Stop.
  class TransportSampler {
   public:
    explicit TransportSampler(const TunnelBench& b) : b_(b) {}
    void Start() {
      first_ = b_.ServerTransport();
      done_ = false;
      thread_ = std::thread([this] {
        while (!done_.load()) {
          if (auto t = b_.ServerTransport()) samples_.push_back(*t);
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    // One line: the round trip and window while anything was in flight,
    // and what was lost or dropped meanwhile.
    std::string Stop() {
      done_ = true;
      thread_.join();
      const auto last = b_.ServerTransport();
      if (!first_ || !last || samples_.empty()) return "no session";
      std::vector<double> srtt, cwnd, flight;
      double latestMax = 0, minRtt = 1e9;
      for (const auto& t : samples_) {
        if (t.bytes_in_flight == 0) continue;  // between measurements
        srtt.push_back(static_cast<double>(t.smoothed_rtt.count()) / 1e3);
        cwnd.push_back(static_cast<double>(t.cwnd) / 1024);
        flight.push_back(static_cast<double>(t.bytes_in_flight) / 1024);
        latestMax = std::max(latestMax, static_cast<double>(t.latest_rtt.count()) / 1e3);
        if (t.min_rtt.count() > 0) minRtt = std::min(minRtt, static_cast<double>(t.min_rtt.count()) / 1e3);
      }
      samples_.clear();
      if (srtt.empty()) return "nothing in flight";
      return fmt::format(
          "srtt p50 {:.2f} ms max {:.2f}, latest rtt max {:.2f} ms, min rtt {:.3f} ms, cwnd p50 {:.0f} KiB, "
          "in flight p50 {:.0f} KiB; lost datagrams {}, probe timeouts {}, send drops {}, receive drops {}",
          Median(srtt), *std::max_element(srtt.begin(), srtt.end()), latestMax, minRtt, Median(cwnd),
          Median(flight), last->lost_datagrams - first_->lost_datagrams,
          last->probe_timeouts - first_->probe_timeouts, last->send_drops - first_->send_drops,
          last->receive_drops - first_->receive_drops);
    }

   private:
    const TunnelBench& b_;
    std::optional<quic::TransportStats> first_;
    std::vector<quic::TransportStats> samples_;  // the sampling thread's until Stop joins it
    std::atomic<bool> done_{false};
    std::thread thread_;
  };

  void TearDown() override {
    WireGuardDown();
    TunnelFixture::TearDown();
  }

  pid_t wg_[2] = {-1, -1};
};

TEST_F(TunnelBench, TunnelBesideWireGuard) {
  if (IsSkipped()) return;
  if (!ProfileDir().empty()) GTEST_SKIP() << "a profile run";
  for (const char* p : {kIperf, kWireGuard})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  ASSERT_EQ(Tarnvex({"up", kProfile}).status, 0);
  ASSERT_EQ(WaitStatus([](const ManagedStatus& s) { return s.State == "connected"; }).State, "connected");
  const pid_t engine = ServicePid(engine_service_), manager = ServicePid(manager_service_);

  // Idle: connected, no traffic for a few seconds.
  std::this_thread::sleep_for(3s);
  const long engineIdle = RssKiB(engine), managerIdle = RssKiB(manager);

  // wireguard-go at its default MTU, up for the whole run beside the tunnel.
  WireGuardUp();
  const std::string wgIp = "10.99.0.2";

  // One row per figure, one column per side: every round's values.
  enum Side { kTunnel, kWg };
  std::map<std::string, std::vector<double>> fig[2];
  // The ping figures of `p` under the names of `d`.
  auto AddPings = [](std::map<std::string, std::vector<double>>& f, const std::string& d, const Pings& p) {
    f["ping50 " + d].push_back(Percentile(p.rtt, 50));
    f["ping99 " + d].push_back(Percentile(p.rtt, 99));
    f["pingmax " + d].push_back(p.rtt.empty() ? 0 : *std::max_element(p.rtt.begin(), p.rtt.end()));
    f["pinglost " + d].push_back(p.sent > 0 ? 100.0 * (p.sent - static_cast<double>(p.rtt.size())) / p.sent : 100);
  };
  for (int round = 0; round < Rounds(); ++round) {
    std::string transport, clientNet, serverNet;
    double wg_bulk_under_ping[2] = {};  // [direction]: 0 when it failed
    for (Side side : {kTunnel, kWg}) {
      const std::string ip = side == kTunnel ? kServiceIP : wgIp;
      const int port = side == kTunnel ? 8000 : 8001;
      auto client_cpu = [&] { return side == kTunnel ? CpuSeconds(engine) + CpuSeconds(manager) : CpuSeconds(wg_[0]); };
      auto server_cpu = [&] { return side == kTunnel ? OwnCpuSeconds() : CpuSeconds(wg_[1]); };
      TransportSampler sampler(*this);
      std::map<std::string, std::uint64_t> net[2];
      if (side == kTunnel) {
        sampler.Start();
        net[0] = NetCounters(true);
        net[1] = NetCounters(false);
      }
      for (Direction dir : kDirections) {
        const std::string d = DirectionName(dir);
        const double c0 = client_cpu(), s0 = server_cpu();
        const double one = Iperf(ip, port, 1, dir);
        const double c1 = client_cpu(), s1 = server_cpu();
        const double gbit = one * Seconds() / 1e9;
        fig[side]["tcp1 " + d].push_back(one / 1e6);
        if (gbit > 0) {
          fig[side]["cpu_client " + d].push_back((c1 - c0) / gbit);
          fig[side]["cpu_server " + d].push_back((s1 - s0) / gbit);
        }
        fig[side]["tcp4 " + d].push_back(Iperf(ip, port, 4, dir) / 1e6);
        const Pings p = PingUnderLoad(ip, port, dir);
        AddPings(fig[side], d, p);
        if (side == kWg) wg_bulk_under_ping[dir] = p.bulk_bps;
      }
      for (int mbit : kUdpMbit) fig[side][fmt::format("udploss{}", mbit)].push_back(100.0 * UdpLoss(ip, mbit));
      if (side == kTunnel) {
        transport = sampler.Stop();
        clientNet = CounterChanges(net[0], NetCounters(true));
        serverNet = CounterChanges(net[1], NetCounters(false));
      }
    }
    // The tunnel's pings once more, its bulk stream held to the rate
    // wireguard-go's carried beside its pings: the round trips of the two at
    // one load, which the figures above, each tunnel as fast as it goes, do
    // not compare.
    for (Direction dir : kDirections) {
      const std::string d = DirectionName(dir), at = AtWireGuardRate(dir);
      const double limit = wg_bulk_under_ping[dir];
      if (limit <= 0) continue;
      const Pings p = PingUnderLoad(kServiceIP, 8000, dir, limit);
      AddPings(fig[kTunnel], at, p);
      for (const char* k : {"ping50 ", "ping99 ", "pingmax ", "pinglost "})
        fig[kWg][k + at].push_back(fig[kWg][k + d].back());
      fig[kTunnel]["rate " + at].push_back(p.bulk_bps / 1e6);
      fig[kWg]["rate " + at].push_back(limit / 1e6);
    }
    auto both = [&](const std::string& key, int digits) {
      return fmt::format("{:.{}f}/{:.{}f}", fig[kTunnel][key].back(), digits, fig[kWg][key].back(), digits);
    };
    fmt::print("round {} (tunnel/wireguard-go):\n", round + 1);
    for (Direction dir : kDirections) {
      const std::string d = DirectionName(dir);
      fmt::print("  {:<8} tcp1 {}  tcp4 {}  ping p50 {} p99 {} max {} lost% {}\n", d, both("tcp1 " + d, 0),
                 both("tcp4 " + d, 0), both("ping50 " + d, 2), both("ping99 " + d, 2), both("pingmax " + d, 2),
                 both("pinglost " + d, 2));
    }
    for (Direction dir : kDirections) {
      if (wg_bulk_under_ping[dir] <= 0) continue;
      const std::string at = AtWireGuardRate(dir);
      fmt::print("  {} ({} Mbit/s): ping p50 {} p99 {} max {} lost% {}\n", at, both("rate " + at, 0),
                 both("ping50 " + at, 2), both("ping99 " + at, 2), both("pingmax " + at, 2), both("pinglost " + at, 2));
    }
    fmt::print("  udp loss% {} at {} / {} at {} Mbit/s\n", both(fmt::format("udploss{}", kUdpMbit[0]), 2),
               kUdpMbit[0], both(fmt::format("udploss{}", kUdpMbit[1]), 2), kUdpMbit[1]);
    fmt::print("  server session's transport over the tunnel's part of the round: {}\n", transport);
    fmt::print("  client namespace's kernel counters over it: {}\n", clientNet);
    fmt::print("  server namespace's kernel counters over it: {}\n", serverNet);
    std::fflush(stdout);
  }
  WireGuardDown();

  const long engineBusy = RssKiB(engine), managerBusy = RssKiB(manager);
  fmt::print("\nmedians of {} rounds of {} s (UDP loss: {} s); tunnel mtu 1100, wireguard-go mtu 1420\n", Rounds(),
             Seconds(), UdpSeconds());
  fmt::print("{:<52} {:>10} {:>13} {:>7}\n", "", "tunnel", "wireguard-go", "ratio");
  // Losses are shown side by side without a ratio: against none lost, any
  // ratio reads wrong.
  struct Row {
    std::string key, label;
    bool ratio;
  };
  std::vector<Row> rows;
  for (Direction dir : kDirections) {
    const std::string d = DirectionName(dir);
    rows.push_back({"tcp1 " + d, "TCP 1 stream " + d + ", Mbit/s", true});
    rows.push_back({"tcp4 " + d, "TCP 4 streams " + d + ", Mbit/s", true});
  }
  for (Direction dir : kDirections) {
    const std::string d = DirectionName(dir);
    rows.push_back({"cpu_client " + d, "client CPU s per Gbit (TCP 1 " + d + ")", true});
    rows.push_back({"cpu_server " + d, "server CPU s per Gbit (TCP 1 " + d + ")", true});
  }
  for (Direction dir : kDirections) {
    const std::string d = DirectionName(dir);
    rows.push_back({"ping50 " + d, "ping p50 under " + d + ", ms", true});
    rows.push_back({"ping99 " + d, "ping p99 under " + d + ", ms", true});
    rows.push_back({"pingmax " + d, "ping max under " + d + ", ms", true});
    rows.push_back({"pinglost " + d, "pings lost under " + d + ", %", false});
  }
  for (Direction dir : kDirections) {
    const std::string at = AtWireGuardRate(dir);
    if (!fig[kTunnel].contains("ping50 " + at)) continue;
    rows.push_back({"rate " + at, at + ": bulk, Mbit/s", true});
    rows.push_back({"ping50 " + at, "ping p50 under " + at + ", ms", true});
    rows.push_back({"ping99 " + at, "ping p99 under " + at + ", ms", true});
    rows.push_back({"pinglost " + at, "pings lost under " + at + ", %", false});
  }
  for (int mbit : kUdpMbit)
    rows.push_back({fmt::format("udploss{}", mbit), fmt::format("UDP loss at {} Mbit/s, %", mbit), false});
  for (const auto& r : rows) {
    const double t = Median(fig[kTunnel][r.key]), w = Median(fig[kWg][r.key]);
    const std::string ratio = !r.ratio ? "-" : w > 0 ? fmt::format("{:.2f}", t / w) : "n/a";
    fmt::print("{:<52} {:>10.2f} {:>13.2f} {:>7}\n", r.label, t, w, ratio);
  }
  fmt::print("(ratio: tunnel / wireguard-go; above 1 is better for TCP, worse for the rest; none for losses)\n");
  fmt::print("engine idle rss:  {:6.1f} MiB (after the run {:.1f} MiB)\n", engineIdle / 1024.0, engineBusy / 1024.0);
  fmt::print("manager idle rss: {:6.1f} MiB (after the run {:.1f} MiB)\n", managerIdle / 1024.0, managerBusy / 1024.0);
  for (Direction dir : kDirections) {
    EXPECT_GT(Median(fig[kTunnel][std::string("tcp1 ") + DirectionName(dir)]), 0);
    EXPECT_GT(Median(fig[kWg][std::string("tcp1 ") + DirectionName(dir)]), 0);
  }
}

// The tunnel alone, one bulk stream each way, with perf recording the
// client's services (manager and engine: client-up.data, client-down.data)
// and this process, the server endpoint (server-up.data, server-down.data),
// from a second into the stream to a second before its end; prints the
// throughput and each process's CPU seconds over the recording, which turn
// a profile's shares into CPU seconds per Gbit.
TEST_F(TunnelBench, Profile) {
  if (IsSkipped()) return;
  const std::string dir = ProfileDir();
  if (dir.empty()) GTEST_SKIP() << "TV_BENCH_PROFILE names no folder";
  for (const char* p : {kIperf, kPerf})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  ASSERT_EQ(Tarnvex({"up", kProfile}).status, 0);
  ASSERT_EQ(WaitStatus([](const ManagedStatus& s) { return s.State == "connected"; }).State, "connected");
  const pid_t engine = ServicePid(engine_service_), manager = ServicePid(manager_service_);
  const int record = std::max(1, Seconds() - 2);
  for (Direction way : kDirections) {
    const std::string d = DirectionName(way);
    double bps = 0;
    std::thread bulk([&] { bps = Iperf(kServiceIP, 8000, 1, way); });
    std::this_thread::sleep_for(1s);
    const double e0 = CpuSeconds(engine), m0 = CpuSeconds(manager), s0 = OwnCpuSeconds();
    const std::string opts = std::getenv("TV_BENCH_PERF") ? std::getenv("TV_BENCH_PERF") : "-g";
    std::vector<std::string> client = {kPerf, "record"}, server = {kPerf, "record"};
    std::istringstream in(opts);
    for (std::string o; in >> o;) {
      client.push_back(o);
      server.push_back(o);
    }
    for (auto* args : {&client, &server}) args->insert(args->end(), {"-o", ""});
    client.back() = dir + "/client-" + d + ".data";
    server.back() = dir + "/server-" + d + ".data";
    client.insert(client.end(), {"-p", fmt::format("{},{}", engine, manager), "--", "sleep", std::to_string(record)});
    server.insert(server.end(), {"-p", std::to_string(::getpid()), "--", "sleep", std::to_string(record)});
    const pid_t pc = Spawn(client, dir + "/client-" + d + ".log", dir + "/client-" + d + ".log");
    const pid_t ps = Spawn(server, dir + "/server-" + d + ".log", dir + "/server-" + d + ".log");
    const int rc = WaitExit(pc), rs = WaitExit(ps);
    const double e1 = CpuSeconds(engine), m1 = CpuSeconds(manager), s1 = OwnCpuSeconds();
    bulk.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rs, 0);
    fmt::print("{}: {:.0f} Mbit/s over {} s; CPU s over {} s of recording: engine {:.2f}, manager {:.2f}, "
               "server endpoint {:.2f}\n",
               d, bps / 1e6, Seconds(), record, e1 - e0, m1 - m0, s1 - s0);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace tarnvex::vpn
