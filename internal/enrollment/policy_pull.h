// Policy release pulls: a network client keeps its signed allocation current
// by pulling releases from the policy endpoint its profile names.
#pragma once

#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/quic/transport.h"
#include "internal/profile/policy_release.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

// Pulls the current release for the profile's network and identity from its
// policy endpoint, pinned to `server`, and verifies it. The release is also
// stored in `*release_out` when one arrived, verified or not.
Result<PolicyRelease> FetchPolicy(const quic::Context& ctx, const RuntimeConfig& config,
                                  const identity::Bundle& server,
                                  PolicyRelease* release_out = nullptr);

}  // namespace tarnvex::vpn
