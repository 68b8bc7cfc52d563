#include "internal/wgclient/config.h"

#include <array>
#include <optional>
#include <utility>

#include "internal/crypto/hash.h"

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

constexpr char kHexDigits[] = "0123456789abcdef";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical padded standard base64 of exactly 32 bytes: 43 alphabet
// characters whose last one carries two zero bits, then "=". One key has one
// spelling, so keys compared as text are compared as keys.
std::optional<std::array<std::uint8_t, 32>> DecodeKey(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::uint32_t acc = 0;
  int nbits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    int v = Base64Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> nbits);
      acc &= (1u << nbits) - 1;
    }
  }
  if (n != 32 || acc != 0) return std::nullopt;
  return out;
}

// Splits host:port; an IPv6 host is written in brackets, which are removed.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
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
  return host.find_first_of(std::string_view("\r\n\0 /\\", 6)) == std::string_view::npos;
}

// The endpoint's host when it is an IP literal.
std::optional<Addr> EndpointIP(std::string_view endpoint) {
  auto split = SplitHostPort(endpoint);
  if (!split) return std::nullopt;
  return Addr::Parse(split->first);
}

std::string HexOf(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xf];
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s);

}  // namespace

bool ValidID(std::string_view id) {
  if (id.size() != 15 || id.substr(0, 3) != "wg-") return false;
  for (char c : id.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> key(std::string_view text) {
  auto raw = DecodeKey(text);
  if (!raw) return Fail(ErrKeyLength());
  bool zero = true;
  for (auto b : *raw) zero = zero && b == 0;
  if (zero) return Fail(ErrZeroKey());
  return HexOf(raw->data(), raw->size());
}

Result<void> Validate(const Config& c) {
  TV_TRY(key(c.private_key));
  if (!c.address.IsValid() || !c.address.Is4() || !c.address.address().IsGlobalUnicast()) {
    return Fail(New("one unicast IPv4 client address is required"));
  }
  if (c.mtu < kMinMTU || c.mtu > kMaxMTU || c.listen_port < 0 || c.listen_port > 65535 || c.peers.empty() ||
      c.peers.size() > kMaxPeers) {
    return Fail(New("invalid WireGuard MTU, port or peer count"));
  }
  const Addr loopback = Addr::V4(0x7f000001u);   // 127.0.0.1
  const Addr multicast = Addr::V4(0xe0000001u);  // 224.0.0.1
  std::vector<Prefix> accepted;
  for (std::size_t p = 0; p < c.peers.size(); ++p) {
    const Peer& peer = c.peers[p];
    TV_TRY(key(peer.public_key));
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
    for (const Prefix& route : peer.allowed_ips) {
      if (!route.IsValid() || !route.Is4() || route.bits() == 0 || route.Contains(loopback) ||
          route.Contains(multicast)) {
        return Fail(New("initial adapter requires IPv4 split routes; default, loopback and multicast routes "
                        "are not supported"));
      }
      Prefix masked = route.Masked();
      if (masked.Contains(c.address.address())) return Fail(New("client address overlaps an AllowedIPs route"));
      for (const Prefix& other : accepted) {
        if (masked.Overlaps(other)) return Fail(New("overlapping peer AllowedIPs"));
      }
      accepted.push_back(masked);
      if (endpoint_ip && masked.Contains(*endpoint_ip)) {
        return Fail(New("endpoint would be routed into its own tunnel"));
      }
    }
  }
  if (c.dns.size() > kMaxDNS) return Fail(New("too many DNS addresses"));
  for (const std::string& entry : c.dns) {
    if (!Addr::Parse(entry)) return Fail(New("initial adapter supports IP DNS addresses only"));
  }
  return {};
}

Result<std::string> UAPI(const Config& c) {
  TV_CHECK(Validate(c));
  std::string out;
  out += "private_key=" + TV_TRY(key(c.private_key)) + "\n";
  out += "listen_port=" + std::to_string(c.listen_port) + "\n";
  out += "replace_peers=true\n";
  for (const Peer& peer : c.peers) {
    out += "public_key=" + TV_TRY(key(peer.public_key)) + "\n";
    out += "replace_allowed_ips=true\n";
    out += "endpoint=" + peer.endpoint + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(peer.keepalive) + "\n";
    if (!peer.preshared_key.empty()) out += "preshared_key=" + TV_TRY(key(peer.preshared_key)) + "\n";
    for (const Prefix& route : peer.allowed_ips) out += "allowed_ip=" + route.Masked().String() + "\n";
  }
  return out;
}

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

std::string PublicJSON(const PublicConfig& p) {
  auto list = [](std::string& out, const auto& items, auto text) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      AppendJSONString(out, text(items[i]));
    }
    out += ']';
  };
  auto same = [](const std::string& s) -> std::string_view { return s; };
  auto prefix = [](const Prefix& pr) { return pr.String(); };
  std::string out = "{\"protocol\":";
  AppendJSONString(out, p.protocol);
  out += ",\"address\":";
  AppendJSONString(out, p.address.String());
  out += ",\"mtu\":" + std::to_string(p.mtu);
  out += ",\"endpoints\":";
  list(out, p.endpoints, same);
  out += ",\"routes\":";
  list(out, p.routes, prefix);
  if (!p.dns.empty()) {
    out += ",\"dns\":";
    list(out, p.dns, same);
  }
  out += ",\"peer_keys\":";
  list(out, p.peer_keys, same);
  out += ",\"security\":";
  AppendJSONString(out, p.security);
  out += '}';
  return out;
}

std::string RouteRevision(const PublicConfig& p) {
  std::string json = PublicJSON(p);
  auto digest = crypto::Sha256({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  return HexOf(digest.data(), digest.size());
}

namespace {

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xf];
      continue;
    }
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

}  // namespace
}  // namespace tarnvex::wgclient
