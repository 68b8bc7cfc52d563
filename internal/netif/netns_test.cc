// Tests of the TUN adapter and rtnetlink set-up, each in a network namespace
// of its own (needs root or CAP_SYS_ADMIN; skipped otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/netif/name.h"
#include "internal/netif/netlink.h"
#include "internal/netif/offload.h"
#include "internal/netif/testing.h"
#include "internal/netif/tun.h"

namespace tarnvex::netif {
namespace {

using namespace std::chrono_literals;
using testing::IPv4Packet;
using testing::ReadBounded;
using testing::ReadText;
using testing::SendTo;
using testing::UdpPacket;
using testing::UdpSocket;

// 32 characters long, so with "Solvenor-" in front the name has 41. A kernel interface name holds
// at most 15, which forces the long name and the kernel name apart.
const std::string kProfile32 = "p0123456789-abcdefghijklmnopqrst";
// With a /32 the kernel adds no route for a connected subnet to the main table, so a test that
// reads the routes back finds those of kRoutes and no other.
const IPv4Prefix kLocal = {IPv4Addr{{10, 77, 0, 2}}, 32};
const IPv4Addr kRemote{{10, 99, 0, 5}};
const std::vector<IPv4Prefix> kRoutes = {{IPv4Addr{{10, 99, 0, 0}}, 24}, {IPv4Addr{{10, 98, 1, 0}}, 24}};
// 50 + 5 = 55, the value the kernel must report for each route.
const std::uint32_t kMetric = EffectiveRouteMetric(50, 5);

// A datagram written into `tun` reaches a socket in the namespace, from the
// far end's address and port.
void ExpectDatagramIn(Tun& tun) {
  // The socket has to exist before the packet is written, or the stack would find no receiver for
  // port 6000 and drop the datagram.
  int in = UdpSocket(kLocal.addr, 6000);
  auto packet = UdpPacket(kRemote, 7000, kLocal.addr, 6000, "ping-in");
  auto w = tun.Write(packet);
  ASSERT_TRUE(w) << w.error().Message();
  // Write reports the whole packet, headers included: 20 + 8 + 7 = 35 bytes. The socket below sees
  // only the 7 bytes of payload.
  EXPECT_EQ(*w, packet.size());
  ASSERT_TRUE(testing::WaitReadable(in)) << "the datagram did not arrive";
  char got[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  ssize_t len = ::recvfrom(in, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(len, 7);
  EXPECT_EQ(std::string(got, 7), "ping-in");
  // Both sides are in network byte order, so the address is compared as raw bytes; the port needs
  // ntohs first.
  EXPECT_EQ(std::memcmp(&from.sin_addr, kRemote.bytes.data(), 4), 0);
  EXPECT_EQ(ntohs(from.sin_port), 7000);
  ::close(in);
}

class NetnsTest : public testing::NamespaceTest {
 protected:
  // Returns null only when the device can't be created. A failure in the later set-up is recorded
  // against the test, but the adapter is still returned, so callers need to check just for null.
  std::unique_ptr<Tun> CreateConfigured(const std::string& long_name, Tun::Framing framing = Tun::Framing::kPlain) {
    auto tun = Tun::Create(long_name, framing);
    EXPECT_TRUE(tun) << tun.error().Message();
    if (!tun) return nullptr;
    int i = (*tun)->Index();
    // The braced list runs all three calls, left to right, before the first result is looked at,
    // so one failure doesn't keep the others from being tried.
    for (auto r : {nl_->SetMTU(i, 1100), nl_->SetUp(i, true), nl_->AddAddress(i, kLocal)}) {
      EXPECT_TRUE(r) << r.error().Message();
    }
    // Routes come last because the kernel refuses a route through an interface that is down.
    for (const auto& p : kRoutes) {
      auto r = nl_->AddRoute(i, p, kMetric);
      EXPECT_TRUE(r) << r.error().Message();
    }
    return std::move(*tun);
  }
};

// Makes a persistent TUN device owned by another user, as a program other
// than ours would leave behind.
void MakeForeignDevice(const std::string& kernel_name) {
  // The ASSERT macros return from this helper alone, not from the test that called it; a failure
  // here still marks the test as failed.
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Zeroing the request also ends the name, since the copy below brings no terminator. The kernel
  // name must therefore be at most 15 bytes.
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, kernel_name.data(), kernel_name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  // The tests look for this user id again in Link::tun_owner.
  ASSERT_EQ(::ioctl(fd, TUNSETOWNER, 4242), 0) << std::strerror(errno);
  // Without persistence the device would vanish with the close below, and there would be nothing
  // left to collide with.
  ASSERT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0) << std::strerror(errno);
  ::close(fd);
}

// Looks the device up by each of its names and expects the same link both times, then swaps the
// alias to show that FindLink also gets as far as its last step.
TEST_F(NetnsTest, DeviceCarriesTheLongNameAsAliasAndAltname) {
  const std::string long_name = "Solvenor-" + kProfile32;
  auto tun = Tun::Create(long_name);
  ASSERT_TRUE(tun) << tun.error().Message();
  EXPECT_EQ((*tun)->Name(), long_name);
  EXPECT_EQ((*tun)->KernelName(), KernelName(long_name));

  for (const std::string& name : {long_name, KernelName(long_name)}) {
    auto link = nl_->FindLink(name);
    ASSERT_TRUE(link) << link.error().Message();
    // Two levels are checked: the Result says whether the lookup worked, the optional inside it
    // whether a link was found.
    ASSERT_TRUE(*link) << name;
    EXPECT_EQ((*link)->index, (*tun)->Index());
    EXPECT_EQ((*link)->name, KernelName(long_name));
    EXPECT_EQ((*link)->alias, long_name);
    EXPECT_EQ((*link)->kind, "tun");
    // Not persistent, so the device lasts only as long as the adapter holds it open.
    EXPECT_FALSE((*link)->tun_persist);
    EXPECT_NE(std::find((*link)->altnames.begin(), (*link)->altnames.end(), long_name), (*link)->altnames.end());
  }

  // A name held only as alias is found too; an unknown name is no error.
  ASSERT_TRUE(nl_->SetAlias((*tun)->Index(), "Corvane-Prepare-x"));
  // At 17 characters this can't be a kernel name, and it was never added as an alternative name,
  // so only the alias can match.
  auto by_alias = nl_->FindLink("Corvane-Prepare-x");
  ASSERT_TRUE(by_alias && *by_alias);
  EXPECT_EQ((*by_alias)->index, (*tun)->Index());
  auto none = nl_->FindLink("Solvenor-missing");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
}

// Covers three ways a name can be taken: as a kernel name, as an alternative name of a differently
// named device, and by an adapter this process has open. Each must give ErrAdapterExists and leave
// the holder as it was.
TEST_F(NetnsTest, AnExistingDeviceIsNeverTakenOver) {
  const std::string long_name = "Solvenor-office";
  const std::string kernel = KernelName(long_name);

  // A persistent device of another owner under the kernel name.
  MakeForeignDevice(kernel);
  auto r = Tun::Create(long_name);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrAdapterExists()));
  EXPECT_EQ(r.error().Message(), "VPN adapter name already exists");
  auto link = nl_->FindLink(kernel);
  ASSERT_TRUE(link && *link);
  // Persistence, owner and the empty alias together show that the refused Create changed nothing
  // on the device it ran into.
  EXPECT_TRUE((*link)->tun_persist);
  EXPECT_EQ((*link)->tun_owner, 4242u);
  EXPECT_TRUE((*link)->alias.empty());

  // Another device holding the long name as its alternative name.
  MakeForeignDevice("other0");
  auto other = nl_->FindLink("other0");
  ASSERT_TRUE(other && *other);
  ASSERT_TRUE(nl_->AddAltName((*other)->index, "Solvenor-second"));
  r = Tun::Create("Solvenor-second");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrAdapterExists()));
  // The refused Create must not leave a device of its own behind under the kernel name either.
  auto second = nl_->FindLink(KernelName("Solvenor-second"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // Our own open device of the same name.
  auto first = Tun::Create("Solvenor-third");
  ASSERT_TRUE(first) << first.error().Message();
  r = Tun::Create("Solvenor-third");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrAdapterExists()));
  std::vector<std::uint8_t> probe = IPv4Packet(20, 0, kLocal.addr, kRemote);
  // The kernel rejects writes to a TUN device that is down, so the probe below would fail for the
  // wrong reason without this.
  ASSERT_TRUE(nl_->SetUp((*first)->Index(), true));
  EXPECT_TRUE((*first)->Write(probe)) << "the first device must keep working";
}

TEST_F(NetnsTest, AddressRoutesMtuAndStateReadBack) {
  auto tun = CreateConfigured("Solvenor-" + kProfile32);
  ASSERT_TRUE(tun);
  int i = tun->Index();
  ASSERT_TRUE(SetIPv4Forwarding(tun->KernelName(), false));
  // Read from /proc rather than through the code under test, which also proves that the kernel
  // name picked the right entry.
  EXPECT_EQ(ReadText("/proc/sys/net/ipv4/conf/" + tun->KernelName() + "/forwarding"), "0");

  auto link = nl_->LinkByIndex(i);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_EQ(link->mtu, 1100u);
  EXPECT_TRUE(link->Up());

  auto addrs = nl_->Addresses(i);
  ASSERT_TRUE(addrs) << addrs.error().Message();
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].local, kLocal);
  EXPECT_EQ((*addrs)[0].index, i);

  auto routes = nl_->Routes(i);
  ASSERT_TRUE(routes) << routes.error().Message();
  // The kernel lists routes in an order of its own, so the destinations are collected and both
  // lists sorted before they are compared.
  std::vector<IPv4Prefix> dsts;
  for (const auto& r : *routes) {
    dsts.push_back(r.dst);
    EXPECT_EQ(r.metric, 55u) << r.dst.String();
    EXPECT_EQ(r.scope, RT_SCOPE_LINK);
    EXPECT_EQ(r.table, kMainTable);
    EXPECT_FALSE(r.gateway);
  }
  std::sort(dsts.begin(), dsts.end());
  std::vector<IPv4Prefix> want = kRoutes;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dsts, want);

  // Same destination and same metric as a route already set.
  auto again = nl_->AddRoute(i, kRoutes[0], kMetric);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EEXIST);

  // Clearing removes exactly what was set; clearing twice is silent.
  ASSERT_TRUE(nl_->ClearInterface(i, kRoutes, kLocal));
  EXPECT_TRUE(nl_->Addresses(i)->empty());
  EXPECT_TRUE(nl_->Routes(i)->empty());
  // The interface still exists, but its routes and address are gone. DeleteRoute alone would fail
  // with ESRCH here; ClearInterface has to count that as done.
  auto twice = nl_->ClearInterface(i, kRoutes, kLocal);
  EXPECT_TRUE(twice) << twice.error().Message();

  ASSERT_TRUE(nl_->SetUp(i, false));
  EXPECT_FALSE(nl_->LinkByIndex(i)->Up());
}

TEST_F(NetnsTest, PacketsFlowBothWays) {
  auto tun = CreateConfigured("Solvenor-flow");
  ASSERT_TRUE(tun);
  // Counters are compared as differences, so anything counted while the device was set up doesn't
  // matter.
  auto before = nl_->Stats(tun->Index());
  ASSERT_TRUE(before);

  // Out of the namespace's stack into the device.
  int out = UdpSocket(kLocal.addr, 0);
  SendTo(out, kRemote, 5000, "ping-out");
  std::vector<std::uint8_t> buf(2048);
  auto n = ReadBounded(*tun, buf);
  ASSERT_TRUE(n) << n.error().Message();
  // 20 bytes of IPv4 header and 8 of UDP header make 28, and "ping-out" adds 8.
  ASSERT_EQ(*n, 28u + 8u);
  // Version 4 and a header of 5 words, so 20 bytes without options. The fixed offsets below rest
  // on this: protocol at 9, source at 12, destination at 16, UDP destination port at 20 + 2.
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_EQ(buf[9], IPPROTO_UDP);
  EXPECT_TRUE(std::equal(kLocal.addr.bytes.begin(), kLocal.addr.bytes.end(), buf.begin() + 12));
  EXPECT_TRUE(std::equal(kRemote.bytes.begin(), kRemote.bytes.end(), buf.begin() + 16));
  EXPECT_EQ(buf[22] << 8 | buf[23], 5000);
  EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + 36), "ping-out");
  ::close(out);

  // From the device to a socket in the namespace.
  ExpectDatagramIn(*tun);

  auto after = nl_->Stats(tun->Index());
  ASSERT_TRUE(after);
  // The directions are the stack's: a packet the test reads from the device counts as sent, one it
  // writes counts as received. The byte counts cover the IP packet alone, as a TUN device has no
  // link-layer header.
  EXPECT_EQ(after->tx_packets - before->tx_packets, 1u);
  EXPECT_EQ(after->tx_bytes - before->tx_bytes, 36u);
  EXPECT_EQ(after->rx_packets - before->rx_packets, 1u);
  EXPECT_EQ(after->rx_bytes - before->rx_bytes, 20u + 8 + 7);  // the datagram in
}

// A reader that runs late (its thread not scheduled for tens of
// milliseconds under load) finds every packet that came meanwhile: the
// device's queue holds a burst several times the kernel's default of 500,
// which it would otherwise drop from the tail, echo requests among them.
TEST_F(NetnsTest, ALateReaderFindsABurstWhole) {
  auto tun = CreateConfigured("Solvenor-burst");
  ASSERT_TRUE(tun);
  constexpr int kBurst = 2000;
  int out = UdpSocket(kLocal.addr, 0);
  // Everything is sent before the first read, from the one thread, so the whole burst must fit in
  // the queue. Each datagram makes a packet of 1028 bytes, below the MTU of 1100, so one send is
  // one packet.
  for (int i = 0; i < kBurst; ++i) SendTo(out, kRemote, 5000, std::string(1000, 'b'));
  ::close(out);
  std::vector<std::uint8_t> buf(2048);
  int got = 0;
  for (;;) {
    // With false the read doesn't wait: it gives 0 once the queue is empty. A packet is never
    // empty, so 0 can't be mistaken for one.
    auto n = tun->Read(buf, false);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    ++got;
  }
  EXPECT_EQ(got, kBurst);
}

TEST_F(NetnsTest, ReadIntoAShortBufferLosesOnlyThatPacket) {
  auto tun = CreateConfigured("Solvenor-short");
  ASSERT_TRUE(tun);
  int s = UdpSocket(kLocal.addr, 0);
  SendTo(s, kRemote, 5000, std::string(100, 'a'));
  SendTo(s, kRemote, 5000, "second");
  ::close(s);
  // The first packet has 20 + 8 + 100 = 128 bytes and can't fit.
  std::vector<std::uint8_t> small(50);
  auto r = ReadBounded(*tun, small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrShortBuffer()));
  std::vector<std::uint8_t> buf(1500);
  r = ReadBounded(*tun, buf);
  ASSERT_TRUE(r) << r.error().Message();
  // The length of the second packet, 34 bytes, shows that the rest of the first was thrown away
  // and not handed out as a packet of its own.
  ASSERT_EQ(*r, 28u + 6u);
  EXPECT_EQ(std::string(buf.begin() + 28, buf.begin() + 34), "second");
}

TEST_F(NetnsTest, WriteRefusesPacketsOutsideTheLimits) {
  auto tun = CreateConfigured("Solvenor-limits");
  ASSERT_TRUE(tun);
  auto before = nl_->Stats(tun->Index());
  ASSERT_TRUE(before);

  // 40 bytes is a permitted length, so it isn't the size that gets this packet refused.
  auto ipv6 = IPv4Packet(40, 17, kRemote, kLocal.addr);
  ipv6[0] = 0x60;
  // One byte too short (cut to 19 below), one byte too long, version 6 instead of 4, and empty.
  std::vector<std::vector<std::uint8_t>> refused = {
      IPv4Packet(20, 253, kRemote, kLocal.addr), IPv4Packet(1101, 253, kRemote, kLocal.addr), ipv6, {}};
  refused[0].resize(19);
  for (const auto& p : refused) {
    auto r = tun->Write(p);
    ASSERT_FALSE(r) << p.size();
    EXPECT_TRUE(errors::Is(r.error(), ErrOutsidePolicy()));
    EXPECT_EQ(r.error().Message(), "packet is outside the VPN policy");
  }
  // The smallest and largest accepted sizes, right next to the 19 and 1101 refused above.
  for (std::size_t size : {20u, 1100u}) {
    auto r = tun->Write(IPv4Packet(size, 253, kRemote, kLocal.addr));
    ASSERT_TRUE(r) << size << ": " << r.error().Message();
    EXPECT_EQ(*r, size);
  }
  auto after = nl_->Stats(tun->Index());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rx_packets - before->rx_packets, 2u) << "only the two packets within the limits were sent";
}

// Whether a TCP or UDP packet's checksums hold.
bool ChecksumsHold(std::span<const std::uint8_t> p) {
  // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  // The pseudo-header: source and destination address (8 bytes), a zero byte, the protocol, and
  // the length of the TCP or UDP part. A 36-byte packet with a 20-byte header gives 16 there.
  std::uint8_t pseudo[12] = {};
  std::copy_n(p.begin() + 12, 8, pseudo);
  pseudo[9] = p[9];
  pseudo[10] = static_cast<std::uint8_t>((p.size() - ihl) >> 8);
  pseudo[11] = static_cast<std::uint8_t>(p.size() - ihl);
  // The sums include the stored checksums. A correct one brings the ones'-complement sum to all
  // ones, which ChecksumFinish inverts to 0.
  return ChecksumFinish(ChecksumAdd(0, p.first(ihl))) == 0 &&
         ChecksumFinish(ChecksumAdd(ChecksumAdd(0, pseudo), p.subspan(ihl))) == 0;
}

// Reads a big-endian value from four bytes. Each byte is widened before the shift, as a byte of
// 0x80 or more shifted by 24 would overflow an int.
std::uint32_t Get32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// With the offloads the local stack hands the device TCP in frames of many
// packets and leaves checksums to it; the reader still gets every packet
// whole, within the MTU, in order, with checksums that hold, and writes
// into the device reach the stack as before.
TEST_F(NetnsTest, AnOffloadingDeviceStillDeliversPacketsOfTheMtu) {
  auto tun = CreateConfigured("Solvenor-offload", Tun::Framing::kOffload);
  ASSERT_TRUE(tun);
  // Exactly the MTU, so a frame that wasn't cut down would fail the read with a short buffer
  // instead of passing unnoticed.
  std::vector<std::uint8_t> buf(1100);

  // A connection to a peer the test plays by hand: its SYN, our SYN-ACK
  // offering a segment of 1060 bytes.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in local = testing::SockAddr(kLocal.addr, 0), remote = testing::SockAddr(kRemote, 5201);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  ASSERT_NE(::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  ASSERT_EQ(errno, EINPROGRESS);
  auto n = ReadBounded(*tun, buf);
  ASSERT_TRUE(n) << n.error().Message();
  // A view into buf, which later reads overwrite. The initial sequence number is copied out below
  // for that reason. The source port in bytes 20 and 21 stays right because every packet read
  // before the last call of `segment` belongs to this connection.
  auto syn = std::span<const std::uint8_t>(buf).first(*n);
  ASSERT_EQ(syn[9], IPPROTO_TCP);
  ASSERT_EQ(syn[33], 0x02) << "SYN";
  EXPECT_TRUE(ChecksumsHold(syn));
  const std::uint32_t isn = Get32(&syn[24]);
  // A segment of the peer's: sequence number `seq` (the peer's first is
  // 7000), acknowledging the SYN, window 65535.
  auto segment = [&](std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> options,
                     std::string_view payload, std::uint16_t id) {
    // The options must fill whole 32-bit words, since the header length is stored in words. The
    // SYN-ACK has 4 bytes of them: a 24-byte TCP header and 44 bytes in all.
    const std::size_t doff = 20 + options.size(), size = 20 + doff + payload.size();
    auto p = IPv4Packet(size, IPPROTO_TCP, kRemote, kLocal.addr);
    p[4] = static_cast<std::uint8_t>(id >> 8);
    p[5] = static_cast<std::uint8_t>(id);
    // The identifier has just changed, so the header checksum is cleared and computed again; left
    // in place, the old value would be summed into the new one.
    p[10] = p[11] = 0;
    const std::uint16_t ipsum = ChecksumFinish(ChecksumAdd(0, std::span(p).first(20)));
    p[10] = static_cast<std::uint8_t>(ipsum >> 8);
    p[11] = static_cast<std::uint8_t>(ipsum);
    // A SYN takes up one sequence number.
    const std::uint32_t ack = isn + 1;
    // From port 5201 (0x1451) to the port the SYN came from. A header of 24 bytes is stored as 6
    // words in the upper half of its byte, 0x60. The checksum stays zero until the sum below is
    // made.
    const std::uint8_t tcp[20] = {0x14, 0x51, syn[20], syn[21],
                                  static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                  static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                  static_cast<std::uint8_t>(ack >> 24), static_cast<std::uint8_t>(ack >> 16),
                                  static_cast<std::uint8_t>(ack >> 8), static_cast<std::uint8_t>(ack),
                                  static_cast<std::uint8_t>(doff / 4 << 4), flags, 0xff, 0xff, 0, 0, 0, 0};
    std::copy_n(tcp, sizeof tcp, p.begin() + 20);
    std::copy(options.begin(), options.end(), p.begin() + 40);
    std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(20 + doff));
    std::uint8_t pseudo[12] = {};
    std::copy_n(p.begin() + 12, 8, pseudo);
    pseudo[9] = IPPROTO_TCP;
    pseudo[10] = static_cast<std::uint8_t>((size - 20) >> 8);
    pseudo[11] = static_cast<std::uint8_t>(size - 20);
    const std::uint16_t sum = ChecksumFinish(ChecksumAdd(ChecksumAdd(0, pseudo), std::span(p).subspan(20)));
    // Offset 16 in the TCP header, so 20 + 16 in the packet.
    p[36] = static_cast<std::uint8_t>(sum >> 8);
    p[37] = static_cast<std::uint8_t>(sum);
    return p;
  };
  // Option kind 2, length 4, value 0x0424 = 1060. With 20 bytes each of IPv4 and TCP header that
  // fills the MTU of 1100.
  const std::uint8_t mss1060[4] = {2, 4, 0x04, 0x24};
  auto synack = segment(7000, 0x12, mss1060, "", 0);  // SYN-ACK
  ASSERT_TRUE(tun->Write(synack));
  // The socket becomes writable once the stack has accepted the SYN-ACK and the connection stands.
  pollfd w{s, POLLOUT, 0};
  ASSERT_EQ(::poll(&w, 1, 10000), 1);

  // The first flight: ten segments' worth, which the stack leaves whole to
  // the device.
  auto before = nl_->Stats(tun->Index());
  ASSERT_TRUE(before);
  std::string data(20000, '\0');
  // Neighbouring segments get different bytes: 1060 is no multiple of 23, so a swapped or repeated
  // segment fails the comparison below.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23 + i / 997 % 3);
  // More than ten segments of 1060 bytes must be queued, so that the stack's initial window of ten
  // limits the first flight and not a lack of data. The socket may take less than all 20000 bytes.
  ASSERT_GT(::send(s, data.data(), data.size(), 0), 10600);
  std::size_t got = 0, packets = 0;
  // The peer acknowledges no data, so the stack has nothing new to send beyond those 10600 bytes
  // and the loop must stop there.
  while (got < 10600) {
    n = ReadBounded(*tun, buf);
    ASSERT_TRUE(n) << n.error().Message();
    auto p = std::span<const std::uint8_t>(buf).first(*n);
    ASSERT_EQ(p[9], IPPROTO_TCP);
    EXPECT_TRUE(ChecksumsHold(p)) << "packet " << packets;
    // The upper half of byte 32 is the TCP header length in words: 5 gives 20 + 20 = 40.
    const std::size_t head = 20 + (p[32] >> 4) * 4u;
    if (p.size() == head) continue;  // the acknowledgement of the SYN-ACK
    EXPECT_LE(p.size(), 1100u);
    // Nothing is acknowledged, so a slow run may see the stack send again.
    if (Get32(&p[24]) - (isn + 1) < got) continue;
    EXPECT_EQ(Get32(&p[24]), isn + 1 + got) << "in order, nothing missing";
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(p.data()) + head, p.size() - head),
              std::string_view(data).substr(got, p.size() - head));
    got += p.size() - head;
    ++packets;
  }
  EXPECT_EQ(got, 10600u);
  auto after = nl_->Stats(tun->Index());
  ASSERT_TRUE(after);
  // The kernel counts a frame once, however many packets Read cuts from it. At most 1060 bytes of
  // payload fit in a packet, so `packets` is at least ten, and a lower count means joined frames.
  EXPECT_LT(after->tx_packets - before->tx_packets, packets) << "the stack handed over frames of several packets";

  // The peer's answer: eight segments of 1000 bytes in one batch, the last
  // with PSH, which the device hands the stack as fewer packets.
  std::string answer(8000, '\0');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('A' + i % 26 + i / 1001 % 5);
  std::vector<std::vector<std::uint8_t>> run;
  for (std::uint16_t k = 0; k < 8; ++k) {
    // Data starts at 7001 because the peer's SYN used 7000; the last segment starts at 14001. PSH
    // (0x18 instead of 0x10) sits on the last alone, as FrameJoiner ends a frame at it. The
    // identifiers rise by one, which FrameJoiner demands of packets without don't-fragment.
    run.push_back(segment(7001 + k * 1000u, k == 7 ? 0x18 : 0x10, {}, std::string_view(answer).substr(k * 1000u, 1000),
                          static_cast<std::uint16_t>(100 + k)));
  }
  // These are views, so `run` must stay alive and unchanged until the batch is written.
  std::vector<std::span<const std::uint8_t>> spans(run.begin(), run.end());
  ASSERT_TRUE(tun->WriteBatch(spans));
  std::string received;
  char chunk[9000];
  // TCP is a byte stream: one recv may return part of a segment or several together, so the pieces
  // are gathered until the length is reached. The wait is needed because the socket doesn't block.
  while (received.size() < answer.size()) {
    ASSERT_TRUE(testing::WaitReadable(s)) << "got " << received.size() << " of the answer";
    const ssize_t r = ::recv(s, chunk, sizeof chunk, 0);
    ASSERT_GT(r, 0) << std::strerror(errno);
    received.append(chunk, static_cast<std::size_t>(r));
  }
  EXPECT_EQ(received, answer);
  auto later = nl_->Stats(tun->Index());
  ASSERT_TRUE(later);
  EXPECT_LT(later->rx_packets - after->rx_packets, 8u) << "the device handed the stack the run as fewer packets";
  ::close(s);

  // Out of the stack with a checksum left to the device, and back in.
  int out = UdpSocket(kLocal.addr, 0);
  SendTo(out, kRemote, 5000, "ping-out");
  do {  // past what the connection sends meanwhile
    n = ReadBounded(*tun, buf);
    ASSERT_TRUE(n) << n.error().Message();
  } while (buf[9] == IPPROTO_TCP);
  ASSERT_EQ(*n, 36u);
  // For a single packet the stack leaves only the pseudo-header's sum in the checksum field; this
  // checks that the rest was added before the packet was handed out.
  EXPECT_TRUE(ChecksumsHold(std::span<const std::uint8_t>(buf).first(36)));
  ::close(out);
  ExpectDatagramIn(*tun);
}

// True once `tid` sleeps in the kernel (here: a Read waiting for a packet).
bool Sleeping(pid_t tid) {
  // The line reads like "123 (name) S ...". The thread name may itself hold spaces or parentheses,
  // so the state is taken two characters after the last closing one. Text without one counts as
  // not sleeping.
  std::string stat = ReadText("/proc/self/task/" + std::to_string(tid) + "/stat");
  auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'S';
}

TEST_F(NetnsTest, CloseEndsAWaitingReadAndRemovesDeviceAddressAndRoutes) {
  const std::string long_name = "Solvenor-close";
  auto tun = CreateConfigured(long_name);
  ASSERT_TRUE(tun);
  // Copied, since the name is still needed for lookups after Close.
  const std::string kernel = tun->KernelName();

  // Atomic because the loop below polls it while the reader thread sets it. `read_result` needs no
  // such care: it is looked at only after the join.
  std::atomic<pid_t> tid{0};
  std::optional<Result<std::size_t>> read_result;
  std::thread reader([&] {
    // The kernel's thread id, which names the entry under /proc; std::thread's own id would not
    // do.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::vector<std::uint8_t> buf(1500);
    read_result = tun->Read(buf);
  });
  // Waits up to about two seconds for the reader to block, so that Close meets a Read in progress.
  // If that time runs out the test goes on.
  for (int i = 0; i < 2000 && (tid == 0 || !Sleeping(tid)); ++i) std::this_thread::sleep_for(1ms);

  // Has to come before the join: no packet is on its way, so nothing but Close would end the Read.
  auto first = tun->Close();
  reader.join();
  // Checked only after the join. A failed ASSERT returns at once, and destroying a thread that is
  // still joinable would end the whole process.
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(read_result);
  ASSERT_FALSE(*read_result);
  EXPECT_TRUE(errors::Is(read_result->error(), ErrEndOfStream()));

  EXPECT_TRUE(tun->Close()) << "a second Close returns the first result";
  std::vector<std::uint8_t> buf(64);
  EXPECT_TRUE(errors::Is(tun->Read(buf).error(), ErrEndOfStream()));
  // A packet of a permitted size, so the error can only come from the closed adapter and not from
  // the size limits.
  EXPECT_TRUE(errors::Is(tun->Write(IPv4Packet(20, 253, kRemote, kLocal.addr)).error(), ErrEndOfStream()));

  for (const std::string& name : {long_name, kernel}) {
    auto link = nl_->FindLink(name);
    ASSERT_TRUE(link);
    EXPECT_FALSE(*link) << name;
  }
  auto addrs = nl_->Addresses();
  ASSERT_TRUE(addrs);
  for (const auto& a : *addrs) EXPECT_NE(a.local.addr, kLocal.addr);
  // Every table and every interface, as the index of the removed device can no longer be asked
  // for.
  auto routes = nl_->Routes(0, 0);
  ASSERT_TRUE(routes);
  for (const auto& r : *routes) {
    for (const auto& p : kRoutes) EXPECT_NE(r.dst, p);
  }
}

}  // namespace
}  // namespace tarnvex::netif
