// IP addresses and prefixes in the forms records use.
//
// Text: dotted IPv4, IPv6 in RFC 5952 form (lowercase, the longest run of two
// or more zero groups compressed, "::ffff:a.b.c.d" for IPv4-mapped
// addresses); a prefix is "addr/len"; an unset address or prefix is "".
// Binary (CBOR byte strings): the address in network order, 4 or 16 bytes,
// none when unset; a prefix is the address bytes followed by one byte of
// prefix length, and an unset prefix is the single byte 0xff.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::codec {

class IPAddr {
 public:
  constexpr IPAddr() = default;  // unset
  static IPAddr V4(std::array<std::uint8_t, 4> b);
  static IPAddr V6(std::array<std::uint8_t, 16> b);
  // "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4". Zones are not accepted.
  static Result<IPAddr> Parse(std::string_view text);
  // 0, 4 or 16 bytes.
  static Result<IPAddr> FromBytes(std::span<const std::uint8_t> b);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  // The address bytes in network order (empty, 4 or 16 bytes).
  std::span<const std::uint8_t> Bytes() const {
    return {bytes_.data(), static_cast<std::size_t>(family_ == 4 ? 4 : family_ == 6 ? 16 : 0)};
  }
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  std::uint8_t family_ = 0;
  std::array<std::uint8_t, 16> bytes_{};
};

class IPPrefix {
 public:
  constexpr IPPrefix() = default;  // unset
  // Fails when `bits` is outside 0..addr.BitLen() or the address is unset.
  static Result<IPPrefix> Make(IPAddr addr, int bits);
  // "10.0.0.0/8", "fd00::/64". The address is kept as written (host bits
  // are not cleared).
  static Result<IPPrefix> Parse(std::string_view text);
  static Result<IPPrefix> FromBytes(std::span<const std::uint8_t> b);

  bool IsValid() const { return bits_ >= 0; }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The prefix with the host bits cleared.
  IPPrefix Masked() const;
  bool Contains(const IPAddr& a) const;
  std::string String() const;
  std::vector<std::uint8_t> Binary() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
  friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

}  // namespace tarnvex::codec
