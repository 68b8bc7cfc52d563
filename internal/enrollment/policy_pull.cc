/*
 * Both ends of a policy release pull. The client builds an endpoint and a call from its profile,
 * sends them with exchangeInvitation and verifies the release that comes back; the service checks
 * the calling identity and reads the release published for it. The two builder functions are
 * shared with the resource catalogue pull.
 */
#include "internal/enrollment/policy_pull.h"

#include "internal/enrollment/invitation_channel.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

}  // namespace

// The fingerprint and certificate come from the server bundle the caller already holds, so the
// address from the profile does not decide who is trusted.
Invitation pullEndpoint(const RuntimeConfig& config, const identity::Bundle& server) {
  Invitation endpoint;
  endpoint.address = config.policy_endpoint;
  endpoint.server_fingerprint = BundleFingerprint(server);
  endpoint.certificate = server.certificate_der;
  return endpoint;
}

InvitationCall pullCall(std::string_view operation, const NetworkAccess& access,
                        const identity::Bundle& local) {
  InvitationCall call;
  call.operation = std::string(operation);
  call.network_id = access.spec.network_id;
  call.request.client = local;
  return call;
}

Result<PolicyRelease> FetchPolicy(const quic::Context& ctx, const RuntimeConfig& config,
                                  const identity::Bundle& server, PolicyRelease* release_out) {
  if (config.mode != kModeClient || !config.network_access || config.policy_endpoint.empty()) {
    return Fail(New("automatic policy delivery is not configured"));
  }
  const NetworkAccess& access = *config.network_access;
  node::Local local = TV_TRY(loadEndpoint(config));
  InvitationResult result =
      TV_TRY(exchangeInvitation(ctx, pullEndpoint(config, server), local,
                                pullCall(kOperationPolicy, access, local.Data.local)));
  if (result.state != kResultPolicy || !result.policy) {
    return Fail(New("no published policy for this identity"));
  }
  // Copied before Verify, so the caller may hold a release even when this function returns an
  // error.
  if (release_out != nullptr) *release_out = *result.policy;
  TV_CHECK(result.policy->Verify(BundleFingerprint(server), config.local_identity,
                                 access.spec.network_id));
  return *result.policy;
}

Result<PolicyRelease> InvitationService::fetchPolicy(std::string_view network_id,
                                                     const identity::Bundle& client) {
  if (client.role != identity::kRoleAdmin || client.namespace_ != kIdentityNamespace ||
      !client.Validate(codec::Time::Now())) {
    return Fail(New("invalid policy client"));
  }
  // readPolicy runs under mu_. The release is looked up by the caller's own fingerprint, so a
  // client cannot name another client's release.
  std::lock_guard lock(mu_);
  return readPolicy(BundleFingerprint(client), network_id);
}

}  // namespace tarnvex::vpn
