// Signed update channel documents: the envelope, the channel it carries and
// the release manifest that vouches for it (signed with a fixed fuzzing
// key). The first byte picks the runtime or the client channel.
//   - an accepted channel names the expected schema and platform, a
//     sequence the manifest vouches for, a 32-byte SHA-256, a size in
//     bounds and a download URL on the update host;
//   - the channel round-trips through JSON.
#include "fuzz/fixtures.h"
#include "fuzz/fuzz.h"
#include "internal/accessupdate/accessupdate.h"
#include "internal/codec/encoding.h"

using namespace tarnvex;
using namespace tarnvex::accessupdate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string pem = fuzz::ReleasePublicKeyPEM();
  const fuzz::Input in(data, size);
  const bool runtime = in.selector % 2 == 0;
  auto channel = verifyScoped(in.Text(), "windows", "amd64", 0, runtime, pem, kRuntimeComponent, kRuntimeSchema);
  if (!channel) return 0;
  fuzz::NoteAccepted();
  TV_FUZZ_CHECK(channel->schema == kRuntimeSchema && channel->goos == "windows" && channel->goarch == "amd64");
  TV_FUZZ_CHECK(channel->sequence >= 1);
  auto digest = codec::HexDecode(channel->sha256);
  TV_FUZZ_CHECK(digest.has_value() && digest->size() == 32);
  TV_FUZZ_CHECK(channel->size >= 1 && channel->size <= kMaxChannelSize);
  TV_FUZZ_CHECK(AllowedURL(channel->url).has_value(), channel->url);
  TV_FUZZ_CHECK(!ArtifactName(channel->kind, channel->goos).empty());
  TV_FUZZ_JSON_ROUND_TRIP(*channel);
  return 0;
}
