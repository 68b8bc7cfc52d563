// The invitation service on its own: records and their privacy, claims
// through every state, offer renewal and the published-file reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/accounts.h"
#include "internal/platform/security.h"
#include "internal/platform/testing.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/enrollment/resource_pull.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::InvitationFixture;
using testing::Message;
using testing::Server;

class InvitationServiceTest : public InvitationFixture {};

// One record is driven by hand through the states. WriteRecord stands in for the administration,
// and RecordBytes snapshots show whether a claim rewrote the file. The order matters, because
// later steps reuse the bound record that the first successful claim produced.
TEST_F(InvitationServiceTest, ClaimsThroughTheirStates) {
  auto s = Open(false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(fs::is_directory(server_dir_ + "/invitations"));
  InvitationRecord record{MakeInvitation(), "issued", {}, {}, codec::Time::Now()};
  WriteRecord(*s, record);
  const std::string unbound = RecordBytes(*s);

  // This token differs from kToken in its last character alone, so a comparison that stopped early
  // would accept it. The check needs a kToken that does not already end in '0'.
  std::string one_digit = kToken;
  one_digit.back() = '0';
  const std::string invalid = "invitation expired or invalid";
  EXPECT_EQ(Message(s->Claim(kID, one_digit, request_)), invalid);
  // The right token with two extra characters must fail too, so a prefix match is not enough. The
  // wrong, overlong and empty tokens get the same message, which does not tell the caller what was
  // wrong.
  EXPECT_EQ(Message(s->Claim(kID, std::string(kToken) + "00", request_)), invalid);
  EXPECT_EQ(Message(s->Claim(kID, "", request_)), invalid);
  EXPECT_EQ(RecordBytes(*s), unbound);

  // A request that does not verify by itself is refused before the record.
  EnrollmentRequest forged = request_;
  forged.nonce = "ffeeddccbbaa99887766554433221100";
  EXPECT_FALSE(s->Claim(kID, kToken, forged));
  EXPECT_EQ(RecordBytes(*s), unbound);

  // The first valid claim binds the request to the record and moves it from "issued" to "pending".
  // No offer comes back yet, since that needs approval.
  auto claimed = s->Claim(kID, kToken, request_);
  ASSERT_TRUE(claimed) << Message(claimed);
  EXPECT_EQ(claimed->state, "pending");
  EXPECT_FALSE(claimed->offer);
  // The record is read back to show that the binding was stored, not just returned. An offset of 0
  // means the update time was written in UTC.
  InvitationRecord bound = Record(*s);
  EXPECT_EQ(bound.state, "pending");
  ASSERT_TRUE(bound.request);
  EXPECT_EQ(*bound.request, request_);
  EXPECT_EQ(bound.updated_at.Offset(), 0);
  EXPECT_GT(fs::file_size(server_dir_ + "/invitations/audit.jsonl"), 0u);
  const std::string pending = RecordBytes(*s);

  // The bound request identifies the claimant; the token is not needed.
  auto again = s->Claim(kID, "", request_);
  ASSERT_TRUE(again) << Message(again);
  EXPECT_EQ(again->state, "pending");
  EXPECT_EQ(RecordBytes(*s), pending);
  // A newly made request from client_dir_ differs from the stored one, so even the correct token
  // cannot replace the binding. A client has to keep its original request and repeat that one.
  auto renewed_nonce = NewEnrollmentRequest(client_dir_, "file", "office");
  ASSERT_TRUE(renewed_nonce);
  EXPECT_EQ(Message(s->Claim(kID, kToken, *renewed_nonce)),
            "invitation already consumed by another identity");

  // The administration's states pass through; approval hands out the offer.
  bound.state = "activating";
  WriteRecord(*s, bound);
  EXPECT_EQ(s->Claim(kID, "", request_)->state, "activating");
  // With the state set to "approved" but no offer stored, the claim must fail instead of returning
  // an approval that has nothing to connect with.
  bound.state = "approved";
  WriteRecord(*s, bound);
  EXPECT_EQ(Message(s->Claim(kID, "", request_)), "approved invitation has no bound offer");
  // The offer is issued for the same request_ that the record is bound to. The claim then returns
  // it unchanged, and handing it out does not rewrite the record.
  auto offer = IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2", request_,
                                    "10.9.0.1");
  ASSERT_TRUE(offer) << Message(offer);
  bound.offer = *offer;
  WriteRecord(*s, bound);
  const std::string approved = RecordBytes(*s);
  auto result = s->Claim(kID, "", request_);
  ASSERT_TRUE(result) << Message(result);
  EXPECT_EQ(result->state, "approved");
  ASSERT_TRUE(result->offer);
  EXPECT_EQ(*result->offer, *offer);
  EXPECT_EQ(RecordBytes(*s), approved);

  // The bound record still carries its offer here, so these two final states must win over a
  // stored offer.
  for (const char* final_state : {"revoked", "rejected"}) {
    bound.state = final_state;
    WriteRecord(*s, bound);
    EXPECT_EQ(Message(s->Claim(kID, "", request_)), "invitation revoked or rejected");
  }
  // Binding does not stop the clock: a pending record whose invitation ended one second ago is
  // refused, although its request matches.
  bound.state = "pending";
  bound.invitation.expires_at = codec::Time::Now().Add(-std::chrono::seconds(1));
  WriteRecord(*s, bound);
  EXPECT_EQ(Message(s->Claim(kID, "", request_)), "pending invitation expired");

  // An unbound record in any administration state is claimable until expiry.
  record.state = "approved";
  // This record never had a request, so the token decides again. Claiming it binds the request and
  // sets the state back to "pending", even though the file said "approved".
  WriteRecord(*s, record);
  EXPECT_EQ(s->Claim(kID, kToken, request_)->state, "pending");
  record.invitation.expires_at = codec::Time::Now().Add(-std::chrono::seconds(1));
  WriteRecord(*s, record);
  // An expired unbound invitation gives the same message as a wrong token, although the token is
  // right here.
  EXPECT_EQ(Message(s->Claim(kID, kToken, request_)), invalid);
}

// The same file is spoiled in one way at a time and repaired in between, so that each refusal has
// a single cause. The read reports a general error where checkInvitationPrivate names the reason.
TEST_F(InvitationServiceTest, RecordFilesAndTheirPrivacy) {
  auto s = Open(false);
  ASSERT_TRUE(s);
  const std::string file = *s->path(kID);
  // The ID becomes part of a file name. An upper-case ID of the right length is refused along with
  // the one that would climb out of the folder.
  EXPECT_EQ(Message(s->path("0123456789ABCDEF0123456789ABCDEF")), "invalid invitation ID");
  EXPECT_EQ(Message(s->path("../etc")), "invalid invitation ID");
  EXPECT_EQ(Message(s->read(kID)), "invitation unavailable");

  InvitationRecord record{MakeInvitation(), "issued", {}, {}, codec::Time::Now()};
  std::string json = *codec::EncodeJSON(record);
  // Inserting at size() - 1 puts the extra member just before the closing brace, which is why the
  // text starts with a comma. A record with a field this code does not know must still be
  // readable.
  json.insert(json.size() - 1, R"(,"note":"kept by the administration")");
  // Without this guard, the unsigned subtractions below would wrap around and ask for an enormous
  // padding string.
  ASSERT_LT(json.size(), 98304u);
  // ASSERT_TRUE returns from the lambda alone, so a failed write is recorded but the test body
  // carries on.
  auto write = [&](const std::string& text) { ASSERT_TRUE(platform::WriteFileAtomic(file, text)); };
  // Trailing spaces are valid JSON whitespace, so the size is the sole difference: 98304 bytes (96
  // KiB) is accepted and 98305 is refused.
  write(json + std::string(98304 - json.size(), ' '));
  EXPECT_EQ(Message(s->read(kID)), "ok");
  write(json + std::string(98305 - json.size(), ' '));
  EXPECT_EQ(Message(s->read(kID)), "untrusted invitation record");

  InvitationRecord other = record;
  // The content is a well-formed record, but its ID disagrees with the file name it is stored
  // under. This keeps one invitation's record from being served as another's.
  other.invitation.id = std::string(32, 'a');
  write(*codec::EncodeJSON(other));
  EXPECT_EQ(Message(s->read(kID)), "invitation record mismatch");

  write(json);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);  // the Administrators group may read
  EXPECT_EQ(Message(s->read(kID)), "untrusted invitation record");
  EXPECT_EQ(Message(checkInvitationPrivate(file)), "invitation accessible by another account");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(Message(checkInvitationPrivate(file)), "ok");

  // The link leads to a file with mode 0600 and valid content, so the link itself must be the
  // reason for the refusal.
  fs::rename(file, base_ + "/elsewhere.json");
  fs::create_symlink(base_ + "/elsewhere.json", file);
  EXPECT_EQ(Message(checkInvitationPrivate(file)), "linked invitation artifact");
  EXPECT_EQ(Message(s->read(kID)), "untrusted invitation record");
  fs::remove(file);

  // An inherit-only entry for another account grants nothing on the folder
  // itself.
  if (platform::testing::IsRoot()) {
    const std::string folder = base_ + "/folder";
    fs::create_directory(folder);
    const std::string user = platform::SidForUid(1000)->String();
    // D:P blocks inheritance from the parent folder, which leaves these two entries. The IO flag
    // on the user's entry makes it inherit-only, while SY, the system account, has full access.
    auto sd = platform::ParseSddl("D:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;" + user + ")");
    ASSERT_TRUE(sd);
    ASSERT_EQ(Message(platform::ApplySecurity(folder, *sd)), "ok");
    EXPECT_EQ(Message(checkInvitationPrivate(folder)), "ok");
  }

  // A record folder others can read is refused at open.
  ASSERT_EQ(::chmod((server_dir_ + "/invitations").c_str(), 0755), 0);
  EXPECT_EQ(Message(InvitationService::Open(server_dir_, "file", false)), "ok");  // re-protected
  // With the last argument true, the service keeps its records in a different folder. A link in
  // that place is refused at open, even though it leads to a real directory.
  const std::string records = server_dir_ + "/control-invitations";
  fs::create_directories(base_ + "/real");
  fs::create_symlink(base_ + "/real", records);
  EXPECT_FALSE(InvitationService::Open(server_dir_, "file", true));
}

// These tests start from an approved record with an expired offer and a release file, then let
// Claim decide whether the offer can be renewed. The record is already bound to request_, so the
// claims pass an empty token.
class RenewalTest : public InvitationFixture {
 protected:
  // An approved record whose offer expired.
  void Approve(InvitationService& s, const ConnectionOffer& offer) {
    InvitationRecord r{MakeInvitation(), "approved", request_, offer, codec::Time::Now()};
    WriteRecord(s, r);
  }
  // One second before the call, so whatever is given this expiry has lapsed by the time it is
  // claimed.
  codec::Time Past() { return codec::Time::Now().Add(-std::chrono::seconds(1)); }
};

TEST_F(RenewalTest, EqualReleaseRenewsOnce) {
  auto s = Open(true);
  ASSERT_TRUE(s);
  Approve(*s, OfferV2(Past()));
  // The release is active and carries the same allocation as the offer, which is what makes the
  // renewal possible.
  Publish(ReleasePath(), Release(kReleaseActive));
  auto renewed = s->Claim(kID, "", request_);
  ASSERT_TRUE(renewed) << Message(renewed);
  EXPECT_EQ(renewed->state, "approved");
  ASSERT_TRUE(renewed->offer);
  // The new expiry is expected about seven days ahead. The service read its clock slightly before
  // this line, so the lower bound allows one minute of drift.
  const auto ahead = renewed->offer->expires_at.ToSystem() - std::chrono::system_clock::now();
  EXPECT_GT(ahead, std::chrono::hours(24 * 7) - std::chrono::minutes(1));
  // The renewed offer must be written back, otherwise the second claim below would renew again and
  // return a different expiry.
  EXPECT_EQ(Record(*s).offer, renewed->offer);

  // Before that expiry the stored offer is returned as it is.
  const std::string stored = RecordBytes(*s);
  auto again = s->Claim(kID, "", request_);
  ASSERT_TRUE(again) << Message(again);
  EXPECT_EQ(again->offer, renewed->offer);
  EXPECT_EQ(RecordBytes(*s), stored);
}

TEST_F(RenewalTest, ExpiryCappedByTheAllocation) {
  auto s = Open(true);
  ASSERT_TRUE(s);
  NetworkSpec spec = testing::Spec();
  // The allocation ends in 30 hours, sooner than the usual seven days, so the renewed offer must
  // end exactly with it. Offer and release share one access, since a difference would be refused
  // as a changed grant.
  spec.valid_until = codec::Time::Now().Add(std::chrono::hours(30));
  const NetworkAccess access = testing::SignedAccess(spec);
  Approve(*s, OfferV2(Past(), access));
  Publish(ReleasePath(), Release(kReleaseActive, access));
  auto renewed = s->Claim(kID, "", request_);
  ASSERT_TRUE(renewed) << Message(renewed);
  EXPECT_EQ(renewed->offer->expires_at, spec.valid_until);
}

// Every case must fail with its own sentinel error and leave the record's bytes as they were, so a
// refused renewal can be tried again later.
TEST_F(RenewalTest, RefusalsLeaveTheRecord) {
  NetworkSpec next = testing::Spec();
  next.revision = 6;
  // The lapsed allocation is used in the offer while the published release carries the default
  // one. Expecting errOfferGrantExpired there shows that expiry is reported ahead of the
  // difference between the two.
  NetworkSpec lapsed = testing::Spec();
  lapsed.valid_until = Past();
  // The offer and publish steps are functions so that they run inside the loop, after the folders
  // are cleared and with fresh times. The control flag chooses how the service is opened, and want
  // points at a sentinel to match.
  struct Case {
    std::string name;
    bool control;
    std::function<ConnectionOffer()> offer;
    std::function<void()> publish;
    const Error* want;
  };
  auto equal = [&] { Publish(ReleasePath(), Release(kReleaseActive)); };
  std::vector<Case> cases = {
      {"version 1", true, [&] { return OfferV1(Past()); }, equal, &errOfferRenewalUnavailable()},
      {"plain service", false, [&] { return OfferV2(Past()); }, equal,
       &errOfferRenewalUnavailable()},
      {"revoked", true, [&] { return OfferV2(Past()); },
       [&] { Publish(ReleasePath(), Release(kReleaseRevoked)); }, &errOfferGrantChanged()},
      {"missing", true, [&] { return OfferV2(Past()); }, [] {}, &errOfferGrantChanged()},
      {"other revision", true, [&] { return OfferV2(Past()); },
       [&] { Publish(ReleasePath(), Release(kReleaseActive, testing::SignedAccess(next))); },
       &errOfferGrantChanged()},
      {"another server's release", true, [&] { return OfferV2(Past()); },
       [&] {
         // The release is signed again with another server's keys and is otherwise the same as the
         // accepted one, so the signer is the sole reason to refuse it.
         PolicyRelease r = Release(kReleaseActive);
         ASSERT_TRUE(r.Sign(testing::OtherServer().bundle, testing::OtherServer().secrets));
         Publish(ReleasePath(), r);
       },
       &errOfferGrantChanged()},
      {"allocation lapsed", true, [&] { return OfferV2(Past(), testing::SignedAccess(lapsed)); },
       equal, &errOfferGrantExpired()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A release left by an earlier case would spoil the "missing" case. Both record folders go,
    // because the cases open the service in both modes, and this must happen before Open sets the
    // folders up again.
    fs::remove_all(server_dir_ + "/policy-delivery");
    fs::remove_all(server_dir_ + "/invitations");
    fs::remove_all(server_dir_ + "/control-invitations");
    auto s = Open(c.control);
    ASSERT_TRUE(s);
    Approve(*s, c.offer());
    c.publish();
    const std::string before = RecordBytes(*s);
    auto got = s->Claim(kID, "", request_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Message();
    EXPECT_EQ(RecordBytes(*s), before);
  }
}

TEST_F(InvitationServiceTest, PublishedReleaseReads) {
  auto s = Open(true);
  ASSERT_TRUE(s);
  const std::string fp = BundleFingerprint(Client().bundle);
  // A fingerprint one character short and a network ID that is too short are both refused before a
  // path is built from them.
  EXPECT_EQ(Message(s->policyPath(fp.substr(1), testing::kNetworkID)), "invalid policy target");
  EXPECT_EQ(Message(s->policyPath(fp, "0011")), "invalid policy target");
  EXPECT_EQ(s->policyPath(fp, testing::kNetworkID).value(), ReleasePath());
  auto missing = s->readPolicy(fp, testing::kNetworkID);
  ASSERT_FALSE(missing);
  // The errno must survive into the returned error, so a caller can tell a release that is not
  // published from one that cannot be trusted.
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  const std::string json = *codec::EncodeJSON(Release(kReleaseActive));
  // Newlines pad the JSON without changing its meaning: 65536 bytes (64 KiB) is accepted and one
  // byte more is refused.
  Publish(ReleasePath(), json + std::string(65536 - json.size(), '\n'));
  EXPECT_EQ(Message(s->readPolicy(fp, testing::kNetworkID)), "ok");
  Publish(ReleasePath(), json + std::string(65537 - json.size(), '\n'));
  EXPECT_EQ(Message(s->readPolicy(fp, testing::kNetworkID)), "untrusted policy release file");
  // The good content is restored first, so the 0644 mode alone explains the next refusal.
  Publish(ReleasePath(), json);
  ASSERT_EQ(::chmod(ReleasePath().c_str(), 0644), 0);
  EXPECT_EQ(Message(s->readPolicy(fp, testing::kNetworkID)), "untrusted policy release file");

  // The release file is still readable by others at this point, yet the error is about the client,
  // so the identity check comes before the file is read.
  EXPECT_EQ(Message(s->fetchPolicy(testing::kNetworkID, Server().bundle)), "invalid policy client");
  EXPECT_EQ(Message(s->fetchResources(testing::kNetworkID, Server().bundle)),
            resourceError("authorization-unavailable").Message());
}

}  // namespace
}  // namespace tarnvex::vpn
