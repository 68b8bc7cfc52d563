/*
 * Checks published network policies and one client's signed allocation under them, and parses both
 * from JSON. Parsing decodes strictly, then validates at the current time; for an allocation, the
 * policy rules come first, then the addresses and the signer, then the signature, and last the
 * caller's pinned fingerprints. The first failure ends the chain, so later steps can rely on what
 * earlier ones proved.
 */
#include "internal/profile/network_access.h"

#include <utility>

#include "internal/identity/proof.h"
#include "internal/profile/decode.h"
#include "internal/profile/ipv4.h"
#include "internal/profile/policy.h"

namespace tarnvex::vpn {

namespace {

using detail::ToV4;
using detail::V4Net;

Result<void> Refuse(std::string_view message) {
  return errors::Fail(errors::New(std::string(message)));
}

Result<void> ValidateRule(const AccessRule& rule, const std::vector<codec::IPPrefix>& routes) {
  V4Net dest;
  if (!ToV4(rule.destination, dest) || !dest.Canonical()) return Refuse("noncanonical access rule");
  bool inside = false;
  for (const auto& route : routes) {
    if (detail::PrefixCovers(route, rule.destination)) {
      inside = true;
      break;
    }
  }
  if (!inside) return Refuse("access rule is outside authorized routes");
  if (rule.protocol == "tcp" || rule.protocol == "udp") {
    if (rule.ports.empty() || rule.ports.size() > kMaxPortRanges) {
      return Refuse("TCP/UDP rules require bounded explicit ports");
    }
    for (std::size_t i = 0; i < rule.ports.size(); ++i) {
      const PortRange& r = rule.ports[i];
      if (r.first == 0 || r.last < r.first) return Refuse("invalid port range");
      for (std::size_t j = 0; j < i; ++j) {
        const PortRange& e = rule.ports[j];
        // Both ends are inclusive. 80-90 and 85-95 overlap, since 85 <= 90 and 80 <= 95; 80-90 and
        // 91-95 do not, since 91 > 90.
        if (r.first <= e.last && e.first <= r.last) return Refuse("overlapping port ranges");
      }
    }
    return {};
  }
  if (rule.protocol == "icmp") {
    if (!rule.ports.empty()) return Refuse("ICMP echo rules cannot contain ports");
    return {};
  }
  return Refuse("unsupported access protocol");
}

}  // namespace

Result<void> NetworkSpec::Validate(const codec::Time& at) const {
  // The counts are bounded before the loops below run over routes and rules.
  if (schema != kNetworkPolicySchema || !identity::ValidHex(network_id, 16) || revision < 1 ||
      routes.empty() || routes.size() > kMaxRoutes || rules.empty() || rules.size() > kMaxRules) {
    return Refuse("invalid or unbounded network policy");
  }
  V4Net pool;
  if (!detail::IsPrivate(service_ip) || !ToV4(client_pool, pool) || pool.bits < 24 ||
      pool.bits > 29 || !pool.Canonical()) {
    return Refuse(
        "network policy requires a private service IP and a canonical /24 to /29 client pool");
  }
  // The pool as the local side and the routes as the peer side let the route policy refuse
  // overlaps between them and routes outside private space.
  Policy route_policy;
  route_policy.local = {client_pool};
  route_policy.peer = routes;
  TV_CHECK(route_policy.ValidateAt(at));
  bool service_inside = false;
  for (const auto& route : routes)
    service_inside = service_inside || detail::PrefixHolds(route, service_ip);
  // The expiry instant itself is already too late: valid_until has to be later than `at`, unless
  // it is unset.
  if (!service_inside || (!valid_until.IsZero() && !(valid_until > at))) {
    return Refuse("service IP is outside routes or network policy has expired");
  }
  for (const auto& rule : rules) TV_CHECK(ValidateRule(rule, routes));
  return {};
}

Result<void> NetworkAccess::Verify(const codec::Time& at) const {
  TV_CHECK(spec.Validate(at));
  V4Net pool;
  ToV4(spec.client_pool, pool);  // valid after Validate
  std::uint32_t client = 0, tunnel = 0;
  bool allocation_ok = identity::ValidHex(client_fingerprint, 32) && ToV4(client_ip, client) &&
                       pool.Contains(client) && client != pool.First() &&
                       ToV4(tunnel_server_ip, tunnel) && detail::IsPrivate(tunnel) &&
                       !pool.Contains(tunnel) && !detail::AnyHolds(spec.routes, tunnel);
  if (!allocation_ok) return Refuse("invalid allocated client identity or address");
  if (client == pool.Last() || server.namespace_ != kIdentityNamespace ||
      server.role != identity::kRoleAgent || !server.Validate(at)) {
    return Refuse("invalid client allocation or network signer");
  }
  // This proves only that the bundle carried in the record signed it. Whether that is the expected
  // server is settled by the fingerprint comparison in ParseNetworkAccess.
  return identity::VerifyRecord(*this, kNetworkAccessDomain, server);
}

Result<void> NetworkAccess::Sign(const identity::Bundle& server_bundle,
                                 const identity::Secrets& secrets) {
  server = server_bundle;
  return identity::SignRecord(*this, kNetworkAccessDomain, server_bundle, secrets);
}

Result<NetworkSpec> ParseNetworkSpec(std::string_view data) {
  NetworkSpec spec;
  TV_CHECK(DecodeEnrollment(data, spec));
  TV_CHECK(spec.Validate(codec::Time::Now()));
  return spec;
}

Result<NetworkAccess> ParseNetworkAccess(std::string_view data, std::string_view server_fingerprint,
                                         std::string_view client_fingerprint) {
  NetworkAccess access;
  TV_CHECK(DecodeEnrollment(data, access));
  TV_CHECK(access.Verify(codec::Time::Now()));
  if (identity::BundleFingerprint(access.server) != server_fingerprint ||
      access.client_fingerprint != client_fingerprint) {
    return errors::Fail(errors::New("network policy does not match pinned endpoints"));
  }
  return access;
}

}  // namespace tarnvex::vpn
