// The endpoint certificate: a self-signed X.509 v3 certificate with an
// Ed25519 key that binds a TLS identity to the rest of an identity bundle
// through a digest extension.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/errors/errors.h"

namespace tarnvex::identity {

// Object identifier of the extension carrying the 32-byte core digest.
inline constexpr char kCoreDigestExtensionOID[] = "1.3.6.1.4.1.57264.1.1";
// Organisation named in every endpoint certificate's subject and issuer.
inline constexpr char kEndpointOrganization[] = "TrevLon endpoint";

struct CertificateTemplate {
  std::array<std::uint8_t, 16> serial{};  // big-endian; all zero means 1
  std::string common_name;
  std::int64_t not_before_unix = 0;
  std::int64_t not_after_unix = 0;
  std::string dns_name;
  std::array<std::uint8_t, 32> core_digest{};
};

// Builds the certificate for `key`'s public key and signs it with `key`;
// returns its DER. The common name must be valid UTF-8.
Result<std::vector<std::uint8_t>> CreateEndpointCertificate(const CertificateTemplate& t,
                                                            const crypto::Ed25519PrivateKey& key);

// What the identity checks read from a certificate.
struct ParsedCertificate {
  bool basic_constraints_ca = false;
  bool key_usage_present = false;
  bool key_usage_cert_sign = false;
  bool self_signature_valid = false;
  std::string self_signature_error;  // why the signature did not verify
  bool public_key_is_ed25519 = false;
  std::vector<std::uint8_t> public_key;   // raw 32 bytes when Ed25519
  int core_digest_extensions = 0;         // how many carry kCoreDigestExtensionOID
  std::vector<std::uint8_t> core_digest;  // value octets of the first one
  std::string common_name;                // the subject's last common name
  std::vector<std::string> dns_names;
  std::int64_t not_before_unix = 0;
  std::int64_t not_after_unix = 0;
};

// Parses exactly one DER certificate (no trailing bytes).
Result<ParsedCertificate> ParseCertificate(std::span<const std::uint8_t> der);

}  // namespace tarnvex::identity
