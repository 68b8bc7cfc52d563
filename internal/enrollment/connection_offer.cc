/*
 * Issues, checks and reads the signed offer by which a server answers an enrollment request, and
 * turns an offer into the runtime configuration of either side. Issuing and parsing both go
 * through validateOfferAt, so a server does not sign an offer that breaks the rules its reader
 * applies. Parsing then adds the pins and the proof, which depend on the reader's own request. The
 * functions ending in At take the time as an argument, so one instant serves all their checks;
 * their shorter namesakes pass the current time.
 */
#include "internal/enrollment/connection_offer.h"

#include <chrono>

#include "internal/profile/decode.h"
#include "internal/profile/policy.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

// Returns the bare unexpected value, which converts to whichever Result type the calling function
// has.
std::unexpected<errors::Error> Refuse(const char* message) {
  return Fail(New(message));
}

// A literal address and port whose address is global unicast and whose port
// is at least 1024.
bool PublicEndpoint(std::string_view text) {
  // Text that does not parse gives false instead of an error, so each caller supplies its own
  // message.
  auto ep = ParseAddrPort(text);
  return ep && ep->port >= kMinServerPort && IsGlobalUnicast(ep->addr);
}

codec::IPPrefix HostPrefix(const codec::IPAddr& a) {
  auto p = codec::IPPrefix::Make(a, a.BitLen());
  return p ? *p : codec::IPPrefix{};
}

}  // namespace

Result<void> validateOfferAt(const ConnectionOffer& offer, const codec::Time& now) {
  // The policy endpoint is optional, but needs a network access beside it. As version 1 offers may
  // not carry an access, only version 2 offers can name a policy endpoint.
  if (!offer.policy_endpoint.empty() &&
      (!PublicEndpoint(offer.policy_endpoint) || !offer.network_access)) {
    return Refuse("invalid policy delivery endpoint");
  }
  // The server must hold the agent role, whereas clients hold the admin role. Expiry must lie
  // strictly after `now` and at most 604860 s ahead. A fresh offer lasts 604800 s, so a reader
  // whose clock runs 60 s behind the issuer still accepts it at once, and one 61 s behind does
  // not.
  if ((offer.schema != kOfferSchemaV1 && offer.schema != kOfferSchemaV2) ||
      offer.profile != kOfferProfile || offer.server.role != identity::kRoleAgent ||
      offer.server.namespace_ != kIdentityNamespace || !offer.server.Validate(now) ||
      !(offer.expires_at > now) || offer.expires_at > now.Add(kMaxOfferAhead)) {
    return Refuse("invalid, expired or downgraded server offer");
  }
  if (!PublicEndpoint(offer.address)) {
    return Refuse("server endpoint must be a literal IP and UDP port >= 1024");
  }
  codec::IPAddr client_ip = TV_TRY(codec::IPAddr::Parse(offer.client_ip));
  codec::IPAddr server_ip = TV_TRY(codec::IPAddr::Parse(offer.server_ip));
  if (!client_ip.Is4() || !server_ip.Is4()) {
    return Refuse("this release requires IPv4 virtual addresses");
  }
  // The access is signed separately from the offer, so its addresses, client and server must all
  // equal the offer's. Otherwise an access granted to one client could be carried in an offer for
  // another. The test for a missing access comes first because the later ones dereference it.
  if (offer.schema == kOfferSchemaV2) {
    const auto& access = offer.network_access;
    if (!access || !access->Verify(now) || access->client_ip != client_ip ||
        access->tunnel_server_ip != server_ip ||
        access->client_fingerprint != offer.client_fingerprint ||
        BundleFingerprint(access->server) != BundleFingerprint(offer.server)) {
      return Refuse("network offer does not bind its signed access and endpoints");
    }
  } else if (offer.network_access) {
    // Domain() looks only at whether an access is present, so this refusal and the branch above
    // keep the schema and the proof's domain in step.
    return Refuse("network offer downgrade rejected");
  }
  // This policy is built only to run the address pair through the policy rules, seen from the
  // client's side, and is then dropped.
  Policy policy;
  policy.local = {HostPrefix(client_ip)};
  policy.peer = {HostPrefix(server_ip)};
  return policy.ValidateAt(now);
}

Result<void> validateOffer(const ConnectionOffer& offer) {
  return validateOfferAt(offer, codec::Time::Now());
}

Result<ConnectionOffer> ParseConnectionOfferAt(std::string_view data,
                                               std::string_view server_fingerprint,
                                               const EnrollmentRequest& request,
                                               const codec::Time& now) {
  ConnectionOffer offer;
  TV_CHECK(DecodeEnrollment(data, offer));
  TV_CHECK(validateOfferAt(offer, now));
  // The nonce ties the offer to this very request, so an offer made for an earlier request of the
  // same client is refused. The length test rejects an empty or cut-off pin whatever the bundle's
  // fingerprint is.
  if (server_fingerprint.size() != 64 || server_fingerprint != BundleFingerprint(offer.server) ||
      offer.client_fingerprint != BundleFingerprint(request.client) ||
      offer.request_nonce != request.nonce) {
    return Refuse(
        "server pin or target client does not match; confirm fingerprint outside the "
        "configuration file");
  }
  // The proof is checked against the bundle inside the offer itself, so it shows who signed only
  // because the pin above has already fixed that bundle.
  TV_CHECK(identity::VerifyRecord(offer, offer.Domain(), offer.server));
  return offer;
}

Result<ConnectionOffer> ParseConnectionOffer(std::string_view data,
                                             std::string_view server_fingerprint,
                                             const EnrollmentRequest& request) {
  return ParseConnectionOfferAt(data, server_fingerprint, request, codec::Time::Now());
}

Result<ConnectionOffer> IssueConnectionOffer(const std::string& state_dir,
                                             std::string_view key_store, std::string_view address,
                                             std::string_view client_ip,
                                             const EnrollmentRequest& request,
                                             std::string_view server_ip) {
  // Encoding the request and parsing it back puts an in-memory request through the same schema,
  // nonce, identity and proof checks as a received one. The expected fingerprint is computed from
  // the request, so confirming the client independently is left to the caller.
  std::string encoded = TV_TRY(codec::EncodeJSON(request));
  TV_CHECK(ParseEnrollmentRequest(encoded, BundleFingerprint(request.client)));
  node::Local local = TV_TRY(enrollmentLocal(state_dir, key_store, kModeServer));
  ConnectionOffer offer;
  // The policy endpoint and network access stay unset, which version 1 requires and which makes
  // Domain() agree with the domain signed below.
  offer.schema = std::string(kOfferSchemaV1);
  offer.profile = std::string(kOfferProfile);
  offer.request_nonce = request.nonce;
  offer.client_fingerprint = BundleFingerprint(request.client);
  offer.server = local.Data.local;
  offer.address = std::string(address);
  offer.client_ip = std::string(client_ip);
  offer.server_ip = std::string(server_ip);
  offer.expires_at = codec::Time::Now().UTC().Add(kOfferLifetime);
  // Validation comes before signing, so a bad address or tunnel IP is refused and never gets a
  // signature. Signing comes last because the proof has to cover the finished fields.
  TV_CHECK(validateOffer(offer));
  TV_CHECK(identity::SignRecord(offer, kOfferDomainV1, offer.server, local.Secrets));
  return offer;
}

Result<NetworkAccess> IssueNetworkAccess(const std::string& state_dir, std::string_view key_store,
                                         const std::string& /*allocations_dir*/,
                                         const codec::IPAddr& /*tunnel_server_ip*/,
                                         const identity::Bundle& client, const NetworkSpec& spec) {
  const codec::Time now = codec::Time::Now();
  if (client.namespace_ != kIdentityNamespace || client.role != identity::kRoleAdmin ||
      !client.Validate(now)) {
    return Refuse("invalid network client identity");
  }
  TV_CHECK(spec.Validate(now));
  // The loaded identity is discarded; the call is made so that an unusable state folder or key
  // store reports its own error before the platform refusal.
  TV_CHECK(enrollmentLocal(state_dir, key_store, kModeServer));
  return Refuse("network allocation requires a Linux/macOS server");
}

Result<RuntimeConfig> EnrollmentRuntimeAt(std::string_view mode, const std::string& state_dir,
                                          std::string_view key_store,
                                          const std::string& peer_bundle,
                                          const ConnectionOffer& offer,
                                          const identity::Bundle& local, std::uint32_t run_uid,
                                          std::uint32_t run_gid, const codec::Time& now) {
  RuntimeConfig config;
  config.version = 2;
  config.authorization = std::string(kAuthorizationOwnerPinned);
  config.session_seconds = kMaxSessionSeconds;
  config.mode = std::string(mode);
  config.address = offer.address;
  config.state_dir = state_dir;
  config.key_store = std::string(key_store);
  config.peer_bundle = peer_bundle;
  config.run_uid = run_uid;
  config.run_gid = run_gid;
  config.local_identity = BundleFingerprint(local);
  // The configuration version follows the offer: 2 without an access, 3 with one.
  if (offer.network_access) {
    config.version = 3;
    config.network_access = offer.network_access;
  }
  codec::IPAddr client_ip = TV_TRY(codec::IPAddr::Parse(offer.client_ip));
  codec::IPAddr server_ip = TV_TRY(codec::IPAddr::Parse(offer.server_ip));
  // The two sides mirror each other: the client's local address is the server's peer address and
  // the reverse. Any mode other than the client's takes the server branch.
  if (mode == kModeClient) {
    config.policy_endpoint = offer.policy_endpoint;
    config.local_ip = client_ip;
    config.peer_ip = server_ip;
  } else {
    config.policy_delivery = !offer.policy_endpoint.empty();
    AddrPort ep = TV_TRY(ParseAddrPort(offer.address));
    config.address = "0.0.0.0:" + std::to_string(ep.port);
    config.local_ip = server_ip;
    config.peer_ip = client_ip;
  }
  TV_CHECK(config.Validate(now));
  return config;
}

Result<RuntimeConfig> EnrollmentRuntime(std::string_view mode, const std::string& state_dir,
                                        std::string_view key_store, const std::string& peer_bundle,
                                        const ConnectionOffer& offer, const identity::Bundle& local,
                                        std::uint32_t run_uid, std::uint32_t run_gid) {
  return EnrollmentRuntimeAt(mode, state_dir, key_store, peer_bundle, offer, local, run_uid,
                             run_gid, codec::Time::Now());
}

}  // namespace tarnvex::vpn
