// Profile runtime configurations (the one file that says how an endpoint
// runs), decoded and validated at the fixed clock of the fuzz fixtures.
//   - an accepted profile's canonical JSON is accepted again and gives an
//     equal profile;
//   - what is derived from it does not change across the round trip: the
//     route policy, the routes for the adapter, the allocation digest and
//     the session lifetime (which is never zero).
#include "fuzz/fixtures.h"
#include "fuzz/fuzz.h"
#include "internal/profile/runtime_config.h"

using namespace tarnvex;
using namespace tarnvex::vpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::Time at = fuzz::kClock;
  auto config = decodeRuntimeConfigAt(fuzz::AsText(data, size), at);
  if (!config) return 0;
  fuzz::NoteAccepted();
  auto json = codec::EncodeJSON(*config);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  auto again = decodeRuntimeConfigAt(*json, at);
  TV_FUZZ_CHECK(again.has_value(), fuzz::Why(again) + ": " + *json);
  TV_FUZZ_CHECK(*again == *config, *json);
  TV_FUZZ_CHECK(again->Policy() == config->Policy());
  TV_FUZZ_CHECK(routePrefixes(*again) == routePrefixes(*config));
  TV_FUZZ_CHECK(policyDigest(*again) == policyDigest(*config));
  TV_FUZZ_CHECK(config->sessionLifetime().count() > 0);
  return 0;
}
