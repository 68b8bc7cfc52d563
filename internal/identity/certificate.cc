/*
 * Builds and reads the self-signed X.509 certificates of identities through OpenSSL.
 * CreateEndpointCertificate turns a template into signed DER, and ParseCertificate turns DER into
 * a plain record of facts, going through a shared cache before it does the full parse. Parsing
 * fails only when the input cannot be read properly; a bad self-signature or a repeated digest
 * extension is recorded in the result for the caller to judge. OpenSSL reports errors through a
 * per-thread queue, so the code clears it at set points to keep old errors out of later messages.
 */
#include "internal/identity/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"

namespace tarnvex::identity {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so every early return below
// releases what was allocated up to then.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using BasicPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;
using UsagePtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE_free>>;

// The oldest queued OpenSSL error as text, queue cleared.
std::string OpenSSLText(const char* fallback) {
  // Takes the oldest entry, usually the root cause, before the rest is dropped. An empty queue
  // gives code 0 and the fallback text.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The text in `what` appears only when OpenSSL queued no error, so this must run before anything
// else clears the queue.
Error Fault(const char* what) {
  return errors::New(OpenSSLText(what));
}

// The value is encoded into the certificate and stays owned by the caller. Its real type must
// match nid, which the void pointer keeps the compiler from checking.
bool AddExtension(X509* x, int nid, bool critical, void* value) {
  return X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) == 1;
}

bool SetName(X509_NAME* name, const std::string& cn) {
  // Written as UTF8String directly: the length limit that the string-table
  // path applies to common names (64) would refuse long subjects.
  auto org = reinterpret_cast<const unsigned char*>(kEndpointOrganization);
  auto common = reinterpret_cast<const unsigned char*>(cn.data());
  // Length -1 makes OpenSSL measure the zero-terminated organization, while the common name passes
  // its own size. Both entries are appended, so the organization comes first in the encoded name.
  return X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING, org, -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, common,
                                    static_cast<int>(cn.size()), -1, 0) == 1;
}

bool TimeToUnix(const ASN1_TIME* t, std::int64_t& out) {
  struct tm tm {};
  // The null test matters because ASN1_TIME_to_tm treats null as the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  out = static_cast<std::int64_t>(timegm(&tm));
  return true;
}

}  // namespace

// Fills in the certificate from the template, signs it last and returns the DER. Times and DNS
// name are taken as given, so the caller answers for their sense.
Result<std::vector<std::uint8_t>> CreateEndpointCertificate(const CertificateTemplate& t,
                                                            const crypto::Ed25519PrivateKey& key) {
  // A UTF8String must hold UTF-8; readers refuse anything else.
  if (!codec::ValidUTF8(t.common_name)) {
    return errors::Fail(errors::New("certificate common name is not valid UTF-8"));
  }
  EVP_PKEY* pkey = key.Native();
  if (pkey == nullptr) return errors::Fail(errors::New("missing Ed25519 key"));
  // Errors left by earlier calls on this thread would otherwise show up in Fault as the cause of a
  // failure here.
  ERR_clear_error();
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) {
    return errors::Fail(Fault("allocate certificate"));
  }

  // Certificate serial numbers must be positive, so a serial of all zero bytes is replaced by 1.
  // Other serials are read as big-endian: final bytes 01 00 after zeros give 256.
  bool zero = true;
  for (auto b : t.serial) zero = zero && b == 0;
  BnPtr serial(zero ? BN_new() : BN_bin2bn(t.serial.data(), t.serial.size(), nullptr));
  if (!serial || (zero && BN_set_word(serial.get(), 1) != 1) ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return errors::Fail(Fault("set serial number"));
  }
  // Subject and issuer get the same name, as a self-signed certificate requires.
  if (!SetName(X509_get_subject_name(x.get()), t.common_name) ||
      !SetName(X509_get_issuer_name(x.get()), t.common_name)) {
    return errors::Fail(Fault("set certificate name"));
  }
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(t.not_before_unix)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(t.not_after_unix)) ==
          nullptr) {
    return errors::Fail(Fault("set certificate validity"));
  }
  if (X509_set_pubkey(x.get(), pkey) != 1) return errors::Fail(Fault("set public key"));

  UsagePtr usage(ASN1_BIT_STRING_new());
  // The stack frees its elements too, which is harmless for the objects from OBJ_nid2obj because
  // they belong to OpenSSL's static table.
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  BasicPtr basic(BASIC_CONSTRAINTS_new());
  NamesPtr names(GENERAL_NAMES_new());
  if (!usage || !eku || !basic || !names) return errors::Fail(Fault("allocate extensions"));
  // digitalSignature (bit 0) and keyCertSign (bit 5).
  if (ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
      ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) != 1) {
    return errors::Fail(Fault("build key usage"));
  }
  // Client authentication first, then server authentication.
  if (sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) <= 0 ||
      sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) {
    return errors::Fail(Fault("build extended key usage"));
  }
  // 0xFF is how DER writes TRUE. The path length stays unset, so no limit is encoded.
  basic->ca = 0xFF;
  // Raw pointers, because ownership moves twice: ia5 goes into dns, then dns into names. Until
  // each move succeeds, the failure path has to free by hand.
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (dns == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, t.dns_name.data(), static_cast<int>(t.dns_name.size())) != 1) {
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    return errors::Fail(Fault("build subject alternative name"));
  }
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
    // By now dns owns ia5, so freeing ia5 as well would free it twice.
    GENERAL_NAME_free(dns);
    return errors::Fail(Fault("build subject alternative name"));
  }
  // Key usage and basic constraints are marked critical, so a reader that does not understand them
  // must reject the certificate.
  if (!AddExtension(x.get(), NID_key_usage, true, usage.get()) ||
      !AddExtension(x.get(), NID_ext_key_usage, false, eku.get()) ||
      !AddExtension(x.get(), NID_basic_constraints, true, basic.get()) ||
      !AddExtension(x.get(), NID_subject_alt_name, false, names.get())) {
    return errors::Fail(Fault("add certificate extension"));
  }

  // The 1 accepts only the dotted numeric form and skips the lookup by name.
  ObjPtr oid(OBJ_txt2obj(kCoreDigestExtensionOID, 1));
  // The digest bytes become the extension's content as they are, without an inner DER wrapper; the
  // parser reads them back the same way.
  OctetPtr value(ASN1_OCTET_STRING_new());
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), t.core_digest.data(),
                            static_cast<int>(t.core_digest.size())) != 1) {
    return errors::Fail(Fault("build digest extension"));
  }
  // Creating the extension copies the identifier and value, and adding it copies the extension, so
  // all three pointers still free their own objects.
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get()));
  if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1) {
    return errors::Fail(Fault("add digest extension"));
  }

  // Comes after every field is set, because the signature covers them all. Ed25519 does its own
  // hashing, hence the null digest.
  if (X509_sign(x.get(), pkey, nullptr) <= 0) return errors::Fail(Fault("sign certificate"));
  int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return errors::Fail(Fault("encode certificate"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy of the
  // buffer's start.
  unsigned char* p = der.data();
  if (i2d_X509(x.get(), &p) != len) return errors::Fail(Fault("encode certificate"));
  return der;
}

namespace {

// Parsing (above all, decoding the public key and checking the self
// signature) is costly and one connection set-up parses the same two
// certificates many times. The result depends only on the DER bytes, so
// successful parses are remembered, keyed by the SHA-256 of the DER and
// confirmed against the full bytes. Failures are never remembered.
class ParseCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Copies the result out under the lock, so the caller holds no reference into an entry that
  // another thread may evict.
  bool Find(const crypto::Sha256Digest& key, std::span<const std::uint8_t> der,
            ParsedCertificate& out) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !std::ranges::equal(it->second.der, der)) return false;
    out = it->second.parsed;
    return true;
  }

  void Store(const crypto::Sha256Digest& key, std::span<const std::uint8_t> der,
             const ParsedCertificate& parsed) {
    std::lock_guard lock(mu_);
    // Two threads can miss on the same certificate and both parse it. The second store must stop
    // here, or the key would stand twice in order_ and the queue would no longer match the map.
    if (entries_.contains(key)) return;
    // Evicts by age of insertion, and a hit does not renew an entry. With 64 entries held, storing
    // a 65th drops the one stored first.
    while (entries_.size() >= kCapacity) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    entries_.emplace(key, Entry{{der.begin(), der.end()}, parsed});
    order_.push_back(key);
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> der;
    ParsedCertificate parsed;
  };
  // Guards both containers, which hold the same set of keys whenever the lock is free.
  std::mutex mu_;
  std::map<crypto::Sha256Digest, Entry> entries_;
  std::deque<crypto::Sha256Digest> order_;  // oldest first
};

ParseCache& Cache() {
  static ParseCache* cache = new ParseCache;  // never destroyed: safe at exit
  return *cache;
}

Result<ParsedCertificate> ParseUncached(std::span<const std::uint8_t> der);

}  // namespace

// The lock is not held while parsing, so a slow parse never blocks other threads. A cached result
// can still describe a certificate whose self-signature is bad, since that counts as a successful
// parse.
Result<ParsedCertificate> ParseCertificate(std::span<const std::uint8_t> der) {
  const crypto::Sha256Digest key = crypto::Sha256(der);
  ParsedCertificate out;
  if (Cache().Find(key, der, out)) return out;
  auto parsed = ParseUncached(der);
  if (parsed) Cache().Store(key, der, *parsed);
  return parsed;
}

namespace {

Result<ParsedCertificate> ParseUncached(std::span<const std::uint8_t> der) {
  // d2i_X509 advances p past what it read, so comparing p with the end of the input reveals
  // trailing bytes.
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return errors::Fail(Fault("malformed certificate"));
  if (p != der.data() + der.size()) return errors::Fail(errors::New("trailing data"));

  ParsedCertificate out;
  // Decoding every extension also surfaces malformed ones.
  if (X509_check_purpose(x.get(), -1, 0) != 1) ERR_clear_error();
  const uint32_t flags = X509_get_extension_flags(x.get());
  if (flags & EXFLAG_INVALID) return errors::Fail(errors::New("malformed certificate extension"));
  // Needs both flags: the extension must be present and must say CA.
  out.basic_constraints_ca = (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
  out.key_usage_present = (flags & EXFLAG_KUSAGE) != 0;
  // Without the extension OpenSSL reports every usage as allowed, so presence has to be tested
  // first.
  out.key_usage_cert_sign =
      out.key_usage_present && (X509_get_key_usage(x.get()) & KU_KEY_CERT_SIGN);

  // Borrowed from the certificate, so it is not freed. It is null if the key cannot be decoded;
  // that, or another key type, is not an error here and leaves public_key unfilled.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  if (pub != nullptr && EVP_PKEY_get_id(pub) == EVP_PKEY_ED25519) {
    out.public_key_is_ed25519 = true;
    std::size_t n = 32;
    out.public_key.resize(n);
    if (EVP_PKEY_get_raw_public_key(pub, out.public_key.data(), &n) != 1 || n != 32) {
      return errors::Fail(Fault("read public key"));
    }
  }
  // Shows only that the certificate matches the key inside it, not whose key that is. Zero and
  // negative results both count as not valid.
  if (pub != nullptr && X509_verify(x.get(), pub) == 1) {
    out.self_signature_valid = true;
  } else {
    out.self_signature_error = "certificate signature does not verify under its own key";
  }
  // The outcome is already recorded in the result, so errors queued by the check must not colour a
  // later message.
  ERR_clear_error();

  ObjPtr oid(OBJ_txt2obj(kCoreDigestExtensionOID, 1));
  const int count = X509_get_ext_count(x.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) != 0) continue;
    // Counts every match but keeps the content of the first, so the caller can tell a duplicate
    // from a single extension.
    if (++out.core_digest_extensions == 1) {
      const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
      out.core_digest.assign(ASN1_STRING_get0_data(v),
                             ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
    }
  }

  const X509_NAME* subject = X509_get_subject_name(x.get());
  // Each search resumes after index i, starting from -1. With several common names, the last one
  // overwrites the others.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) return errors::Fail(errors::New("malformed subject name"));
    out.common_name.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }

  int crit = 0;
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, &crit, nullptr)));
  // With a null result, -2 means the extension occurs more than once, while -1 means it is absent,
  // which is allowed and leaves dns_names empty.
  if (!names && crit == -2) return errors::Fail(errors::New("duplicate subject alternative name"));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
      if (g->type != GEN_DNS) continue;
      const ASN1_STRING* s = g->d.dNSName;
      // The explicit length keeps any zero byte inside the name, so such a name cannot pass for
      // its shorter prefix.
      out.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  if (!TimeToUnix(X509_get0_notBefore(x.get()), out.not_before_unix) ||
      !TimeToUnix(X509_get0_notAfter(x.get()), out.not_after_unix)) {
    return errors::Fail(errors::New("malformed validity"));
  }
  ERR_clear_error();
  return out;
}

}  // namespace

}  // namespace tarnvex::identity
