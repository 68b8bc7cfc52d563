/*
 * Checks a WireGuard profile and derives three things from it: device configuration text with keys
 * in hex, a view without private or preshared keys, and a hash of that view. The text is built
 * only after the profile has passed validation. The view and its hash are made without that step,
 * so they can also describe a profile that would be refused. Nothing is kept between calls except
 * two constant error values.
 */
#include "internal/wgclient/config.h"

#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/secret.h"

namespace tarnvex::wgclient {
namespace {

using errors::Fail;
using errors::New;

const Error& ErrKeyLength() {
  static const Error e = New("WireGuard key must encode exactly 32 bytes");
  return e;
}
const Error& ErrZeroKey() {
  static const Error e = New("zero WireGuard key refused");
  return e;
}

// Splits host:port; an IPv6 host is written in brackets, which are removed.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  // The last colon separates the port, so 2001:db8::1:51820 leaves the host 2001:db8::1, which is
  // refused for its own colons. The returned views point into hp and must not outlive its text.
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    // The closing bracket must sit right before the last colon: in [2001:db8::1]:51820 they are at
    // 12 and 13.
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{host, hp.substr(i + 1)};
}

// A decimal port 1..65535 (digits only).
bool ValidPort(std::string_view s) {
  // Five digits keep v at or below 99999, so it can't overflow before the range check.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool ValidEndpoint(std::string_view endpoint) {
  auto split = SplitHostPort(endpoint);
  if (!split) return false;
  auto [host, port] = *split;
  if (!ValidPort(port) || host.empty()) return false;
  // The explicit length 6 keeps the characters after the NUL in the set. Line breaks must be
  // refused because UAPI writes the endpoint into line-based text.
  return host.find_first_of(std::string_view("\r\n\0 /\\", 6)) == std::string_view::npos;
}

// The endpoint's host when it is an IP literal.
std::optional<codec::IPAddr> EndpointIP(std::string_view endpoint) {
  // A host name gives nullopt and is not looked up, so Validate skips the tunnel check for it.
  auto split = SplitHostPort(endpoint);
  if (!split) return std::nullopt;
  auto ip = codec::IPAddr::Parse(split->first);
  if (!ip) return std::nullopt;
  return *ip;
}

codec::IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return codec::IPAddr::V4({a, b, c, d});
}

// An IPv4 address that is not unspecified, not the limited broadcast, not
// loopback, not multicast and not link-local.
bool GlobalUnicastV4(const codec::IPAddr& a) {
  if (!a.Is4()) return false;
  auto b = a.Bytes();
  if (a == V4(0, 0, 0, 0) || a == V4(255, 255, 255, 255)) return false;
  if (b[0] == 127 || (b[0] & 0xf0) == 0xe0) return false;
  return !(b[0] == 169 && b[1] == 254);
}

// The first and last address of an IPv4 prefix.
std::pair<std::uint32_t, std::uint32_t> V4Range(const codec::IPPrefix& p) {
  const codec::IPAddr start = p.Masked().Addr();
  auto b = start.Bytes();
  const std::uint32_t first = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                              std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
  const std::uint32_t host = p.Bits() >= 32 ? 0 : 0xffffffffu >> p.Bits();
  return {first, first | host};
}

// The routes accepted so far, as disjoint address ranges by first address,
// so that a profile at its limits (32 peers of 256 routes) is checked in
// n log n steps rather than n squared.
class AcceptedRoutes {
 public:
  // True when the IPv4 prefix shares an address with an accepted route.
  bool Overlaps(const codec::IPPrefix& p) const {
    auto [first, last] = V4Range(p);
    // The accepted ranges are disjoint, so only the last one that starts at
    // or before `last` can reach into [first, last].
    auto it = ranges_.upper_bound(last);
    return it != ranges_.begin() && std::prev(it)->second >= first;
  }
  // Call only after Overlaps returned false. insert keeps the old entry when the first address is
  // already a key, so a wider range with that start would be lost.
  void Add(const codec::IPPrefix& p) { ranges_.insert(V4Range(p)); }

 private:
  std::map<std::uint32_t, std::uint32_t> ranges_;
};

}  // namespace

bool ValidID(std::string_view id) {
  if (id.size() != 15 || id.substr(0, 3) != "wg-") return false;
  for (char c : id.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> key(std::string_view text) {
  // Strict base64: one key has one spelling, so keys compared as text are
  // compared as keys.
  auto raw = codec::Base64Decode(text);
  if (!raw || raw->size() != 32) {
    // Bytes of a wrong length may still be part of a secret, so they are wiped before the error.
    if (raw) crypto::Wipe(*raw);
    return Fail(ErrKeyLength());
  }
  bool zero = true;
  for (auto b : *raw) zero = zero && b == 0;
  // The hex has to be made before the wipe, and the zero check returns only after it, so both
  // outcomes clear the decoded bytes.
  std::string hex = zero ? std::string() : codec::HexEncode(*raw);
  crypto::Wipe(*raw);
  if (zero) return Fail(ErrZeroKey());
  return hex;
}

Result<void> Validate(const Config& c) {
  TV_TRY(key(c.private_key));
  if (!c.address.IsValid() || !GlobalUnicastV4(c.address.Addr())) {
    return Fail(New("one unicast IPv4 client address is required"));
  }
  if (c.mtu < kMinMTU || c.mtu > kMaxMTU || c.listen_port < 0 || c.listen_port > 65535 ||
      c.peers.empty() || c.peers.size() > kMaxPeers) {
    return Fail(New("invalid WireGuard MTU, port or peer count"));
  }
  const codec::IPAddr loopback = V4(127, 0, 0, 1);
  const codec::IPAddr multicast = V4(224, 0, 0, 1);
  AcceptedRoutes accepted;
  for (std::size_t p = 0; p < c.peers.size(); ++p) {
    const Peer& peer = c.peers[p];
    TV_TRY(key(peer.public_key));
    // Comparing text is enough because key accepts one spelling per key. A full profile costs at
    // most 496 comparisons.
    for (std::size_t q = 0; q < p; ++q) {
      if (c.peers[q].public_key == peer.public_key) return Fail(New("duplicate peer"));
    }
    if (!peer.preshared_key.empty()) TV_TRY(key(peer.preshared_key));
    if (!ValidEndpoint(peer.endpoint)) return Fail(New("invalid WireGuard endpoint"));
    if (peer.keepalive < 0 || peer.keepalive > 65535 || peer.allowed_ips.empty() ||
        peer.allowed_ips.size() > kMaxAllowedIPs) {
      return Fail(New("invalid keepalive or route count"));
    }
    auto endpoint_ip = EndpointIP(peer.endpoint);
    for (const codec::IPPrefix& route : peer.allowed_ips) {
      if (!route.IsValid() || !route.Addr().Is4() || route.Bits() == 0 ||
          route.Contains(loopback) || route.Contains(multicast)) {
        return Fail(New(
            "initial adapter requires IPv4 split routes; default, loopback and multicast routes "
            "are not supported"));
      }
      codec::IPPrefix masked = route.Masked();
      if (masked.Contains(c.address.Addr()))
        return Fail(New("client address overlaps an AllowedIPs route"));
      if (accepted.Overlaps(masked)) return Fail(New("overlapping peer AllowedIPs"));
      accepted.Add(masked);
      if (endpoint_ip && masked.Contains(*endpoint_ip)) {
        return Fail(New("endpoint would be routed into its own tunnel"));
      }
    }
  }
  if (c.dns.size() > kMaxDNS) return Fail(New("too many DNS addresses"));
  for (const std::string& entry : c.dns) {
    if (!codec::IPAddr::Parse(entry))
      return Fail(New("initial adapter supports IP DNS addresses only"));
  }
  return {};
}

Result<std::string> UAPI(const Config& c) {
  TV_CHECK(Validate(c));
  std::string out;
  out += "private_key=" + TV_TRY(key(c.private_key)) + "\n";
  out += "listen_port=" + std::to_string(c.listen_port) + "\n";
  out += "replace_peers=true\n";
  // A public_key line starts a peer and the lines after it belong to that peer, so it has to come
  // first.
  for (const Peer& peer : c.peers) {
    out += "public_key=" + TV_TRY(key(peer.public_key)) + "\n";
    out += "replace_allowed_ips=true\n";
    out += "endpoint=" + peer.endpoint + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer.keepalive) + "\n";
    if (!peer.preshared_key.empty())
      out += "preshared_key=" + TV_TRY(key(peer.preshared_key)) + "\n";
    for (const codec::IPPrefix& route : peer.allowed_ips)
      out += "allowed_ip=" + route.Masked().String() + "\n";
  }
  return out;
}

// Fields are copied one by one, so the private key, preshared keys, listen port and keepalive stay
// out, and changing them leaves the revision as it was. The routes of all peers run together in
// one list, without peer borders.
PublicConfig Public(const Config& c) {
  PublicConfig p;
  p.protocol = std::string(kProtocol);
  p.address = c.address;
  p.mtu = c.mtu;
  p.dns = c.dns;
  for (const Peer& peer : c.peers) {
    p.endpoints.push_back(peer.endpoint);
    p.routes.insert(p.routes.end(), peer.allowed_ips.begin(), peer.allowed_ips.end());
    p.peer_keys.push_back(peer.public_key);
  }
  p.security = std::string(kSecurity);
  return p;
}

std::string RouteRevision(const PublicConfig& p) {
  // The view holds only strings, integers and prefixes, which always encode.
  std::string json = codec::EncodeJSON(p).value_or(std::string());
  return codec::HexEncode(crypto::Sha256(codec::AsBytes(json)));
}

}  // namespace tarnvex::wgclient
