// Connection offers: the server's signed answer to an enrollment request,
// which names the server, its UDP endpoint and both tunnel addresses and, in
// version 2, carries the client's signed network allocation; the rules an
// offer must meet, and the runtime configuration made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/codec/ip.h"
#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/profile/network_access.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kOfferSchemaV1 = "solvenor.vpn-offer/v1";
inline constexpr std::string_view kOfferSchemaV2 = "solvenor.vpn-offer/v2";
inline constexpr std::string_view kOfferDomainV1 = "solvenor/vpn/connection-offer/v1";
inline constexpr std::string_view kOfferDomainV2 = "solvenor/vpn/connection-offer/v2";
inline constexpr std::string_view kOfferProfile = "tarnvex-v1-x25519mlkem768-ed25519-mldsa65";
// An issued offer lasts 7 days; an offer may expire at most 7 days and 60 s
// ahead of the reader's clock.
inline constexpr std::chrono::seconds kOfferLifetime{604800};
inline constexpr std::chrono::seconds kMaxOfferAhead{604860};
inline constexpr std::uint16_t kMinServerPort = 1024;

struct ConnectionOffer {
  std::string policy_endpoint;
  std::string schema;
  std::string profile;
  std::string request_nonce;
  std::string client_fingerprint;
  identity::Bundle server;
  std::string address;
  std::string client_ip;
  std::string server_ip;
  codec::Time expires_at;
  identity::ProofSet proof;
  std::optional<NetworkAccess> network_access;

  static codec::FieldList Fields() {
    return {codec::Field<&ConnectionOffer::policy_endpoint>("policy_endpoint").OmitEmpty(),
            codec::Field<&ConnectionOffer::schema>("schema"),
            codec::Field<&ConnectionOffer::profile>("profile"),
            codec::Field<&ConnectionOffer::request_nonce>("request_nonce"),
            codec::Field<&ConnectionOffer::client_fingerprint>("client_fingerprint"),
            codec::Field<&ConnectionOffer::server>("server"),
            codec::Field<&ConnectionOffer::address>("address"),
            codec::Field<&ConnectionOffer::client_ip>("client_ip"),
            codec::Field<&ConnectionOffer::server_ip>("server_ip"),
            codec::Field<&ConnectionOffer::expires_at>("expires_at"),
            codec::Field<&ConnectionOffer::proof>("proof"),
            codec::Field<&ConnectionOffer::network_access>("network_access").OmitEmpty()};
  }
  // Member by member; times by instant and UTC offset.
  friend bool operator==(const ConnectionOffer& a, const ConnectionOffer& b) {
    return a.policy_endpoint == b.policy_endpoint && a.schema == b.schema &&
           a.profile == b.profile && a.request_nonce == b.request_nonce &&
           a.client_fingerprint == b.client_fingerprint && a.server == b.server &&
           a.address == b.address && a.client_ip == b.client_ip && a.server_ip == b.server_ip &&
           SameTime(a.expires_at, b.expires_at) && a.proof == b.proof &&
           a.network_access == b.network_access;
  }

  // The proof's domain: version 2 exactly when the offer carries an allocation.
  std::string_view Domain() const { return network_access ? kOfferDomainV2 : kOfferDomainV1; }
};

// The structural, time, endpoint, address and binding rules at `now`, in
// order; the proof is not checked.
Result<void> validateOfferAt(const ConnectionOffer& offer, const codec::Time& now);
Result<void> validateOffer(const ConnectionOffer& offer);

// Strict decoding, validateOffer, the pins (the server's fingerprint, the
// request's client and nonce), then the server's proof.
Result<ConnectionOffer> ParseConnectionOfferAt(std::string_view data,
                                               std::string_view server_fingerprint,
                                               const EnrollmentRequest& request,
                                               const codec::Time& now);
Result<ConnectionOffer> ParseConnectionOffer(std::string_view data,
                                             std::string_view server_fingerprint,
                                             const EnrollmentRequest& request);

// A version-1 offer for `request`, signed by the server identity of
// `state_dir`, valid for 7 days.
Result<ConnectionOffer> IssueConnectionOffer(const std::string& state_dir,
                                             std::string_view key_store, std::string_view address,
                                             std::string_view client_ip,
                                             const EnrollmentRequest& request,
                                             std::string_view server_ip);

// Signing allocations needs the server platform: after checking its inputs
// this always fails.
Result<NetworkAccess> IssueNetworkAccess(const std::string& state_dir, std::string_view key_store,
                                         const std::string& allocations_dir,
                                         const codec::IPAddr& tunnel_server_ip,
                                         const identity::Bundle& client, const NetworkSpec& spec);

// The validated runtime configuration of one side ("client" or "server") of
// an offer, judged at `now`.
Result<RuntimeConfig> EnrollmentRuntimeAt(std::string_view mode, const std::string& state_dir,
                                          std::string_view key_store,
                                          const std::string& peer_bundle,
                                          const ConnectionOffer& offer,
                                          const identity::Bundle& local, std::uint32_t run_uid,
                                          std::uint32_t run_gid, const codec::Time& now);
Result<RuntimeConfig> EnrollmentRuntime(std::string_view mode, const std::string& state_dir,
                                        std::string_view key_store, const std::string& peer_bundle,
                                        const ConnectionOffer& offer, const identity::Bundle& local,
                                        std::uint32_t run_uid, std::uint32_t run_gid);

}  // namespace tarnvex::vpn
