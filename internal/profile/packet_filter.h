// Verdicts of the per-packet route filter (Policy::Judge and
// NetworkAccess::JudgePacket). A verdict is a plain value so that the packet
// path never allocates; Check turns a refusal into an error value with the
// verdict's fixed message.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::vpn {

// The largest IPv4 datagram a session or the adapter carries.
inline constexpr std::size_t kMaxPacket = 1100;

enum class PacketVerdict : std::uint8_t {
  kAllowed,
  kInvalidPacket,      // "invalid or oversized IPv4 packet"
  kInvalidHeader,      // "invalid IPv4 header or total length"
  kInvalidChecksum,    // "invalid IPv4 header checksum"
  kOutsidePolicy,      // "packet addresses are outside the authorized route policy"
  kExpired,            // "network-policy-expired"
  kFragmentOrOptions,  // "network-policy-fragment-or-options"
  kClientAddress,      // "network-policy-client-address"
  kDestination,        // "network-policy-destination"
  kICMPEchoOnly,       // "network-policy-icmp-echo-only"
  kMalformedTCP,       // "network-policy-malformed-tcp"
  kMalformedUDP,       // "network-policy-malformed-udp"
  kProtocol,           // "network-policy-protocol"
  kServiceDenied,      // "network-policy-service-denied"
};

// The verdict's message; empty for kAllowed.
std::string_view VerdictMessage(PacketVerdict v);

// Nothing for kAllowed, else a new error with the verdict's message.
Result<void> VerdictResult(PacketVerdict v);

}  // namespace tarnvex::vpn
