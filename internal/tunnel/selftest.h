// The loopback self test: two throw-away dual identities, a VPN server and a
// VPN client over QUIC on 127.0.0.1 inside this process, the full session
// handshake, and one IPv4 packet that the server echoes back. Nothing is
// written to disk and no route, address or adapter of the machine changes.
//
//   auto r = vpn::SelfTest(quic::Context{});
//   if (!r) ...;                         // every failure, as it came
//   std::string json = *codec::EncodeJSON(*r);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/codec/ip.h"
#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/quic/transport.h"

namespace tarnvex::vpn {

inline constexpr std::chrono::seconds kSelfTestLimit{15};

struct SelfTestResult {
  std::string Profile;               // the session profile string
  std::string Curve;                 // the client session's group: "X25519MLKEM768"
  std::string Transport;             // "QUIC DATAGRAM / loopback"
  std::int64_t RoundTripMicros = 0;  // send to echo, truncated
  std::int64_t Bytes = 0;            // length of the echoed packet (46)
  bool RoutesChanged = false;        // always false
  std::string Status;                // "passed"

  static codec::FieldList Fields() {
    return {codec::Field<&SelfTestResult::Profile>("profile"),
            codec::Field<&SelfTestResult::Curve>("curve"),
            codec::Field<&SelfTestResult::Transport>("transport"),
            codec::Field<&SelfTestResult::RoundTripMicros>("round_trip_us"),
            codec::Field<&SelfTestResult::Bytes>("ip_bytes"),
            codec::Field<&SelfTestResult::RoutesChanged>("system_routes_changed"),
            codec::Field<&SelfTestResult::Status>("status")};
  }
};

// Runs the test within 15 s of the caller's context (its stop and deadline
// apply too). On failure the error is returned; there is no partial result.
Result<SelfTestResult> SelfTest(const quic::Context& ctx);

// A new IPv4 packet: a 20-byte header without options (TTL 64, protocol 253,
// header checksum filled in), then `payload`. Both addresses must be IPv4.
std::vector<std::uint8_t> IPv4Packet(const codec::IPAddr& source, const codec::IPAddr& destination,
                                     std::span<const std::uint8_t> payload);

}  // namespace tarnvex::vpn
