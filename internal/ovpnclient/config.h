// Recognition of OpenVPN client profiles (".ovpn" text) without running
// them: an allow-list validator for a narrow, script-free, single-file TUN
// profile with explicit IPv4 split routes and inline CA, certificate and key.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::ovpnclient {

inline constexpr std::string_view kProtocol = "openvpn";
inline constexpr std::string_view kSecurity = "OpenVPN TLS · 经典加密";
inline constexpr std::size_t kMaxProfileBytes = 1 << 20;
inline constexpr std::size_t kMaxRemotes = 8;
inline constexpr std::size_t kMaxRoutes = 128;
inline constexpr std::size_t kMaxTLSCipherText = 1024;

// The key-free view of a profile.
struct PublicConfig {
  std::string protocol;                // always kProtocol
  std::string transport;               // the proto argument, default "udp"
  std::vector<std::string> endpoints;  // host:port per remote, file order
  std::vector<std::string> routes;     // network/bits per route, file order
  std::string certificate_sha256;      // SHA-256 of the client certificate's DER
  std::string certificate_expires;     // its end of validity, RFC 3339 UTC seconds
  std::string security;                // always kSecurity

  static codec::FieldList Fields() {
    return {codec::Field<&PublicConfig::protocol>("protocol"),
            codec::Field<&PublicConfig::transport>("transport"),
            codec::Field<&PublicConfig::endpoints>("endpoints"),
            codec::Field<&PublicConfig::routes>("routes"),
            codec::Field<&PublicConfig::certificate_sha256>("certificate_sha256"),
            codec::Field<&PublicConfig::certificate_expires>("certificate_expires"),
            codec::Field<&PublicConfig::security>("security")};
  }
};

// Checks a profile against the allow-list at the current time and returns
// its public view; the first failing rule's message otherwise.
Result<PublicConfig> Parse(std::string_view profile);
// The same at a given time (the client certificate must be valid then).
Result<PublicConfig> ParseAt(std::string_view profile, std::chrono::system_clock::time_point now);

// 64 lowercase hex digits: SHA-256 of the view's record JSON.
std::string RouteRevision(const PublicConfig& p);

// Pieces of Parse, exposed for their callers and tests.
//
// One directive line split into fields: blanks and tabs separate; '"' or '\''
// quotes a stretch (quotes dropped, an empty pair is an empty field); '\\'
// makes the next character literal; '#' or ';' outside a field starts a
// comment. nullopt for a control character other than tab, an unclosed quote
// or a trailing backslash.
std::optional<std::vector<std::string>> fields(std::string_view line);
// True when the name is fit to quote in a message: ^[a-z][a-z0-9-]{0,40}$.
bool safeDirective(std::string_view name);
// True when every ':'-separated name of `list` is allowed for the directive
// ("tls-cipher": the TLS 1.2 names, "tls-ciphersuites": the TLS 1.3 names).
bool safeTLSCiphers(std::string_view directive, std::string_view list);

}  // namespace tarnvex::ovpnclient
