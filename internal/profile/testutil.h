// Shared fixtures of the VPN tests: generated server identities, a signed
// network allocation, a client profile and an IPv4 packet builder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/ip.h"
#include "internal/codec/time.h"
#include "internal/identity/bundle.h"
#include "internal/profile/network_access.h"
#include "internal/profile/policy.h"
#include "internal/profile/runtime_config.h"
#include "internal/errors/testing.h"

namespace tarnvex::vpn::testing {

// Generated once per test program.
const identity::GeneratedIdentity& Server();
const identity::GeneratedIdentity& OtherServer();
const identity::GeneratedIdentity& Client();

inline constexpr std::string_view kNetworkID = "00112233445566778899aabbccddeeff";

codec::IPAddr Addr(std::string_view text);
codec::IPPrefix Prefix(std::string_view text);

using errors::testing::Message;

// Network 10.20.0.0/24 and 192.168.50.0/24, pool 10.9.0.0/29, service
// 10.20.0.10; rules: tcp 10.20.0.10/32 ports 443 and 8000-8080, udp
// 10.20.0.0/24 port 53, icmp 10.20.0.0/24. Revision 5, no expiry.
NetworkSpec Spec();
// The allocation of client 10.9.0.2 (tunnel server 172.16.0.1), unsigned.
NetworkAccess UnsignedAccess(const NetworkSpec& spec = Spec());
// The same, signed by Server().
NetworkAccess SignedAccess(const NetworkSpec& spec = Spec());
// The client's policy: local = client /32, peer = the routes.
Policy ClientPolicy(const NetworkAccess& access);
// SignedAccess(), made once per test program, so profiles carrying it compare equal.
const NetworkAccess& SharedAccess();

// A network client's runtime profile: version 3, owner-pinned to Client(),
// tunnel address 10.9.0.2, server 172.16.0.1 at 203.0.113.10:51820, engine
// account 61001, file key store under /var/lib/tarnvex/home, and the
// allocation SharedAccess().
RuntimeConfig ClientProfile();

// An IPv4 packet with a correct header checksum.
struct PacketSpec {
  std::string src = "10.9.0.2";
  std::string dst = "10.20.0.10";
  std::uint8_t protocol = 6;
  std::uint16_t src_port = 40000;
  std::uint16_t dst_port = 443;
  std::uint8_t icmp_type = 8;
  std::uint8_t icmp_code = 0;
  std::uint16_t frag = 0x4000;  // Don't Fragment
  std::size_t options = 0;      // bytes of header options (multiple of 4)
  std::size_t payload = 0;      // transport bytes after its header
  std::size_t tcp_offset = 5;   // data offset in 32-bit words
  int udp_length_delta = 0;     // added to the correct UDP length
};
std::vector<std::uint8_t> Packet(const PacketSpec& p);
// Recomputes the header checksum after a test changed header bytes.
void Reseal(std::vector<std::uint8_t>& packet);

}  // namespace tarnvex::vpn::testing
