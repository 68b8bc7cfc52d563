// The tunnel's system pieces: endpoint resolution, the check against the
// system's IPv4 route table, and the adapter's address and routes.
#pragma once

#include <functional>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/netif/netlink.h"
#include "internal/wgclient/config.h"

namespace tarnvex::wgclient {

// A copy of the profile whose endpoints are IPv4 literals (a.b.c.d:port);
// all lookups of one call share a 5 s limit. Errors: "WireGuard endpoint DNS
// resolution failed", "initial WireGuard adapter requires an IPv4 endpoint",
// "WireGuard endpoint conflicts with tunnel route".
Result<Config> resolveEndpoints(const Config& c);

// Refuses a profile whose address (as a prefix of its own length) or routes
// overlap a route of the system's IPv4 table: "WireGuard route conflict: %s
// overlaps existing %s". Default routes and routes through 198.18.0.0/15 are
// skipped.
Result<void> preflight(const Config& c);
// The same over given table rows, in their order.
Result<void> preflightRows(const Config& c, const std::vector<netif::Route>& rows);

// Gives the adapter (interface index) the profile's MTU, address and routes
// (next hop none, metric 0); a failing route removes what this call added.
// Returns the operation that removes the routes and the address again.
using Cleanup = std::function<void()>;
Result<Cleanup> configure(int adapter_index, const Config& c);

}  // namespace tarnvex::wgclient
