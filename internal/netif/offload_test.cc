/*
 * Builds by hand the frames an offloading TUN device would hand over, runs them through
 * FrameCutter and FrameJoiner, and checks the resulting packets with a slow checksum of its own.
 * TcpFrame is the source of the TCP data: the cutter tests load its frames directly, while
 * Segments cuts them into the packets that the joiner tests start from. Those tests therefore rest
 * on the cutter, and the round trip joins packets, cuts the frames again and compares the bytes.
 * Offsets into a frame count the 10-byte offload header, whereas offsets into a packet start at
 * its IPv4 header.
 */
#include "internal/netif/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace tarnvex::netif {
namespace {

// The checksum as RFC 1071 writes it, word by word, to check the fast one.
std::uint16_t Reference(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word whose low half is zero.
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Over bytes that already hold their right checksum the folded sum is 0xffff, so the result is
  // 0; the checks below compare with 0 for that reason.
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t Get32(const std::uint8_t* at) { return std::uint32_t{Get16(at)} << 16 | Get16(at + 2); }
void Put16(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}

// Verifies a transport checksum over the pseudo-header and `l4`.
bool TransportSumOK(const std::uint8_t* ip, std::span<const std::uint8_t> l4, std::uint8_t proto) {
  // The pseudo-header is the two addresses (bytes 12 to 19 of the IPv4 header), the protocol and
  // the transport length. The carries stay in the 32-bit sum until Reference folds them.
  std::uint32_t sum = 0;
  for (int i = 12; i < 20; i += 2) sum += Get16(ip + i);
  sum += proto + static_cast<std::uint32_t>(l4.size());
  return Reference(l4, sum) == 0;
}

// The offload header is part of `bytes` but not of the three sizes. `ihl` and `doff` are header
// lengths in bytes, not in the 32-bit words the packet stores.
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::size_t ihl, doff, payload;
};

// A frame as an offloading device hands it over: the header, then one TCP
// segment of `payload` bytes (a counting pattern) with options, a partial
// checksum and the flags given.
Frame TcpFrame(std::size_t payload, std::uint16_t gso_size, std::uint8_t flags, std::uint8_t gso_type = 1) {
  // A payload of 1000 gives 20 + 32 + 1000 = 1052 bytes of packet after the offload header. The
  // total must fit IPv4's 16-bit length field; the largest case here, 62880, makes 62932.
  const std::size_t ihl = 20, doff = 32, n = ihl + doff + payload;
  std::vector<std::uint8_t> f(OffloadHeader::kSize + n);
  std::uint8_t* h = f.data();
  h[0] = OffloadHeader::kNeedsChecksum;
  h[1] = gso_type;
  // These four are copied in native byte order, unlike the packet's own fields, which Put16 writes
  // high byte first. A checksum start of 20 and an offset of 16 put the TCP checksum at byte 36 of
  // the packet.
  const std::uint16_t fields[4] = {static_cast<std::uint16_t>(ihl + doff), gso_size, 20, 16};
  std::memcpy(h + 2, fields, sizeof fields);
  std::uint8_t* p = h + OffloadHeader::kSize;
  p[0] = 0x45;
  Put16(p + 2, static_cast<std::uint32_t>(n));
  // Counting up from here gives 0xfffe, 0xffff, 0: the third packet is the first past the wrap.
  Put16(p + 4, 0xfffe);  // the identifiers wrap
  // Don't-fragment is set. The IPv4 header checksum stays zero, so a cut packet passes the header
  // check only if the cutter has filled it in.
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addrs[8] = {10, 77, 0, 2, 10, 99, 0, 5};
  std::memcpy(p + 12, addrs, 8);
  std::uint8_t* t = p + ihl;
  Put16(t, 40000);
  Put16(t + 2, 5201);
  // The sequence number is 0xfffff000, 4096 bytes short of the wrap. With 1048 bytes per packet,
  // the fifth starts 4192 bytes on, at 0x60.
  Put16(t + 4, 0xffff);  // the sequence numbers wrap
  Put16(t + 6, 0xf000);
  Put16(t + 8, 0x0102);
  // The data offset sits in the high four bits and counts 32-bit words: 32 bytes are 8 words,
  // stored as 0x80.
  t[12] = static_cast<std::uint8_t>(doff / 4 << 4);
  t[13] = flags;
  Put16(t + 14, 502);
  Put16(t + 16, 0xabcd);  // the pseudo-header's sum, which the cut replaces
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
  // i * 7 alone would repeat every 256 bytes; the i / 251 term makes data taken from 256 bytes too
  // far along show up as different.
  for (std::size_t i = 0; i < payload; ++i) p[ihl + doff + i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return {std::move(f), ihl, doff, payload};
}

TEST(ChecksumAdd, MatchesTheWordByWordSumForEveryLengthAndAlignment) {
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
  for (std::size_t len = 0; len <= 70; ++len) {
    // Odd rounds start one byte in, so the sum also runs over unaligned data. The lengths go from
    // 0 to 281 (70 * 4 + 1), which stays within the 300 bytes.
    auto part = std::span<const std::uint8_t>(data).subspan(len % 2 ? 1 : 0, len * 4 + len % 3);
    EXPECT_EQ(ChecksumFinish(ChecksumAdd(0, part)), Reference(part)) << part.size();
  }
}

TEST(FrameCutter, CutsATcpSegmentIntoPacketsAStackAccepts) {
  constexpr std::uint8_t kCwrPshAckFin = 0x80 | 0x08 | 0x10 | 0x01;
  // The cases cover an even split, a short last packet (2501 gives 1000, 1000 and 501), an exact
  // fit that must not leave an empty packet behind, a payload below the segment size, a bare
  // header that still makes one packet, and a frame near 64 KiB (60 * 1048 = 62880).
  struct Case {
    std::size_t payload;
    std::uint16_t mss;
    std::size_t packets;
  } cases[] = {{3000, 1000, 3}, {2501, 1000, 3}, {1000, 1000, 1}, {999, 1048, 1}, {0, 1048, 1}, {62880, 1048, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes in " << c.mss);
    const Frame f = TcpFrame(c.payload, c.mss, kCwrPshAckFin);
    FrameCutter cutter;
    cutter.Load(f.bytes);
    std::vector<std::uint8_t> joined;
    // Exactly the largest packet of the cases: 52 bytes of headers and 1048 of payload.
    std::uint8_t buf[1100];
    for (std::size_t k = 0; k < c.packets; ++k) {
      ASSERT_TRUE(cutter.Pending());
      const std::size_t n = cutter.Next(buf);
      // What remains caps the last packet: for 2501 bytes and k = 2 it is 2501 - 2000 = 501.
      const std::size_t len = std::min<std::size_t>(c.mss, c.payload - k * c.mss);
      ASSERT_EQ(n, f.ihl + f.doff + len);
      EXPECT_EQ(Get16(buf + 2), n);
      EXPECT_EQ(Get16(buf + 4), (0xfffe + k) & 0xffff);
      EXPECT_EQ(Reference(std::span<const std::uint8_t>(buf, f.ihl)), 0) << "IPv4 header checksum";
      const std::uint8_t* t = buf + f.ihl;
      EXPECT_EQ(Get32(t + 4), static_cast<std::uint32_t>(0xfffff000u + k * c.mss));
      EXPECT_EQ(Get32(t + 8), 0x01020000u);
      const bool first = k == 0, last = k + 1 == c.packets;
      // CWR belongs on the first packet alone, PSH and FIN on the last alone, and ACK on all of
      // them. A frame that makes a single packet is both first and last and keeps the full 0x99.
      EXPECT_EQ(t[13], (first ? 0x80 : 0) | (last ? 0x09 : 0) | 0x10);
      EXPECT_EQ(std::memcmp(t + 20, f.bytes.data() + OffloadHeader::kSize + f.ihl + 20, 12), 0) << "options";
      EXPECT_TRUE(TransportSumOK(buf, std::span<const std::uint8_t>(t, n - f.ihl), 6)) << "TCP checksum";
      // The cast gives both ends of the range the same pointer type, which insert needs to accept
      // them as one pair of iterators.
      joined.insert(joined.end(), t + f.doff, static_cast<const std::uint8_t*>(buf) + n);
    }
    EXPECT_FALSE(cutter.Pending());
    // Asking again after the last packet is allowed and gives 0, not the SIZE_MAX of a packet that
    // did not fit.
    EXPECT_EQ(cutter.Next(buf), 0u);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), f.bytes.end() - static_cast<std::ptrdiff_t>(c.payload),
                           f.bytes.end()) &&
                joined.size() == c.payload)
        << "payload";
  }
}

TEST(FrameCutter, FinishesAChecksumTheStackLeftAndPassesOthersAsTheyAre) {
  // A UDP datagram of odd length whose checksum field holds the pseudo-header's sum.
  const char text[] = "an odd-length datagram";
  // 28 is the IPv4 header of 20 bytes and the UDP header of 8; the -1 leaves out the string's
  // terminating zero.
  const std::size_t n = 28 + sizeof text - 1;
  std::vector<std::uint8_t> f(OffloadHeader::kSize + n);
  f[0] = OffloadHeader::kNeedsChecksum;
  // No header length and no segment size: with the type byte still zero this frame asks for a
  // checksum but no cutting. Start 20 and offset 6 point at byte 26, the UDP checksum.
  const std::uint16_t fields[4] = {0, 0, 20, 6};
  std::memcpy(f.data() + 2, fields, sizeof fields);
  std::uint8_t* p = f.data() + OffloadHeader::kSize;
  p[0] = 0x45, p[8] = 64, p[9] = 17;
  Put16(p + 2, static_cast<std::uint32_t>(n));
  const std::uint8_t addrs[8] = {10, 77, 0, 2, 10, 99, 0, 5};
  std::memcpy(p + 12, addrs, 8);
  Put16(p + 20, 4000), Put16(p + 22, 53), Put16(p + 24, static_cast<std::uint32_t>(n - 20));
  std::memcpy(p + 28, text, sizeof text - 1);
  std::uint32_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += Get16(p + i);
  pseudo += 17 + static_cast<std::uint32_t>(n - 20);
  while (pseudo >> 16) pseudo = (pseudo & 0xffff) + (pseudo >> 16);
  // Stored folded but not complemented. Summing from the checksum start to the end then takes in
  // the pseudo-header through this very field, so finishing the checksum needs no knowledge of the
  // protocol.
  Put16(p + 26, pseudo);

  FrameCutter cutter;
  std::uint8_t buf[1100];
  cutter.Load(f);
  ASSERT_EQ(cutter.Next(buf), n);
  EXPECT_TRUE(TransportSumOK(buf, std::span<const std::uint8_t>(buf + 20, n - 20), 17));
  EXPECT_EQ(std::memcmp(buf + 28, text, sizeof text - 1), 0);
  EXPECT_FALSE(cutter.Pending());

  // Without the flag the packet comes out byte for byte.
  f[0] = 0;
  // Loading again starts the same cutter afresh. The flag could be changed in place only because
  // the earlier packet had already been taken.
  cutter.Load(f);
  ASSERT_EQ(cutter.Next(buf), n);
  EXPECT_EQ(std::memcmp(buf, p, n), 0);
}

TEST(FrameCutter, AFrameItCannotReadYieldsNoPacket) {
  const Frame good = TcpFrame(3000, 1000, 0x10);
  // Each case spoils one thing in a good frame. On a little-endian machine, for example, 0xff in
  // byte 9 turns the checksum offset 16 into 0xff10, or 65296, far past the 3052-byte packet.
  struct Case {
    const char* name;
    std::size_t offset;  // into the frame, header included
    std::uint8_t value;
    std::size_t keep = 0;     // bytes kept; 0: all
    bool says_kept = false;   // the IPv4 total length gives the bytes kept
  } cases[] = {
      {"shorter than an IPv4 header", 0, 0, OffloadHeader::kSize + 19},
      {"cut short by the read", 0, 0, OffloadHeader::kSize + 1000},
      {"IPv6", OffloadHeader::kSize, 0x60},
      {"UDP segmentation", 1, 5},
      {"segmentation with ECN", 1, 0x81},
      {"segmentation of another protocol", OffloadHeader::kSize + 9, 17},
      {"IPv4 header length 16", OffloadHeader::kSize, 0x44},
      {"TCP header length 16", OffloadHeader::kSize + 20 + 12, 0x40},
      {"TCP header past the end", OffloadHeader::kSize + 20 + 12, 0xf0, OffloadHeader::kSize + 52, true},
      {"checksum offset past the end", 9, 0xff},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> f = good.bytes;
    // Without `says_kept` the IPv4 total length still tells of 3052 bytes, so the frame claims
    // more than it holds.
    if (c.keep) f.resize(c.keep);
    // Makes the length agree with the cut, leaving the TCP header as the only thing wrong: 52
    // bytes are kept, but a data offset of 0xf0 claims 60 bytes after the IPv4 header's 20.
    if (c.says_kept) Put16(f.data() + OffloadHeader::kSize + 2, static_cast<std::uint32_t>(c.keep - OffloadHeader::kSize));
    // Offset and value both zero mean that no byte is changed, as in the cases that only shorten
    // the frame.
    if (c.offset || c.value) f[c.offset] = c.value;
    FrameCutter cutter;
    cutter.Load(f);
    std::uint8_t buf[1100];
    EXPECT_FALSE(cutter.Pending()) << c.name;
    EXPECT_EQ(cutter.Next(buf), 0u) << c.name;
  }
  FrameCutter cutter;
  // The frame is a temporary that is gone after this statement, so only Pending, which looks at a
  // count, may be asked afterwards and not Next.
  cutter.Load(TcpFrame(3000, 0, 0x10).bytes);
  EXPECT_FALSE(cutter.Pending()) << "segment size 0";
}

TEST(FrameCutter, APacketLongerThanTheBufferIsSkippedAndTheNextComes) {
  // Cuts into packets of 1052, 1052 and 552 bytes. The first does not fit 600 bytes; the second
  // must then start at payload byte 1000, which shows that the skipped one was counted as taken;
  // the third fits the small buffer.
  const Frame f = TcpFrame(2500, 1000, 0x10);
  FrameCutter cutter;
  cutter.Load(f.bytes);
  std::uint8_t small[600], buf[1100];
  EXPECT_EQ(cutter.Next(small), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(cutter.Next(buf), 1052u);
  EXPECT_EQ(Get32(buf + 24), 0xfffff000u + 1000);
  EXPECT_EQ(cutter.Next(small), 552u);
  EXPECT_FALSE(cutter.Pending());
}

// The packets an offloading stack's segment of `payload` bytes stands for,
// as the cutter makes them.
std::vector<std::vector<std::uint8_t>> Segments(std::size_t payload, std::uint16_t mss, std::uint8_t flags) {
  const Frame f = TcpFrame(payload, mss, flags);
  FrameCutter cutter;
  cutter.Load(f.bytes);
  std::vector<std::vector<std::uint8_t>> out;
  // Holds segments of up to 1048 bytes. A larger `mss` would make Next return SIZE_MAX, which must
  // not be used as a length in the loop below.
  std::uint8_t buf[1100];
  while (cutter.Pending()) out.emplace_back(buf, buf + cutter.Next(buf));
  return out;
}

// Both checksums of an IPv4 TCP packet made right again after a change.
void Reseal(std::vector<std::uint8_t>& p) {
  // The length comes first because both checksums cover it, the TCP one through the pseudo-header;
  // changes that resize the packet rely on this.
  Put16(p.data() + 2, static_cast<std::uint32_t>(p.size()));
  const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
  // The field lies within the bytes summed, so it has to be zero while its new value is worked
  // out. The same goes for the TCP checksum below.
  Put16(p.data() + 10, 0);
  Put16(p.data() + 10, Reference(std::span<const std::uint8_t>(p).first(ihl)));
  std::uint32_t sum = 6 + static_cast<std::uint32_t>(p.size() - ihl);
  for (int i = 12; i < 20; i += 2) sum += Get16(p.data() + i);
  Put16(p.data() + ihl + 16, 0);
  Put16(p.data() + ihl + 16, Reference(std::span<const std::uint8_t>(p).subspan(ihl), sum));
}

// The frames the joiner makes of `packets`, each as a device reads it.
std::vector<std::vector<std::uint8_t>> Join(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  std::vector<std::vector<std::uint8_t>> frames;
  FrameJoiner joiner;
  for (std::size_t at = 0; at < spans.size();) {
    const std::size_t n = joiner.Join(std::span(spans).subspan(at));
    EXPECT_GE(n, 1u);
    // EXPECT_GE records the failure but does not stop, and a joiner that took nothing would keep
    // this loop going for ever.
    if (n == 0) break;
    std::vector<std::uint8_t> f(OffloadHeader::kSize);
    std::memcpy(f.data(), &joiner.Header(), OffloadHeader::kSize);
    // The pieces are copied out before the next Join, which reuses the joiner's own storage for
    // headers and pieces.
    for (const auto& piece : joiner.Pieces()) f.insert(f.end(), piece.begin(), piece.end());
    frames.push_back(std::move(f));
    at += n;
  }
  return frames;
}

TEST(FrameJoiner, JoinsRunsThatCutBackIntoTheSamePackets) {
  // Two cases meet a limit. 50000 bytes in 500 make 100 packets, split at 64 per frame. 60 packets
  // of 1048 and 10 more make 70: 62 of them take 52 + 64976 = 65028 bytes, and one more would pass
  // 65535.
  struct Case {
    std::size_t payload;
    std::uint16_t mss;
    std::uint8_t flags;
    std::vector<std::size_t> frames;  // packets per frame
    std::size_t more = 0;             // packets that carry on after the segment's
  } cases[] = {
      {3000, 1000, 0x10, {3}},
      {2501, 1000, 0x18, {3}},        // a short last packet, PSH on it
      {1000, 1000, 0x10, {1}},
      {50000, 500, 0x10, {64, 36}},   // packets per frame
      {62880, 1048, 0x10, {62, 8}, 10},  // bytes per frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes in " << c.mss);
    auto packets = Segments(c.payload, c.mss, c.flags);
    const std::size_t cut = packets.size();
    for (std::size_t i = 0; i < c.more; ++i) {
      // One segment holds at most 64 KiB: the next goes on where it ends.
      auto p = packets[i];
      // The copy continues both counters: for the first one, 0xfffe + 60 keeps its low 16 bits,
      // 0x003a, and the sequence number moves on by the whole payload. Without either the run
      // would end here for the wrong reason.
      Put16(p.data() + 4, Get16(p.data() + 4) + cut);
      const std::uint32_t seq = Get32(p.data() + 24) + static_cast<std::uint32_t>(c.payload);
      Put16(p.data() + 24, seq >> 16);
      Put16(p.data() + 26, seq);
      Reseal(p);
      packets.push_back(std::move(p));
    }
    const auto frames = Join(packets);
    ASSERT_EQ(frames.size(), c.frames.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      OffloadHeader h;
      std::memcpy(&h, frames[i].data(), OffloadHeader::kSize);
      if (c.frames[i] == 1) {
        EXPECT_EQ(h.flags | h.gso_type, 0) << "a lone packet asks for nothing";
      } else {
        EXPECT_EQ(h.flags, OffloadHeader::kNeedsChecksum);
        EXPECT_EQ(h.gso_type, OffloadHeader::kGsoTcpV4);
        EXPECT_EQ(h.gso_size, c.mss);
        EXPECT_EQ(h.hdr_len, 52);
        EXPECT_LE(frames[i].size() - OffloadHeader::kSize, FrameJoiner::kMaxFrame);
      }
      FrameCutter cutter;
      cutter.Load(frames[i]);
      std::uint8_t buf[1100];
      // `k` runs on across frames while `j` starts again in each, so the packets must come back in
      // their first order with none missing or repeated.
      for (std::size_t j = 0; j < c.frames[i]; ++j, ++k) {
        const std::size_t n = cutter.Next(buf);
        ASSERT_LT(k, packets.size());
        // Comparing whole packets covers the identifiers, flags and both checksums as well as the
        // payload.
        EXPECT_TRUE(n == packets[k].size() && std::memcmp(buf, packets[k].data(), n) == 0) << "packet " << k;
      }
      EXPECT_FALSE(cutter.Pending());
    }
    EXPECT_EQ(k, packets.size());
  }
}

TEST(FrameJoiner, ARunEndsAtAPacketThatDoesNotFollow) {
  using Packets = std::vector<std::vector<std::uint8_t>>;
  // Indexes count from the IPv4 header: 20 to 39 are the fixed TCP header (33 its flags), 40 to 51
  // the options, and the payload starts at 52. A result of 2 means the changed third packet was
  // refused, or that the changed second one was taken as the last of its run.
  struct Case {
    const char* name;
    std::function<void(Packets&)> change;  // of the third of four packets, unless it says otherwise
    std::size_t joined;                    // packets in the first frame
    // Checksums are made right after the change so that the changed field itself ends the run. The
    // two cases about failing checksums turn this off.
    bool reseal = true;
  } cases[] = {
      {"another port", [](Packets& p) { p[2][23]++; }, 2},
      {"a gap in the sequence", [](Packets& p) { p[2][27]++; }, 2},
      {"another acknowledgement", [](Packets& p) { p[2][31]++; }, 2},
      {"another window", [](Packets& p) { p[2][35]++; }, 2},
      {"another timestamp", [](Packets& p) { p[2][44]++; }, 2},
      {"another TTL", [](Packets& p) { p[2][8]--; }, 2},
      {"another TOS", [](Packets& p) { p[2][1] = 2; }, 2},
      {"FIN", [](Packets& p) { p[2][33] |= 0x01; }, 2},
      {"SYN", [](Packets& p) { p[2][33] |= 0x02; }, 2},
      {"RST", [](Packets& p) { p[2][33] |= 0x04; }, 2},
      {"URG", [](Packets& p) { p[2][33] |= 0x20; }, 2},
      {"ECE", [](Packets& p) { p[2][33] |= 0x40; }, 2},
      {"CWR", [](Packets& p) { p[2][33] |= 0x80; }, 2},
      {"no payload", [](Packets& p) { p[2].resize(52); }, 2},
      {"a longer payload", [](Packets& p) { p[2].push_back(0); }, 2},
      {"a fragment", [](Packets& p) { p[2][6] |= 0x20; }, 2},
      {"IPv4 options", [](Packets& p) { p[2][0] = 0x46; }, 2},
      {"a TCP checksum that fails", [](Packets& p) { p[2][60] ^= 1; }, 2, false},
      {"an IPv4 checksum that fails", [](Packets& p) { p[2][10] ^= 1; }, 2, false},
      {"PSH ends the run", [](Packets& p) { p[1][33] |= 0x08; }, 2},
      {"a short packet ends the run", [](Packets& p) { p[1].resize(p[1].size() - 10); }, 2},
      {"a first packet with FIN goes alone", [](Packets& p) { p[0][33] |= 0x01; }, 1},
      {"identifiers that stay with don't-fragment",
       [](Packets& p) {
         for (auto& q : p) q[4] = q[5] = 7;
       },
       4},
      {"an identifier out of step without don't-fragment",
       [](Packets& p) {
         // Clears don't-fragment, which makes the identifiers count. The third packet has wrapped
         // to 0 and becomes 3, so it no longer follows 0xffff.
         for (auto& q : p) q[6] = 0;
         p[2][5] += 3;
       },
       2},
      {"identifiers in step without don't-fragment",
       [](Packets& p) {
         // The identifiers run 0xfffe, 0xffff, 0, 1, so a step across the wrap must still count as
         // one up.
         for (auto& q : p) q[6] = 0;
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = Segments(4000, 1000, 0x10);
    ASSERT_EQ(packets.size(), 4u);
    c.change(packets);
    if (c.reseal)
      for (auto& p : packets) Reseal(p);
    // Taken only after the changes, since growing a packet may move its bytes and leave an earlier
    // span dangling.
    std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
    FrameJoiner joiner;
    EXPECT_EQ(joiner.Join(spans), c.joined);
    if (c.joined == 1) {
      EXPECT_EQ(joiner.Header().gso_type, OffloadHeader::kGsoNone);
      ASSERT_EQ(joiner.Pieces().size(), 1u);
      // Comparing addresses, not contents, shows that a lone packet is passed on without a copy.
      EXPECT_EQ(joiner.Pieces()[0].data(), packets[0].data()) << "the packet as it is";
    }
  }
}

}  // namespace
}  // namespace tarnvex::netif
