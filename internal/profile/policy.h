// The route policy of one endpoint of a VPN session: the IPv4 prefixes of its
// own side, those of the other side and, for network profiles, the signed
// allocation that narrows traffic to the services the network publishes.
// Every packet that crosses a session or the adapter passes Judge/Check in
// one of two directions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/codec/ip.h"
#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/profile/network_access.h"
#include "internal/profile/packet_filter.h"

namespace tarnvex::vpn {

inline constexpr std::size_t kMaxPolicyPrefixes = 32;
inline constexpr std::size_t kMaxPolicyDocument = 65536;

// A plain value: copies are deep and every holder owns its own.
struct Policy {
  std::vector<codec::IPPrefix> local;  // this endpoint's side
  std::vector<codec::IPPrefix> peer;   // the other side ("allowed_ips")
  std::optional<NetworkAccess> access;

  // JSON and canonical CBOR use the same text keys; the access keeps its own
  // members (bundle and proof with their integer keys).
  static codec::FieldList Fields() {
    return {codec::Field<&Policy::local>("local"), codec::Field<&Policy::peer>("allowed_ips"),
            codec::Field<&Policy::access>("access").OmitEmpty()};
  }
  friend bool operator==(const Policy&, const Policy&) = default;

  // ValidateAt with the current time.
  Result<void> Validate() const;
  // The first failed rule; `at` is used only to verify the access.
  Result<void> ValidateAt(const codec::Time& at) const;

  // The judgement of one whole IPv4 datagram. `inbound` is false for a packet
  // this endpoint sends (local side to peer) and true for one it receives.
  // Allocates nothing; reads the clock only when an expiring access is held.
  PacketVerdict Judge(bool inbound, std::span<const std::uint8_t> packet) const;
  // The same with the access judged at `now`.
  PacketVerdict JudgeAt(bool inbound, std::span<const std::uint8_t> packet,
                        const codec::Time& now) const;
  // Judge as an error value with the verdict's message.
  Result<void> Check(bool inbound, std::span<const std::uint8_t> packet) const {
    return VerdictResult(Judge(inbound, packet));
  }
};

// The standalone route policy file: exactly one JSON object with at most the
// members "local" and "allowed_ips", then Validate.
Result<Policy> ParsePolicy(std::string_view data);

}  // namespace tarnvex::vpn
