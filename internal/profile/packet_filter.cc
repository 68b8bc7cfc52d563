// The per-packet IPv4 filter: route policy first, then the signed
// allocation's rules. Every field is read only after the length that holds it
// was checked, and nothing is allocated unless a refusal is turned into an
// error value.
#include "internal/profile/packet_filter.h"

#include <time.h>

#include <string>

#include "internal/profile/ipv4.h"
#include "internal/profile/network_access.h"
#include "internal/profile/policy.h"

namespace tarnvex::vpn {

namespace {

using detail::Load32;

// An IPv4 header without options. JudgeAccess may use it as the fixed payload offset because it
// first refuses a header whose length nibble is not 5.
constexpr std::size_t kIPv4Header = 20;
constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;

// Twice the coarse wall clock's tick, or -1 when that clock is unusable.
std::int64_t CoarseMargin() {
  struct timespec res;
  // A tick above 50 ms is refused, so the margin is at most 100 ms and adding it to a nanosecond
  // count carries at most one second.
  if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec != 0 || res.tv_nsec > 50'000'000)
    return -1;
  return 2 * static_cast<std::int64_t>(res.tv_nsec);
}

// Whether `until` is not strictly after the wall clock. The coarse clock,
// which trails the precise one by at most one tick and costs a fraction of
// it, settles every packet far from the expiry; the precise clock decides
// the packets close to it.
bool WallClockReached(const codec::Time& until) {
  // Measured once, on the first call; the language makes this initialization safe when several
  // threads judge packets at the same time.
  static const std::int64_t margin = CoarseMargin();
  struct timespec ts;
  if (margin >= 0 && clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) {
    std::int64_t sec = ts.tv_sec;
    std::int64_t nsec = ts.tv_nsec + margin;
    // With a 4 ms tick the margin is 8 ms: 995,000,000 + 8,000,000 gives 1,003,000,000, which
    // becomes one more second and 3,000,000 ns.
    if (nsec >= 1'000'000'000) {
      sec += 1;
      nsec -= 1'000'000'000;
    }
    // The padded coarse time is ahead of the precise one, so an expiry still after it has not
    // come. Otherwise the answer is open, and the precise clock below must settle it.
    if (codec::Time::FromUnix(sec, static_cast<std::int32_t>(nsec)) < until) return false;
  }
  clock_gettime(CLOCK_REALTIME, &ts);
  // An expiry equal to the current time counts as reached.
  return !(until > codec::Time::FromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec)));
}

// Reads two bytes in network order without a bounds check, so the caller must have checked the
// length.
inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Sums the header's 16-bit words with end-around carry; a correct header
// gives 0xFFFF.
inline bool ChecksumOK(const std::uint8_t* p, std::size_t header_len) {
  // The stored checksum is part of the sum. header_len is a multiple of 4 and at most 60, so no
  // byte is left over and 30 words cannot overflow 32 bits.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < header_len; i += 2) sum += Load16(p + i);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

enum class Proto : std::uint8_t { kICMP, kTCP, kUDP };

// The comparison is exact and case-sensitive; a rule with any other protocol name matches no
// packet.
inline bool ProtocolIs(const std::string& name, Proto proto) {
  switch (proto) {
    case Proto::kICMP:
      return name == "icmp";
    case Proto::kTCP:
      return name == "tcp";
    case Proto::kUDP:
      return name == "udp";
  }
  return false;
}

// The allocation's rules, after the route policy passed. `reached(until)`
// tells whether the expiry has come; it is called only when there is one.
template <class Reached>
PacketVerdict JudgeAccess(const NetworkAccess& access, std::span<const std::uint8_t> packet,
                          Reached&& reached) {
  // JudgePacket comes here without passing JudgePolicy, so the length is checked here too before
  // any field is read.
  const std::size_t n = packet.size();
  if (n < kIPv4Header) return PacketVerdict::kInvalidPacket;
  const std::uint8_t* p = packet.data();
  const codec::Time& until = access.spec.valid_until;
  // A zero time means no expiry. This precedes the remaining rules, so an expired allocation
  // reports kExpired even for a fragment.
  if (!until.IsZero() && reached(until)) return PacketVerdict::kExpired;
  // The mask leaves out only 0x4000, the don't-fragment bit: 0x4000 passes, while 0x2000 (more
  // fragments), 0x8000 (reserved) or a nonzero offset is refused. Later fragments carry no ports
  // to judge.
  if ((p[0] & 0x0F) != 5 || (Load16(p + 6) & 0xBFFF) != 0) return PacketVerdict::kFragmentOrOptions;

  std::uint32_t client = 0;
  if (!detail::ToV4(access.client_ip, client)) return PacketVerdict::kClientAddress;
  const std::uint32_t src = Load32(p + 12);
  const std::uint32_t dst = Load32(p + 16);
  bool from_client;
  std::uint32_t remote;
  // Direction comes from the addresses, not from a caller's flag. The source is tried first, so a
  // packet with the client at both ends counts as sent by the client.
  if (src == client) {
    from_client = true;
    remote = dst;
  } else if (dst == client) {
    from_client = false;
    remote = src;
  } else {
    return PacketVerdict::kClientAddress;
  }
  // Tested before the protocol, so an unsupported protocol to an address off the routes reports
  // kDestination.
  if (!detail::AnyHolds(access.spec.routes, remote)) return PacketVerdict::kDestination;

  const std::uint8_t* payload = p + kIPv4Header;
  const std::size_t payload_len = n - kIPv4Header;
  Proto proto;
  std::uint16_t port = 0;
  switch (p[9]) {
    case kProtoICMP: {
      const std::uint8_t want = from_client ? 8 : 0;  // echo request out, echo reply back
      if (payload_len < 8 || payload[0] != want || payload[1] != 0)
        return PacketVerdict::kICMPEchoOnly;
      proto = Proto::kICMP;
      break;
    }
    case kProtoTCP: {
      if (payload_len < 20) return PacketVerdict::kMalformedTCP;
      // The high nibble counts 4-byte words: 0x60 gives 24 bytes, which needs a payload of at
      // least 24.
      const std::size_t offset = static_cast<std::size_t>(payload[12] >> 4) * 4;
      if (offset < 20 || offset > payload_len) return PacketVerdict::kMalformedTCP;
      proto = Proto::kTCP;
      // The port is the remote side's: the destination of a request, the source of a reply. One
      // rule for port 443 therefore covers both directions.
      port = from_client ? Load16(payload + 2) : Load16(payload);
      break;
    }
    case kProtoUDP: {
      // The UDP length must equal the payload exactly; trailing bytes are refused as well as a cut
      // datagram.
      if (payload_len < 8 || Load16(payload + 4) != payload_len)
        return PacketVerdict::kMalformedUDP;
      proto = Proto::kUDP;
      port = from_client ? Load16(payload + 2) : Load16(payload);
      break;
    }
    default:
      return PacketVerdict::kProtocol;
  }

  // Rules only grant. One that does not match, or whose destination does not convert, is skipped,
  // and the packet is refused only after the last rule.
  for (const AccessRule& rule : access.spec.rules) {
    detail::V4Net dest;
    if (!ProtocolIs(rule.protocol, proto) || !detail::ToV4(rule.destination, dest) ||
        !dest.Contains(remote)) {
      continue;
    }
    if (proto == Proto::kICMP) return PacketVerdict::kAllowed;
    for (const PortRange& range : rule.ports) {
      // Both ends are included. If no range fits, the search goes on with the next rule; a tcp or
      // udp rule without ranges grants nothing.
      if (range.first <= port && port <= range.last) return PacketVerdict::kAllowed;
    }
  }
  return PacketVerdict::kServiceDenied;
}

// Checks the header in an order that keeps the reads in bounds, then the addresses, and hands over
// to JudgeAccess only when the policy has an access.
template <class Reached>
PacketVerdict JudgePolicy(const Policy& policy, bool inbound, std::span<const std::uint8_t> packet,
                          Reached&& reached) {
  const std::size_t n = packet.size();
  // The size test comes first, so packet[0] is not read from an empty packet.
  if (n < kIPv4Header || n > kMaxPacket || (packet[0] >> 4) != 4)
    return PacketVerdict::kInvalidPacket;
  const std::uint8_t* p = packet.data();
  const std::size_t header_len = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  // The total length must equal the packet's size, so padding is refused. A first byte of 0x46
  // claims 24 bytes and fails on a 20-byte packet.
  if (header_len < kIPv4Header || header_len > n || Load16(p + 2) != n)
    return PacketVerdict::kInvalidHeader;
  if (!ChecksumOK(p, header_len)) return PacketVerdict::kInvalidChecksum;

  const std::uint32_t src = Load32(p + 12);
  const std::uint32_t dst = Load32(p + 16);
  // The sides swap with direction: an inbound packet must come from peer and go to local.
  const auto& from_side = inbound ? policy.peer : policy.local;
  const auto& to_side = inbound ? policy.local : policy.peer;
  if (!detail::AnyHolds(from_side, src) || !detail::AnyHolds(to_side, dst))
    return PacketVerdict::kOutsidePolicy;

  // Without an access the addresses alone decide; protocol, ports and fragments are not looked at.
  if (!policy.access) return PacketVerdict::kAllowed;
  return JudgeAccess(*policy.access, packet, reached);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enumerators falls through to the last return.
std::string_view VerdictMessage(PacketVerdict v) {
  switch (v) {
    case PacketVerdict::kAllowed:
      return "";
    case PacketVerdict::kInvalidPacket:
      return "invalid or oversized IPv4 packet";
    case PacketVerdict::kInvalidHeader:
      return "invalid IPv4 header or total length";
    case PacketVerdict::kInvalidChecksum:
      return "invalid IPv4 header checksum";
    case PacketVerdict::kOutsidePolicy:
      return "packet addresses are outside the authorized route policy";
    case PacketVerdict::kExpired:
      return "network-policy-expired";
    case PacketVerdict::kFragmentOrOptions:
      return "network-policy-fragment-or-options";
    case PacketVerdict::kClientAddress:
      return "network-policy-client-address";
    case PacketVerdict::kDestination:
      return "network-policy-destination";
    case PacketVerdict::kICMPEchoOnly:
      return "network-policy-icmp-echo-only";
    case PacketVerdict::kMalformedTCP:
      return "network-policy-malformed-tcp";
    case PacketVerdict::kMalformedUDP:
      return "network-policy-malformed-udp";
    case PacketVerdict::kProtocol:
      return "network-policy-protocol";
    case PacketVerdict::kServiceDenied:
      return "network-policy-service-denied";
  }
  return "invalid or oversized IPv4 packet";
}

Result<void> VerdictResult(PacketVerdict v) {
  if (v == PacketVerdict::kAllowed) return {};
  return errors::Fail(errors::New(std::string(VerdictMessage(v))));
}

PacketVerdict Policy::Judge(bool inbound, std::span<const std::uint8_t> packet) const {
  return JudgePolicy(*this, inbound, packet, WallClockReached);
}

PacketVerdict Policy::JudgeAt(bool inbound, std::span<const std::uint8_t> packet,
                              const codec::Time& now) const {
  // The caller's time replaces the clock, with the same rule that equality means expired.
  return JudgePolicy(*this, inbound, packet,
                     [&now](const codec::Time& until) { return !(until > now); });
}

PacketVerdict NetworkAccess::JudgePacket(std::span<const std::uint8_t> packet) const {
  return JudgeAccess(*this, packet, WallClockReached);
}

PacketVerdict NetworkAccess::JudgePacketAt(std::span<const std::uint8_t> packet,
                                           const codec::Time& now) const {
  return JudgeAccess(*this, packet, [&now](const codec::Time& until) { return !(until > now); });
}

}  // namespace tarnvex::vpn
