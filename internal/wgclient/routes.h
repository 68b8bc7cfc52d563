// Route edits of an installed WireGuard profile: the request the desktop
// writes, its checks against the stored record under a per-profile lock,
// and the transaction that replaces the record and restarts the service,
// rolling back on any failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/wgclient/config.h"
#include "internal/wgclient/install.h"

namespace tarnvex::wgclient {

struct RoutePeer {
  std::string public_key;
  std::vector<std::string> routes;
  static codec::FieldList Fields() {
    return {codec::Field<&RoutePeer::public_key>("public_key"), codec::Field<&RoutePeer::routes>("routes")};
  }
};

struct RouteUpdate {
  std::string revision;
  std::string owner;
  std::vector<RoutePeer> peers;
  static codec::FieldList Fields() {
    return {codec::Field<&RouteUpdate::revision>("revision"), codec::Field<&RouteUpdate::owner>("owner"),
            codec::Field<&RouteUpdate::peers>("peers")};
  }
};

// Strict: undeclared keys refuse the request; what follows the first value
// is ignored.
Result<RouteUpdate> DecodeRouteUpdate(std::string_view data);

// 1..256 IPv4 prefixes or plain addresses (as /32), masked, in order.
Result<std::vector<codec::IPPrefix>> ParseRoutes(const std::vector<std::string>& routes);

// The current record with the request's routes; everything else unchanged.
Result<Installed> applyRouteUpdate(std::string_view revision, std::string_view owner,
                                   const std::vector<RoutePeer>& peers, const Installed& current);

// Takes the profile's route-edit lock without waiting; the release
// operation frees it.
Result<std::function<void()>> lockRouteUpdate(std::string_view id);

// The steps of the transaction, replaceable in tests.
struct RouteSteps {
  std::function<Result<void>()> stop;
  std::function<Result<void>()> start;
  std::function<Result<void>(const Config&)> check;
  std::function<Result<void>(std::string_view record)> write;
  std::function<Result<void>(const PublicConfig&)> wait;
  // The service's own steps for profile `id`.
  static RouteSteps System(std::string_view id);
};
Result<void> routeTransaction(const RouteSteps& steps, const Installed& current, const Installed& next);

// The wanted state from the intent file (absent: up).
Result<bool> connectionIntent(std::string_view id);
// The route-table check when the tunnel is wanted up, else only Validate.
Result<void> checkRouteActivation(bool up, const std::function<Result<void>(const Config&)>& preflight_fn,
                                  const Config& c);

// The command line's "wireguard routes ID FILE SHA256".
Result<void> UpdateRoutes(std::string_view id, const std::string& path, std::string_view digest);

}  // namespace tarnvex::wgclient
