// The tunnel adapter of the network manager, each test in a network namespace
// of its own (needs root or CAP_SYS_ADMIN; skipped otherwise).
#include "internal/vpn/wintun.h"

#include <type_traits>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/netif/name.h"
#include "internal/platform/testing.h"

namespace tarnvex::vpn {
namespace {

using namespace std::chrono_literals;
using netif::IPv4Addr;
using netif::IPv4Prefix;

// 32 characters, so the adapter name "Solvenor-" plus this is 41 characters, more than Linux
// accepts as an interface name. Tests that use it therefore cover the split between the long name,
// kept as the link's alias, and the shorter kernel name.
const std::string kProfile32 = "p0123456789-abcdefghijklmnopqrst";
const IPv4Addr kLocal{{10, 77, 0, 2}};
const IPv4Addr kPeer{{10, 77, 0, 1}};
const IPv4Addr kRemote{{10, 99, 0, 5}};
const std::vector<IPv4Prefix> kRoutes = {{IPv4Addr{{10, 99, 0, 0}}, 24},
                                         {IPv4Addr{{10, 98, 1, 0}}, 24}};

// SetUp moves the test's thread into a fresh network namespace and opens a netlink handle there,
// through which tests check what the adapter functions did to the kernel. Open gives a bare
// adapter and OpenConfigured one with address and routes. Devices are locals of the test body, so
// they are destroyed before TearDown leaves the namespace.
class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Come back to the namespace the test started in, so that later tests of
    // this program keep their loopback.
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // Moves only the calling thread, which is why the handle above is taken from thread-self, and
    // before this call: afterwards that path would name the new namespace. Threads a test starts
    // later inherit the new one.
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot create a network namespace (" << std::strerror(errno)
                   << "); these tests need root or CAP_SYS_ADMIN";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    // Interfaces created from here on start without IPv6, so the kernel sends no neighbour or
    // multicast packets of its own through the adapter. Such packets would upset the exact counter
    // checks and could be read in place of the expected datagram.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
    // A netlink socket stays tied to the namespace it was opened in, so this has to follow
    // unshare.
    auto nl = netif::Netlink::Open();
    ASSERT_TRUE(nl) << nl.error().Message();
    nl_.emplace(std::move(*nl));
  }
  void TearDown() override {
    // The socket holds a reference to the test's namespace; it is dropped so that the kernel can
    // free the namespace once the thread has left.
    nl_.reset();
    if (home_ns_ >= 0) {
      EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0) << std::strerror(errno);
      ::close(home_ns_);
    }
  }

  // A failure is recorded without ending the test and gives null, so callers must assert on the
  // pointer before using it. The error is read only when the check fails, as the streamed message
  // is not evaluated otherwise.
  std::unique_ptr<windowsTUN> Open(std::string_view profile) {
    auto dev = createWindowsTUN(AdapterName(profile));
    EXPECT_TRUE(dev) << dev.error().Message();
    return dev ? std::move(*dev) : nullptr;
  }

  // Returns the device even when configuring it failed; that failure is recorded, but the test
  // goes on.
  std::unique_ptr<windowsTUN> OpenConfigured(std::string_view profile) {
    auto dev = Open(profile);
    if (!dev) return nullptr;
    auto r = configureWindowsTUN(*dev, kLocal, kPeer, kRoutes, true);
    EXPECT_TRUE(r) << r.error().Message();
    return dev;
  }

  // The loopback device up with routes through it, standing for the
  // system's other routes.
  void SystemRoutes(std::initializer_list<IPv4Prefix> routes) {
    // Index 1 is the loopback device of a new namespace. It starts down, and the kernel refuses
    // routes through a device that is down. Routes from repeated calls in one test add up.
    ASSERT_TRUE(nl_->SetUp(1, true));
    for (const auto& p : routes) {
      auto r = nl_->AddRoute(1, p, 0);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  int home_ns_ = -1;
  std::optional<netif::Netlink> nl_;
};

// Reads one packet, closing the device when none comes within a generous
// bound so that a failing test ends instead of hanging.
Result<std::size_t> ReadBounded(windowsTUN& dev, std::span<std::uint8_t> buf) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    // Closing the device is what makes the blocked Read below return. The predicate is tested
    // before waiting, so a read that finishes before this thread gets here does not cost the 10
    // seconds.
    if (!cv.wait_for(lock, 10s, [&] { return done; })) (void)dev.Close();
  });
  auto r = dev.Read(buf);
  {
    // Set under the lock so that the change cannot fall between the watchdog's check of the
    // predicate and its going to sleep, where the notification would be lost.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  // The watchdog refers to this function's locals and to the device, so it must end before the
  // return.
  watchdog.join();
  return r;
}

sockaddr_in SockAddr(IPv4Addr addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The address bytes are already in network order and are copied as they are; only the port needs
  // converting.
  std::memcpy(&sa.sin_addr, addr.bytes.data(), 4);
  return sa;
}

// Port 0 lets the kernel choose one. The address must already be on an interface, so the device
// has to be configured first. The caller closes the socket.
int UdpSocket(IPv4Addr addr, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = SockAddr(addr, port);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  return s;
}

// An IPv4 packet of `size` bytes (at least 20) with a valid header checksum.
std::vector<std::uint8_t> IPv4Packet(std::size_t size, std::uint8_t proto, IPv4Addr src,
                                     IPv4Addr dst) {
  std::vector<std::uint8_t> p(size);
  // Version 4 and a header of five 32-bit words, that is 20 bytes without options. Fields not set
  // here stay zero from the vector's construction.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[8] = 64;
  p[9] = proto;
  std::copy(src.bytes.begin(), src.bytes.end(), p.begin() + 12);
  std::copy(dst.bytes.begin(), dst.bytes.end(), p.begin() + 16);
  // The checksum field is still zero while the header is summed as big-endian 16-bit words;
  // carries are folded back and the complement stored. For 20 bytes of protocol 253 from kLocal to
  // kRemote the sum is 0x9ac8, so the bytes stored are 0x65 and 0x37.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  return p;
}

// A UDP datagram in an IPv4 packet (UDP checksum left out, as IPv4 allows).
std::vector<std::uint8_t> UdpPacket(IPv4Addr src, std::uint16_t sport, IPv4Addr dst,
                                    std::uint16_t dport, std::string_view payload) {
  auto p = IPv4Packet(28 + payload.size(), IPPROTO_UDP, src, dst);
  // The UDP length counts its own 8-byte header: a 7-byte payload gives 15 here and a packet of 35
  // bytes.
  std::size_t udp_len = 8 + payload.size();
  std::uint8_t udp[8] = {static_cast<std::uint8_t>(sport >> 8),
                         static_cast<std::uint8_t>(sport),
                         static_cast<std::uint8_t>(dport >> 8),
                         static_cast<std::uint8_t>(dport),
                         static_cast<std::uint8_t>(udp_len >> 8),
                         static_cast<std::uint8_t>(udp_len),
                         0,
                         0};
  std::copy(std::begin(udp), std::end(udp), p.begin() + 20);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// Gives the first line without its newline, or an empty string when the file cannot be opened, so
// a missing file fails a comparison with "0".
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(AdapterNameTest, ProfilesGiveDistinctLongAndKernelNames) {
  EXPECT_EQ(AdapterName("office"), "Solvenor-office");
  // The two names differ only in their last character, so a kernel name made by simply cutting the
  // long one short would be the same for both.
  const std::string a = AdapterName(kProfile32 + "a"), b = AdapterName(kProfile32 + "b");
  EXPECT_NE(netif::KernelName(a), netif::KernelName(b));
  EXPECT_LE(netif::KernelName(AdapterName(kProfile32)).size(), netif::kMaxKernelNameLen);
}

TEST_F(WintunTest, AdapterCarriesTheLongNameAndRefusesASecondOfTheName) {
  auto dev = Open(kProfile32);
  ASSERT_TRUE(dev);
  const std::string long_name = "Solvenor-" + kProfile32;
  EXPECT_EQ(dev->Name(), long_name);
  EXPECT_EQ(dev->KernelName(), netif::KernelName(long_name));
  auto link = nl_->FindLink(long_name);
  // Two checks in one: the lookup itself worked, and it found a link.
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->index, dev->Index());
  EXPECT_EQ((*link)->alias, long_name);

  auto again = createWindowsTUN(long_name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "VPN adapter name already exists");
  // Looked up by index, so this is the first adapter itself and not a replacement under the same
  // name.
  auto still = nl_->LinkByIndex(dev->Index());
  ASSERT_TRUE(still) << "the existing adapter must stay";
}

TEST_F(WintunTest, ConfigureSetsExactlyTheProfilesAddressRoutesAndMTU) {
  auto dev = OpenConfigured(kProfile32);
  ASSERT_TRUE(dev);
  const int i = dev->Index();

  auto link = nl_->LinkByIndex(i);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->mtu, 1100u);
  EXPECT_TRUE(link->Up());
  EXPECT_EQ(ReadText("/proc/sys/net/ipv4/conf/" + dev->KernelName() + "/forwarding"), "0");

  auto addrs = nl_->Addresses(i);
  ASSERT_TRUE(addrs) << addrs.error().Message();
  ASSERT_EQ(addrs->size(), 1u);
  // With a /32 the kernel adds no subnet route of its own, so the routes checked below are just
  // the profile's.
  EXPECT_EQ((*addrs)[0].local, (IPv4Prefix{kLocal, 32}));

  auto routes = nl_->Routes(i);
  ASSERT_TRUE(routes) << routes.error().Message();
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& r : *routes) {
    EXPECT_FALSE(r.gateway) << r.dst.String();
    got.emplace_back(r.dst.String(), r.metric);
  }
  std::sort(got.begin(), got.end());
  const std::uint32_t metric = netif::EffectiveRouteMetric(50, 5);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"10.98.1.0/24", metric},
                                                                     {"10.99.0.0/24", metric}}));
}

TEST_F(WintunTest, PacketsFlowBothWaysAndAreCounted) {
  auto dev = OpenConfigured("flow");
  ASSERT_TRUE(dev);
  auto before = dev->Counters();
  ASSERT_TRUE(before) << before.error().Message();

  // A packet written to the device reaches a socket in the namespace.
  int in = UdpSocket(kLocal, 6000);
  // The source is in a network routed through the device, so the packet also passes the kernel's
  // reverse path check where that is on.
  auto packet = UdpPacket(kRemote, 7000, kLocal, 6000, "into-ns");
  auto w = dev->Write(packet);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(*w, packet.size());
  pollfd pfd{in, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the datagram did not arrive";
  char got[64];
  ssize_t len = ::recv(in, got, sizeof(got), 0);
  ASSERT_EQ(len, 7);
  EXPECT_EQ(std::string(got, 7), "into-ns");
  ::close(in);

  // A datagram sent into a routed network comes out of the device.
  int out = UdpSocket(kLocal, 0);
  sockaddr_in to = SockAddr(kRemote, 5000);
  ASSERT_EQ(::sendto(out, "from-ns", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 7);
  std::vector<std::uint8_t> buf(2048);
  auto n = ReadBounded(*dev, buf);
  ASSERT_TRUE(n) << n.error().Message();
  // 20 bytes of IPv4 header, 8 of UDP header and the 7 of "from-ns".
  ASSERT_EQ(*n, 35u);
  EXPECT_EQ(buf[9], IPPROTO_UDP);
  EXPECT_TRUE(std::equal(kLocal.bytes.begin(), kLocal.bytes.end(), buf.begin() + 12));
  EXPECT_TRUE(std::equal(kRemote.bytes.begin(), kRemote.bytes.end(), buf.begin() + 16));
  EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + 35), "from-ns");
  ::close(out);

  auto after = dev->Counters();
  ASSERT_TRUE(after) << after.error().Message();
  // The counters take the kernel's side: what the program writes to the device is received (rx),
  // and what it reads was transmitted (tx).
  EXPECT_EQ(after->rx_packets - before->rx_packets, 1u);
  EXPECT_EQ(after->rx_bytes - before->rx_bytes, packet.size());
  EXPECT_EQ(after->tx_packets - before->tx_packets, 1u);
  EXPECT_EQ(after->tx_bytes - before->tx_bytes, 35u);
}

TEST_F(WintunTest, WriteRefusesPacketsOutsideThePolicy) {
  auto dev = OpenConfigured("sizes");
  ASSERT_TRUE(dev);
  auto ipv6 = IPv4Packet(40, IPPROTO_UDP, kLocal, kRemote);
  // Only the version is changed; 40 bytes is within the size limits, so nothing but the version
  // can cause the refusal.
  ipv6[0] = 0x60;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    bool sent;
  };
  // Both size limits are tried from each side: 19 and 20 bytes, 1100 and 1101. The 19-byte packet
  // is filled with 0x45 so that its first byte looks like IPv4 and only its length is wrong.
  const Case cases[] = {
      {"19 bytes", std::vector<std::uint8_t>(19, 0x45), false},
      {"1101 bytes", IPv4Packet(1101, IPPROTO_UDP, kLocal, kRemote), false},
      {"not IPv4", ipv6, false},
      {"20 bytes", IPv4Packet(20, 253, kLocal, kRemote), true},
      {"1100 bytes", IPv4Packet(1100, 253, kLocal, kRemote), true},
  };
  for (const auto& c : cases) {
    auto before = dev->Counters();
    ASSERT_TRUE(before);
    auto r = dev->Write(c.packet);
    auto after = dev->Counters();
    ASSERT_TRUE(after);
    if (c.sent) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ(*r, c.packet.size()) << c.what;
      // Counted at the device, so it does not matter whether the kernel's IP layer later drops the
      // packet.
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
  SystemRoutes({{IPv4Addr{{0, 0, 0, 0}}, 0}});
  auto r = windowsRoutePreflight(*nl_, kLocal, kPeer, kRoutes, true);
  EXPECT_TRUE(r) << "a default route alone is no conflict: " << r.error().Message();

  // A system route over the signed routes conflicts only with an access.
  SystemRoutes({{IPv4Addr{{10, 99, 0, 128}}, 25}});
  r = windowsRoutePreflight(*nl_, kLocal, kPeer, kRoutes, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signed route conflicts with an existing Windows route");
  EXPECT_TRUE(windowsRoutePreflight(*nl_, kLocal, kPeer, kRoutes, false));

  // A system route holding the virtual address conflicts in any case, and
  // configure then changes nothing.
  SystemRoutes({{IPv4Addr{{10, 0, 0, 0}}, 8}});
  r = windowsRoutePreflight(*nl_, kLocal, kPeer, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "virtual IP conflicts with an existing Windows route");

  auto dev = Open("conflict");
  ASSERT_TRUE(dev);
  auto c = configureWindowsTUN(*dev, kLocal, kPeer, kRoutes, true);
  ASSERT_FALSE(c);
  // The /25 from above is still present and conflicts as well, so this also fixes the order: the
  // virtual address is reported before the signed routes.
  EXPECT_TRUE(errors::Is(c.error(), ErrVirtualIPConflict()));
  auto addrs = nl_->Addresses(dev->Index());
  ASSERT_TRUE(addrs);
  EXPECT_TRUE(addrs->empty());
  auto routes = nl_->Routes(dev->Index());
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->empty());
}

TEST_F(WintunTest, ClearRemovesRoutesAddressAndAdapter) {
  auto dev = OpenConfigured(kProfile32);
  ASSERT_TRUE(dev);
  const int i = dev->Index();
  // A route already gone is skipped.
  ASSERT_TRUE(nl_->DeleteRoute(i, kRoutes[1]));

  auto r = clearWindowsTUN(*dev, kLocal, kRoutes);
  ASSERT_TRUE(r) << r.error().Message();
  // The device no longer exists, so the queries from here on pass 0 and not its index.
  auto addrs = nl_->Addresses(0);
  ASSERT_TRUE(addrs);
  for (const auto& a : *addrs) EXPECT_NE(a.local.addr, kLocal);
  auto routes = nl_->Routes(0);
  ASSERT_TRUE(routes);
  // The namespace began without routes and this test adds no system routes, so nothing at all may
  // be left.
  EXPECT_TRUE(routes->empty());
  auto link = nl_->FindLink(AdapterName(kProfile32));
  ASSERT_TRUE(link);
  EXPECT_FALSE(*link) << "the adapter must be gone";

  std::vector<std::uint8_t> buf(64);
  auto rd = dev->Read(buf);
  ASSERT_FALSE(rd);
  EXPECT_TRUE(errors::Is(rd.error(), netif::ErrEndOfStream()));
  // A packet that an open device accepts, so the refusal comes from the closed device and not from
  // the packet policy.
  auto wr = dev->Write(IPv4Packet(20, 253, kLocal, kRemote));
  ASSERT_FALSE(wr);
  EXPECT_TRUE(errors::Is(wr.error(), netif::ErrEndOfStream()));
  EXPECT_TRUE(dev->Close()) << "a second Close returns the first result";
}

TEST_F(WintunTest, CloseEndsAWaitingRead) {
  auto dev = Open("waiting");
  ASSERT_TRUE(dev);
  // Written by the reader thread and looked at only after join, so it needs no lock. It stays
  // empty unless Read returned.
  std::optional<Result<std::size_t>> got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2048);
    got = dev->Read(buf);
  });
  std::this_thread::sleep_for(50ms);  // let the reader block; a Close before it is covered too
  ASSERT_TRUE(dev->Close());
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(errors::Is(got->error(), netif::ErrEndOfStream()));
}

TEST(OpenWindowsTUNTest, RefusedOutsideTheNetworkManagerAccount) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "switching to another account needs root";
  // The result comes back as a code: 0 only when the call failed with exactly this message, 1 when
  // it succeeded or failed in another way.
  int code = platform::testing::RunAs(65534, 65534, [] {
    auto r = openWindowsTUN(AdapterName("office"));
    return !r && r.error().Message() == "Wintun belongs to the SYSTEM network manager" ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnvex::vpn

// The adapter is what the pump drives on the manager's side.
static_assert(std::is_base_of_v<tarnvex::vpn::PacketDevice, tarnvex::vpn::windowsTUN>);
