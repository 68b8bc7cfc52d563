// Strict canonical CBOR: the well-formedness pass and record decoding into
// a record of every field kind, identity bundles and secrets, and the signed
// delegation records of the state file. The first byte picks the record.
//   - a document the decoder accepts re-encodes to a document that decodes to
//     an equal value and encodes to the same bytes;
//   - a document a record decoder accepts passes the well-formedness pass.
#include "fuzz/fuzz.h"
#include "fuzz/records.h"
#include "internal/codec/cbor.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/state/state.h"

using namespace tarnvex;

namespace {

template <class T>
void Decode(std::span<const std::uint8_t> doc) {
  T value{};
  if (!codec::Unmarshal(doc, value)) return;
  fuzz::NoteAccepted();
  TV_FUZZ_CHECK(codec::CheckWellFormed(doc).has_value());
  TV_FUZZ_CBOR_ROUND_TRIP(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  (void)codec::CheckWellFormed(in.rest);
  switch (in.selector % 7) {
    case 0: Decode<fuzz::AllKinds>(in.rest); break;
    case 1: Decode<identity::Bundle>(in.rest); break;
    case 2: Decode<identity::Secrets>(in.rest); break;
    case 3: Decode<identity::ProofSet>(in.rest); break;
    case 4: Decode<state::SignedDelegation>(in.rest); break;
    case 5: Decode<state::SignedDelegationRevocation>(in.rest); break;
    case 6: {
      // The decoder with its validation, as peers' bundles are read.
      auto bundle = identity::DecodeBundle(in.rest, codec::Time{});
      if (bundle) {
        fuzz::NoteAccepted();
        auto encoded = identity::EncodeBundle(*bundle);
        TV_FUZZ_CHECK(encoded.has_value(), fuzz::Why(encoded));
        auto again = identity::DecodeBundle(*encoded, codec::Time{});
        TV_FUZZ_CHECK(again.has_value() && *again == *bundle, fuzz::Why(again));
      }
      break;
    }
  }
  return 0;
}
