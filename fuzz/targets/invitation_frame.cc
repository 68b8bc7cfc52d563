// Invitation-channel frames as a peer sends them: newline-terminated JSON
// read through the channel's 65537-byte buffer. The first byte sets how many
// bytes each read of the stream returns. A frame accepted as a hello, a call
// or a result re-encodes, passes the strict reader again and decodes to an
// equal value.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "internal/enrollment/invitation_channel.h"

using namespace tarnvex;

namespace {

class ChunkStream final : public protocol::Stream {
 public:
  ChunkStream(std::span<const std::uint8_t> in, std::size_t chunk) : in_(in), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), in_.size(), chunk_});
    std::copy_n(in_.begin(), n, buf.begin());
    in_ = in_.subspan(n);
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override { return buf.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t chunk_;
};

// Whether `line` decoded as a T (its round trip then checked).
template <class T>
bool Decode(const std::string& line) {
  T record{};
  if (!vpn::DecodeEnrollment(line, record)) return false;
  auto json = codec::EncodeJSON(record);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  T again{};
  TV_FUZZ_CHECK(vpn::DecodeEnrollment(*json, again).has_value(), *json);
  auto twice = codec::EncodeJSON(again);
  TV_FUZZ_CHECK(twice.has_value() && *twice == *json, *json);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::size_t chunk = in.selector == 0 ? 1 << 20 : in.selector;
  ChunkStream stream(in.rest, chunk);
  vpn::InvitationFrameReader reader(stream);
  bool accepted = false;
  for (int frames = 0; frames < 6; ++frames) {
    auto line = reader.ReadLine();
    if (!line) break;
    TV_FUZZ_CHECK(line->size() <= vpn::kMaxInvitationFrame + 1 &&
                  line->find('\n') == std::string::npos);
    const bool start = Decode<vpn::InvitationStart>(*line);
    const bool hello = Decode<vpn::InvitationHello>(*line);
    const bool call = Decode<vpn::InvitationCall>(*line);
    const bool result = Decode<vpn::InvitationResult>(*line);
    if (start || hello || call || result) accepted = true;
  }
  if (accepted) fuzz::NoteAccepted();
  return 0;
}
