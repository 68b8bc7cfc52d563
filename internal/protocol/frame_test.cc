/*
 * Exercises framing together with the record codec, mostly over in-memory streams whose short
 * reads, short writes and errors are under the test's control. A small one-field record is the
 * payload throughout, so expected bytes can be worked out by hand. One test uses a real socket
 * pair to cover partial writes at the size limit, and the last feeds damaged frames to the reader.
 */
#include "internal/protocol/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

namespace tarnvex::protocol {
namespace {

struct Blob {
  codec::Bytes data;
  friend bool operator==(const Blob&, const Blob&) = default;
  static codec::FieldList Fields() { return {codec::Field<&Blob::data>("data", 1)}; }
};

// {1: h'...'} of exactly `total` encoded bytes (total > 260).
Blob BlobOfSize(std::size_t total) {
  Blob b;
  // The overhead is 1 + 1 + 3 = 5 bytes, so a total of 65536 needs 65531 data bytes. The 3-byte
  // head applies to lengths from 256 to 65535, hence the lower limit on the total.
  b.data.emplace(total - 5, 0x5a);  // map head, key, byte-string head of 3 bytes
  return b;
}

// An in-memory stream: reads come from `in`, writes go to `out`, at most
// `max_write` bytes per call (0 accepts nothing).
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> in = {}, std::size_t max_write = SIZE_MAX)
      : in_(std::move(in)), max_write_(max_write) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Once the input is used up this returns 0 bytes without an error, which the frame reader
    // reports as EOF.
    std::size_t n = std::min(buf.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    // Checked before anything is accepted, so a failing write leaves the output unchanged.
    if (write_error_) return errors::Fail(*write_error_);
    std::size_t n = std::min(buf.size(), max_write_);
    out_.insert(out_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::size_t Consumed() const { return pos_; }
  const std::vector<std::uint8_t>& Out() const { return out_; }
  std::optional<Error> write_error_;

 private:
  std::vector<std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t max_write_;
};

// Passes writes on in pieces of 1 to 7 bytes.
class ChunkyStream : public Stream {
 public:
  explicit ChunkyStream(Stream& inner) : inner_(inner) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_.Read(buf); }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    ++writes;
    // The minimum keeps first() within the buffer when fewer bytes remain than were drawn. The
    // generator's fixed seed makes the piece sizes repeat from run to run.
    return inner_.Write(buf.first(std::min<std::size_t>(buf.size(), 1 + rng_() % 7)));
  }
  int writes = 0;

 private:
  Stream& inner_;
  std::mt19937 rng_{7};
};

std::vector<std::uint8_t> Header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(Frame, LargestFrameOverSocketInSmallWrites) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Blob sent = BlobOfSize(kMaxFrame);
  // Confirms the helper's arithmetic, so that the test really runs at the limit.
  ASSERT_EQ(codec::Marshal(sent)->size(), kMaxFrame);
  Result<void> write_result;
  int writes = 0;
  // Writing needs its own thread: the frame may exceed what the socket buffers, and the writer
  // would then block until the other end reads.
  std::thread writer([&] {
    FdStream fd(fds[0]);
    ChunkyStream chunky(fd);
    write_result = Write(chunky, sent);
    writes = chunky.writes;
  });
  FdStream reader(fds[1]);
  Blob got;
  auto r = Read(reader, got);
  // Joining makes the writer's results readable here and ends its use of the descriptor before the
  // close. The assertions wait until after it, because returning early with a joinable thread
  // would terminate the program.
  writer.join();
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(write_result) << write_result.error().Message();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(got, sent);
  // 65540 bytes in pieces of at most 7 take at least 9363 writes, and the integer division gives
  // 9362, so the bound holds for whatever sizes are drawn.
  EXPECT_GT(writes, (65536 + 4) / 7);
}

TEST(Frame, WireLayout) {
  MemoryStream s;
  ASSERT_TRUE(Write(s, Blob{std::vector<std::uint8_t>{1}}));
  // Length 4, then a1 for a map with one pair, 01 for the key, 41 for a one-byte string and 01 for
  // its content.
  EXPECT_EQ(codec::HexEncode(s.Out()),
            "00000004"
            "a1014101");
}

TEST(Frame, BadSizesRefusedWithoutFurtherRead) {
  // Zero, the first size above the limit, and the largest value the header can carry.
  for (std::uint32_t n : {0u, 65537u, 0xffffffffu}) {
    auto in = Header(n);
    // Spare bytes follow the header, so reading past it would show up in Consumed().
    in.resize(in.size() + 16, 0xa0);
    MemoryStream s(in);
    Blob b;
    auto r = Read(s, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid protocol frame size " + std::to_string(n));
    EXPECT_EQ(s.Consumed(), 4u);
  }
}

TEST(Frame, ReadFaults) {
  auto valid = Header(4);
  for (int b : {0xa1, 0x01, 0x41, 0x01}) valid.push_back(static_cast<std::uint8_t>(b));
  // Here the length matches the bytes present, so framing succeeds and the decoder is what rejects
  // the extra byte. That is why its case has no "read frame" prefix and no cause.
  auto stray = Header(5);
  for (int b : {0xa1, 0x01, 0x41, 0x01, 0x00}) stray.push_back(static_cast<std::uint8_t>(b));
  // Input ending exactly where a part should begin gives EOF; ending inside one, such as 2 of 4
  // header bytes, gives unexpected EOF.
  struct Case {
    std::vector<std::uint8_t> in;
    std::string err;
    const Error* cause;
  } cases[] = {
      {{}, "read frame header: EOF", &ErrEOF()},
      {{0, 0}, "read frame header: unexpected EOF", &ErrUnexpectedEOF()},
      {std::vector<std::uint8_t>(valid.begin(), valid.begin() + 4), "read frame payload: EOF",
       &ErrEOF()},
      {std::vector<std::uint8_t>(valid.begin(), valid.end() - 1),
       "read frame payload: unexpected EOF", &ErrUnexpectedEOF()},
      {stray, "decode strict CBOR: 1 trailing bytes after the CBOR data item", nullptr},
  };
  for (const auto& c : cases) {
    MemoryStream s(c.in);
    Blob b;
    auto r = Read(s, b);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
    if (c.cause) {
      EXPECT_TRUE(errors::Is(r.error(), *c.cause)) << c.err;
    }
  }
  // The same bytes uncut are accepted, which ties the failures above to the cuts.
  MemoryStream s(valid);
  Blob b;
  ASSERT_TRUE(Read(s, b));
  EXPECT_EQ(b.data, std::vector<std::uint8_t>{1});
}

TEST(Frame, WriteFaults) {
  // Accepts zero bytes without reporting an error; the writer has to turn that into a short write
  // instead of retrying forever.
  MemoryStream stuck({}, 0);
  auto r = Write(stuck, Blob{std::vector<std::uint8_t>{1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write frame header: short write");
  EXPECT_TRUE(errors::Is(r.error(), ErrShortWrite()));

  MemoryStream broken;
  broken.write_error_ = errors::FromErrno(EPIPE);
  r = Write(broken, Blob{std::vector<std::uint8_t>{1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write frame header: " + errors::FromErrno(EPIPE).Message());

  // A payload the stream refuses after the header went out.
  class HeaderOnly : public MemoryStream {
   public:
    Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
      // Takes exactly the four header bytes, however they are split, then accepts nothing, so the
      // failure falls in the payload step.
      if (Out().size() >= 4) return std::size_t{0};
      return MemoryStream::Write(buf.first(std::min<std::size_t>(buf.size(), 4 - Out().size())));
    }
  } header_only;
  r = Write(header_only, Blob{std::vector<std::uint8_t>{1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write frame payload: short write");

  // The encoder's own bound comes back unchanged and nothing is written.
  MemoryStream s;
  // One byte over the limit stops in the encoder, before WriteFrame runs, hence the encoder's
  // wording and the empty output.
  r = Write(s, BlobOfSize(kMaxFrame + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "encoded document is 65537 bytes, maximum is 65536");
  EXPECT_TRUE(s.Out().empty());
}

// Mutated frames give a clean error or a record that frames again.
TEST(Frame, MutationRobustness) {
  MemoryStream out;
  ASSERT_TRUE(Write(out, Blob{std::vector<std::uint8_t>(40, 7)}));
  std::mt19937 rng(99);
  for (int round = 0; round < 5000; ++round) {
    auto d = out.Out();
    // The limit is drawn again on each pass, giving one to three changes per round.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
      std::size_t at = rng() % d.size();
      if (rng() % 3 == 0) {
        d.resize(at);
        // An empty buffer has to end the loop, since the next pass would take a remainder by zero.
        if (d.empty()) break;
      } else {
        d[at] = static_cast<std::uint8_t>(rng());
      }
    }
    MemoryStream in(d);
    Blob b;
    // A read error is an accepted outcome; only records that decode go through the second round
    // trip.
    if (Read(in, b)) {
      MemoryStream again;
      ASSERT_TRUE(Write(again, b));
      MemoryStream back(again.Out());
      Blob b2;
      ASSERT_TRUE(Read(back, b2));
      EXPECT_EQ(b2, b);
    }
  }
}

}  // namespace
}  // namespace tarnvex::protocol
