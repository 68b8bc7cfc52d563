// WireGuard connections from the desktop: drafts of imported
// configurations, the elevated engine runs that install them and edit their
// routes, and the checks around both.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/keystore/keystore.h"
#include "internal/profile/control_pipe.h"
#include "internal/wgclient/config.h"
#include "internal/wgclient/manager.h"

namespace tarnvex::vpndesktop {

inline constexpr std::size_t kMaxWireGuardDrafts = 4;

// A draft as the page sees it: never any key material.
struct WireGuardImport {
  std::string id;
  std::string name;
  wgclient::PublicConfig configuration;

  static codec::FieldList Fields() {
    return {codec::Field<&WireGuardImport::id>("id"), codec::Field<&WireGuardImport::name>("name"),
            codec::Field<&WireGuardImport::configuration>("configuration")};
  }
};

// The route editor's view of an installed connection.
struct WireGuardRoutes {
  std::string id;
  std::string name;
  std::string revision;
  std::vector<std::string> routes;
  bool connected = false;
  std::string warning;

  static codec::FieldList Fields() {
    return {codec::Field<&WireGuardRoutes::id>("id"),
            codec::Field<&WireGuardRoutes::name>("name"),
            codec::Field<&WireGuardRoutes::revision>("revision"),
            codec::Field<&WireGuardRoutes::routes>("routes"),
            codec::Field<&WireGuardRoutes::connected>("connected"),
            codec::Field<&WireGuardRoutes::warning>("warning").OmitEmpty()};
  }
};

// The key store of draft secrets: the account's credential vault.
const keystore::Store& wgSecrets();

// A fresh "wg-" id from 6 random bytes.
Result<std::string> newWireGuardID();

// The longest display name of a WireGuard connection, in bytes.
inline constexpr std::size_t kMaxWireGuardNameBytes = 100;

// The display name: `name` trimmed; "WireGuard" when that is empty or
// longer than kMaxWireGuardNameBytes.
std::string wireGuardDisplayName(std::string_view name);

// The elevated run of a program, waited for at most `wait` (RunElevated).
using ElevatedRunner = std::function<Result<int>(const std::string& program, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds wait)>;

// One "status" request on the connection's pipe, answered by `deadline`.
using WireGuardStatusQuery = std::function<Result<wgclient::Status>(std::chrono::steady_clock::time_point deadline)>;

// Confirms that the service of a draft answers with the draft's public
// configuration, installing it first (once) when nothing answers.
Result<wgclient::Status> ensureWireGuardInstalled(std::stop_token stop, std::string_view id,
                                                  const std::function<Result<void>()>& install,
                                                  const WireGuardStatusQuery& status,
                                                  const std::function<Result<void>(const wgclient::Config&)>& precheck,
                                                  const std::function<std::vector<std::string>()>& list_ids,
                                                  const wgclient::Config& config);

// A WireGuard status in the shape of a native manager's status: profile
// "wireguard", state, device and last error copied, the local IP without
// its length, the engine ready exactly when there is a device.
vpn::ManagedStatus wireGuardManagedStatus(const wgclient::Status& status);

// The warning for a tunnel that is not up while another interface holds
// its address; empty otherwise.
std::string wireGuardAddressConflict(const wgclient::Status& status);
// The comparison itself, over interface names and their addresses.
std::string wireGuardConflictFromAddresses(const std::map<std::string, std::vector<codec::IPPrefix>>& interfaces,
                                           const wgclient::Status& status);

}  // namespace tarnvex::vpndesktop
