// TLS 1.3 settings of a QUIC endpoint and what a finished handshake reports.
//
// The layer above (the secure-channel configurations) fills a TlsConfig: the
// certificate and Ed25519 key to present, the certificates the TLS layer
// trusts, the one application protocol, the key-exchange groups, an optional
// clock and a verification step that runs when the handshake completes. A
// refusal by that step aborts the handshake: the peer receives TLS alert 42
// (bad_certificate) and the local caller gets the step's error unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

namespace tarnvex::quic {

// Code points of the key-exchange groups named in this package.
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr const char* kGroupNameX25519MLKEM768 = "X25519MLKEM768";

// The negotiated state of a completed TLS handshake.
struct HandshakeInfo {
  std::uint16_t version = 0;       // 0x0304 for TLS 1.3
  std::uint16_t group_id = 0;      // key-exchange group code point
  std::string group_name;          // "X25519MLKEM768", "X25519", ...
  std::string alpn;                // negotiated application protocol ("" when none)
  std::string cipher;              // e.g. "TLS_AES_128_GCM_SHA256"
  bool resumed = false;            // a session resumption (never with these settings)
  bool early_data = false;         // 0-RTT accepted (never with these settings)
  // The certificates the peer presented, leaf first, as DER.
  std::vector<std::vector<std::uint8_t>> peer_certificates;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Runs on the endpoint's I/O thread when the handshake is otherwise complete;
// it must not call back into the connection.
using VerifyFunc = std::function<Result<void>(const HandshakeInfo&)>;

struct TlsConfig {
  // The one application protocol offered (client) or accepted (server).
  std::string alpn;
  // Key-exchange groups by name, in order of preference; the only ones offered
  // and accepted.
  std::vector<std::string> groups = {kGroupNameX25519MLKEM768};
  // The certificate chain to present, leaf first, as DER; empty presents none.
  std::vector<std::vector<std::uint8_t>> certificate_chain;
  // The leaf's Ed25519 private key: the 32-byte seed, or 64 bytes seed || public key.
  // Wiped when the configuration is destroyed.
  crypto::SecretBuffer private_key;
  // Certificates the TLS layer accepts as trust anchors for the peer's chain.
  // Client: empty means the server's chain is not checked by the TLS layer.
  std::vector<std::vector<std::uint8_t>> trusted_certificates;
  // Server: request a client certificate, require one, and check it against
  // trusted_certificates.
  bool require_client_certificate = false;
  // Client: the server name sent, and the name the server certificate must
  // carry when trusted_certificates is set.
  std::string server_name;
  // Time for the certificate checks; the system clock when empty.
  Clock clock;
  // Verification step after the handshake; none when empty.
  VerifyFunc verify;
};

// Text of a TLS alert description ("bad certificate", ...).
std::string AlertText(std::uint8_t alert);

}  // namespace tarnvex::quic
