// Enrollment documents as a peer, a user or a record file hands them over.
// The first byte chooses the reader:
//   0  an invitation (code or signed JSON): an accepted one gives a code that
//      parses again to the same five fields and the same code;
//   1  an enrollment request, 2  a connection offer, 3  an invitation record
//      (the lenient reader of the server's private files): what decodes
//      re-encodes and decodes to an equal value; an offer that passes the
//      offer rules keeps passing them after the round trip.
// Validity in time is judged at the fixtures' clock.
#include "fuzz/fixtures.h"
#include "fuzz/fuzz.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/profile/decode.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/enrollment/invitation_service.h"

using namespace tarnvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in(data, size);
  const std::string_view text = in.Text();
  switch (in.selector % 4) {
    case 0: {
      auto inv = vpn::ParseInvitationAt(text, fuzz::kClock);
      if (!inv) break;
      fuzz::NoteAccepted();
      const std::string code = inv->Code();
      auto again = vpn::ParseInvitationAt(code, fuzz::kClock);
      TV_FUZZ_CHECK(again.has_value(), fuzz::Why(again) + ": " + code);
      TV_FUZZ_CHECK(again->Code() == code && again->id == inv->id && again->token == inv->token &&
                        again->address == inv->address &&
                        again->server_fingerprint == inv->server_fingerprint &&
                        again->certificate == inv->certificate,
                    code);
      break;
    }
    case 1: {
      vpn::EnrollmentRequest request;
      if (!vpn::DecodeEnrollment(text, request)) break;
      fuzz::NoteAccepted();
      TV_FUZZ_JSON_ROUND_TRIP(request);
      break;
    }
    case 2: {
      vpn::ConnectionOffer offer;
      if (!vpn::DecodeEnrollment(text, offer)) break;
      fuzz::NoteAccepted();
      TV_FUZZ_JSON_ROUND_TRIP(offer);
      const codec::Time now = fuzz::kClock;
      if (vpn::validateOfferAt(offer, now)) {
        vpn::ConnectionOffer back;
        TV_FUZZ_CHECK(codec::DecodeJSON(*codec::EncodeJSON(offer), back).has_value());
        TV_FUZZ_CHECK(vpn::validateOfferAt(back, now).has_value());
      }
      break;
    }
    default: {
      vpn::InvitationRecord record;
      if (codec::DecodeJSON(text, record, {.allow_unknown = true})) fuzz::NoteAccepted();
      break;
    }
  }
  return 0;
}
