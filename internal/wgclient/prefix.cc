/*
 * Parses, prints, masks and compares IPv4 and IPv6 addresses and prefixes. Prefix::Parse splits
 * off the length and hands the rest to Addr::Parse, which picks a helper by family and stores the
 * bytes in network order. Containment and overlap both come down to MaskAddr: clear the bits past
 * a length on both sides, then compare. Text that does not parse yields nullopt, and Masked,
 * Contains and Overlaps test for the invalid kind before they mask.
 */
#include "internal/wgclient/prefix.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnvex::wgclient {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> ParseV4(std::string_view s) {
  std::uint32_t value = 0;
  int fields = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned part = 0;
    while (i < s.size() && IsDigit(s[i])) {
      part = part * 10 + static_cast<unsigned>(s[i] - '0');
      // Tested before i moves on: a fourth digit has i - start == 3, and part is refused as soon
      // as it passes 255, so it cannot overflow.
      if (i - start >= 3 || part > 255) return std::nullopt;
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    ++fields;
    if (i == s.size()) break;
    if (s[i] != '.' || fields == 4) return std::nullopt;
    ++i;
  }
  if (fields != 4) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<std::uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      int v = HexValue(s[off]);
      if (v < 0) break;
      if (off >= 4) return std::nullopt;
      acc = (acc << 4) | static_cast<unsigned>(v);
    }
    if (off == 0) return std::nullopt;
    // The loop above has read the first decimal field as hex, so acc is dropped and ParseV4 starts
    // again at the group's first character. Without "::" the tail has to begin at byte 12.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      ip[i] = static_cast<std::uint8_t>(*v4 >> 24);
      ip[i + 1] = static_cast<std::uint8_t>(*v4 >> 16);
      ip[i + 2] = static_cast<std::uint8_t>(*v4 >> 8);
      ip[i + 3] = static_cast<std::uint8_t>(*v4);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group can only be followed by a colon, which is where a %zone fails. A single colon at the
    // end is refused too, so s[0] below still exists.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    // Moves the bytes read after "::" to the end, then zeroes the gap. For 2001:db8::1, i is 6 and
    // ellipsis 4, so n is 10: bytes 4 and 5 go to 14 and 15, and 4 to 13 become 0. Going from the
    // top down reads a byte before it is overwritten.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // All eight groups were given, so "::" would stand for none, as in 1:2:3:4:5:6:7::8.
    return std::nullopt;
  }
  return ip;
}

}  // namespace

Addr Addr::V4(std::uint32_t v) {
  Addr a;
  a.kind_ = Kind::kV4;
  a.bytes_[0] = static_cast<std::uint8_t>(v >> 24);
  a.bytes_[1] = static_cast<std::uint8_t>(v >> 16);
  a.bytes_[2] = static_cast<std::uint8_t>(v >> 8);
  a.bytes_[3] = static_cast<std::uint8_t>(v);
  return a;
}

Addr Addr::V6(const std::array<std::uint8_t, 16>& bytes) {
  Addr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = bytes;
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    auto v6 = ParseV6(text);
    if (!v6) return std::nullopt;
    return V6(*v6);
  }
  auto v4 = ParseV4(text);
  if (!v4) return std::nullopt;
  return V4(*v4);
}

std::uint32_t Addr::V4Value() const {
  return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
         (std::uint32_t{bytes_[2]} << 8) | std::uint32_t{bytes_[3]};
}

bool Addr::IsGlobalUnicast() const {
  if (Is4()) {
    std::uint32_t v = V4Value();
    if (v == 0 || v == 0xffffffffu) return false;
    if ((v >> 24) == 127) return false;          // loopback
    if ((v >> 28) == 0xe) return false;          // multicast
    if ((v >> 16) == 0xa9fe) return false;       // 169.254/16
    return true;
  }
  if (Is6()) {
    bool zero = true;
    for (auto b : bytes_) zero = zero && b == 0;
    if (zero) return false;
    // IPv4-mapped addresses follow the IPv4 rules.
    bool mapped = bytes_[10] == 0xff && bytes_[11] == 0xff;
    for (int i = 0; i < 10; ++i) mapped = mapped && bytes_[i] == 0;
    if (mapped) {
      Addr v4 = V4((std::uint32_t{bytes_[12]} << 24) | (std::uint32_t{bytes_[13]} << 16) |
                   (std::uint32_t{bytes_[14]} << 8) | std::uint32_t{bytes_[15]});
      return v4.IsGlobalUnicast();
    }
    bool loopback = bytes_[15] == 1;
    for (int i = 0; i < 15; ++i) loopback = loopback && bytes_[i] == 0;
    if (loopback) return false;
    if (bytes_[0] == 0xff) return false;                              // multicast
    if (bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80) return false;  // fe80::/10
    return true;
  }
  return false;
}

std::string Addr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (!Is6()) return "invalid IP";
  bool mapped = bytes_[10] == 0xff && bytes_[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && bytes_[i] == 0;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];
  // The longest run of two or more zero groups is written as "::" (the
  // first one when runs tie).
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > best_len && g - start >= 2) {
      best = start;
      best_len = g - start;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    // No separator follows "::", whose second colon already ends the output.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

// Stores bits unchecked, so the caller brings a length that fits the family; Parse has bounded it
// before it gets here.
Prefix::Prefix(Addr addr, int bits) : addr_(addr), bits_(bits) {}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = Addr::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->Is4() ? 32 : 128)) return std::nullopt;
  return Prefix(*addr, bits);
}

namespace {

// `a` with every bit from position `bits` on cleared.
Addr MaskAddr(const Addr& a, int bits) {
  std::array<std::uint8_t, 16> b = a.bytes();
  int total = a.Is4() ? 32 : 128;
  // For /33 the first bit cleared is bit 33, mask 0x40 in byte 4, so the 0xff there in
  // 2001:db8:ffff::1 ends as 0x80. A length equal to total clears nothing.
  for (int bit = bits; bit < total; ++bit) b[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  if (a.Is4()) {
    return Addr::V4((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                    std::uint32_t{b[3]});
  }
  return Addr::V6(b);
}

}  // namespace

Prefix Prefix::Masked() const {
  // MaskAddr rebuilds whatever is not IPv4 as IPv6, so without this test an invalid prefix would
  // come back valid.
  if (!IsValid()) return {};
  return Prefix(MaskAddr(addr_, bits_), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  // The address needs its own validity test: an invalid one is not Is4() and would pass the family
  // comparison with an IPv6 prefix.
  if (!IsValid() || !a.IsValid() || a.Is4() != Is4()) return false;
  return MaskAddr(a, bits_) == MaskAddr(addr_, bits_);
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || Is4() != other.Is4()) return false;
  int bits = std::min(bits_, other.bits_);
  return MaskAddr(addr_, bits) == MaskAddr(other.addr_, bits);
}

std::string Prefix::String() const {
  if (!IsValid()) return "";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

}  // namespace tarnvex::wgclient
