// The control pipe of a profile, "\\.\pipe\trevlon-solvenor-vpn-<profile>":
// its request, reply and status records (one JSON line each), the two
// clients the command line, the installers and the desktop use, and the
// stamp of the running engine's identity on every status the manager gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/profile/profile_settings.h"
#include "internal/profile/resource_catalog.h"
#include "internal/profile/session_evidence.h"

namespace tarnvex::vpn {

// "\\.\pipe\trevlon-solvenor-vpn-"; the control pipe of profile P is this
// followed by P.
inline constexpr std::string_view kControlPipePrefix = "\\\\.\\pipe\\trevlon-solvenor-vpn-";
std::string controlPipeName(std::string_view profile);

// The request on the control pipe (also the resource pipe's request).
struct windowsControl {
  std::string Event;
  std::optional<ProfileSettings> Settings;  // only with "set-config"
  std::string Server;                       // only with "bind": 64 hex
  std::string Invitation;                   // only with "bind": 32 hex

  static codec::FieldList Fields() {
    return {codec::Field<&windowsControl::Event>("event"),
            codec::Field<&windowsControl::Settings>("settings").OmitEmpty(),
            codec::Field<&windowsControl::Server>("server").OmitEmpty(),
            codec::Field<&windowsControl::Invitation>("invitation").OmitEmpty()};
  }
  friend bool operator==(const windowsControl&, const windowsControl&) = default;
};

// The shape of a route-health report; nothing in this system fills one.
struct RouteHealth {
  std::string State;
  std::string Message;
  std::string CheckedAt;
  std::uint64_t Repairs = 0;

  static codec::FieldList Fields() {
    return {codec::Field<&RouteHealth::State>("state"),
            codec::Field<&RouteHealth::Message>("message").OmitEmpty(),
            codec::Field<&RouteHealth::CheckedAt>("checked_at"),
            codec::Field<&RouteHealth::Repairs>("repairs").OmitEmpty()};
  }
  friend bool operator==(const RouteHealth&, const RouteHealth&) = default;
};

// The manager's status.
struct ManagedStatus {
  std::optional<vpn::RouteHealth> RouteHealth;
  std::optional<ResourceCatalog> Resources;        // only in the reply to "resources"
  std::int64_t RuntimeUpdaterAPI = 0;              // stampRuntime
  bool RequestedUp = false;                        // the wanted state
  std::uint64_t RuntimeSequence = 0;               // stampRuntime
  std::string RuntimeSHA256;                       // stampRuntime
  std::string RuntimeVersion;                      // stampRuntime
  std::optional<SessionPolicyEvidence> SessionPolicy;
  std::string PolicyState;
  std::uint64_t PolicyRevision = 0;
  std::string PolicyError;                         // at most 512 bytes
  std::string State;                               // "down", "connecting", ...
  std::string SessionID;
  std::string Profile;                             // cryptographic profile of the last connection
  std::string Curve;
  std::string Device;                              // "Solvenor-<profile>"
  std::string LocalIP;
  std::string PeerIP;
  std::string LastError;
  std::int64_t Attempts = 0;
  std::int64_t Renewals = 0;
  bool EngineReady = false;

  static codec::FieldList Fields() {
    return {codec::Field<&ManagedStatus::RouteHealth>("route_health").OmitEmpty(),
            codec::Field<&ManagedStatus::Resources>("resources").OmitEmpty(),
            codec::Field<&ManagedStatus::RuntimeUpdaterAPI>("runtime_updater_api").OmitEmpty(),
            codec::Field<&ManagedStatus::RequestedUp>("requested_up").OmitEmpty(),
            codec::Field<&ManagedStatus::RuntimeSequence>("runtime_sequence").OmitEmpty(),
            codec::Field<&ManagedStatus::RuntimeSHA256>("runtime_sha256").OmitEmpty(),
            codec::Field<&ManagedStatus::RuntimeVersion>("runtime_version").OmitEmpty(),
            codec::Field<&ManagedStatus::SessionPolicy>("session_policy").OmitEmpty(),
            codec::Field<&ManagedStatus::PolicyState>("policy_state").OmitEmpty(),
            codec::Field<&ManagedStatus::PolicyRevision>("policy_revision").OmitEmpty(),
            codec::Field<&ManagedStatus::PolicyError>("policy_error").OmitEmpty(),
            codec::Field<&ManagedStatus::State>("state"),
            codec::Field<&ManagedStatus::SessionID>("session_id").OmitEmpty(),
            codec::Field<&ManagedStatus::Profile>("profile").OmitEmpty(),
            codec::Field<&ManagedStatus::Curve>("curve").OmitEmpty(),
            codec::Field<&ManagedStatus::Device>("device").OmitEmpty(),
            codec::Field<&ManagedStatus::LocalIP>("local_ip"),
            codec::Field<&ManagedStatus::PeerIP>("peer_ip"),
            codec::Field<&ManagedStatus::LastError>("last_error").OmitEmpty(),
            codec::Field<&ManagedStatus::Attempts>("attempts"),
            codec::Field<&ManagedStatus::Renewals>("renewals"),
            codec::Field<&ManagedStatus::EngineReady>("engine_ready")};
  }
  friend bool operator==(const ManagedStatus&, const ManagedStatus&) = default;
};

// The reply on the control pipe.
struct windowsReply {
  bool OK = false;
  ManagedStatus Status;
  ProfileSettings Settings;  // the zero record except for get-config and set-config
  std::string Error;

  static codec::FieldList Fields() {
    return {codec::Field<&windowsReply::OK>("ok"), codec::Field<&windowsReply::Status>("status"),
            codec::Field<&windowsReply::Settings>("settings"),
            codec::Field<&windowsReply::Error>("error").OmitEmpty()};
  }
  friend bool operator==(const windowsReply&, const windowsReply&) = default;
};

// The time bounds of one control exchange: to connect, then for writing the
// request and reading the reply.
struct ControlBounds {
  std::chrono::milliseconds connect{std::chrono::seconds(25)};
  std::chrono::milliseconds exchange{std::chrono::seconds(20)};
};

// The status a refused reply came with, beside its error.
template <class T>
struct WithError {
  T value;
  std::optional<errors::Error> error;
};

// One control request ("up", "down", "status", "resources" or "activate")
// to a server that must run as LocalSystem. A refused reply gives its status
// together with an error carrying the server's text; dial, write and read
// failures come back unchanged with a zero status.
WithError<ManagedStatus> ManagedControl(std::string_view pipe, std::string_view event,
                                        const ControlBounds& bounds = {});

// Reads ("get-config", no settings given) or edits ("set-config") a
// profile's settings through its manager, under the same rules.
WithError<ProfileSettings> ManagedSettings(std::string_view pipe, const std::optional<ProfileSettings>& settings,
                                           const ControlBounds& bounds = {});

// `status` with the running engine's identity: updater level 1, the product
// version and runtime sequence of this build, and the SHA-256 of the running
// executable (read once per process; empty when it cannot be read).
ManagedStatus stampRuntime(ManagedStatus status);
// The runtime sequence text of a build as a number; 0 when it is not one.
std::uint64_t runtimeSequenceValue(std::string_view text);

// The first `limit` bytes of a failure's text, as the pipes and the status
// carry it; a character that would be split is left out whole.
std::string cutText(std::string_view text, std::size_t limit = 512);

}  // namespace tarnvex::vpn
