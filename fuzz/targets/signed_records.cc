// Server-signed records a client pulls: policy releases and resource
// catalogues (signed allocations are in route_policy). The first byte picks
// the record. Each is verified against the server, client and network it
// names itself, so that the signature checks run on every input.
//   - a record that decodes strictly round-trips through JSON (they travel
//     as JSON only: their CBOR form keeps times to the second);
//   - a record that verifies still verifies after the round trip: the
//     signature covers the canonical form, whatever the input's spelling.
#include "fuzz/fuzz.h"
#include "internal/identity/bundle.h"
#include "internal/profile/decode.h"
#include "internal/profile/policy_release.h"
#include "internal/profile/resource_catalog.h"

using namespace tarnvex;
using namespace tarnvex::vpn;

namespace {

template <class R, class Verify>
void Check(std::string_view text, Verify verify) {
  R record;
  if (!DecodeEnrollment(text, record)) return;
  TV_FUZZ_JSON_ROUND_TRIP(record);
  if (!verify(record)) return;
  fuzz::NoteAccepted();
  auto json = codec::EncodeJSON(record);
  R again;
  TV_FUZZ_CHECK(json.has_value() && DecodeEnrollment(*json, again).has_value());
  auto verified = verify(again);
  TV_FUZZ_CHECK(verified.has_value(), fuzz::Why(verified));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  switch (in.selector % 2) {
    case 0:
      Check<PolicyRelease>(in.Text(), [](const PolicyRelease& r) {
        return r.Verify(identity::BundleFingerprint(r.server), r.client_fingerprint, r.network_id);
      });
      break;
    case 1:
      Check<ResourceCatalog>(in.Text(), [](const ResourceCatalog& c) {
        return c.Verify(identity::BundleFingerprint(c.server), c.client_fingerprint, c.network_id);
      });
      break;
  }
  return 0;
}
