// A profile's runtime configuration: the one file that says how an endpoint
// runs (client or server, the server's address, the tunnel addresses, where
// its identity lives, whose peer it pins, which engine account runs it and,
// for network profiles, the server-signed allocation), its single rule set,
// the route policy derived from it, and the creation and loading of its
// endpoint identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/ip.h"
#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/keystore/keystore.h"
#include "internal/node/node.h"
#include "internal/profile/network_access.h"
#include "internal/profile/policy.h"

namespace tarnvex::vpn {

inline constexpr std::size_t kMaxRuntimeConfig = 65536;
inline constexpr std::string_view kAuthorizationOwnerPinned = "owner-pinned";
inline constexpr std::string_view kModeClient = "client";
inline constexpr std::string_view kModeServer = "server";
inline constexpr std::string_view kKeyStorePlatform = "platform";
inline constexpr std::string_view kKeyStoreFile = "file";
inline constexpr std::int64_t kMaxSessionSeconds = 600;

struct RuntimeConfig {
  std::optional<ClientRouteSelection> client_routes;
  std::string shared_gateway;
  bool policy_delivery = false;
  std::string policy_endpoint;
  std::int64_t version = 0;
  std::string mode;
  std::string address;
  std::string bind_ip;
  std::string gateway;  // "physical_gateway"
  std::string state_dir;
  std::string peer_bundle;
  std::string key_store;
  codec::IPAddr local_ip;
  codec::IPAddr peer_ip;
  std::uint32_t run_uid = 0;
  std::uint32_t run_gid = 0;
  std::string windows_engine_sid;
  std::string windows_owner_sid;
  codec::Time expires_at;
  std::string authorization;
  std::string local_identity;
  std::int64_t session_seconds = 0;
  std::string physical_interface;
  bool enable_invitations = false;
  std::string audit_scope;
  std::optional<NetworkAccess> network_access;

  static codec::FieldList Fields() {
    return {codec::Field<&RuntimeConfig::client_routes>("client_routes").OmitEmpty(),
            codec::Field<&RuntimeConfig::shared_gateway>("shared_gateway").OmitEmpty(),
            codec::Field<&RuntimeConfig::policy_delivery>("policy_delivery").OmitEmpty(),
            codec::Field<&RuntimeConfig::policy_endpoint>("policy_endpoint").OmitEmpty(),
            codec::Field<&RuntimeConfig::version>("version"),
            codec::Field<&RuntimeConfig::mode>("mode"),
            codec::Field<&RuntimeConfig::address>("address"),
            codec::Field<&RuntimeConfig::bind_ip>("bind_ip").OmitEmpty(),
            codec::Field<&RuntimeConfig::gateway>("physical_gateway").OmitEmpty(),
            codec::Field<&RuntimeConfig::state_dir>("state_dir"),
            codec::Field<&RuntimeConfig::peer_bundle>("peer_bundle"),
            codec::Field<&RuntimeConfig::key_store>("key_store"),
            codec::Field<&RuntimeConfig::local_ip>("local_ip"),
            codec::Field<&RuntimeConfig::peer_ip>("peer_ip"),
            codec::Field<&RuntimeConfig::run_uid>("run_uid"),
            codec::Field<&RuntimeConfig::run_gid>("run_gid"),
            codec::Field<&RuntimeConfig::windows_engine_sid>("windows_engine_sid").OmitEmpty(),
            codec::Field<&RuntimeConfig::windows_owner_sid>("windows_owner_sid").OmitEmpty(),
            codec::Field<&RuntimeConfig::expires_at>("expires_at"),
            codec::Field<&RuntimeConfig::authorization>("authorization").OmitEmpty(),
            codec::Field<&RuntimeConfig::local_identity>("local_identity").OmitEmpty(),
            codec::Field<&RuntimeConfig::session_seconds>("session_seconds").OmitEmpty(),
            codec::Field<&RuntimeConfig::physical_interface>("physical_interface").OmitEmpty(),
            codec::Field<&RuntimeConfig::enable_invitations>("enable_invitations").OmitEmpty(),
            codec::Field<&RuntimeConfig::audit_scope>("audit_scope").OmitEmpty(),
            codec::Field<&RuntimeConfig::network_access>("network_access").OmitEmpty()};
  }
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;

  // The profile rules at time `at`; the first failure wins.
  Result<void> Validate(const codec::Time& at) const;

  // The route policy of a session under this profile: with an allocation,
  // the client's /32 on one side and the signed routes on the other (the
  // client's view; swapped for a server); without one, the two tunnel
  // addresses as /32 prefixes.
  vpn::Policy Policy() const;

  // How long a session under this profile may run before a fresh handshake:
  // session_seconds, or 600 s when unset.
  std::chrono::seconds sessionLifetime() const;
};

// Profile names (and a server's shared gateway name): ^[a-z][a-z0-9-]{0,31}$.
bool ValidProfileName(std::string_view name);

// Strict decoding of a profile (at most 64 KiB, the strict JSON pre-check,
// undeclared members refused, one value), then Validate at `at`.
Result<RuntimeConfig> decodeRuntimeConfigAt(std::string_view data, const codec::Time& at);
Result<RuntimeConfig> decodeRuntimeConfig(std::string_view data);

// The time a stored profile is judged at: `now`, or for a version 3 profile
// whose allocation expired, one nanosecond before its expiry.
codec::Time policyValidationTime(const RuntimeConfig& config, const codec::Time& now);
codec::Time policyValidationTime(const RuntimeConfig& config);

// The key store of a profile: "platform" gives the account's credential
// vault, anything else the file store in "<state_dir>/keys".
std::shared_ptr<const keystore::Store> endpointKeys(const std::string& state_dir,
                                                    std::string_view key_store);

// Creates a new endpoint identity in `state_dir` ("admin" for a client,
// "agent" for a server) and writes its public bundle to `bundle_path`.
Result<identity::Bundle> InitEndpoint(const std::string& state_dir, std::string_view mode,
                                      std::string_view subject, std::string_view key_store,
                                      const std::string& bundle_path);

// Loads the profile's endpoint identity and checks it is the pinned one.
Result<node::Local> loadEndpoint(const RuntimeConfig& config);

// Lowercase hex SHA-256 of the allocation's JSON encoding; "" without one.
std::string policyDigest(const RuntimeConfig& config);

// Installs a newer allocation (same network, higher revision) into a
// version 2 or 3 profile; the result is a validated version 3 profile. On
// failure the caller keeps its input profile.
Result<RuntimeConfig> WithNetworkAccess(const RuntimeConfig& config, const NetworkAccess& access,
                                        const identity::Bundle& pinned_peer);
Result<void> verifyNetworkPeer(const RuntimeConfig& config, const identity::Bundle& pinned_peer);

// The routes to put on the adapter: the peer /32 first, then for a client
// with an allocation its route selection, or else the signed routes.
std::vector<codec::IPPrefix> routePrefixes(const RuntimeConfig& config);

// The rules of a user's route selection.
Result<void> validateClientRoutes(const RuntimeConfig& config);
// The selection clipped to the profile's signed routes; none stays none.
std::optional<ClientRouteSelection> constrainClientRoutes(const RuntimeConfig& config);

// A literal "ip:port" (IPv6 in brackets), as the address of a profile.
struct AddrPort {
  codec::IPAddr addr;
  std::uint16_t port = 0;
};
Result<AddrPort> ParseAddrPort(std::string_view text);
// Not unspecified, loopback, link-local, multicast or the limited broadcast.
bool IsGlobalUnicast(const codec::IPAddr& addr);
// 127.0.0.0/8 and ::1; an IPv4-mapped IPv6 address counts as its IPv4 form.
bool IsLoopback(const codec::IPAddr& addr);

}  // namespace tarnvex::vpn
