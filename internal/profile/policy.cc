/*
 * Reads a route policy from JSON and decides whether a policy may be used. ParsePolicy accepts one
 * object with two known fields, then passes the result through Validate, so a caller never
 * receives an unchecked policy. ValidateAt first checks the prefixes by themselves and then, if
 * there is a signed access, verifies it and requires the policy to match it.
 */
#include "internal/profile/policy.h"

#include <string>

#include "internal/codec/json.h"
#include "internal/profile/ipv4.h"

namespace tarnvex::vpn {

namespace {

using detail::ToV4;
using detail::V4Net;

Result<void> Refuse(std::string_view message) {
  return errors::Fail(errors::New(std::string(message)));
}

// Order counts: the same prefixes in another order are a different list.
bool SameList(const std::vector<codec::IPPrefix>& a, const std::vector<codec::IPPrefix>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Addr() != b[i].Addr() || a[i].Bits() != b[i].Bits()) return false;
  }
  return true;
}

bool BoundTo(const std::vector<codec::IPPrefix>& side, const codec::IPPrefix& client) {
  return side.size() == 1 && side[0].Addr() == client.Addr() && side[0].Bits() == client.Bits();
}

}  // namespace

Result<void> Policy::Validate() const {
  return ValidateAt(codec::Time::Now());
}

Result<void> Policy::ValidateAt(const codec::Time& at) const {
  if (local.empty() || peer.empty() || local.size() > kMaxPolicyPrefixes ||
      peer.size() > kMaxPolicyPrefixes) {
    return Refuse("one to 32 local and peer IPv4 prefixes are required");
  }
  // Has room for both sides at their maximum, which the size check above guarantees.
  V4Net seen[2 * kMaxPolicyPrefixes];
  std::size_t count = 0;
  for (const auto* side : {&local, &peer}) {
    for (const auto& prefix : *side) {
      V4Net n;
      if (!ToV4(prefix, n) || !n.Canonical() || n.bits == 0) {
        return Refuse("prototype requires canonical IPv4 prefixes, without a default route");
      }
      if (!detail::IsPrivate(n.First()) || !detail::IsPrivate(n.Last())) {
        return Refuse("prototype routes must stay inside private IPv4 address space");
      }
      for (std::size_t i = 0; i < count; ++i) {
        // Two canonical prefixes either nest or are disjoint, so testing first addresses both ways
        // is enough. Prefixes on the same side are compared too.
        if (seen[i].Contains(n.First()) || n.Contains(seen[i].First())) {
          return Refuse("local and peer prefixes must not overlap");
        }
      }
      seen[count++] = n;
    }
  }
  if (!access) return {};
  // The client address and routes used below come from the copy that Verify accepted; the policy
  // itself stays unchanged.
  NetworkAccess copy = *access;
  TV_CHECK(copy.Verify(at));
  auto client = codec::IPPrefix::Make(copy.client_ip, 32);
  if (!client) return Refuse("network policy must bind exactly one allocated client source");
  const std::vector<codec::IPPrefix>* other = nullptr;
  // Either side may be the client's: local at the client, peer at the server. The opposite side
  // must then equal the signed routes.
  if (BoundTo(local, *client)) {
    other = &peer;
  } else if (BoundTo(peer, *client)) {
    other = &local;
  } else {
    return Refuse("network policy must bind exactly one allocated client source");
  }
  if (!SameList(*other, copy.spec.routes)) return Refuse("route policy differs from signed access");
  return {};
}

Result<Policy> ParsePolicy(std::string_view data) {
  if (data.size() > kMaxPolicyDocument)
    return errors::Fail(errors::New("VPN policy exceeds 64 KiB"));
  codec::JSONReader r(data);
  auto kind = r.Peek();
  if (!kind || *kind != codec::JSONKind::kObject || !r.BeginObject()) {
    return errors::Fail(errors::New("VPN policy must be an object"));
  }
  Policy policy;
  // Flags rather than empty lists detect a repeat, so a second field is refused even if the first
  // held no prefixes.
  bool seen_local = false, seen_peer = false;
  std::string name;
  while (true) {
    auto more = r.NextMember(name);
    if (!more) {
      // The input ends inside the object, or the members end at a bracket
      // that does not close it; anything else in place of a member name is
      // not a field.
      const std::string& cause = more.error().Message();
      if (cause == "unexpected EOF" || cause.starts_with("invalid character ']'")) {
        return errors::Fail(errors::New("invalid VPN policy end"));
      }
      return errors::Fail(errors::New("duplicate or invalid VPN policy field"));
    }
    if (!*more) break;
    if (name == "local" || name == "allowed_ips") {
      bool& seen = name == "local" ? seen_local : seen_peer;
      if (seen) return errors::Fail(errors::New("duplicate or invalid VPN policy field"));
      seen = true;
      TV_CHECK(codec::ReadJSON(r, name == "local" ? policy.local : policy.peer));
    } else {
      return errors::Fail(errors::New("unknown VPN policy field"));
    }
  }
  if (!r.AtEnd()) return errors::Fail(errors::New("VPN policy must contain exactly one object"));
  // No field sets access, so this checks the prefixes only. A field left out leaves its list empty
  // and is refused here.
  TV_CHECK(policy.Validate());
  return policy;
}

}  // namespace tarnvex::vpn
