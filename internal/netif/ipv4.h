// IPv4 addresses and prefixes as the interface layer takes and reports them.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::netif {

struct IPv4Addr {
  std::array<std::uint8_t, 4> bytes{};

  // Dotted decimal, four parts of 0..255 without leading zeros.
  static Result<IPv4Addr> Parse(std::string_view text);
  static IPv4Addr FromUint32(std::uint32_t host_order);
  std::uint32_t ToUint32() const;  // host order
  std::string String() const;

  friend auto operator<=>(const IPv4Addr&, const IPv4Addr&) = default;
};

struct IPv4Prefix {
  IPv4Addr addr;
  int bits = 0;  // 0..32

  // "a.b.c.d/n"; host bits may be set (an interface address keeps them).
  static Result<IPv4Prefix> Parse(std::string_view text);
  std::string String() const;
  // The prefix with its host bits cleared.
  IPv4Prefix Masked() const;
  bool Contains(IPv4Addr ip) const;
  bool Overlaps(const IPv4Prefix& other) const;

  friend auto operator<=>(const IPv4Prefix&, const IPv4Prefix&) = default;
};

}  // namespace tarnvex::netif
