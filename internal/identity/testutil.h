// Helpers shared by the identity tests: cached identities, certificate
// surgery with the library's own X.509 objects, and the optional Python
// cross-checks.
#pragma once

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/identity/bundle.h"
#include "internal/identity/certificate.h"
#include "internal/errors/testing.h"

namespace tarnvex::identity::testing {

// Identities are generated once per test program.
inline const GeneratedIdentity& Alice() {
  static const GeneratedIdentity id =
      *Generate("alice@example", std::string(kRoleAdmin), "tarnvex-owner");
  return id;
}
inline const GeneratedIdentity& Bob() {
  static const GeneratedIdentity id =
      *Generate("bob-gateway", std::string(kRoleAgent), "tarnvex-owner");
  return id;
}

using errors::testing::Message;

// Decodes `der`, applies `mutate`, signs again with the secrets' Ed25519 key
// and returns the new DER.
inline std::vector<std::uint8_t> Resign(const std::vector<std::uint8_t>& der,
                                        const Secrets& secrets,
                                        const std::function<void(X509*)>& mutate) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(x, nullptr);
  if (x == nullptr) return {};
  mutate(x);
  auto key = crypto::Ed25519PrivateKey::FromSeed(std::span(secrets.ed25519).first(32));
  EXPECT_TRUE(key.has_value());
  EXPECT_GT(X509_sign(x, key->Native(), nullptr), 0);
  int len = i2d_X509(x, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* q = out.data();
  i2d_X509(x, &q);
  X509_free(x);
  return out;
}

inline void RemoveExtension(X509* x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  ASSERT_GE(i, 0);
  X509_EXTENSION_free(X509_delete_ext(x, i));
}

inline void AddDigestExtension(X509* x, std::span<const std::uint8_t> value) {
  ASN1_OBJECT* oid = OBJ_txt2obj(kCoreDigestExtensionOID, 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, os);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(oid);
}

inline void RemoveDigestExtension(X509* x) {
  ASN1_OBJECT* oid = OBJ_txt2obj(kCoreDigestExtensionOID, 1);
  int i = X509_get_ext_by_OBJ(x, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(i, 0);
  X509_EXTENSION_free(X509_delete_ext(x, i));
}

inline void SetCommonName(X509* x, const std::string& cn) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(kEndpointOrganization), -1, -1,
                             0);
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
}

inline void SetDNSNames(X509* x, const std::vector<std::string>& names) {
  RemoveExtension(x, NID_subject_alt_name);
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  for (const auto& n : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens, g);
  }
  X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_APPEND);
  GENERAL_NAMES_free(gens);
}

// Runs `command` with `input` on its standard input; returns its standard
// output, or nullopt when it exits with a failure.
std::optional<std::string> RunWithInput(const std::string& command, const std::string& input);

// True when python3 with the `cryptography` package (ML-DSA capable) runs.
bool HavePythonCryptography();

// The path of a helper script in the repository's test data.
std::string Script(const char* name);

}  // namespace tarnvex::identity::testing
