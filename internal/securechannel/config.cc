/*
 * Turns stored identities into ready TLS configurations and attaches to each a closure that judges
 * the finished handshake. The builders check roles, namespaces and bundles first, then fill the
 * common profile with the pins, the server name and, where the endpoint has one, its certificate.
 * Remote VPN bundles are judged twice: without a time while the configuration is built, and
 * against the clock when a handshake completes. The closures hold copies, so the caller's
 * arguments may go away in between. Both client overloads end in ClientConfig, and the VPN entry
 * points reach the shared builders with an empty clock.
 */
#include "internal/securechannel/config.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "internal/codec/time.h"
#include "internal/identity/proof.h"

namespace tarnvex::securechannel {

namespace {

using identity::Bundle;
using identity::Secrets;

// The protocol number as sent in the handshake; TLS 1.2 is 0x0303, so the equality test refuses
// it.
constexpr std::uint16_t kTLS13 = 0x0304;

// The time the verification step judges validity at: the clock's, in UTC.
codec::Time ClockNow(const quic::Clock& clock) {
  // Called once for each judgement, so a long-lived server configuration follows the passing time
  // instead of keeping the time it was built.
  return codec::Time::FromSystem(clock ? clock() : std::chrono::system_clock::now()).UTC();
}

// TLS 1.3, the hybrid group, the one protocol agreed by both ends (a server
// selects only what the client offered), and a full handshake.
bool FreshHybrid(const quic::HandshakeInfo& info, std::string_view alpn) {
  // The empty test is not redundant: if `alpn` were itself empty, a handshake that agreed on no
  // protocol would compare equal and pass.
  return info.version == kTLS13 && info.group_id == quic::kGroupX25519MLKEM768 &&
         !info.alpn.empty() && info.alpn == alpn && !info.resumed;
}

// The common profile: TLS 1.3 only and the one hybrid group are what the
// transport speaks; tickets are never issued nor used by it.
quic::TlsConfig CommonProfile(std::string_view alpn) {
  quic::TlsConfig c;
  c.alpn = std::string(alpn);
  c.groups = {quic::kGroupNameX25519MLKEM768};
  return c;
}

// Left out by the enrollment client, whose chain therefore stays empty and which shows the server
// no certificate.
void Present(quic::TlsConfig& c, const LocalCertificate& cert) {
  c.certificate_chain = cert.chain;
  c.private_key = cert.private_key;
}

// One message for a wrong version, group, protocol or a resumed session, so the text does not tell
// which of them failed.
Error ProfileFault() {
  return errors::Errorf("connection does not meet required profile {}", kVPNProfileName);
}

}  // namespace

Result<LocalCertificate> localCertificate(const Bundle& bundle, const Secrets& secrets) {
  // This uses the current time, not a clock handed to the protocol builders: a caller's clock set
  // 400 days ahead does not make its own bundle fail here.
  TV_CHECK(bundle.Validate(codec::Time::Now()));
  // Keeps a certificate from being presented with another identity's key, which would otherwise
  // show up only during a handshake.
  TV_CHECK(identity::ValidateSecretsForBundle(bundle, secrets));
  LocalCertificate out;
  out.leaf = TV_TRY(identity::ParseCertificate(bundle.certificate_der));
  out.chain = {bundle.certificate_der};
  out.private_key = crypto::SecretBuffer(secrets.ed25519);
  return out;
}

Result<LocalCertificate> localCertificate(const identity::Signer& signer) {
  const Bundle& bundle = signer.bundle();
  // A signer may be kept longer than its bundle is valid, so the window is checked again for each
  // configuration.
  TV_CHECK(bundle.Validate(codec::Time::Now()));
  LocalCertificate out;
  out.leaf = TV_TRY(identity::ParseCertificate(bundle.certificate_der));
  out.chain = {bundle.certificate_der};
  out.private_key = crypto::SecretBuffer(signer.secrets().ed25519);
  return out;
}

Result<quic::TlsConfig> EnrollmentServerConfig(const Bundle& local, const Secrets& secrets) {
  if (local.role != identity::kRoleAgent) {
    return errors::Fail(errors::New("enrollment requires a server identity"));
  }
  const LocalCertificate cert = TV_TRY(localCertificate(local, secrets));
  quic::TlsConfig c = CommonProfile(kEnrollmentALPN);
  Present(c, cert);
  // An enrolling client has no certificate yet; the step below therefore looks at the session
  // alone and says nothing about who connected.
  c.require_client_certificate = false;
  c.verify = [](const quic::HandshakeInfo& info) -> Result<void> {
    if (!FreshHybrid(info, kEnrollmentALPN)) {
      return errors::Fail(errors::New("enrollment requires fresh hybrid TLS 1.3"));
    }
    return {};
  };
  return c;
}

Result<quic::TlsConfig> EnrollmentClientConfig(std::span<const std::uint8_t> certificate_der) {
  const identity::ParsedCertificate parsed = TV_TRY(identity::ParseCertificate(certificate_der));
  // The single name becomes the server name below, so an empty list must be refused before front()
  // is called.
  if (parsed.dns_names.size() != 1 || !parsed.basic_constraints_ca) {
    return errors::Fail(errors::New("invalid invitation endpoint certificate"));
  }
  // The span may point at memory that is gone by the time of the handshake. The copy goes into the
  // trusted list first and is moved into the closure afterwards; the other order would trust an
  // empty certificate.
  std::vector<std::uint8_t> pinned(certificate_der.begin(), certificate_der.end());
  quic::TlsConfig c = CommonProfile(kEnrollmentALPN);
  c.trusted_certificates = {pinned};
  c.server_name = parsed.dns_names.front();
  c.verify = [pinned = std::move(pinned)](const quic::HandshakeInfo& info) -> Result<void> {
    if (!FreshHybrid(info, kEnrollmentALPN)) {
      return errors::Fail(errors::New("enrollment requires fresh hybrid TLS 1.3"));
    }
    // The pinned certificate is an authority, so one it had signed could also chain to it.
    // Comparing the bytes of a single-entry chain refuses that.
    if (info.peer_certificates.size() != 1 || info.peer_certificates.front() != pinned) {
      return errors::Fail(errors::New("invitation server certificate mismatch"));
    }
    return {};
  };
  return c;
}

namespace {

// The client configuration around a certificate already checked.
Result<quic::TlsConfig> ClientConfig(quic::Clock clock, std::string_view alpn, const Bundle& local,
                                     const Bundle& peer,
                                     const std::function<Result<LocalCertificate>()>& certificate) {
  if (peer.role != identity::kRoleAgent || local.role != identity::kRoleAdmin) {
    return errors::Fail(errors::New("TLS client must be an admin connecting to an agent"));
  }
  if (local.namespace_ != peer.namespace_) {
    return errors::Fail(errors::New("TLS identities must share a namespace"));
  }
  // No time is passed, so an expired peer still gets a configuration and is refused at the
  // handshake.
  if (auto v = peer.Validate(); !v) {
    return errors::Fail(errors::Wrap("invalid paired TLS identity", v.error()));
  }
  // Runs after the pairing checks, so a wrong peer is reported before any fault of the local
  // identity.
  const LocalCertificate cert = TV_TRY(certificate());

  quic::TlsConfig c = CommonProfile(alpn);
  Present(c, cert);
  // Must stay a copy: the same clock is moved into the closure below, and the TLS layer needs it
  // too.
  c.clock = clock;
  c.trusted_certificates = {peer.certificate_der};
  c.server_name = identity::EndpointServerName(peer);
  c.verify = [clock = std::move(clock), alpn = std::string(alpn),
              peer](const quic::HandshakeInfo& info) -> Result<void> {
    if (!FreshHybrid(info, alpn)) return errors::Fail(ProfileFault());
    // The count is tested first because front() on an empty list is undefined.
    if (info.peer_certificates.size() != 1 ||
        info.peer_certificates.front() != peer.certificate_der) {
      return errors::Fail(errors::New("peer certificate does not match paired identity"));
    }
    if (auto v = peer.Validate(ClockNow(clock)); !v) {
      return errors::Fail(errors::Wrap("paired identity is invalid", v.error()));
    }
    return {};
  };
  return c;
}

}  // namespace

Result<quic::TlsConfig> clientConfigProtocol(quic::Clock clock, std::string_view alpn,
                                             const Bundle& local, const Secrets& secrets,
                                             const Bundle& peer) {
  // The lambda refers to the arguments; ClientConfig calls it before returning and does not keep
  // it.
  return ClientConfig(std::move(clock), alpn, local, peer,
                      [&] { return localCertificate(local, secrets); });
}

Result<quic::TlsConfig> clientConfigProtocol(quic::Clock clock, std::string_view alpn,
                                             const identity::Signer& local, const Bundle& peer) {
  return ClientConfig(std::move(clock), alpn, local.bundle(), peer,
                      [&] { return localCertificate(local); });
}

Result<quic::TlsConfig> serverConfigPeersProtocol(const std::vector<Bundle>& authorized,
                                                  quic::Clock clock, std::string_view alpn,
                                                  const Bundle& local, const Secrets& secrets) {
  if (authorized.empty())
    return errors::Fail(errors::New("TLS server requires at least one authorized Admin"));
  if (local.role != identity::kRoleAgent) {
    return errors::Fail(errors::New("TLS server must be an agent accepting an admin"));
  }
  const LocalCertificate cert = TV_TRY(localCertificate(local, secrets));
  std::vector<std::vector<std::uint8_t>> trusted;
  for (const Bundle& b : authorized) {
    // One unfit bundle refuses the whole set; it is not skipped, so a mistake in the list cannot
    // go unnoticed.
    if (b.role != identity::kRoleAdmin || b.namespace_ != local.namespace_) {
      return errors::Fail(errors::New("TLS server peer set contains an incompatible identity"));
    }
    // Without a time, one expired admin does not keep the server from starting for the others.
    if (auto v = b.Validate(); !v) {
      return errors::Fail(errors::Wrap("invalid authorized TLS identity", v.error()));
    }
    trusted.push_back(b.certificate_der);
  }

  quic::TlsConfig c = CommonProfile(alpn);
  Present(c, cert);
  c.clock = clock;
  c.trusted_certificates = std::move(trusted);
  c.require_client_certificate = true;
  // The list is copied, so later changes to the caller's vector have no effect; admitting or
  // dropping an admin takes a new configuration.
  c.verify = [clock = std::move(clock), alpn = std::string(alpn),
              authorized](const quic::HandshakeInfo& info) -> Result<void> {
    if (!FreshHybrid(info, alpn)) return errors::Fail(ProfileFault());
    if (info.peer_certificates.size() != 1) {
      return errors::Fail(
          errors::New("peer certificate chain must contain exactly one endpoint certificate"));
    }
    const auto& presented = info.peer_certificates.front();
    const auto match = std::find_if(authorized.begin(), authorized.end(), [&](const Bundle& b) {
      return b.certificate_der == presented;
    });
    if (match == authorized.end()) {
      return errors::Fail(errors::New("peer certificate does not match an authorized identity"));
    }
    // Judges just the bundle that matched: with A expired and B valid, B still gets in.
    if (auto v = match->Validate(ClockNow(clock)); !v) {
      return errors::Fail(errors::Wrap("authorized identity is invalid", v.error()));
    }
    return {};
  };
  return c;
}

Result<quic::TlsConfig> VPNClientConfig(const Bundle& local, const Secrets& secrets,
                                        const Bundle& peer) {
  return clientConfigProtocol({}, kVPNALPN, local, secrets, peer);
}

Result<quic::TlsConfig> VPNClientConfig(const identity::Signer& local, const Bundle& peer) {
  return clientConfigProtocol({}, kVPNALPN, local, peer);
}

Result<quic::TlsConfig> VPNServerConfig(const std::vector<Bundle>& authorized, const Bundle& local,
                                        const Secrets& secrets) {
  return serverConfigPeersProtocol(authorized, {}, kVPNALPN, local, secrets);
}

}  // namespace tarnvex::securechannel
