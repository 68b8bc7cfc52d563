// Route policies and network allocations as profiles and servers hand them
// over. The first byte picks the reader: the standalone policy file, a
// published network policy, or a signed allocation (pinned to the server
// and client it names itself, so that the signature check runs).
//   - an accepted value's canonical JSON is accepted again by the same
//     reader (signatures included) and gives an equal value;
//   - a route policy round-trips through canonical CBOR (the form its hash
//     is taken over);
//   - a policy reversed twice is the policy, and equal policies hash alike.
#include "fuzz/fuzz.h"
#include "internal/identity/bundle.h"
#include "internal/profile/network_access.h"
#include "internal/profile/policy.h"
#include "internal/tunnel/session.h"

using namespace tarnvex;
using namespace tarnvex::vpn;

namespace {

void CheckPolicy(std::string_view text) {
  auto policy = ParsePolicy(text);
  if (!policy) return;
  fuzz::NoteAccepted();
  TV_FUZZ_CHECK(policy->Validate().has_value());
  auto json = codec::EncodeJSON(*policy);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  auto again = ParsePolicy(*json);
  TV_FUZZ_CHECK(again.has_value() && *again == *policy, fuzz::Why(again) + ": " + *json);
  TV_FUZZ_CBOR_ROUND_TRIP(*policy);
  TV_FUZZ_CHECK(reversed(reversed(*policy)) == *policy);
  auto h1 = PolicyHash(*policy), h2 = PolicyHash(*again);
  TV_FUZZ_CHECK(h1.has_value() && h2.has_value() && *h1 == *h2);
}

void CheckSpec(std::string_view text) {
  auto spec = ParseNetworkSpec(text);
  if (!spec) return;
  fuzz::NoteAccepted();
  auto json = codec::EncodeJSON(*spec);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  auto again = ParseNetworkSpec(*json);
  TV_FUZZ_CHECK(again.has_value() && *again == *spec, fuzz::Why(again) + ": " + *json);
}

void CheckAccess(std::string_view text) {
  // The pins the allocation names; a wrong one only ends in a refusal.
  NetworkAccess named;
  if (!codec::DecodeJSON(text, named, {.allow_unknown = true})) return;
  const std::string server = identity::BundleFingerprint(named.server);
  auto access = ParseNetworkAccess(text, server, named.client_fingerprint);
  if (!access) return;
  fuzz::NoteAccepted();
  auto json = codec::EncodeJSON(*access);
  TV_FUZZ_CHECK(json.has_value(), fuzz::Why(json));
  auto again = ParseNetworkAccess(*json, server, named.client_fingerprint);
  TV_FUZZ_CHECK(again.has_value() && *again == *access, fuzz::Why(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  switch (in.selector % 3) {
    case 0: CheckPolicy(in.Text()); break;
    case 1: CheckSpec(in.Text()); break;
    case 2: CheckAccess(in.Text()); break;
  }
  return 0;
}
