#include "internal/netif/offload.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarnvex::netif {

namespace {

constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kTcpHeader = 20;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t Get32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
void Put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* at, std::uint32_t v) {
  Put16(at, static_cast<std::uint16_t>(v >> 16));
  Put16(at + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t Fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// The finished checksum stored at `at`; an all-zero result goes out as its
// other form, all ones, as a UDP checksum must.
void PutChecksum(std::uint8_t* at, std::uint32_t sum) {
  const std::uint16_t c = ChecksumFinish(sum);
  Put16(at, c == 0 ? 0xffff : c);
}

// The sum of a TCP or UDP pseudo-header over the IPv4 header `ip`.
std::uint32_t PseudoSum(const std::uint8_t* ip, std::uint8_t proto, std::size_t length) {
  std::uint8_t pseudo[12];
  std::copy_n(ip + 12, 8, pseudo);
  pseudo[8] = 0;
  pseudo[9] = proto;
  Put16(pseudo + 10, static_cast<std::uint16_t>(length));
  return ChecksumAdd(0, pseudo);
}

// The TCP header length of `p` when it may go into a joined frame: IPv4
// without options, not a fragment, TCP with payload and no flag but ACK and
// PSH, both checksums holding; 0 when not.
std::size_t JoinableTcpHeader(std::span<const std::uint8_t> p) {
  if (p.size() <= kIPv4Header + kTcpHeader || p[0] != 0x45 || p[9] != kTcp || Get16(p.data() + 2) != p.size() ||
      (Get16(p.data() + 6) & 0x3fff) != 0) {
    return 0;
  }
  const std::uint8_t* t = p.data() + kIPv4Header;
  const std::size_t doff = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (doff < kTcpHeader || (t[12] & 0x0f) != 0 || kIPv4Header + doff >= p.size() || (t[13] & ~kPsh) != kAck) return 0;
  if (ChecksumFinish(ChecksumAdd(0, p.first(kIPv4Header))) != 0) return 0;
  const auto tcp = p.subspan(kIPv4Header);
  if (ChecksumFinish(ChecksumAdd(PseudoSum(p.data(), kTcp, tcp.size()), tcp)) != 0) return 0;
  return doff;
}

}  // namespace

std::uint32_t ChecksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  // Summed in the machine's order four bytes at a time and turned into
  // network order once: the ones'-complement sum does not depend on the
  // order of the bytes in a word, only on which byte is high in the end.
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, bytes.data() + i, 4);
    acc += w;
  }
  std::uint8_t tail[4] = {};
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), tail);
  std::uint32_t w;
  std::memcpy(&w, tail, 4);
  acc += w;
  std::uint16_t native = Fold(acc);
  std::uint8_t b[2];
  std::memcpy(b, &native, 2);
  return sum + Get16(b);
}

std::uint16_t ChecksumFinish(std::uint32_t sum) { return static_cast<std::uint16_t>(~Fold(sum)); }

void FrameCutter::Load(std::span<const std::uint8_t> frame) {
  left_ = offset_ = index_ = headers_ = mss_ = 0;
  packet_ = {};
  if (frame.size() < OffloadHeader::kSize + kIPv4Header) return;
  std::memcpy(&header_, frame.data(), OffloadHeader::kSize);
  const auto p = frame.subspan(OffloadHeader::kSize);
  // The total length tells a frame cut short by the read from a whole one.
  if ((p[0] >> 4) != 4 || Get16(p.data() + 2) != p.size()) return;
  if ((header_.flags & OffloadHeader::kNeedsChecksum) &&
      std::size_t{header_.csum_start} + header_.csum_offset + 2 > p.size()) {
    return;
  }
  if (header_.gso_type == OffloadHeader::kGsoNone) {
    packet_ = p;
    left_ = 1;
    return;
  }
  if (header_.gso_type != OffloadHeader::kGsoTcpV4 || header_.gso_size == 0 || p[9] != kTcp) return;
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  if (ihl < kIPv4Header || ihl + kTcpHeader > p.size()) return;
  const std::size_t doff = static_cast<std::size_t>(p[ihl + 12] >> 4) * 4;
  if (doff < kTcpHeader || ihl + doff > p.size()) return;
  packet_ = p;
  headers_ = ihl + doff;
  mss_ = header_.gso_size;
  left_ = std::max<std::size_t>(1, (p.size() - headers_ + mss_ - 1) / mss_);
}

std::size_t FrameCutter::Next(std::span<std::uint8_t> buf) {
  if (left_ == 0) return 0;
  if (header_.gso_type == OffloadHeader::kGsoNone) {
    left_ = 0;
    const std::size_t n = packet_.size();
    if (n > buf.size()) return std::numeric_limits<std::size_t>::max();
    std::copy(packet_.begin(), packet_.end(), buf.begin());
    if (header_.flags & OffloadHeader::kNeedsChecksum) {
      // The checksum field holds the sum of the pseudo-header; the rest is
      // summed over it.
      const std::size_t start = header_.csum_start;
      PutChecksum(buf.data() + start + header_.csum_offset, ChecksumAdd(0, buf.subspan(start, n - start)));
    }
    return n;
  }

  const std::size_t payload = std::min(mss_, packet_.size() - headers_ - offset_);
  const std::size_t n = headers_ + payload;
  const bool first = index_ == 0, last = left_ == 1;
  const std::size_t from = offset_;
  offset_ += payload;
  ++index_;
  --left_;
  if (n > buf.size()) return std::numeric_limits<std::size_t>::max();
  std::uint8_t* out = buf.data();
  std::copy_n(packet_.data(), headers_, out);
  std::copy_n(packet_.data() + headers_ + from, payload, out + headers_);

  const std::size_t ihl = std::size_t{out[0] & 0x0fu} * 4;
  Put16(out + 2, static_cast<std::uint16_t>(n));
  Put16(out + 4, static_cast<std::uint16_t>(Get16(out + 4) + index_ - 1));
  Put16(out + 10, 0);
  Put16(out + 10, ChecksumFinish(ChecksumAdd(0, std::span<const std::uint8_t>(out, ihl))));

  std::uint8_t* tcp = out + ihl;
  Put32(tcp + 4, static_cast<std::uint32_t>(Get32(tcp + 4) + from));
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (!first) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
  Put16(tcp + 16, 0);
  const std::size_t tcpLen = n - ihl;
  PutChecksum(tcp + 16, ChecksumAdd(PseudoSum(out, kTcp, tcpLen), std::span<const std::uint8_t>(tcp, tcpLen)));
  return n;
}

std::size_t FrameJoiner::Join(std::span<const std::span<const std::uint8_t>> packets) {
  header_ = {};
  pieces_ = {};
  if (packets.empty()) return 0;
  const auto first = packets[0];
  pieces_buf_[0] = first;
  pieces_ = std::span(pieces_buf_).first(1);
  const std::size_t doff = JoinableTcpHeader(first);
  const std::uint8_t* t0 = first.data() + kIPv4Header;
  if (doff == 0 || (t0[13] & kPsh)) return 1;
  const std::size_t headers = kIPv4Header + doff, mss = first.size() - headers;
  // Where the sender sets don't-fragment the identifier may stay put;
  // elsewhere each packet's is one up from the last.
  const bool fixedId = (first[6] & 0x40) != 0;
  pieces_buf_[1] = first.subspan(headers);
  std::size_t n = 1, total = first.size(), last = mss;
  std::uint32_t seq = Get32(t0 + 4) + static_cast<std::uint32_t>(mss);
  bool push = false;
  for (; n < packets.size() && n < kMaxPackets && last == mss && !push; ++n) {
    const auto p = packets[n];
    if (JoinableTcpHeader(p) != doff) break;
    const std::size_t payload = p.size() - headers;
    const std::uint8_t* t = p.data() + kIPv4Header;
    // The IPv4 header but for length, identifier and checksum; the TCP header
    // but for sequence number, PSH and checksum.
    const bool same = p[1] == first[1] && std::equal(p.data() + 6, p.data() + 10, first.data() + 6) &&
                      std::equal(p.data() + 12, p.data() + 20, first.data() + 12) && std::equal(t, t + 4, t0) &&
                      std::equal(t + 8, t + 13, t0 + 8) && std::equal(t + 14, t + 16, t0 + 14) &&
                      std::equal(t + 18, t + doff, t0 + 18);
    if (!same || payload > mss || total + payload > kMaxFrame || Get32(t + 4) != seq ||
        (!fixedId && Get16(p.data() + 4) != static_cast<std::uint16_t>(Get16(first.data() + 4) + n))) {
      break;
    }
    push = (t[13] & kPsh) != 0;
    last = payload;
    seq += static_cast<std::uint32_t>(payload);
    total += payload;
    pieces_buf_[n + 1] = p.subspan(headers);
  }
  if (n == 1) return 1;

  std::copy_n(first.data(), headers, head_.data());
  std::uint8_t* h = head_.data();
  Put16(h + 2, static_cast<std::uint16_t>(total));
  Put16(h + 10, 0);
  Put16(h + 10, ChecksumFinish(ChecksumAdd(0, std::span<const std::uint8_t>(h, kIPv4Header))));
  std::uint8_t* t = h + kIPv4Header;
  if (push) t[13] |= kPsh;
  // A checksum left to the device holds the pseudo-header's sum.
  Put16(t + 16, 0);
  Put16(t + 16, Fold(PseudoSum(h, kTcp, total - kIPv4Header)));
  pieces_buf_[0] = std::span<const std::uint8_t>(h, headers);
  pieces_ = std::span(pieces_buf_).first(n + 1);
  header_.flags = OffloadHeader::kNeedsChecksum;
  header_.gso_type = OffloadHeader::kGsoTcpV4;
  header_.hdr_len = static_cast<std::uint16_t>(headers);
  header_.gso_size = static_cast<std::uint16_t>(mss);
  header_.csum_start = kIPv4Header;
  header_.csum_offset = 16;
  return n;
}

}  // namespace tarnvex::netif
