// Which signed network access a session runs under: a short record that the
// manager's status, the settings view and the runtime upgrade report and
// compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/profile/network_access.h"

namespace tarnvex::vpn {

struct SessionPolicyEvidence {
  std::string NetworkID;            // 32 lowercase hex digits
  std::uint64_t Revision = 0;       // above 0
  std::string AuthorizationSHA256;  // NetworkAccessDigest of the access
  std::string ClientFingerprint;    // 64 lowercase hex digits
  std::string ServerFingerprint;    // BundleFingerprint of the access's server

  static codec::FieldList Fields() {
    return {codec::Field<&SessionPolicyEvidence::NetworkID>("network_id"),
            codec::Field<&SessionPolicyEvidence::Revision>("revision"),
            codec::Field<&SessionPolicyEvidence::AuthorizationSHA256>("authorization_sha256"),
            codec::Field<&SessionPolicyEvidence::ClientFingerprint>("client_fingerprint"),
            codec::Field<&SessionPolicyEvidence::ServerFingerprint>("server_fingerprint")};
  }
  friend bool operator==(const SessionPolicyEvidence&, const SessionPolicyEvidence&) = default;

  // A revision above 0 and the four hex fields in their exact lowercase forms.
  bool Valid() const;
  // Valid, and all five fields equal those of SessionPolicyFor(access);
  // false without an access.
  bool Matches(const std::optional<NetworkAccess>& access) const;
};

// Lowercase hex SHA-256 of the access's JSON encoding; the policy digest of a
// configuration holding this access.
Result<std::string> NetworkAccessDigest(const NetworkAccess& access);

// The evidence of an access; none without one (or when the access cannot be
// encoded).
std::optional<SessionPolicyEvidence> SessionPolicyFor(const std::optional<NetworkAccess>& access);

}  // namespace tarnvex::vpn
