// Published network policies and the signed allocation of one client inside
// them.
//
// NetworkSpec is what a network administrator published: the routes, the
// access rules, the client address pool, the service address and an expiry.
// NetworkAccess is one client's allocation under it, dual-signed by the VPN
// server under "solvenor/network-access/v1". The allocation's per-packet rule
// filter lives with the route policy (packet_filter.cc).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/ip.h"
#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/profile/packet_filter.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kNetworkPolicySchema = "solvenor.network-policy/v1";
inline constexpr std::string_view kNetworkAccessDomain = "solvenor/network-access/v1";
// Namespace of every identity of this system.
inline constexpr std::string_view kIdentityNamespace = "tarnvex-owner";

inline constexpr std::size_t kMaxRoutes = 16;
inline constexpr std::size_t kMaxRules = 32;
inline constexpr std::size_t kMaxPortRanges = 16;
inline constexpr std::size_t kMaxClientRoutes = 128;

// Identical instants shown with the same UTC offset.
inline bool SameTime(const codec::Time& a, const codec::Time& b) {
  return a.Identical(b);
}

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  static codec::FieldList Fields() {
    return {codec::Field<&PortRange::first>("first"), codec::Field<&PortRange::last>("last")};
  }
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct AccessRule {
  codec::IPPrefix destination;
  std::string protocol;  // "tcp", "udp" or "icmp"
  std::vector<PortRange> ports;

  static codec::FieldList Fields() {
    return {codec::Field<&AccessRule::destination>("destination"),
            codec::Field<&AccessRule::protocol>("protocol"),
            codec::Field<&AccessRule::ports>("ports").OmitEmpty()};
  }
  friend bool operator==(const AccessRule&, const AccessRule&) = default;
};

struct NetworkSpec {
  std::string schema;
  std::string network_id;
  std::uint64_t revision = 0;
  codec::IPAddr service_ip;
  codec::IPPrefix client_pool;
  std::vector<codec::IPPrefix> routes;
  std::vector<AccessRule> rules;
  codec::Time valid_until;  // unset: never expires

  static codec::FieldList Fields() {
    return {codec::Field<&NetworkSpec::schema>("schema"),
            codec::Field<&NetworkSpec::network_id>("network_id"),
            codec::Field<&NetworkSpec::revision>("revision"),
            codec::Field<&NetworkSpec::service_ip>("service_ip"),
            codec::Field<&NetworkSpec::client_pool>("client_pool"),
            codec::Field<&NetworkSpec::routes>("routes"),
            codec::Field<&NetworkSpec::rules>("rules"),
            codec::Field<&NetworkSpec::valid_until>("valid_until")};
  }
  // Member by member; times by instant and UTC offset.
  friend bool operator==(const NetworkSpec& a, const NetworkSpec& b) {
    return a.schema == b.schema && a.network_id == b.network_id && a.revision == b.revision &&
           a.service_ip == b.service_ip && a.client_pool == b.client_pool && a.routes == b.routes &&
           a.rules == b.rules && SameTime(a.valid_until, b.valid_until);
  }

  // The first failed rule at time `at`, or nothing.
  Result<void> Validate(const codec::Time& at) const;
};

struct NetworkAccess {
  NetworkSpec spec;  // its members stand at the top level of the record
  codec::IPAddr client_ip;
  codec::IPAddr tunnel_server_ip;
  std::string client_fingerprint;
  identity::Bundle server;
  identity::ProofSet proof;

  static codec::FieldList Fields() {
    return {codec::Embed<&NetworkAccess::spec>(),
            codec::Field<&NetworkAccess::client_ip>("client_ip"),
            codec::Field<&NetworkAccess::tunnel_server_ip>("tunnel_server_ip"),
            codec::Field<&NetworkAccess::client_fingerprint>("client_fingerprint"),
            codec::Field<&NetworkAccess::server>("server"),
            codec::Field<&NetworkAccess::proof>("proof")};
  }
  friend bool operator==(const NetworkAccess&, const NetworkAccess&) = default;

  // Validate of the embedded policy.
  Result<void> Validate(const codec::Time& at) const { return spec.Validate(at); }
  // Full validation at `at`, then the server's dual signature.
  Result<void> Verify(const codec::Time& at) const;

  // Signs the allocation with the server's identity (test fixtures and tools;
  // allocations are issued by the VPN server).
  Result<void> Sign(const identity::Bundle& server_bundle, const identity::Secrets& secrets);

  // The rule filter for one IPv4 packet that already passed the route policy
  // (Policy::Judge). The clock is read only when the allocation expires.
  PacketVerdict JudgePacket(std::span<const std::uint8_t> packet) const;
  PacketVerdict JudgePacketAt(std::span<const std::uint8_t> packet, const codec::Time& now) const;
};

// The routes a user of a client profile chose to install.
struct ClientRouteSelection {
  std::vector<codec::IPPrefix> routes;

  static codec::FieldList Fields() {
    return {codec::Field<&ClientRouteSelection::routes>("routes")};
  }
  friend bool operator==(const ClientRouteSelection&, const ClientRouteSelection&) = default;
};

// Strict decoding, then Validate at the current time.
Result<NetworkSpec> ParseNetworkSpec(std::string_view data);
// Strict decoding, Verify at the current time, then the pins: the server
// bundle's fingerprint and the client fingerprint must equal the given ones.
Result<NetworkAccess> ParseNetworkAccess(std::string_view data, std::string_view server_fingerprint,
                                         std::string_view client_fingerprint);

}  // namespace tarnvex::vpn
