// Invitations: what an administrator hands a user so that the user's machine
// can enrol with a VPN server (the invitation endpoint's address, the TLS
// certificate and identity that endpoint must show, which invitation is meant
// and the one-time token that claims it). Two written forms are read by one
// parser: the short "solvenor://invite?" code and the server-signed JSON
// invitation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kInvitationSchema = "solvenor.vpn-invitation/v1";
inline constexpr std::string_view kInvitationDomain = "solvenor/vpn/invitation/v1";
inline constexpr std::string_view kInvitationCodePrefix = "solvenor://invite?";
inline constexpr std::size_t kMaxInvitationText = 49152;
// A signed invitation may expire at most 7 days and 60 s ahead.
inline constexpr std::chrono::seconds kMaxInvitationAhead{604860};

struct Invitation {
  std::string schema;
  std::string id;                         // 16 bytes, lowercase hex
  std::string token;                      // 32 bytes, lowercase hex
  std::string address;                    // ip:port of the invitation endpoint
  std::string server_fingerprint;         // of the server's bundle
  std::vector<std::uint8_t> certificate;  // DER of the endpoint's TLS certificate
  codec::Time expires_at;                 // unset when read from a code
  identity::Bundle server;                // empty when read from a code
  identity::ProofSet proof;               // empty when read from a code

  static codec::FieldList Fields() {
    return {codec::Field<&Invitation::schema>("schema"),
            codec::Field<&Invitation::id>("id"),
            codec::Field<&Invitation::token>("token"),
            codec::Field<&Invitation::address>("address"),
            codec::Field<&Invitation::server_fingerprint>("server_fingerprint"),
            codec::Field<&Invitation::certificate>("certificate"),
            codec::Field<&Invitation::expires_at>("expires_at"),
            codec::Field<&Invitation::server>("server"),
            codec::Field<&Invitation::proof>("proof")};
  }
  friend bool operator==(const Invitation& a, const Invitation& b) {
    return a.schema == b.schema && a.id == b.id && a.token == b.token && a.address == b.address &&
           a.server_fingerprint == b.server_fingerprint && a.certificate == b.certificate &&
           a.expires_at.Identical(b.expires_at) && a.server == b.server && a.proof == b.proof;
  }

  // The invitation code of the five fields a client needs: address,
  // certificate (URL-safe base64 without padding), fingerprint, id and token,
  // in that order, each form-encoded. Never fails and validates nothing.
  std::string Code() const;
};

// Reads a signed JSON invitation (the text begins with "{") or an invitation
// code (anything else), judged at `now`; the text is not trimmed.
Result<Invitation> ParseInvitationAt(std::string_view text, const codec::Time& now);
Result<Invitation> ParseInvitation(std::string_view text);

}  // namespace tarnvex::vpn
