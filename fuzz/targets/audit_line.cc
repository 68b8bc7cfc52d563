// Audit log lines as a verifier reads them.
//   - an entry that decodes and verifies under the key it names keeps
//     verifying after a JSON round trip.
#include <optional>

#include "fuzz/fuzz.h"
#include "internal/audit/audit.h"
#include "internal/codec/encoding.h"

using namespace tarnvex;

namespace {

std::optional<std::vector<std::uint8_t>> Unpadded(std::string_view s) {
  if (s.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(s);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto r = codec::Base64Decode(padded);
  if (!r) return std::nullopt;
  return *r;
}

void CheckLine(std::string_view line) {
  audit::Entry e;
  if (!codec::DecodeJSON(line, e)) return;
  auto key = Unpadded(e.PublicKey);
  auto previous = codec::HexDecode(e.PreviousHash);
  if (!key || !previous) return;
  if (!audit::verifyEntry(e.Sequence, *key, *previous, e)) return;
  fuzz::NoteAccepted();
  auto json = codec::EncodeJSON(e);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  audit::Entry again;
  TV_FUZZ_CHECK(codec::DecodeJSON(*json, again).has_value(), *json);
  auto verified = audit::verifyEntry(again.Sequence, *key, *previous, again);
  TV_FUZZ_CHECK(verified.has_value(), fuzz::Why(verified) + ": " + *json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckLine(fuzz::AsText(data, size));
  return 0;
}
