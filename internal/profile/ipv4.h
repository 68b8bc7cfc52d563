// IPv4 arithmetic on the record address types, shared by the policy,
// allocation and resource checks. Everything here is inline and allocation
// free: the packet filter calls it for every packet.
#pragma once

#include <cstdint>

#include "internal/codec/ip.h"

namespace tarnvex::vpn::detail {

// A validated IPv4 prefix as numbers (host byte order).
struct V4Net {
  std::uint32_t addr = 0;  // as written, host bits included
  std::uint32_t mask = 0;
  int bits = 0;

  std::uint32_t First() const { return addr & mask; }
  std::uint32_t Last() const { return (addr & mask) | ~mask; }
  bool Contains(std::uint32_t ip) const { return (ip & mask) == (addr & mask); }
  bool Canonical() const { return (addr & ~mask) == 0; }
};

inline std::uint32_t Load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline std::uint32_t MaskOf(int bits) {
  return bits <= 0 ? 0u : bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
}

// False unless `a` is a plain IPv4 address (an IPv4-mapped IPv6 form is not).
inline bool ToV4(const codec::IPAddr& a, std::uint32_t& out) {
  if (!a.Is4()) return false;
  out = Load32(a.Bytes().data());
  return true;
}

// False unless `p` is a valid prefix over a plain IPv4 address.
inline bool ToV4(const codec::IPPrefix& p, V4Net& out) {
  if (!p.IsValid() || !p.Addr().Is4() || p.Bits() < 0 || p.Bits() > 32) return false;
  out.addr = Load32(p.Addr().Bytes().data());
  out.bits = p.Bits();
  out.mask = MaskOf(p.Bits());
  return true;
}

// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
inline bool IsPrivate(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

inline bool IsPrivate(const codec::IPAddr& a) {
  std::uint32_t v = 0;
  return ToV4(a, v) && IsPrivate(v);
}

// True when `p` holds `a` (both IPv4).
inline bool PrefixHolds(const codec::IPPrefix& p, const codec::IPAddr& a) {
  V4Net n;
  std::uint32_t v = 0;
  return ToV4(p, n) && ToV4(a, v) && n.Contains(v);
}

// True when `outer` is at most as long as `inner` and holds its address.
inline bool PrefixCovers(const codec::IPPrefix& outer, const codec::IPPrefix& inner) {
  V4Net o, i;
  return ToV4(outer, o) && ToV4(inner, i) && o.bits <= i.bits && o.Contains(i.addr);
}

// Whether a prefix list holds `ip`; prefixes that are not IPv4 hold nothing.
template <class List>
inline bool AnyHolds(const List& prefixes, std::uint32_t ip) {
  for (const codec::IPPrefix& p : prefixes) {
    V4Net n;
    if (ToV4(p, n) && n.Contains(ip)) return true;
  }
  return false;
}

}  // namespace tarnvex::vpn::detail
