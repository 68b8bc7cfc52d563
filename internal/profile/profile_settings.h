// The editable view of an installed profile: what its owner may see and
// change without touching what the server signed or the installer fixed.
// Edits are optimistic: the view names the exact configuration it was built
// from, and an edit of an outdated view is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/profile/network_access.h"
#include "internal/profile/runtime_config.h"
#include "internal/profile/session_evidence.h"

namespace tarnvex::vpn {

struct ProfileSettings {
  bool route_editor_supported = false;
  std::optional<ClientRouteSelection> client_routes;
  std::optional<SessionPolicyEvidence> expected_session_policy;
  std::string revision;
  std::string mode;
  std::string address;
  std::string local_ip;
  std::string peer_ip;
  std::string physical_interface;
  std::int64_t session_seconds = 0;
  std::optional<NetworkSpec> network_policy;
  std::string authorization_sha256;

  static codec::FieldList Fields() {
    return {
        codec::Field<&ProfileSettings::route_editor_supported>("route_editor_supported"),
        codec::Field<&ProfileSettings::client_routes>("client_routes").OmitEmpty(),
        codec::Field<&ProfileSettings::expected_session_policy>("expected_session_policy")
            .OmitEmpty(),
        codec::Field<&ProfileSettings::revision>("revision"),
        codec::Field<&ProfileSettings::mode>("mode"),
        codec::Field<&ProfileSettings::address>("address"),
        codec::Field<&ProfileSettings::local_ip>("local_ip"),
        codec::Field<&ProfileSettings::peer_ip>("peer_ip"),
        codec::Field<&ProfileSettings::physical_interface>("physical_interface"),
        codec::Field<&ProfileSettings::session_seconds>("session_seconds"),
        codec::Field<&ProfileSettings::network_policy>("network_policy").OmitEmpty(),
        codec::Field<&ProfileSettings::authorization_sha256>("authorization_sha256").OmitEmpty()};
  }
  friend bool operator==(const ProfileSettings&, const ProfileSettings&) = default;
};

// Lowercase hex SHA-256 of the configuration's compact JSON encoding.
std::string configRevision(const RuntimeConfig& config);

// The view of `config`.
ProfileSettings settingsFor(const RuntimeConfig& config);

// The configuration after an edit of the view, when the edit is allowed and
// the result validates at the current time.
Result<RuntimeConfig> applySettings(const RuntimeConfig& current, const ProfileSettings& edited);

// Whether the route selection `selection` (none: follow the server) may be
// written into the profile whose current view is `current`: the engine must
// support route editing and the profile carry a signed allocation; a present
// selection is held to the rules of validateClientRoutes.
Result<void> ValidateClientRouteSettings(const std::optional<ClientRouteSelection>& selection,
                                         const ProfileSettings& current);

}  // namespace tarnvex::vpn
