// Policy releases: a server-signed record that carries a client's current
// allocation ("active") or withdraws it ("revoked"), numbered by revision.
// A client never accepts a lower revision than it runs or has stored, never
// two different releases under one revision, and never a release that moves
// its pinned addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/profile/network_access.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kPolicyReleaseSchema = "solvenor.policy-release/v1";
inline constexpr std::string_view kPolicyReleaseDomain = "solvenor/policy-release/v1";
inline constexpr std::string_view kReleaseActive = "active";
inline constexpr std::string_view kReleaseRevoked = "revoked";

struct PolicyRelease {
  std::string schema;
  std::string network_id;
  std::string client_fingerprint;
  std::uint64_t revision = 0;
  std::string state;
  codec::Time issued_at;
  std::optional<NetworkAccess> access;  // present exactly when active
  identity::Bundle server;
  identity::ProofSet proof;

  static codec::FieldList Fields() {
    return {codec::Field<&PolicyRelease::schema>("schema"),
            codec::Field<&PolicyRelease::network_id>("network_id"),
            codec::Field<&PolicyRelease::client_fingerprint>("client_fingerprint"),
            codec::Field<&PolicyRelease::revision>("revision"),
            codec::Field<&PolicyRelease::state>("state"),
            codec::Field<&PolicyRelease::issued_at>("issued_at"),
            codec::Field<&PolicyRelease::access>("access").OmitEmpty(),
            codec::Field<&PolicyRelease::server>("server"),
            codec::Field<&PolicyRelease::proof>("proof")};
  }
  // Member by member, nested records included; times by instant and offset.
  friend bool operator==(const PolicyRelease& a, const PolicyRelease& b) {
    return a.schema == b.schema && a.network_id == b.network_id &&
           a.client_fingerprint == b.client_fingerprint && a.revision == b.revision &&
           a.state == b.state && SameTime(a.issued_at, b.issued_at) && a.access == b.access &&
           a.server == b.server && a.proof == b.proof;
  }

  // VerifyAt at the current time.
  Result<void> Verify(std::string_view server_fingerprint, std::string_view client_fingerprint,
                      std::string_view network_id) const;
  // The release judged as of its own issue (stored watermarks, published files).
  Result<void> VerifyHistory(std::string_view server_fingerprint,
                             std::string_view client_fingerprint,
                             std::string_view network_id) const {
    return VerifyAt(server_fingerprint, client_fingerprint, network_id, issued_at);
  }
  // Every rule; `at` is the time the allocation is judged at. The server
  // bundle and issued_at are always judged against the clock.
  Result<void> VerifyAt(std::string_view server_fingerprint, std::string_view client_fingerprint,
                        std::string_view network_id, const codec::Time& at) const;

  // Signs the release with the server's identity (tests and tools; releases
  // are published by the VPN server).
  Result<void> Sign(const identity::Bundle& server_bundle, const identity::Secrets& secrets);
};

// What a pulled release does to an installed client profile.
enum class PolicyAction : std::uint8_t {
  kUnchanged,  // nothing to do
  kChanged,    // the profile stays as it is, but the release is to be stored
               // (a revocation, or the watermark catches up with the profile)
  kInstall,    // install the release's allocation (WithNetworkAccess), then store it
};

// The decision for a pulled release R on a client profile whose installed
// allocation is `installed` and whose own fingerprint is `local_identity`,
// pinned to `server`, with the stored watermark (or none). Verifies R now and
// the watermark as of its own issue; a failure is returned.
Result<PolicyAction> DecidePolicyUpdate(const std::optional<PolicyRelease>& watermark,
                                        const NetworkAccess& installed,
                                        std::string_view local_identity,
                                        const identity::Bundle& server,
                                        const PolicyRelease& pulled);

// The result of policyUpdate: the profile to run (the installed one, or that
// profile with the pulled release's allocation installed) and whether the
// release changes anything (a new allocation, a revocation, or a watermark
// that is to be brought up to the profile).
struct PolicyUpdate {
  RuntimeConfig config;
  bool changed = false;
};

// What a pulled release does to an installed profile, which must be a client
// holding an allocation ("policy delivery requires a pinned network client").
// The decision is DecidePolicyUpdate's; an allocation to install goes through
// WithNetworkAccess, whose refusal is returned.
Result<PolicyUpdate> policyUpdate(const std::optional<PolicyRelease>& watermark,
                                  const RuntimeConfig& installed, const identity::Bundle& server,
                                  const PolicyRelease& pulled);

}  // namespace tarnvex::vpn
