// TLS 1.3 configurations of the system's QUIC connections.
//
// Two pairs: the invitation channel (an enrolling client and an invitation
// server) and the VPN session (an "admin" client and an "agent" server).
// Every configuration offers and accepts only TLS 1.3 with the hybrid group
// X25519MLKEM768, issues and uses no session tickets, names exactly one
// application protocol, pins the peer to exact certificate bytes instead of
// trusting any authority, and carries a verification step that the TLS layer
// runs when the handshake completes. A refusal of that step aborts the
// handshake: the peer receives a handshake alert and the local caller the
// step's message.
//
//   auto tls = securechannel::VPNClientConfig(local, secrets, server_bundle);
//   if (!tls) return ...;                      // refused before any traffic
//   auto conn = quic::Dial(ctx, address, *tls, quic::QUICConfig());
//
// A configuration is built for one connection attempt (a server configuration
// for one listener) and is not changed afterwards; its verification step reads
// only the copies it captured and the clock, so a server configuration may
// verify several handshakes at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/certificate.h"
#include "internal/identity/signer.h"
#include "internal/quic/tls.h"

namespace tarnvex::securechannel {

inline constexpr std::string_view kEnrollmentALPN = "solvenor/enrollment/1";
inline constexpr std::string_view kVPNALPN = "tarnvex/1";
// Named in the handshake faults of the VPN configurations.
inline constexpr std::string_view kVPNProfileName = "trevlon-v1-x25519mlkem768-ed25519";

// The certificate an endpoint presents: the chain holding only the bundle's
// certificate, the 64-byte Ed25519 private key (wiped on destruction), and
// the parsed certificate.
struct LocalCertificate {
  std::vector<std::vector<std::uint8_t>> chain;
  crypto::SecretBuffer private_key;
  identity::ParsedCertificate leaf;
};

// The bundle (valid now), its secrets and its parsed certificate; each
// fault is returned unchanged.
Result<LocalCertificate> localCertificate(const identity::Bundle& bundle,
                                          const identity::Secrets& secrets);

// The same from keys loaded once for the endpoint: the secrets are not
// checked again, the bundle's validity window is.
Result<LocalCertificate> localCertificate(const identity::Signer& signer);

// The invitation server: an "agent" identity, ALPN "solvenor/enrollment/1",
// no client certificate requested.
Result<quic::TlsConfig> EnrollmentServerConfig(const identity::Bundle& local,
                                               const identity::Secrets& secrets);

// The invitation client pinned to `certificate_der`, which must be a
// certificate authority with exactly one DNS name; no client certificate.
Result<quic::TlsConfig> EnrollmentClientConfig(std::span<const std::uint8_t> certificate_der);

// The VPN client: a local "admin" identity connecting to the pinned "agent"
// `peer`, ALPN "tarnvex/1", the system clock.
Result<quic::TlsConfig> VPNClientConfig(const identity::Bundle& local,
                                        const identity::Secrets& secrets,
                                        const identity::Bundle& peer);

// The same with the endpoint's loaded keys.
Result<quic::TlsConfig> VPNClientConfig(const identity::Signer& local,
                                        const identity::Bundle& peer);

// The VPN server: a local "agent" identity admitting the given "admin"
// bundles, ALPN "tarnvex/1", the system clock.
Result<quic::TlsConfig> VPNServerConfig(const std::vector<identity::Bundle>& authorized,
                                        const identity::Bundle& local,
                                        const identity::Secrets& secrets);

// The general forms behind VPNClientConfig and VPNServerConfig. An empty
// `clock` is the system clock; it is the time of the TLS layer's certificate
// check and of the verification step.
Result<quic::TlsConfig> clientConfigProtocol(quic::Clock clock, std::string_view alpn,
                                             const identity::Bundle& local,
                                             const identity::Secrets& secrets,
                                             const identity::Bundle& peer);
Result<quic::TlsConfig> clientConfigProtocol(quic::Clock clock, std::string_view alpn,
                                             const identity::Signer& local,
                                             const identity::Bundle& peer);
Result<quic::TlsConfig> serverConfigPeersProtocol(const std::vector<identity::Bundle>& authorized,
                                                  quic::Clock clock, std::string_view alpn,
                                                  const identity::Bundle& local,
                                                  const identity::Secrets& secrets);

}  // namespace tarnvex::securechannel
