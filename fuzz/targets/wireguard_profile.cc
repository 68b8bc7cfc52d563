// WireGuard profile records as the desktop stores and hands them over.
//   - a profile that decodes strictly and validates re-encodes to JSON that
//     decodes and validates again, with the same device text, public view
//     and route revision;
//   - every key the profile carries is canonical base64: decoding its hex
//     form back gives the same text.
#include "fuzz/fuzz.h"
#include "internal/codec/encoding.h"
#include "internal/wgclient/config.h"

using namespace tarnvex;
using namespace tarnvex::wgclient;

namespace {

void CheckKey(const std::string& text) {
  if (text.empty()) return;
  auto hex = key(text);
  TV_FUZZ_CHECK(hex.has_value() && hex->size() == 64, text);
  auto raw = codec::HexDecode(*hex);
  TV_FUZZ_CHECK(raw.has_value() && codec::Base64Encode(*raw) == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (!codec::ValidateJSON(text)) return 0;
  Config config;
  if (!codec::DecodeJSON(text, config) || !Validate(config)) return 0;
  fuzz::NoteAccepted();

  auto uapi = UAPI(config);
  TV_FUZZ_CHECK(uapi.has_value(), fuzz::Why(uapi));
  const PublicConfig view = Public(config);
  TV_FUZZ_CHECK(view.protocol == kProtocol && view.security == kSecurity);
  TV_FUZZ_CHECK(view.endpoints.size() == config.peers.size() && view.peer_keys.size() == config.peers.size());
  CheckKey(config.private_key);
  for (const Peer& p : config.peers) {
    CheckKey(p.public_key);
    CheckKey(p.preshared_key);
  }

  auto json = codec::EncodeJSON(config);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  Config again;
  auto decoded = codec::DecodeJSON(*json, again);
  TV_FUZZ_CHECK(decoded.has_value(), fuzz::Why(decoded));
  auto valid = Validate(again);
  TV_FUZZ_CHECK(valid.has_value(), fuzz::Why(valid));
  auto json2 = codec::EncodeJSON(again);
  TV_FUZZ_CHECK(json2.has_value() && *json2 == *json, *json);
  auto uapi2 = UAPI(again);
  TV_FUZZ_CHECK(uapi2.has_value() && *uapi2 == *uapi);
  TV_FUZZ_CHECK(RouteRevision(Public(again)) == RouteRevision(view));
  TV_FUZZ_JSON_ROUND_TRIP(view);
  return 0;
}
