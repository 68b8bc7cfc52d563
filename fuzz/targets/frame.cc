// Protocol frames as a peer sends them: a byte stream of length-prefixed
// payloads, each the canonical CBOR of a handshake record. The first byte
// sets how many bytes each read of the stream returns, so frames are also
// read across short reads.
//   - a frame read from the stream, written again, reads back identical;
//   - a payload accepted as a session hello, a proof set or a finish
//     message round-trips through the record codec.
// An input counts as accepted when a frame's record decodes.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "internal/identity/proof.h"
#include "internal/protocol/frame.h"
#include "internal/tunnel/session.h"

using namespace tarnvex;

namespace {

// A stream over a fixed buffer that hands out at most `chunk` bytes a read
// and collects what is written.
class MemoryStream final : public protocol::Stream {
 public:
  MemoryStream(std::span<const std::uint8_t> in, std::size_t chunk) : in_(in), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), in_.size(), chunk_});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), chunk_);
    out_.insert(out_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  const std::vector<std::uint8_t>& Written() const { return out_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
  std::vector<std::uint8_t> out_;
};

// True when the payload decodes as a T (which then round-trips).
template <class T>
bool Decode(std::span<const std::uint8_t> payload) {
  T record{};
  if (!codec::Unmarshal(payload, record)) return false;
  TV_FUZZ_CBOR_ROUND_TRIP(record);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::size_t chunk = in.selector == 0 ? 1 << 20 : in.selector;
  MemoryStream stream(in.rest, chunk);
  for (int frames = 0; frames < 8; ++frames) {
    auto payload = protocol::ReadFrame(stream);
    if (!payload) break;
    TV_FUZZ_CHECK(!payload->empty() && payload->size() <= protocol::kMaxFrame);

    MemoryStream echo({}, chunk);
    auto wrote = protocol::WriteFrame(echo, *payload);
    TV_FUZZ_CHECK(wrote.has_value(), fuzz::Why(wrote));
    MemoryStream back(echo.Written(), chunk);
    auto again = protocol::ReadFrame(back);
    TV_FUZZ_CHECK(again.has_value() && *again == *payload, fuzz::Why(again));

    // A frame counts as accepted only when its record decodes.
    const bool hello = Decode<vpn::Hello>(*payload);
    const bool proofs = Decode<identity::ProofSet>(*payload);
    const bool text = Decode<std::string>(*payload);
    if (hello || proofs || text) fuzz::NoteAccepted();
  }
  return 0;
}
