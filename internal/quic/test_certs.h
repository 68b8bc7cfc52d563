// Throw-away Ed25519 identities for the tests of this package.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/quic/tls.h"

namespace tarnvex::quic::testing {

struct Identity {
  std::vector<std::uint8_t> cert;  // DER
  std::vector<std::uint8_t> seed;  // 32-byte Ed25519 seed
};

// A self-signed Ed25519 certificate for `dns` valid from now - 1 h for
// `valid_seconds` (negative: already expired).
inline Identity MakeIdentity(const std::string& dns, long valid_seconds = 86400, bool ca = true) {
  Identity id;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::size_t len = 32;
  id.seed.resize(32);
  EVP_PKEY_get_raw_private_key(key, id.seed.data(), &len);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  if (valid_seconds >= 0) {
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), valid_seconds);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(x), valid_seconds - 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), valid_seconds);
  }
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::string san = "DNS:" + dns;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, nullptr);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  id.cert.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return id;
}

// A server and a client identity with the TLS settings of both ends: each
// presents its certificate and trusts only the other's, the server requires a
// client certificate, ALPN "tarnvex/1", one key-exchange group.
struct Peers {
  Identity server_id = MakeIdentity("server.test");
  Identity client_id = MakeIdentity("client.test");

  TlsConfig ClientTls(const std::string& group = "X25519") const { return Tls(false, group); }
  TlsConfig ServerTls(const std::string& group = "X25519") const { return Tls(true, group); }

 private:
  TlsConfig Tls(bool server, const std::string& group) const {
    TlsConfig t;
    t.alpn = "tarnvex/1";
    t.groups = {group};
    const Identity& own = server ? server_id : client_id;
    const Identity& peer = server ? client_id : server_id;
    t.certificate_chain = {own.cert};
    t.private_key = crypto::SecretBuffer(own.seed);
    t.trusted_certificates = {peer.cert};
    if (server) {
      t.require_client_certificate = true;
    } else {
      t.server_name = "server.test";
    }
    return t;
  }
};

}  // namespace tarnvex::quic::testing
