// Mutated enrollment requests, connection offers and invitations: each gives
// a clean refusal or a valid value, never a crash (run under ASan/UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/codec/mutate_testing.h"
#include "internal/codec/record.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using testing::Client;
using testing::Message;
using testing::Server;

// Builds one valid signed request, offer and invitation, then feeds damaged copies of their text
// to the three parsers for 400 rounds. A single generator with a fixed seed drives the edits, so
// the order of the Mutate calls decides what every round sees, and adding or moving one changes
// all later inputs. A refusal ends the check of that input, while an accepted value must still
// pass the proof, offer or read-back check made on it.
std::string Mutate(std::string s, std::mt19937& rng) {
  static const codec::testing::MutationStyle style{
      .pieces = {"\"",    "{",  "}",     "[",       "]",       ",", ":",    "null",
                 "0",     "-1", "1e999", "\\u0000", "\\ud800", "%", "%3A",  "&",
                 "=",     "?",  "#",     "/",       ";",       "+", "\xff", "\xe2\x80\xa8",
                 "[::1]", "A"},
      .max_edits = 3,
      .max_erase = 16,
      .max_copy = 32};
  return codec::testing::Mutate(std::move(s), rng, style);
}

TEST(EnrollmentRobustness, MutatedDocuments) {
  // The same instant dates the documents and is handed to the parsers, so the 24-hour expiry
  // cannot lapse or shift while the rounds run.
  const codec::Time now = codec::Time::Now();
  EnrollmentRequest request;
  request.schema = "solvenor.vpn-request/v1";
  request.nonce = "00112233445566778899aabbccddeeff";
  request.client = Client().bundle;
  ASSERT_TRUE(
      identity::SignRecord(request, kEnrollmentRequestDomain, request.client, Client().secrets));
  ConnectionOffer offer;
  offer.policy_endpoint = "203.0.113.10:8443";
  offer.schema = "solvenor.vpn-offer/v2";
  offer.profile = std::string(kOfferProfile);
  // The nonce and the client fingerprint tie the offer to the request above; without both, even an
  // undamaged offer would be refused as meant for another client.
  offer.request_nonce = request.nonce;
  offer.client_fingerprint = BundleFingerprint(Client().bundle);
  offer.server = Server().bundle;
  offer.address = "203.0.113.10:51820";
  offer.client_ip = "10.9.0.2";
  offer.server_ip = "172.16.0.1";
  offer.expires_at = now.Add(std::chrono::hours(24));
  offer.network_access = testing::SharedAccess();
  // Signing comes after the last field is set, because a later change would leave a proof that no
  // longer matches the record.
  ASSERT_TRUE(identity::SignRecord(offer, kOfferDomainV2, Server().bundle, Server().secrets));
  Invitation inv;
  inv.schema = std::string(kInvitationSchema);
  inv.id = "0123456789abcdef0123456789abcdef";
  inv.token = std::string(64, 'e');
  inv.address = "[2001:db8::7]:4433";
  inv.server_fingerprint = BundleFingerprint(Server().bundle);
  inv.certificate = Server().bundle.certificate_der;
  inv.expires_at = now.Add(std::chrono::hours(24));
  inv.server = Server().bundle;
  ASSERT_TRUE(identity::SignRecord(inv, kInvitationDomain, Server().bundle, Server().secrets));

  const std::string request_json = *codec::EncodeJSON(request);
  const std::string offer_json = *codec::EncodeJSON(offer);
  const std::string invitation_json = *codec::EncodeJSON(inv);
  const std::string code = inv.Code();
  const std::string client_fp = BundleFingerprint(Client().bundle);
  const std::string server_fp = BundleFingerprint(Server().bundle);

  std::mt19937 rng(20261214);
  for (int round = 0; round < 400; ++round) {
    auto r = ParseEnrollmentRequestAt(Mutate(request_json, rng), client_fp, now);
    if (r) {
      EXPECT_EQ(Message(identity::VerifyRecord(*r, kEnrollmentRequestDomain, r->client)), "ok");
    }
    auto o = ParseConnectionOfferAt(Mutate(offer_json, rng), server_fp, request, now);
    if (o) {
      EXPECT_EQ(Message(validateOfferAt(*o, now)), "ok");
    }
    // An invitation can be read from its JSON or from its compact code, so both serve as seeds.
    // With the request and the offer that makes four damaged documents a round, 1600 in all.
    for (const std::string* seed : {&invitation_json, &code}) {
      auto i = ParseInvitationAt(Mutate(*seed, rng), now);
      if (!i) continue;
      // What was accepted reads back the same from its own code.
      auto again = ParseInvitationAt(i->Code(), now);
      // Fatal on failure, since the next line dereferences the result.
      ASSERT_TRUE(again) << Message(again) << "\n" << i->Code();
      EXPECT_EQ(again->Code(), i->Code());
      EXPECT_TRUE(identity::ValidHex(i->id, 16));
    }
  }
}

}  // namespace
}  // namespace tarnvex::vpn
