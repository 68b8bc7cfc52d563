// IP addresses and prefixes in their text forms, as the WireGuard profile
// record stores them. A prefix keeps its host bits exactly as written
// (10.8.0.2/24 stays 10.8.0.2/24); Masked() clears them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvex::wgclient {

class Addr {
 public:
  Addr() = default;  // the invalid address
  static Addr V4(std::uint32_t v);
  static Addr V6(const std::array<std::uint8_t, 16>& bytes);

  // Dotted decimal (no leading zeros) or an IPv6 literal (RFC 4291 forms,
  // optionally with a dotted IPv4 tail); zones are not addresses.
  static std::optional<Addr> Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  // The IPv4 value in host order; only for Is4().
  std::uint32_t V4Value() const;
  // Network-order bytes; an IPv4 address uses the first four.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // Not unspecified, not the limited broadcast, not loopback, not multicast,
  // not link-local unicast.
  bool IsGlobalUnicast() const;
  // Dotted decimal, or the RFC 5952 form of an IPv6 address.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  enum class Kind : std::uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

class Prefix {
 public:
  Prefix() = default;  // the invalid prefix; its text form is empty
  Prefix(Addr addr, int bits);

  // "address/bits": bits in decimal without sign or leading zeros, at most
  // 32 (IPv4) or 128 (IPv6). A bare address has no length and is refused.
  static std::optional<Prefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  bool Is4() const { return addr_.Is4(); }
  const Addr& address() const { return addr_; }
  int bits() const { return bits_; }

  // The same prefix with every bit past the length cleared.
  Prefix Masked() const;
  // True when `a` is of the same family and lies inside the prefix.
  bool Contains(const Addr& a) const;
  // True when the two prefixes share at least one address.
  bool Overlaps(const Prefix& other) const;

  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = 0;
};

}  // namespace tarnvex::wgclient
