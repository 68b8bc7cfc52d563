#include "internal/netif/offload.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarnvex::netif {

namespace {

constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kTcpHeader = 20;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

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
  std::uint8_t pseudo[12];
  std::copy_n(out + 12, 8, pseudo);
  pseudo[8] = 0;
  pseudo[9] = kTcp;
  Put16(pseudo + 10, static_cast<std::uint16_t>(tcpLen));
  PutChecksum(tcp + 16, ChecksumAdd(ChecksumAdd(0, pseudo), std::span<const std::uint8_t>(tcp, tcpLen)));
  return n;
}

}  // namespace tarnvex::netif
