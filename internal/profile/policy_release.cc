#include "internal/profile/policy_release.h"

#include <chrono>

namespace tarnvex::vpn {

namespace {

constexpr std::chrono::seconds kMaxIssueSkew{60};

Result<void> Refuse(std::string_view message) {
  return errors::Fail(errors::New(std::string(message)));
}

template <class T>
Result<T> RefuseAs(std::string_view message) {
  return errors::Fail(errors::New(std::string(message)));
}

}  // namespace

Result<void> PolicyRelease::Verify(std::string_view server_fingerprint, std::string_view client_fp,
                                   std::string_view network) const {
  return VerifyAt(server_fingerprint, client_fp, network, codec::Time::Now());
}

Result<void> PolicyRelease::VerifyAt(std::string_view server_fingerprint,
                                     std::string_view client_fp, std::string_view network,
                                     const codec::Time& at) const {
  const codec::Time now = codec::Time::Now();
  const std::string server_fp = identity::BundleFingerprint(server);
  bool scope_ok = schema == kPolicyReleaseSchema && identity::ValidHex(network, 16) &&
                  network_id == network && identity::ValidHex(client_fp, 32) &&
                  client_fingerprint == client_fp && revision != 0 &&
                  server_fp == server_fingerprint && server.namespace_ == kIdentityNamespace &&
                  server.role == identity::kRoleAgent && server.Validate(now) &&
                  !issued_at.IsZero() && !(issued_at > now.Add(kMaxIssueSkew));
  if (!scope_ok) return Refuse("policy release identity or scope mismatch");
  if (state == kReleaseActive) {
    if (!access || !access->Verify(at) || access->spec.network_id != network ||
        access->spec.revision != revision || access->client_fingerprint != client_fp ||
        identity::BundleFingerprint(access->server) != server_fingerprint) {
      return Refuse("invalid active policy release");
    }
  } else if (state == kReleaseRevoked) {
    if (access) return Refuse("revocation must not carry access");
  } else {
    return Refuse("invalid policy release state");
  }
  return identity::VerifyRecord(*this, kPolicyReleaseDomain, server);
}

Result<void> PolicyRelease::Sign(const identity::Bundle& server_bundle,
                                 const identity::Secrets& secrets) {
  server = server_bundle;
  return identity::SignRecord(*this, kPolicyReleaseDomain, server_bundle, secrets);
}

Result<PolicyAction> DecidePolicyUpdate(const std::optional<PolicyRelease>& watermark,
                                        const NetworkAccess& installed,
                                        std::string_view local_identity,
                                        const identity::Bundle& server,
                                        const PolicyRelease& pulled) {
  const std::string server_fp = identity::BundleFingerprint(server);
  const std::string& network = installed.spec.network_id;
  TV_CHECK(pulled.Verify(server_fp, local_identity, network));

  std::uint64_t floor = installed.spec.revision;
  if (watermark) {
    TV_CHECK(watermark->VerifyHistory(server_fp, local_identity, network));
    if (watermark->revision > floor) floor = watermark->revision;
  }
  if (pulled.revision < floor) return RefuseAs<PolicyAction>("policy revision rollback refused");

  const bool active = pulled.state == kReleaseActive;
  if (pulled.revision == floor) {
    if (watermark && watermark->revision == floor && !(pulled == *watermark)) {
      return RefuseAs<PolicyAction>("policy revision equivocation refused");
    }
    if (!watermark) {
      if (!active || !(*pulled.access == installed)) {
        return RefuseAs<PolicyAction>("policy revision differs from installed authorization");
      }
      return PolicyAction::kUnchanged;
    }
    if (!active) return PolicyAction::kUnchanged;
    if (installed.spec.revision == pulled.revision && watermark->revision < pulled.revision) {
      // The profile was installed at this revision after the watermark was stored.
      if (!(*pulled.access == installed))
        return RefuseAs<PolicyAction>("policy differs from the installed revision");
      return PolicyAction::kChanged;
    }
    if (installed.spec.revision < pulled.revision)
      return PolicyAction::kInstall;  // the profile lags behind
    return PolicyAction::kUnchanged;
  }

  if (!active) return PolicyAction::kChanged;
  const NetworkAccess& next = *pulled.access;
  if (next.client_ip != installed.client_ip ||
      next.tunnel_server_ip != installed.tunnel_server_ip ||
      next.spec.service_ip != installed.spec.service_ip ||
      next.spec.client_pool != installed.spec.client_pool) {
    return RefuseAs<PolicyAction>("policy delivery cannot change pinned network allocation");
  }
  return PolicyAction::kInstall;
}

Result<PolicyUpdate> policyUpdate(const std::optional<PolicyRelease>& watermark,
                                  const RuntimeConfig& installed, const identity::Bundle& server,
                                  const PolicyRelease& pulled) {
  if (installed.mode != kModeClient || !installed.network_access) {
    return RefuseAs<PolicyUpdate>("policy delivery requires a pinned network client");
  }
  const PolicyAction action = TV_TRY(DecidePolicyUpdate(
      watermark, *installed.network_access, installed.local_identity, server, pulled));
  PolicyUpdate out{installed, action != PolicyAction::kUnchanged};
  if (action == PolicyAction::kInstall) {
    out.config = TV_TRY(WithNetworkAccess(installed, *pulled.access, server));
  }
  return out;
}

}  // namespace tarnvex::vpn
