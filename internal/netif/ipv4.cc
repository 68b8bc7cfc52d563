/*
 * Converts IPv4 addresses and prefixes between text, bytes and host-order integers, and compares
 * prefixes by their network bits. Both text parsers rely on ParseDecimal for their numbers, so
 * addresses and prefix lengths follow the same strict digit rules. The prefix operations turn
 * addresses into integers and apply MaskOf, which needs a length from 0 to 32.
 */
#include "internal/netif/ipv4.h"

#include <charconv>

namespace tarnvex::netif {
namespace {

// A decimal number without sign or leading zeros, at most `max`.
bool ParseDecimal(std::string_view s, unsigned max, unsigned& out) {
  // Three digits at most keeps the value below 1000, so the conversion cannot overflow.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing characters: "1x" converts to 1 but stops before the x.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

// Zero is a separate case because shifting a 32-bit value by 32 is undefined. For 24 bits the
// shift is 8, giving 0xffffff00.
std::uint32_t MaskOf(int bits) { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }

}  // namespace

Result<IPv4Addr> IPv4Addr::Parse(std::string_view text) {
  IPv4Addr out;
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
    unsigned v = 0;
    // The first three parts need a dot after them, while the last takes the whole remainder.
    // "1.2.3.4.5" therefore fails on "4.5".
    if ((i < 3 && dot == std::string_view::npos) || !ParseDecimal(part, 255, v)) {
      return errors::Fail(errors::Errorf("invalid IPv4 address {}", errors::Quote(text)));
    }
    out.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    if (i < 3) rest = rest.substr(dot + 1);
  }
  return out;
}

IPv4Addr IPv4Addr::FromUint32(std::uint32_t v) {
  return IPv4Addr{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

std::uint32_t IPv4Addr::ToUint32() const {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
         std::uint32_t{bytes[3]};
}

std::string IPv4Addr::String() const {
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

Result<IPv4Prefix> IPv4Prefix::Parse(std::string_view text) {
  std::size_t slash = text.find('/');
  unsigned bits = 0;
  if (slash == std::string_view::npos || !ParseDecimal(text.substr(slash + 1), 32, bits)) {
    return errors::Fail(errors::Errorf("invalid IPv4 prefix {}", errors::Quote(text)));
  }
  auto addr = IPv4Addr::Parse(text.substr(0, slash));
  if (!addr) return errors::Fail(errors::Errorf("invalid IPv4 prefix {}", errors::Quote(text)));
  return IPv4Prefix{*addr, static_cast<int>(bits)};
}

std::string IPv4Prefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

IPv4Prefix IPv4Prefix::Masked() const {
  return IPv4Prefix{IPv4Addr::FromUint32(addr.ToUint32() & MaskOf(bits)), bits};
}

bool IPv4Prefix::Contains(IPv4Addr ip) const {
  std::uint32_t mask = MaskOf(bits);
  return (ip.ToUint32() & mask) == (addr.ToUint32() & mask);
}

bool IPv4Prefix::Overlaps(const IPv4Prefix& other) const {
  // Two prefixes overlap when the shorter one contains the other's network.
  const IPv4Prefix& shorter = bits <= other.bits ? *this : other;
  const IPv4Prefix& longer = bits <= other.bits ? other : *this;
  return shorter.Contains(longer.addr);
}

}  // namespace tarnvex::netif
