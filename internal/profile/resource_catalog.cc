/*
 * Checks signed lists of network resources and decides whether an allocation reaches them. An
 * entry is first held to its own rules for labels, target, port and URL, and the access decision
 * repeats those rules before it looks at routes and rules. A catalogue is verified from the
 * outside in: identity and scope, then entries, then encoded size, and the proof last. Replacing a
 * stored catalogue relies on the caller having verified the new one, since just the stored one is
 * verified again here.
 */
#include "internal/profile/resource_catalog.h"

#include <chrono>
#include <set>

#include "internal/codec/ip.h"
#include "internal/profile/ipv4.h"

namespace tarnvex::vpn {

namespace {

// Tolerates a server clock that runs ahead: an issue time 60 seconds in the future passes, 61 does
// not.
constexpr std::chrono::seconds kMaxIssueSkew{60};

Result<void> Refuse(std::string_view message) {
  return errors::Fail(errors::New(std::string(message)));
}

// Decodes one UTF-8 sequence at `i`; false for an invalid one.
bool NextCodePoint(std::string_view s, std::size_t& i, char32_t& cp) {
  // The caller must pass an index inside the text. On failure the index stays put, so callers have
  // to stop rather than retry.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  // The lead byte fixes the length and the smallest value that needs that length. For E8 B5 84 the
  // lead gives 8, the next byte makes 0x235 and the last makes 0x8D44, above the three-byte
  // minimum of 0x800.
  int len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as C0 AF, which would decode to 0x2F in two bytes, as well as
  // surrogates and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// White space as Unicode defines it.
bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsControl(char32_t c) {
  // Covers the C0 range, DEL and the C1 range, so tabs and line breaks count as control characters
  // too.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The entry's target as an IPv4 prefix; false when the address is neither a
// prefix nor a single address.
bool ParseTarget(const std::string& address, codec::IPPrefix& out) {
  if (auto p = codec::IPPrefix::Parse(address)) {
    out = *p;
    return true;
  }
  auto a = codec::IPAddr::Parse(address);
  if (!a) return false;
  auto p = codec::IPPrefix::Make(*a, a->BitLen());
  if (!p) return false;
  out = *p;
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr std::string_view kWebURLMismatch =
    "web URL must match the exact resource IPv4 address without credentials or query";

// The web URL rules for a /32 target `host`.
Result<void> CheckWebURL(const std::string& url, const detail::V4Net& target, std::uint16_t port) {
  // The backslash is refused because some URL readers treat it as a slash and would see a
  // different host or path.
  if (url.size() > kMaxResourceURL || url.find_first_of("\r\n\t\\") != std::string::npos) {
    return Refuse(kWebURLMismatch);
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Refuse(kWebURLMismatch);
  }
  // scheme ":" "//" authority path, with neither query nor fragment.
  std::size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return Refuse(kWebURLMismatch);
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The first character must be a letter; digits, plus, minus and dot may follow. The scheme is
    // collected in lower case, so HTTPS and https compare equal below.
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return Refuse(kWebURLMismatch);
    }
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (scheme != "https" && scheme != "http") return Refuse(kWebURLMismatch);
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.find_first_of("?#") != std::string_view::npos) return Refuse(kWebURLMismatch);
  if (!rest.starts_with("//")) return Refuse(kWebURLMismatch);  // opaque, or no host
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A percent sign needs two hex digits after it inside the path, so both "%zz" and a path
    // ending in "%4" fail.
    if (path[i] == '%' && (i + 2 >= path.size() || !IsHex(path[i + 1]) || !IsHex(path[i + 2]))) {
      return Refuse(kWebURLMismatch);
    }
  }
  if (authority.find('@') != std::string_view::npos || authority.starts_with("["))
    return Refuse(kWebURLMismatch);
  std::string_view host = authority;
  std::string_view port_text;
  if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
    if (!IsDigits(port_text)) return Refuse(kWebURLMismatch);
  }
  // The host is compared as text with the target's own dotted form, so a name or another spelling
  // of the address fails. A target wider than /32 cannot carry a web URL.
  if (target.bits != 32 || host != codec::IPAddr::V4({static_cast<std::uint8_t>(target.addr >> 24),
                                                      static_cast<std::uint8_t>(target.addr >> 16),
                                                      static_cast<std::uint8_t>(target.addr >> 8),
                                                      static_cast<std::uint8_t>(target.addr)})
                                       .String()) {
    return Refuse(kWebURLMismatch);
  }
  std::uint32_t url_port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    url_port = 0;
    for (char c : port_text) {
      url_port = url_port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps the sum from overflowing: it is at most 65535 before the
      // next multiplication. Leading zeros are harmless, so 0008443 reads as 8443.
      if (url_port > 65535) return Refuse("invalid web URL port");
    }
  }
  if (url_port != port) return Refuse("web URL port differs from resource port");
  return {};
}

bool Target(const ResourceEntry& entry, detail::V4Net& out) {
  codec::IPPrefix p;
  return ParseTarget(entry.address, p) && detail::ToV4(p, out);
}

}  // namespace

bool ResourceLabel(std::string_view text, std::size_t limit, bool empty_ok) {
  if (text.empty()) return empty_ok;
  std::size_t i = 0, count = 0;
  char32_t cp = 0, first = 0;
  while (i < text.size()) {
    if (!NextCodePoint(text, i, cp) || IsControl(cp)) return false;
    if (count++ == 0) first = cp;
  }
  // After the loop cp still holds the last code point, so both ends are tested without decoding
  // backwards. The limit counts code points, not bytes.
  return count <= limit && !IsSpace(first) && !IsSpace(cp);
}

Result<void> ResourceEntry::Validate() const {
  if (!identity::ValidHex(id, 16) || !ResourceLabel(name, kMaxResourceName, false) ||
      !ResourceLabel(group, kMaxResourceGroup, true)) {
    return Refuse("invalid resource label");
  }
  codec::IPPrefix target;
  if (!ParseTarget(address, target)) return Refuse("resource requires an IPv4 target");
  detail::V4Net t;
  if (!detail::ToV4(target, t) || !t.Canonical() || t.bits < 1 || t.addr == 0 ||
      (t.addr >> 28) == 0xE) {
    return Refuse("invalid resource target");
  }
  if (type == "tcp" || type == "udp" || type == "web") {
    if (port == 0) return Refuse("resource port is required");
  } else if (type == "icmp" || type == "network") {
    if (port != 0) return Refuse("resource port must be empty");
  } else {
    return Refuse("unknown resource type");
  }
  if (type == "web") return CheckWebURL(url, t, port);
  if (!url.empty()) return Refuse("only web resources may carry a URL");
  return {};
}

bool ResourceAllowed(const codec::Time& at, const ResourceEntry& entry, const NetworkSpec& spec) {
  if (!entry.Validate() || !spec.Validate(at)) return false;
  detail::V4Net target;
  if (!Target(entry, target)) return false;
  // True when the prefix contains the whole target, not just part of it: a /24 covers a /32 inside
  // it but not the /23 around it.
  auto covers = [&target](const codec::IPPrefix& p) {
    detail::V4Net n;
    return detail::ToV4(p, n) && n.bits <= target.bits && n.Contains(target.addr);
  };
  bool routed = false;
  // One route must cover the target alone; adjoining routes are not joined.
  for (const auto& route : spec.routes) routed = routed || covers(route);
  if (!routed || entry.type == "network") return false;
  const std::string_view protocol =
      entry.type == "web" ? std::string_view("tcp") : std::string_view(entry.type);
  for (const auto& rule : spec.rules) {
    // Protocol, destination and port must all match within the same rule. ICMP has no port, so it
    // is settled before the ranges are read.
    if (rule.protocol != protocol || !covers(rule.destination)) continue;
    if (protocol == "icmp") return true;
    for (const auto& range : rule.ports) {
      if (range.first <= entry.port && entry.port <= range.last) return true;
    }
  }
  return false;
}

Result<void> CheckResourcesAllowed(const ResourceCatalog& catalog, const NetworkSpec& spec,
                                   const codec::Time& at) {
  for (const auto& entry : catalog.entries) {
    if (!ResourceAllowed(at, entry, spec)) {
      return errors::Fail(
          errors::Errorf("resource is outside the current signed access: {}", entry.id));
    }
  }
  return {};
}

Result<void> ResourceCatalog::Verify(std::string_view server_fingerprint,
                                     std::string_view client_fp, std::string_view network) const {
  const codec::Time now = codec::Time::Now();
  // The catalogue brings its own server bundle, so the fingerprint comparison is what ties it to
  // the expected server. Without it, the proof would only show that the catalogue agrees with
  // itself.
  bool scope_ok = schema == kResourceCatalogSchema && identity::ValidHex(client_fp, 32) &&
                  client_fingerprint == client_fp && identity::ValidHex(network, 16) &&
                  network_id == network && revision != 0 && entries.size() <= kMaxCatalogEntries &&
                  identity::BundleFingerprint(server) == server_fingerprint &&
                  server.role == identity::kRoleAgent && server.namespace_ == kIdentityNamespace &&
                  server.Validate(now) && !issued_at.IsZero() &&
                  !(issued_at > now.Add(kMaxIssueSkew));
  if (!scope_ok) return Refuse("resource catalog identity or scope mismatch");
  std::set<std::string_view> ids;
  for (const auto& entry : entries) {
    // The set holds views into the entries, which outlive it. A failed insertion means the id was
    // already seen.
    if (!entry.Validate() || !ids.insert(entry.id).second)
      return Refuse("invalid catalog resource");
  }
  auto json = codec::EncodeJSON(*this);
  if (!json || json->size() > kMaxCatalogJSON)
    return Refuse("resource catalog exceeds transport bound");
  return identity::VerifyRecord(*this, kResourceCatalogDomain, server);
}

Result<void> ResourceCatalog::Sign(const identity::Bundle& server_bundle,
                                   const identity::Secrets& secrets) {
  // The bundle is stored before signing because Verify reads this embedded copy for both the
  // fingerprint and the proof. Entries are not checked here.
  server = server_bundle;
  return identity::SignRecord(*this, kResourceCatalogDomain, server_bundle, secrets);
}

Result<void> CheckCatalogProgress(std::string_view server_fingerprint,
                                  std::string_view client_fingerprint, std::string_view network_id,
                                  const ResourceCatalog& stored, const ResourceCatalog& next) {
  TV_CHECK(stored.Verify(server_fingerprint, client_fingerprint, network_id));
  // Equality includes the issue time and the proof, so the same entries signed again under an
  // unchanged revision are refused.
  if (next.revision < stored.revision || (next.revision == stored.revision && !(next == stored))) {
    return Refuse("catalog rollback or same-revision substitution refused");
  }
  return {};
}

}  // namespace tarnvex::vpn
