/*
 * Turns an installed configuration into an editable view and merges an edited view back into a new
 * configuration. The view carries a digest of its source, and the merge recomputes that digest
 * first, so the later comparisons run against the configuration the view was built from. Fixed
 * values are compared rather than copied back, and the merged result is validated as a whole. A
 * proposed route selection can also be checked from the view alone.
 */
#include "internal/profile/profile_settings.h"

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

std::string JSONOf(const std::optional<NetworkSpec>& spec) {
  auto json = codec::EncodeJSON(spec);
  return json ? *json : std::string();
}

}  // namespace

std::string configRevision(const RuntimeConfig& config) {
  auto json = codec::EncodeJSON(config);
  // A configuration that cannot be encoded has no revision an edit can echo.
  if (!json) return "";
  return codec::HexEncode(crypto::Sha256(codec::AsBytes(*json)));
}

ProfileSettings settingsFor(const RuntimeConfig& c) {
  ProfileSettings s;
  s.route_editor_supported =
      c.version == 3 && c.mode == kModeClient && c.network_access.has_value();
  s.client_routes = c.client_routes;
  s.expected_session_policy = SessionPolicyFor(c.network_access);
  s.revision = configRevision(c);
  s.mode = c.mode;
  s.address = c.address;
  s.local_ip = c.local_ip.String();
  s.peer_ip = c.peer_ip.String();
  s.physical_interface = c.physical_interface;
  s.session_seconds = c.session_seconds;
  if (c.network_access) s.network_policy = c.network_access->spec;
  s.authorization_sha256 = policyDigest(c);
  return s;
}

Result<RuntimeConfig> applySettings(const RuntimeConfig& current, const ProfileSettings& edited) {
  const std::string revision = configRevision(current);
  // The empty test matters because a configuration that fails to encode would otherwise match an
  // edit that carries an empty revision.
  if ((current.version != 2 && current.version != 3) || revision.empty() ||
      edited.revision != revision) {
    return Fail(New("configuration changed; reload before saving"));
  }
  if (edited.mode != current.mode) return Fail(New("configuration mode cannot be changed"));
  // Zero skips the range test; otherwise both ends are included, so 60 and 600 pass while 59 and
  // 601 fail.
  if (edited.session_seconds != 0 &&
      (edited.session_seconds < 60 || edited.session_seconds > 600)) {
    return Fail(New("full handshake interval must be 60\u2013600 seconds"));
  }
  codec::IPAddr local = TV_TRY(codec::IPAddr::Parse(edited.local_ip));
  codec::IPAddr peer = TV_TRY(codec::IPAddr::Parse(edited.peer_ip));
  // Parsed addresses are compared, not their text.
  if (current.version == 3 && (local != current.local_ip || peer != current.peer_ip)) {
    return Fail(New("virtual addresses are assigned by the server and cannot be edited locally"));
  }
  // An edit without a policy skips this check and loses nothing, because the installed one
  // survives in the copy below.
  if (edited.network_policy) {
    std::optional<NetworkSpec> installed;
    if (current.network_access) installed = current.network_access->spec;
    if (JSONOf(edited.network_policy) != JSONOf(installed)) {
      return Fail(New("network policy is read-only and must be signed by the server"));
    }
  }
  RuntimeConfig next = current;
  next.client_routes = edited.client_routes;
  next.address = edited.address;
  next.local_ip = local;
  next.peer_ip = peer;
  next.session_seconds = edited.session_seconds;
  next.physical_interface = edited.physical_interface;
  // Naming an interface drops the stored bind address and gateway, while an empty name leaves both
  // as they were.
  if (!next.physical_interface.empty()) {
    next.bind_ip.clear();
    next.gateway.clear();
  }
  TV_CHECK(next.Validate(codec::Time::Now()));
  return next;
}

Result<void> ValidateClientRouteSettings(const std::optional<ClientRouteSelection>& selection,
                                         const ProfileSettings& current) {
  if (!current.route_editor_supported || !current.network_policy) {
    return errors::Fail(errors::New("此连接需要更新支持路由编辑的网络组件"));
  }
  // A scratch configuration, filled with just the view's values and discarded after the route
  // check.
  RuntimeConfig c;
  c.version = 3;
  c.mode = std::string(kModeClient);
  c.address = current.address;
  c.local_ip = TV_TRY(codec::IPAddr::Parse(current.local_ip));
  c.peer_ip = TV_TRY(codec::IPAddr::Parse(current.peer_ip));
  NetworkAccess access;
  access.spec = *current.network_policy;
  c.network_access = std::move(access);
  c.client_routes = selection;
  return validateClientRoutes(c);
}

}  // namespace tarnvex::vpn
