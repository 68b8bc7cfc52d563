/*
 * Converts IP addresses and prefixes between text, binary form and a small value type. Parsing
 * picks the IPv4 or IPv6 reader by the presence of a ':' and sets the family last, so an address
 * is either unset or complete. Both families share one 16-byte array, and the bytes an IPv4
 * address does not use stay zero, which the member-by-member comparison depends on. Prefixes are
 * built through Make, which holds the length within the address size; masking and containment then
 * work on the raw bytes.
 */
#include "internal/codec/ip.h"

#include <fmt/format.h>

#include <cstring>

namespace tarnvex::codec {
namespace {

Error ParseError(std::string_view text, std::string_view why) {
  return errors::Errorf("ParseAddr({}): {}", errors::Quote(text), why);
}

// Dotted quad with no leading zeros.
bool ParseV4(std::string_view s, std::uint8_t* out) {
  // `out` may be partly written when this fails; IPAddr::Parse drops the whole address in that
  // case.
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int v = 0, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Reached on a second digit after a first '0', so "0" itself passes and "01" does not.
      if (n == 1 && v == 0) return false;  // leading zero
      v = v * 10 + (s[i] - '0');
      // Tested after each digit, which also keeps a long run of digits from overflowing `v`.
      if (v > 255) return false;
      ++n;
      ++i;
    }
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Collects 16-bit groups from left to right, `n` counting them and `ellipsis` holding the index
// where "::" stood, or -1. The zeros it stands for are put in at the end, when the number of
// groups is known.
bool ParseV6(std::string_view s, std::uint8_t* out) {
  std::uint16_t groups[8] = {};
  int n = 0;
  int ellipsis = -1;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::memset(out, 0, 16);
      return true;
    }
  }
  while (i < s.size()) {
    // An embedded IPv4 address ends the text.
    std::size_t end = s.find(':', i);
    std::string_view piece =
        s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      // The dotted part fills two groups, so at most six may come before it.
      if (n > 6) return false;
      std::uint8_t v4[4];
      if (!ParseV4(piece, v4)) return false;
      groups[n++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    // An empty piece is a stray ':' as in ":1" or ":::"; a proper "::" has been stepped over
    // before this point.
    if (piece.empty() || piece.size() > 4 || n >= 8) return false;
    unsigned v = 0;
    for (char c : piece) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    groups[n++] = static_cast<std::uint16_t>(v);
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the split of the zeros between the two undecided.
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single ':'
    }
  }
  if (ellipsis >= 0) {
    if (n == 8) return false;  // "::" must stand for at least one group
    int fill = 8 - n;
    // Moves the groups after "::" to the end, from the back so that overlapping ones are not
    // overwritten. For "2001:db8::1", n = 3, ellipsis = 2 and fill = 5: group 2 moves to 7, and
    // groups 2 to 6 become zero.
    for (int k = n - 1; k >= ellipsis; --k) groups[k + fill] = groups[k];
    for (int k = ellipsis; k < ellipsis + fill; ++k) groups[k] = 0;
  } else if (n != 8) {
    return false;
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(groups[k]);
  }
  return true;
}

}  // namespace

IPAddr IPAddr::V4(std::array<std::uint8_t, 4> b) {
  IPAddr a;
  a.family_ = 4;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

IPAddr IPAddr::V6(std::array<std::uint8_t, 16> b) {
  IPAddr a;
  a.family_ = 6;
  a.bytes_ = b;
  return a;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty()) return errors::Fail(ParseError(text, "missing IPv6 address"));
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (!ParseV4(text, a.bytes_.data()))
      return errors::Fail(ParseError(text, "invalid IP address"));
    a.family_ = 4;
    return a;
  }
  if (text.find('%') != std::string_view::npos)
    return errors::Fail(ParseError(text, "zones are not accepted"));
  if (!ParseV6(text, a.bytes_.data())) return errors::Fail(ParseError(text, "invalid IP address"));
  a.family_ = 6;
  return a;
}

Result<IPAddr> IPAddr::FromBytes(std::span<const std::uint8_t> b) {
  IPAddr a;
  switch (b.size()) {
    case 0:
      // Zero bytes are the binary form of an unset address, not an error.
      return a;
    case 4:
      a.family_ = 4;
      break;
    case 16:
      a.family_ = 6;
      break;
    default:
      return errors::Fail(errors::Errorf("unexpected IP address length {}", b.size()));
  }
  std::memcpy(a.bytes_.data(), b.data(), b.size());
  return a;
}

std::string IPAddr::String() const {
  if (family_ == 0) return "";
  const auto& b = bytes_;
  if (family_ == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  std::uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<std::uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // Starting at length 1 leaves a single zero group written out, and the strict comparison below
  // keeps the first of equally long runs. "1:0:0:2:0:0:0:3" has runs of 2 and 3, so it becomes
  // "1:0:0:2::3".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    if (e - k > best_len) {
      best = k;
      best_len = e - k;
    }
    k = e;
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop's own ++k covers the last group of the run.
      k += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

Result<IPPrefix> IPPrefix::Make(IPAddr addr, int bits) {
  if (!addr.IsValid()) return errors::Fail(errors::New("prefix of an unset address"));
  if (bits < 0 || bits > addr.BitLen()) {
    return errors::Fail(
        errors::Errorf("prefix length {} out of range for {}", bits, addr.String()));
  }
  IPPrefix p;
  p.addr_ = addr;
  p.bits_ = bits;
  return p;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::Fail(errors::Errorf("netip.ParsePrefix({}): {}", errors::Quote(text), why));
  };
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad("no '/'");
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr)
    return errors::Fail(errors::Wrapf(addr.error(), "netip.ParsePrefix({})", errors::Quote(text)));
  std::string_view len = text.substr(slash + 1);
  // Three digits are enough for 128 and keep the sum below 1000.
  if (len.empty() || len.size() > 3) return bad("bad bits after slash");
  if (len.size() > 1 && len[0] == '0') return bad("bad bits after slash");
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad("bad bits after slash");
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->BitLen()) return bad("prefix length out of range");
  return Make(*addr, bits);
}

Result<IPPrefix> IPPrefix::FromBytes(std::span<const std::uint8_t> b) {
  // Must come before the subtraction below, which would wrap around for an empty span.
  if (b.empty()) return errors::Fail(errors::New("unexpected IP prefix length 0"));
  auto addr = IPAddr::FromBytes(b.first(b.size() - 1));
  if (!addr) return errors::Fail(addr.error());
  // No bytes before the last one is how Binary writes an unset prefix.
  if (!addr->IsValid()) return IPPrefix();
  return Make(*addr, b.back());
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return *this;
  auto raw = addr_.Bytes();
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The number of prefix bits that reach into byte i or beyond. For /20, bytes 0 and 1 have 20
    // and 12 left and stay whole, byte 2 has 4 and gets mask 0xf0, and byte 3 has -4 and is
    // cleared.
    int keep = bits_ - static_cast<int>(i) * 8;
    std::uint8_t mask = keep >= 8   ? 0xff
                        : keep <= 0 ? 0
                                    : static_cast<std::uint8_t>(0xff << (8 - keep));
    b[i] = raw[i] & mask;
  }
  IPPrefix p = *this;
  if (addr_.Is4()) {
    p.addr_ = IPAddr::V4({b[0], b[1], b[2], b[3]});
  } else {
    p.addr_ = IPAddr::V6(b);
  }
  return p;
}

bool IPPrefix::Contains(const IPAddr& a) const {
  // The families must match, so an IPv4-mapped IPv6 address is not inside an IPv4 prefix. An unset
  // address passes the Is4 comparison against an IPv6 prefix, hence the separate IsValid test.
  if (!IsValid() || a.Is4() != addr_.Is4() || !a.IsValid()) return false;
  auto m = Masked();
  auto other = IPPrefix::Make(a, bits_);
  return other && other->Masked().addr_ == m.addr_;
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

std::vector<std::uint8_t> IPPrefix::Binary() const {
  auto raw = addr_.Bytes();
  std::vector<std::uint8_t> out(raw.begin(), raw.end());
  // Real lengths end at 128, so 0xff cannot be mistaken for one.
  out.push_back(IsValid() ? static_cast<std::uint8_t>(bits_) : 0xff);
  return out;
}

}  // namespace tarnvex::codec
