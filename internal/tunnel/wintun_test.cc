// The tunnel adapter of the network manager, each namespace test in a network
// namespace of its own (needs root or CAP_SYS_ADMIN; skipped otherwise).
#include "internal/tunnel/wintun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/codec/record.h"
#include "internal/netif/artifact.h"
#include "internal/netif/name.h"
#include "internal/netif/testing.h"
#include "internal/platform/testing.h"
#include "internal/profile/testutil.h"

// RunProgram passes this to posix_spawn so that the probe inherits the environment. POSIX leaves
// the declaration to the program, and it must stand outside the namespace to name the C library's
// variable.
extern char** environ;

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netif::IPv4Addr;
using netif::IPv4Prefix;
using netif::testing::EchoRequest;
using netif::testing::IPv4Packet;
using netif::testing::ReadBounded;
using netif::testing::UdpPacket;
using netif::testing::UdpSocket;

// Two profile names of the longest length, alike but for the last letter.
const std::string kProfile32 = "p0123456789-abcdefghijklmnopqrst";
// With the nine-letter prefix both adapter names are 41 characters long, far more than the 15 a
// Linux interface name can hold. They differ only in the last one, so a kernel name made by
// cutting would be the same for both.
const std::string kProfile32b = "p0123456789-abcdefghijklmnopqrsu";

// The addresses of the profiles below.
const IPv4Addr kClientIP{{10, 9, 0, 2}};
const IPv4Addr kServerIP{{172, 16, 0, 1}};
const IPv4Addr kService{{10, 20, 0, 10}};

// A profile as the manager loads it: written out as JSON and read back with
// every rule checked.
RuntimeConfig Load(const RuntimeConfig& c) {
  auto json = codec::EncodeJSON(c);
  EXPECT_TRUE(json) << json.error().Message();
  auto loaded = decodeRuntimeConfig(json ? *json : "");
  EXPECT_TRUE(loaded) << loaded.error().Message();
  // A function that returns a value cannot use ASSERT, so a failed round trip is recorded as a
  // test failure and the unchecked input returned to let the caller go on.
  return loaded ? *loaded : c;
}

// A network client: tunnel address 10.9.0.2, server 172.16.0.1, signed routes
// 10.20.0.0/24 and 192.168.50.0/24.
RuntimeConfig NetworkClient() { return Load(testing::ClientProfile()); }

// The same client with a route selection of its own.
RuntimeConfig SelectingClient() {
  RuntimeConfig c = NetworkClient();
  c.client_routes = ClientRouteSelection{{testing::Prefix("10.20.0.128/25")}};
  return Load(c);
}

// Its server.
RuntimeConfig NetworkServer() {
  RuntimeConfig c = NetworkClient();
  c.mode = "server";
  c.address = "0.0.0.0:51820";
  c.local_ip = testing::Addr("172.16.0.1");
  c.peer_ip = testing::Addr("10.9.0.2");
  c.local_identity = identity::BundleFingerprint(testing::Server().bundle);
  return Load(c);
}

// An owner-pinned client without a network access.
RuntimeConfig PinnedClient() {
  RuntimeConfig c = NetworkClient();
  c.version = 2;
  // Without an access the preflight compares system routes with the two tunnel addresses only, and
  // the peer's /32 is the one route left to install.
  c.network_access.reset();
  c.local_ip = testing::Addr("10.9.0.5");
  c.peer_ip = testing::Addr("10.9.0.1");
  return Load(c);
}

// A text that does not parse marks the test as failed and gives a default prefix, so the caller
// keeps running.
IPv4Prefix P(std::string_view text) {
  auto p = IPv4Prefix::Parse(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : IPv4Prefix{};
}

// The base class supplies nl_, a netlink handle apart from those the tested functions open, so
// results are read back from the kernel independently. Adapters are made with createWindowsTUN
// because the test binary itself need not meet the installed-file checks.
class WintunTest : public netif::testing::NamespaceTest {
 protected:
  // Gives null after a failed creation, with the failure already recorded; callers assert on the
  // pointer before using it.
  std::unique_ptr<windowsTUN> Open(std::string_view profile) {
    auto dev = createWindowsTUN(AdapterName(profile));
    EXPECT_TRUE(dev) << dev.error().Message();
    return dev ? std::move(*dev) : nullptr;
  }

  // Returns the device even when configuring failed, so a caller's null check covers creation
  // only. The failed EXPECT still fails the test, and the device is closed when the pointer goes
  // out of scope.
  std::unique_ptr<windowsTUN> OpenConfigured(std::string_view profile, const RuntimeConfig& config) {
    auto dev = Open(profile);
    if (!dev) return nullptr;
    auto r = configureWindowsTUN(*dev, config);
    EXPECT_TRUE(r) << r.error().Message();
    return dev;
  }

  // The interface's addresses, and its routes with their metrics, as text.
  std::vector<std::string> AddressesOf(int index) {
    std::vector<std::string> out;
    auto addrs = nl_->Addresses(index);
    EXPECT_TRUE(addrs) << addrs.error().Message();
    if (addrs) {
      for (const auto& a : *addrs) out.push_back(a.local.String());
    }
    return out;
  }
  std::vector<std::string> RoutesOf(int index) {
    std::vector<std::string> out;
    auto routes = nl_->Routes(index);
    EXPECT_TRUE(routes) << routes.error().Message();
    if (!routes) return out;
    for (const auto& r : *routes) {
      // Every route on a tunnel interface is expected to be on-link, with no gateway address.
      EXPECT_FALSE(r.gateway) << r.dst.String();
      out.push_back(r.dst.String() + " metric " + std::to_string(r.metric));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(AdapterNameTest, LongNamesSharingAPrefixGetDistinctKernelNames) {
  EXPECT_EQ(AdapterName("office"), "Solvenor-office");
  ASSERT_TRUE(ValidProfileName(kProfile32) && ValidProfileName(kProfile32b));
  const std::string a = AdapterName(kProfile32), b = AdapterName(kProfile32b);
  // Distinctness and length are checked together, since either alone could be met by a useless
  // mapping.
  EXPECT_NE(netif::KernelName(a), netif::KernelName(b));
  EXPECT_LE(netif::KernelName(a).size(), netif::kMaxKernelNameLen);
}

TEST_F(WintunTest, AdaptersCarryTheLongNameAndANameIsNeverTakenOver) {
  auto dev = Open(kProfile32);
  ASSERT_TRUE(dev);
  auto other = Open(kProfile32b);
  ASSERT_TRUE(other) << "a profile whose name shares a prefix gets an adapter of its own";
  for (auto* d : {dev.get(), other.get()}) {
    const std::string long_name = d->Name();
    EXPECT_EQ(d->KernelName(), netif::KernelName(long_name));
    auto link = nl_->FindLink(long_name);
    // The outer value tells whether the lookup worked, the inner one whether a link was found, so
    // both are tested before the link is read.
    ASSERT_TRUE(link && *link) << long_name;
    EXPECT_EQ((*link)->index, d->Index());
    EXPECT_EQ((*link)->name, d->KernelName());
    EXPECT_EQ((*link)->alias, long_name);
  }
  EXPECT_EQ(dev->Name(), "Solvenor-" + kProfile32);
  EXPECT_NE(dev->Index(), other->Index());

  // The first adapter is still open here. The checks that follow make sure the refused attempt
  // neither removed it nor changed its alias.
  auto again = createWindowsTUN(dev->Name());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "VPN adapter name already exists");
  auto still = nl_->LinkByIndex(dev->Index());
  ASSERT_TRUE(still) << "the existing adapter must stay";
  EXPECT_EQ(still->alias, dev->Name());
}

TEST_F(WintunTest, ConfigureSetsExactlyTheProfilesAddressAndRoutesAndClearRemovesThem) {
  struct Case {
    const char* what;
    RuntimeConfig config;
    std::string address;
    std::vector<std::string> routes;
  };
  // Metric 55 is the interface metric 50 plus the route metric 5. The server and the client
  // without an access have only the peer's /32, while the other two add their selected or signed
  // prefixes.
  const Case cases[] = {
      {"client with signed routes", NetworkClient(), "10.9.0.2/32",
       {"10.20.0.0/24 metric 55", "172.16.0.1/32 metric 55", "192.168.50.0/24 metric 55"}},
      {"client with its own selection", SelectingClient(), "10.9.0.2/32",
       {"10.20.0.128/25 metric 55", "172.16.0.1/32 metric 55"}},
      {"server", NetworkServer(), "172.16.0.1/32", {"10.9.0.2/32 metric 55"}},
      {"client without an access", PinnedClient(), "10.9.0.5/32", {"10.9.0.1/32 metric 55"}},
  };
  // Each round uses the same adapter name, so creation in the next round succeeds only if clearing
  // really removed the device.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = OpenConfigured(kProfile32, c.config);
    ASSERT_TRUE(dev);
    const int i = dev->Index();
    auto link = nl_->LinkByIndex(i);
    ASSERT_TRUE(link) << link.error().Message();
    EXPECT_EQ(link->mtu, 1100u);
    EXPECT_TRUE(link->Up());
    EXPECT_EQ(netif::testing::ReadText("/proc/sys/net/ipv4/conf/" + dev->KernelName() + "/forwarding"), "0");
    EXPECT_EQ(AddressesOf(i), std::vector<std::string>{c.address});
    EXPECT_EQ(RoutesOf(i), c.routes);

    auto cleared = clearWindowsTUN(*dev, c.config);
    ASSERT_TRUE(cleared) << cleared.error().Message();
    // Index 0 means all interfaces. A fresh namespace has a loopback that is down and without an
    // address, so nothing at all may be left.
    EXPECT_TRUE(AddressesOf(0).empty());
    auto routes = nl_->Routes(0);
    ASSERT_TRUE(routes);
    EXPECT_TRUE(routes->empty());
    auto gone = nl_->FindLink(AdapterName(kProfile32));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone) << "the adapter must be gone";
  }
}

TEST_F(WintunTest, ClearSkipsWhatIsGoneAndEndsTheDevice) {
  const RuntimeConfig config = NetworkClient();
  auto dev = OpenConfigured("clear", config);
  ASSERT_TRUE(dev);
  // One route and the address are taken away behind the adapter's back, leaving the other routes,
  // so clearing meets both entries that are missing and entries that are present.
  ASSERT_TRUE(nl_->DeleteRoute(dev->Index(), P("192.168.50.0/24")));
  ASSERT_TRUE(nl_->DeleteAddress(dev->Index(), IPv4Prefix{kClientIP, 32}));

  auto r = clearWindowsTUN(*dev, config);
  ASSERT_TRUE(r) << r.error().Message();
  auto routes = nl_->Routes(0);
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->empty());

  // The object outlives its interface: the pointer stays valid after clearing, and its packet
  // methods must report the end of the stream.
  std::vector<std::uint8_t> buf(64);
  auto rd = dev->Read(buf);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(errors::Is(rd.error(), netif::ErrEndOfStream()));
  // At 20 bytes this is the smallest packet Write accepts, so a refusal for size or version cannot
  // hide the end-of-stream error.
  auto wr = dev->Write(IPv4Packet(20, 253, kService, kClientIP));
  ASSERT_FALSE(wr);
  EXPECT_TRUE(errors::Is(wr.error(), netif::ErrEndOfStream()));
  EXPECT_TRUE(dev->Close()) << "a second Close returns the first result";
}

TEST_F(WintunTest, PacketsFlowBothWaysAndAreCounted) {
  auto dev = OpenConfigured("flow", NetworkClient());
  ASSERT_TRUE(dev);
  // The test compares differences, so packets counted during set-up do not matter.
  auto before = dev->Counters();
  ASSERT_TRUE(before) << before.error().Message();

  // A datagram written to the device reaches a socket in the namespace.
  int in = UdpSocket(kClientIP, 6000);
  // Sent from the service's address to the socket's port, as if it had come out of the tunnel. The
  // payload is seven bytes, which is the length expected from recv.
  auto datagram = UdpPacket(kService, 7000, kClientIP, 6000, "into-ns");
  auto w = dev->Write(datagram);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, datagram.size());
  ASSERT_TRUE(netif::testing::WaitReadable(in)) << "the datagram did not arrive";
  char got[64];
  ASSERT_EQ(::recv(in, got, sizeof(got), 0), 7);
  EXPECT_EQ(std::string(got, 7), "into-ns");
  ::close(in);

  // A ping into the namespace is answered through the device.
  auto ping = EchoRequest(kService, kClientIP, 0x4242, "ping-payload");
  w = dev->Write(ping);
  ASSERT_TRUE(w) << w.error().Message();
  std::vector<std::uint8_t> buf(2048);
  // A bounded read keeps a missing reply from hanging the test.
  auto n = ReadBounded(*dev, buf);
  ASSERT_TRUE(n) << n.error().Message();
  // An echo reply repeats the request's payload behind headers of the same size, so both packets
  // have equal length.
  ASSERT_EQ(*n, ping.size());
  // Offsets into the 20-byte IPv4 header: the protocol is at 9, the source at 12 and the
  // destination at 16. The two addresses must have changed places compared with the request.
  EXPECT_EQ(buf[9], IPPROTO_ICMP);
  EXPECT_TRUE(std::equal(kClientIP.bytes.begin(), kClientIP.bytes.end(), buf.begin() + 12));
  EXPECT_TRUE(std::equal(kService.bytes.begin(), kService.bytes.end(), buf.begin() + 16));
  // ICMP starts at 20, where type 0 is an echo reply. The identifier follows at 24 in network byte
  // order, and the payload starts at 28, after the eight-byte ICMP header.
  EXPECT_EQ(buf[20], 0) << "an echo reply";
  EXPECT_EQ(buf[24] << 8 | buf[25], 0x4242);
  EXPECT_TRUE(std::equal(ping.begin() + 28, ping.end(), buf.begin() + 28));

  auto after = dev->Counters();
  ASSERT_TRUE(after) << after.error().Message();
  // The counters are the kernel's view: what the program writes is received by the interface, and
  // what it reads was transmitted. That gives two packets in, the datagram and the ping, and one
  // out, the reply.
  EXPECT_EQ(after->rx_packets - before->rx_packets, 2u);
  EXPECT_EQ(after->rx_bytes - before->rx_bytes, datagram.size() + ping.size());
  EXPECT_EQ(after->tx_packets - before->tx_packets, 1u);
  EXPECT_EQ(after->tx_bytes - before->tx_bytes, ping.size());
}

TEST_F(WintunTest, WriteRefusesPacketsOutsideThePolicy) {
  auto dev = OpenConfigured("sizes", NetworkClient());
  ASSERT_TRUE(dev);
  auto ipv6 = IPv4Packet(40, IPPROTO_UDP, kClientIP, kService);
  // Changes only the version nibble, from 4 to 6. The length of 40 is allowed, so the version
  // alone can cause the refusal.
  ipv6[0] = 0x60;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool sent;
  };
  // The sizes sit on both sides of each limit, 19 and 20, then 1100 and 1101. The 19 bytes of 0x45
  // begin like an IPv4 header, which leaves the length as the reason for refusal.
  const Case cases[] = {
      {"19 bytes", std::vector<std::uint8_t>(19, 0x45), false},
      {"1101 bytes", IPv4Packet(1101, IPPROTO_UDP, kClientIP, kService), false},
      {"not IPv4", ipv6, false},
      {"20 bytes", IPv4Packet(20, 253, kClientIP, kService), true},
      {"1100 bytes", IPv4Packet(1100, 253, kClientIP, kService), true},
  };
  for (const auto& c : cases) {
    // Reading the counters around each write shows whether the packet reached the kernel, beyond
    // what Write itself returned.
    auto before = dev->Counters();
    ASSERT_TRUE(before);
    auto r = dev->Write(c.packet);
    auto after = dev->Counters();
    ASSERT_TRUE(after);
    if (c.sent) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(*r, c.packet.size()) << c.what;
      EXPECT_EQ(after->rx_packets - before->rx_packets, 1u) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), "packet is outside the VPN policy") << c.what;
      EXPECT_TRUE(errors::Is(r.error(), netif::ErrOutsidePolicy())) << c.what;
      EXPECT_EQ(after->rx_packets, before->rx_packets) << c.what;
    }
  }
}

TEST_F(WintunTest, PreflightFindsConflictingSystemRoutes) {
  // Routes through the loopback device stand for the system's other routes.
  ASSERT_TRUE(nl_->SetUp(1, true));
  const std::string kVirtual = "virtual IP conflicts with an existing Windows route";
  const std::string kSigned = "signed route conflicts with an existing Windows route";
  struct Case {
    const char* route;
    RuntimeConfig config;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0/0", NetworkClient(), ""},
      {"10.21.0.0/16", NetworkClient(), ""},
      {"10.0.0.0/8", NetworkClient(), kVirtual},
      {"172.16.0.0/12", NetworkClient(), kVirtual},
      {"10.9.0.4/30", PinnedClient(), kVirtual},
      {"10.20.0.128/25", NetworkClient(), kSigned},
      {"192.0.0.0/2", NetworkClient(), kSigned},
      {"10.20.0.128/25", PinnedClient(), ""},
  };
  for (const auto& c : cases) {
    const IPv4Prefix route = P(c.route);
    ASSERT_TRUE(nl_->AddRoute(1, route, 0)) << c.route;
    auto r = windowsRoutePreflight(c.config);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.route;
    // Removed before the next row, so each profile is judged against a single added route.
    ASSERT_TRUE(nl_->DeleteRoute(1, route)) << c.route;
  }

  // After a conflict the adapter is left unconfigured.
  ASSERT_TRUE(nl_->AddRoute(1, P("10.0.0.0/8"), 0));
  auto dev = Open("conflict");
  ASSERT_TRUE(dev);
  auto c = configureWindowsTUN(*dev, NetworkClient());
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrVirtualIPConflict()));
  EXPECT_TRUE(AddressesOf(dev->Index()).empty());
  EXPECT_TRUE(RoutesOf(dev->Index()).empty());
}

TEST_F(WintunTest, AnAddressHeldElsewhereIsDuplicate) {
  // A /32 address puts no route in the main table, so the preflight passes and the duplicate is
  // found later, in the wait loop. Linux accepts the same address on two interfaces, which is why
  // adding it to the adapter does not fail first.
  ASSERT_TRUE(nl_->AddAddress(1, IPv4Prefix{kClientIP, 32}));
  auto dev = Open("duplicate");
  ASSERT_TRUE(dev);
  auto r = configureWindowsTUN(*dev, NetworkClient());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "VPN address is duplicate");
}

TEST_F(WintunTest, CloseEndsAWaitingRead) {
  auto dev = Open("waiting");
  ASSERT_TRUE(dev);
  // Left empty until Read returns, which tells a reader that stored no result from one that stored
  // an error.
  std::optional<Result<std::size_t>> got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    got = dev->Read(buf);
  });
  std::this_thread::sleep_for(50ms);  // let the reader block; a Close before it is covered too
  ASSERT_TRUE(dev->Close());
  // Joining comes before got is inspected, since the reader thread writes it without a lock.
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(errors::Is(got->error(), netif::ErrEndOfStream()));
}

TEST(OpenWindowsTUNTest, RefusedOutsideTheNetworkManagerAccount) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "switching to another account needs root";
  // The lambda's result comes back as the code: 0 only if opening failed with exactly this
  // message. The account is checked first, so the location of the test binary plays no part.
  int code = platform::testing::RunAs(65534, 65534, [] {
    auto r = openWindowsTUN(AdapterName("office"));
    return !r && r.error().Message() == "Wintun belongs to the SYSTEM network manager" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// Runs `program` with one argument; its exit code and standard output.
std::pair<int, std::string> RunProgram(const std::string& program, const std::string& arg) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copy that dup2 places on
  // descriptor 1 does not carry the flag, so standard output stays open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // posix_spawn takes pointers to non-const characters, so the arguments are copied into strings
  // that live until the call is done.
  std::string arg0 = program, arg1 = arg;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // Returns the error number directly instead of setting errno. It is examined only after both
  // pipe ends are closed, so a failed start leaks neither.
  int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe and
  // never exit. The end is seen only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (err != 0) return {-1, std::strerror(err)};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus the signal number, as shells report it, so a crash
  // cannot pass for the probe's codes 0, 1 or 2.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

TEST(OpenWindowsTUNTest, TheProgramAndItsAdapterLibraryMustBeTrusted) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "building root-owned folders needs root";
  platform::testing::TestRoot root;
  // The second line is the probe's interface count after the refusal: 1 stands for loopback alone,
  // so no adapter was left in its namespace.
  const std::string linked = "installed path missing or linked\n1\n";
  const std::string writable = "installed file writable by non-administrator\n1\n";
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& program, const std::string& library)> change;
    std::string want;  // the probe's output when refused; empty: opened
  };
  const Case cases[] = {
      {"trusted folder", [](auto&, auto&, auto&) {}, ""},
      {"library missing", [](auto&, auto&, auto& lib) { fs::remove(lib); }, linked},
      {"library is a link",
       [](auto&, auto&, auto& lib) {
         fs::remove(lib);
         // The link leads to the genuine library, so its content is right and only its being a
         // link can cause the refusal.
         fs::create_symlink(netif::WintunArtifactPath(), lib);
       },
       linked},
      {"library writable by others", [](auto&, auto&, auto& lib) { ::chmod(lib.c_str(), 0666); }, writable},
      {"program owned by a user", [](auto&, auto& prog, auto&) { (void)!::chown(prog.c_str(), 1000, 0); },
       writable},
      {"folder writable by others", [](auto& dir, auto&, auto&) { ::chmod(dir.c_str(), 0777); }, writable},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives every case a new folder, so a change made for one cannot affect the next.
    const std::string dir = root.Path() + "/install" + std::to_string(n++);
    const std::string program = dir + "/wintun_probe", library = dir + "/wintun.dll";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    fs::copy_file(TV_WINTUN_PROBE, program);
    ::chmod(program.c_str(), 0755);
    // Modes are set explicitly after each copy because the umask and the source file would
    // otherwise decide them.
    fs::copy_file(std::string(netif::WintunArtifactPath()), library);
    ::chmod(library.c_str(), 0644);
    // Applied last, since the chmod calls above would undo the permission changes some cases make.
    c.change(dir, program, library);

    // The probe enters a network namespace of its own, so every case can use the same adapter
    // name.
    auto [code, out] = RunProgram(program, AdapterName("office"));
    if (c.want.empty()) {
      EXPECT_EQ(code, 0) << out;
      EXPECT_EQ(out, "opened " + netif::KernelName(AdapterName("office")) + "\n");
    } else {
      EXPECT_EQ(code, 1) << out;
      EXPECT_EQ(out, c.want) << "refused, with nothing but the loopback interface left";
    }
  }
}

}  // namespace
}  // namespace tarnvex::vpn

// The adapter is what the pump drives on the manager's side.
static_assert(std::is_base_of_v<tarnvex::vpn::PacketDevice, tarnvex::vpn::windowsTUN>);
