// Resource catalogue pulls: the client's pull of its signed catalogue over
// the invitation channel, and the short resource codes every failure is
// reported with, each with the text the user sees.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/quic/transport.h"
#include "internal/profile/resource_catalog.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kResourceNotPublished = "not-published";
inline constexpr std::string_view kResourceUnsupported = "unsupported";
inline constexpr std::string_view kResourceAuthorizationUnavailable = "authorization-unavailable";
inline constexpr std::string_view kResourceTimeout = "timeout";
inline constexpr std::string_view kResourceNetworkUnavailable = "network-unavailable";
inline constexpr std::string_view kResourceVerificationFailed = "verification-failed";
inline constexpr std::string_view kResourceLocalIdentityUnavailable = "local-identity-unavailable";
inline constexpr std::string_view kResourceWorkerFailed = "worker-failed";
inline constexpr std::string_view kResourceCancelled = "cancelled";
inline constexpr std::string_view kResourceServerDenied = "server-denied";

// The user's text of a code; empty for a code outside the table.
std::string_view resourceCodeText(std::string_view code);

// A resource error: "resource-catalog/<code>: <text>"; a code outside the
// table becomes "verification-failed".
Error resourceError(std::string_view code);

// The resource code of any failure: a resource error's own code, else
// "cancelled", "timeout", "network-unavailable" or "verification-failed".
std::string resourceErrorCode(const Error& err);

// Pulls the profile's catalogue from its policy endpoint, pinned to
// `server`; the catalogue must verify and every entry lie inside the
// profile's current signed allocation. The catalogue is also stored in
// `*catalog_out` when one arrived.
Result<ResourceCatalog> FetchResourceCatalog(const quic::Context& ctx, const RuntimeConfig& config,
                                             const identity::Bundle& server,
                                             ResourceCatalog* catalog_out = nullptr);

}  // namespace tarnvex::vpn
