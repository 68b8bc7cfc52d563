// Mutated channel frames and server records: the frame reader and the
// decoders of what a peer or a record file holds give a clean refusal or a
// valid value, never a crash (run under ASan/UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/codec/mutate_testing.h"
#include "internal/codec/record.h"
#include "internal/enrollment/invitation_channel.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using testing::Client;
using testing::Server;

// Bytes handed out in pieces of random size.
class ChoppedStream final : public protocol::Stream {
 public:
  // The generator is held by reference and shared with Mutate, so one seed fixes both the edits
  // and the piece sizes of a whole run.
  ChoppedStream(std::string data, std::mt19937& rng) : data_(std::move(data)), rng_(rng) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // A piece is 1 to 9000 bytes, cut to the buffer and to what is left. With 100 bytes left and a
    // draw of 5000, a large buffer gets 100. The next call returns 0, the end of the input.
    std::size_t n = std::min({buf.size(), data_.size() - at_, 1 + rng_() % 9000});
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override { return buf.size(); }

 private:
  std::string data_;
  std::size_t at_ = 0;
  std::mt19937& rng_;
};

std::string Mutate(std::string s, std::mt19937& rng) {
  // The NUL piece is built with an explicit length because a plain "\0" literal would convert to
  // an empty string.
  static const codec::testing::MutationStyle style{
      .pieces = {"\n", "\"", "{", "}", "[", "]", ",", ":", "null", "true", "-0", "1e400", "\\u0000",
                 "\\udc00", "\xc0\x80", std::string(1, '\0')},
      .max_edits = 4,
      .max_erase = 64,
      .max_copy = 128};
  return codec::testing::Mutate(std::move(s), rng, style);
}

TEST(InvitationRobustness, MutatedFramesAndRecords) {
  InvitationHello hello;
  hello.server = Server().bundle;
  hello.challenge = std::string(64, 'a');
  InvitationCall call;
  call.id = "0123456789abcdef0123456789abcdef";
  call.operation = "resources";
  call.network_id = std::string(testing::kNetworkID);
  call.request.client = Client().bundle;
  InvitationResult result;
  result.state = "policy";
  result.error_code = "worker-failed";
  InvitationRecord record;
  record.invitation.id = call.id;
  record.invitation.server = Server().bundle;
  record.state = "approved";
  // One newline-ended frame of each kind, in the order in which the loop reads them back.
  const std::string frames = *codec::EncodeJSON(hello) + "\n" + *codec::EncodeJSON(call) + "\n" +
                             *codec::EncodeJSON(result) + "\n";
  const std::string record_json = *codec::EncodeJSON(record);

  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(1214);
  for (int round = 0; round < 1500; ++round) {
    ChoppedStream in(Mutate(frames, rng), rng);
    InvitationFrameReader reader(in);
    InvitationHello h;
    InvitationCall c;
    InvitationResult r;
    // Reading stops at the first refused frame, so the re-encoding check runs just for rounds in
    // which all three frames survived their edits.
    if (reader.Read(h) && reader.Read(c) && reader.Read(r)) {
      // What decodes encodes again.
      EXPECT_TRUE(codec::EncodeJSON(r));
    }
    // The result is dropped on purpose: refusal and acceptance are both fine here. Unknown fields
    // are allowed, as in InvitationService::read, so the same decoding path is exercised.
    InvitationRecord back;
    (void)codec::DecodeJSON(Mutate(record_json, rng), back, {.allow_unknown = true});
  }
}

}  // namespace
}  // namespace tarnvex::vpn
