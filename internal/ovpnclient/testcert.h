// Test-only certificates and keys, made fresh with OpenSSL for each run.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tarnvex::ovpnclient::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

inline Pkey NewKey(const char* type, const char* param = nullptr) {
  EVP_PKEY* k = nullptr;
  if (std::string(type) == "RSA") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else if (param != nullptr) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  } else {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  return Pkey(k, PkeyFree());
}

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for `key` valid from `not_before` to `not_after`
// (Unix seconds), in PEM; `der` receives its DER bytes.
inline std::string CertPEM(EVP_PKEY* key, std::int64_t not_before, std::int64_t not_after,
                           std::string* der = nullptr) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test client"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after));
  X509_set_pubkey(x, key);
  int base = EVP_PKEY_get_base_id(key);
  X509_sign(x, key, base == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  if (der != nullptr) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    der->assign(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    OPENSSL_free(buf);
  }
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  return BioText(bio);
}

// The private key in PEM: PKCS#8 ("PRIVATE KEY") or the type's own form
// ("RSA PRIVATE KEY", "EC PRIVATE KEY").
inline std::string KeyPEM(EVP_PKEY* key, bool pkcs8) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkcs8) {
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return BioText(bio);
}

}  // namespace tarnvex::ovpnclient::testing
