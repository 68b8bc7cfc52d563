// Test fixture of the invitation service and channel: a server state folder
// holding the shared test server identity, a client state folder holding the
// shared test client identity with its request, and the hand-written records
// and published files that the administration outside this program makes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/codec/record.h"
#include "internal/keystore/keystore.h"
#include "internal/platform/fileops.h"
#include "internal/state/state.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/enrollment/invitation_service.h"
#include "internal/profile/testutil.h"
#include "internal/platform/testing.h"

namespace tarnvex::vpn::testing {

// Writes `id` into `state_dir` as InitEndpoint would have made it.
inline void InstallIdentity(const std::string& state_dir, const identity::GeneratedIdentity& id) {
  ASSERT_TRUE(platform::MkdirAll(state_dir, 0700));
  auto keys = endpointKeys(state_dir, "file");
  auto encoded = identity::EncodeSecrets(id.secrets);
  ASSERT_TRUE(encoded);
  ASSERT_EQ(Message(keys->Put(node::SecretRef(id.bundle), encoded->span())), "ok");
  state::Data data;
  data.schema_version = state::kSchemaVersion;
  data.local = id.bundle;
  data.secret_ref = node::SecretRef(id.bundle);
  data.pairings.emplace();
  ASSERT_EQ(Message(state::Store{state_dir + "/state.json"}.Save(data)), "ok");
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InvitationFixture : public ::testing::Test {
 protected:
  static constexpr char kID[] = "0123456789abcdef0123456789abcdef";
  static constexpr char kToken[] =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  void SetUp() override {
    base_ = platform::testing::MakeTempDir("tv-invite-");
    ASSERT_FALSE(base_.empty());
    server_dir_ = base_ + "/server";
    client_dir_ = base_ + "/client";
    InstallIdentity(server_dir_, Server());
    InstallIdentity(client_dir_, Client());
    auto request = NewEnrollmentRequest(client_dir_, "file", "office");
    ASSERT_TRUE(request) << Message(request);
    request_ = *request;
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::unique_ptr<InvitationService> Open(bool control) {
    auto s = InvitationService::Open(server_dir_, "file", control);
    EXPECT_TRUE(s) << Message(s);
    return s ? std::move(*s) : nullptr;
  }

  // The invitation of the administration, for the endpoint `address`.
  Invitation MakeInvitation(std::string address = "127.0.0.1:4433",
                            codec::Time expires = codec::Time::Now().Add(std::chrono::hours(1))) {
    Invitation inv;
    inv.schema = std::string(kInvitationSchema);
    inv.id = kID;
    inv.token = kToken;
    inv.address = std::move(address);
    inv.server_fingerprint = BundleFingerprint(Server().bundle);
    inv.certificate = Server().bundle.certificate_der;
    inv.expires_at = expires;
    inv.server = Server().bundle;
    return inv;
  }

  // What the administration writes: the record, privately and atomically.
  void WriteRecord(const InvitationService& s, const InvitationRecord& record) {
    auto json = codec::EncodeJSON(record);
    ASSERT_TRUE(json);
    ASSERT_EQ(Message(platform::WriteFileAtomic(*s.path(record.invitation.id), *json)), "ok");
  }
  InvitationRecord Record(const InvitationService& s, std::string_view id = kID) {
    auto r = s.read(id);
    EXPECT_TRUE(r) << Message(r);
    return r ? *r : InvitationRecord{};
  }
  std::string RecordBytes(const InvitationService& s) { return ReadAll(*s.path(kID)); }

  // A version 2 offer for the fixture's request, carrying `access` (an
  // allocation for the fixture's client), signed by Server().
  ConnectionOffer OfferV2(const codec::Time& expires,
                          const NetworkAccess& access = SharedAccess()) {
    ConnectionOffer o;
    o.schema = std::string(kOfferSchemaV2);
    o.profile = std::string(kOfferProfile);
    o.request_nonce = request_.nonce;
    o.client_fingerprint = BundleFingerprint(request_.client);
    o.server = Server().bundle;
    o.address = "203.0.113.10:51820";
    o.client_ip = "10.9.0.2";
    o.server_ip = "172.16.0.1";
    o.expires_at = expires;
    o.network_access = access;
    EXPECT_TRUE(identity::SignRecord(o, kOfferDomainV2, Server().bundle, Server().secrets));
    return o;
  }
  ConnectionOffer OfferV1(const codec::Time& expires) {
    ConnectionOffer o = OfferV2(expires);
    o.schema = std::string(kOfferSchemaV1);
    o.network_access.reset();
    EXPECT_TRUE(identity::SignRecord(o, kOfferDomainV1, Server().bundle, Server().secrets));
    return o;
  }

  // A release of Server() for the fixture's client at the revision of
  // `access`, carrying it when active; signed.
  PolicyRelease Release(std::string_view state, const NetworkAccess& access = SharedAccess()) {
    const NetworkSpec& spec = access.spec;
    PolicyRelease r;
    r.schema = std::string(kPolicyReleaseSchema);
    r.network_id = spec.network_id;
    r.client_fingerprint = BundleFingerprint(Client().bundle);
    r.revision = spec.revision;
    r.state = std::string(state);
    r.issued_at = codec::Time::Now().Add(-std::chrono::seconds(1));
    if (state == kReleaseActive) r.access = access;
    EXPECT_EQ(Message(r.Sign(Server().bundle, Server().secrets)), "ok");
    return r;
  }
  std::string ReleasePath() {
    return server_dir_ + "/policy-delivery/" + BundleFingerprint(Client().bundle) + "-" +
           std::string(kNetworkID) + ".json";
  }
  void Publish(const std::string& path, const std::string& text) {
    ASSERT_EQ(Message(platform::MkdirAll(server_dir_ + "/policy-delivery", 0700)), "ok");
    ASSERT_EQ(Message(platform::WriteFileAtomic(path, text)), "ok");
  }
  template <class R>
  void Publish(const std::string& path, const R& record) {
    Publish(path, *codec::EncodeJSON(record));
  }

  std::string base_, server_dir_, client_dir_;
  EnrollmentRequest request_;
};

}  // namespace tarnvex::vpn::testing
