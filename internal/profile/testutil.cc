/*
 * Builds fixtures that agree with one another because they all draw on the same cached identities
 * and fixed addresses. Spec() feeds UnsignedAccess(), which SignedAccess() signs as the server;
 * ClientProfile() carries the one cached result. Packets are separate: Packet() sizes a zeroed
 * buffer, fills in the IP and transport headers, and calls Reseal() last. Parse and generation
 * failures are recorded as test failures, and a default value is returned.
 */
#include "internal/profile/testutil.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnvex::vpn::testing {

namespace {

identity::GeneratedIdentity Make(const char* subject, std::string_view role) {
  // Made a day ago, so that records issued in the past still find their signer valid.
  auto id = identity::Generate(subject, role, kIdentityNamespace, {},
                               codec::Time::Now().Add(-std::chrono::hours(24)));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function has to return one.
  EXPECT_TRUE(id.has_value()) << Message(id);
  return id ? std::move(*id) : identity::GeneratedIdentity{};
}

// Writes big-endian and keeps only the low 16 bits of v; the caller makes sure that at + 1 lies
// inside the buffer.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

const identity::GeneratedIdentity& Server() {
  // Created on the first call and shared afterwards, so the bundle named in an access and the
  // secrets that sign it belong to the same generated identity.
  static const identity::GeneratedIdentity id = Make("vpn-server", identity::kRoleAgent);
  return id;
}
const identity::GeneratedIdentity& OtherServer() {
  static const identity::GeneratedIdentity id = Make("vpn-server-2", identity::kRoleAgent);
  return id;
}
const identity::GeneratedIdentity& Client() {
  static const identity::GeneratedIdentity id = Make("vpn-client", identity::kRoleAdmin);
  return id;
}

codec::IPAddr Addr(std::string_view text) {
  auto a = codec::IPAddr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a ? *a : codec::IPAddr();
}

codec::IPPrefix Prefix(std::string_view text) {
  auto p = codec::IPPrefix::Parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? *p : codec::IPPrefix();
}

NetworkSpec Spec() {
  NetworkSpec s;
  s.schema = std::string(kNetworkPolicySchema);
  s.network_id = std::string(kNetworkID);
  s.revision = 5;
  s.service_ip = Addr("10.20.0.10");
  s.client_pool = Prefix("10.9.0.0/29");
  s.routes = {Prefix("10.20.0.0/24"), Prefix("192.168.50.0/24")};
  s.rules = {
      {Prefix("10.20.0.10/32"), "tcp", {{443, 443}, {8000, 8080}}},
      {Prefix("10.20.0.0/24"), "udp", {{53, 53}}},
      {Prefix("10.20.0.0/24"), "icmp", {}},
  };
  return s;
}

NetworkAccess UnsignedAccess(const NetworkSpec& spec) {
  NetworkAccess a;
  a.spec = spec;
  a.client_ip = Addr("10.9.0.2");
  a.tunnel_server_ip = Addr("172.16.0.1");
  a.client_fingerprint = identity::BundleFingerprint(Client().bundle);
  a.server = Server().bundle;
  return a;
}

NetworkAccess SignedAccess(const NetworkSpec& spec) {
  NetworkAccess a = UnsignedAccess(spec);
  auto r = a.Sign(Server().bundle, Server().secrets);
  EXPECT_TRUE(r.has_value()) << Message(r);
  return a;
}

Policy ClientPolicy(const NetworkAccess& access) {
  Policy p;
  p.local = {*codec::IPPrefix::Make(access.client_ip, 32)};
  p.peer = access.spec.routes;
  p.access = access;
  return p;
}

const NetworkAccess& SharedAccess() {
  static const NetworkAccess a = SignedAccess();
  return a;
}

RuntimeConfig ClientProfile() {
  RuntimeConfig c;
  c.version = 3;
  c.mode = "client";
  c.address = "203.0.113.10:51820";
  c.state_dir = "/var/lib/tarnvex/home";
  c.peer_bundle = "/var/lib/tarnvex/home/server.cbor";
  c.key_store = "file";
  c.local_ip = Addr("10.9.0.2");
  c.peer_ip = Addr("172.16.0.1");
  c.run_uid = 61001;
  c.run_gid = 61001;
  c.authorization = "owner-pinned";
  // The same fingerprint that UnsignedAccess() puts into client_fingerprint, so the profile and
  // its access name one client.
  c.local_identity = identity::BundleFingerprint(Client().bundle);
  c.network_access = SharedAccess();
  return c;
}

std::vector<std::uint8_t> Packet(const PacketSpec& p) {
  // Transport header size: 8 bytes for ICMP and UDP, 20 for TCP. Other protocols get none, and
  // their payload follows the IP header directly.
  std::size_t transport = 0;
  switch (p.protocol) {
    case 1:
    case 17:
      transport = 8;
      break;
    case 6:
      transport = 20;
      break;
    default:
      break;
  }
  const std::size_t header = 20 + p.options;
  std::vector<std::uint8_t> b(header + transport + p.payload, 0);
  // Version 4 in the high half, header length in 32-bit words in the low half: 20 bytes give 0x45,
  // and 4 bytes of options give 0x46.
  b[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
  Put16(b, 2, static_cast<std::uint32_t>(b.size()));
  Put16(b, 4, 0x1234);
  Put16(b, 6, p.frag);
  b[8] = 64;
  b[9] = p.protocol;
  const codec::IPAddr src_addr = Addr(p.src), dst_addr = Addr(p.dst);
  auto src = src_addr.Bytes();
  auto dst = dst_addr.Bytes();
  std::copy(src.begin(), src.end(), b.begin() + 12);
  std::copy(dst.begin(), dst.end(), b.begin() + 16);
  std::uint8_t* t = b.data() + header;
  switch (p.protocol) {
    case 1:
      t[0] = p.icmp_type;
      t[1] = p.icmp_code;
      break;
    case 6:
      Put16(b, header, p.src_port);
      Put16(b, header + 2, p.dst_port);
      // The offset sits in the upper four bits, so 5 becomes 0x50. The buffer holds 20 TCP header
      // bytes whatever this claims, which lets a test declare a different length.
      t[12] = static_cast<std::uint8_t>(p.tcp_offset << 4);
      break;
    case 17:
      Put16(b, header, p.src_port);
      Put16(b, header + 2, p.dst_port);
      // Added as signed ints so that the delta can shorten the length: no payload and a delta of
      // -1 give 7.
      Put16(
          b, header + 4,
          static_cast<std::uint32_t>(static_cast<int>(transport + p.payload) + p.udp_length_delta));
      break;
    default:
      break;
  }
  // Has to follow the last IP header write, since the checksum covers those bytes. Transport
  // checksums stay zero.
  Reseal(b);
  return b;
}

void Reseal(std::vector<std::uint8_t>& b) {
  const std::size_t header = static_cast<std::size_t>(b[0] & 0x0F) * 4;
  // The old checksum must not count towards the new one, so the field is zeroed before summing.
  b[10] = b[11] = 0;
  std::uint32_t sum = 0;
  // The length comes from the packet's own first byte, which a test may have changed; the second
  // bound stops at the buffer's end, as when 0x4F claims 60 bytes of a 40-byte packet. Carries are
  // then folded back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
  for (std::size_t i = 0; i + 1 < header && i + 1 < b.size(); i += 2) sum += (b[i] << 8) | b[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  Put16(b, 10, ~sum & 0xFFFF);
}

}  // namespace tarnvex::vpn::testing
