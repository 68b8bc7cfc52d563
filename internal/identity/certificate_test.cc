/*
 * Checks the DER of created certificates by reading it back with OpenSSL, with ParseCertificate
 * and with a Python script, so that agreement does not rest on one parser. LongSubject supplies a
 * shared identity whose bundle holds the expected times, key, server name and core digest. The
 * serial number cases build their own templates instead, because they need exact control of the
 * sixteen bytes. The repeated-parse case alters copies of the shared DER and leaves the shared
 * bundle as it was, since other tests read it too.
 */
#include "internal/identity/certificate.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/identity/bundle.h"
#include "internal/identity/testutil.h"

namespace tarnvex::identity {
namespace {

// A subject longer than 64 bytes with characters outside ASCII.
const std::string kLongSubject =
    "gr\xc3\xbc\xc3\x9f" + std::string(110, 'x') + "-\xe6\x9d\xb1\xe4\xba\xac";

// Generated on first use and then kept for the whole run, so the tests that call it see the same
// keys and certificate. The subject is 6 + 110 + 7 = 123 bytes, well past 64.
const GeneratedIdentity& LongSubject() {
  static const GeneratedIdentity id = *Generate(kLongSubject, "agent", "tarnvex-owner");
  return id;
}

// Owns the parsed certificate for the length of a test. x stays null when the DER does not parse,
// which X509_free accepts, so a failed assertion can leave the test at once.
struct X509Holder {
  explicit X509Holder(const std::vector<std::uint8_t>& der) {
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const unsigned char* p = der.data();
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~X509Holder() { X509_free(x); }
  X509* x = nullptr;
};

// Takes the length from the string object, not from a terminator, so that binary values such as a
// digest with zero bytes compare in full.
std::string Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// ASN1_TIME_to_tm yields UTC, hence timegm; mktime would shift the result by the local zone.
std::int64_t Unix(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

// Expects the organisation first and the common name second, with nothing else. A failed ASSERT
// leaves this helper only; the calling test goes on with its next check.
void ExpectName(const X509_NAME* name, const std::string& cn) {
  ASSERT_EQ(X509_NAME_entry_count(name), 2);
  const X509_NAME_ENTRY* o = X509_NAME_get_entry(name, 0);
  const X509_NAME_ENTRY* c = X509_NAME_get_entry(name, 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(o)), NID_organizationName);
  EXPECT_EQ(Text(X509_NAME_ENTRY_get_data(o)), "TrevLon endpoint");
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(c)), NID_commonName);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(c)), V_ASN1_UTF8STRING);
  EXPECT_EQ(Text(X509_NAME_ENTRY_get_data(c)), cn);
}

TEST(Certificate, FieldsReadWithTheLibraryParser) {
  const Bundle& b = LongSubject().bundle;
  X509Holder h(b.certificate_der);
  ASSERT_NE(h.x, nullptr);
  X509* x = h.x;
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  // The conversion allocates a new number, which the test frees. Sixteen bytes is the size of the
  // template's serial, so a longer value would mean that the encoding added something to it.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_LE(BN_num_bytes(serial), 16);
  BN_free(serial);
  ExpectName(X509_get_subject_name(x), kLongSubject);
  ExpectName(X509_get_issuer_name(x), kLongSubject);
  EXPECT_EQ(Unix(X509_get0_notBefore(x)), b.not_before_unix);
  EXPECT_EQ(Unix(X509_get0_notAfter(x)), b.not_after_unix);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ED25519);
  // Borrowed from the certificate, so it is not freed here and must not outlive h.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
  std::vector<std::uint8_t> raw(32);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t n = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub, raw.data(), &n), 1);
  EXPECT_EQ(raw, b.keys[0].bytes);
  // Compared with 1 because X509_verify can also report an error with a negative value, which
  // would count as true.
  EXPECT_EQ(X509_verify(x, pub), 1);

  // Key usage, extended key usage, basic constraints, alternative name and core digest. The exact
  // count also catches an extension that the lookups below would not ask for.
  ASSERT_EQ(X509_get_ext_count(x), 5);
  int crit = 0;
  // With a null index argument, the lookup returns null both for an absent extension and for one
  // that occurs twice, so a non-null result also shows that it is unique. The caller owns the
  // result.
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr));
  ASSERT_NE(ku, nullptr);
  EXPECT_EQ(crit, 1);
  // The standard defines bits 0 to 8; bit 0 is digitalSignature and bit 5 is keyCertSign, and the
  // other seven must be clear.
  for (int bit = 0; bit < 9; ++bit)
    EXPECT_EQ(ASN1_BIT_STRING_get_bit(ku, bit), bit == 0 || bit == 5) << bit;
  ASN1_BIT_STRING_free(ku);

  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &crit, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);

  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_NE(bc->ca, 0);
  // A null path length means that the extension sets no limit, which differs from a limit of zero.
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  auto* san =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &crit, nullptr));
  ASSERT_NE(san, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(san), 1);
  const GENERAL_NAME* g = sk_GENERAL_NAME_value(san, 0);
  // The name is a union, so its type has to be known before dNSName is read.
  ASSERT_EQ(g->type, GEN_DNS);
  EXPECT_EQ(Text(g->d.dNSName), EndpointServerName(b));
  GENERAL_NAMES_free(san);

  // The final 1 accepts the dotted numeric form only, not registered names.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.57264.1.1", 1);
  int at = X509_get_ext_by_OBJ(x, oid, -1);
  ASSERT_GE(at, 0);
  // Searching on from the first match must find nothing, so the digest extension occurs once.
  EXPECT_LT(X509_get_ext_by_OBJ(x, oid, at), 0);
  ASN1_OBJECT_free(oid);
  X509_EXTENSION* ext = X509_get_ext(x, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  auto core = *b.CoreDigest();
  // The extension's octets are the digest itself, with no further DER wrapping inside them.
  EXPECT_EQ(Text(X509_EXTENSION_get_data(ext)), std::string(core.begin(), core.end()));
}

TEST(Certificate, SerialNumber) {
  auto key = crypto::Ed25519PrivateKey::Generate();
  ASSERT_TRUE(key);
  CertificateTemplate t;
  t.common_name = "s";
  t.not_before_unix = 0;
  t.not_after_unix = 4'102'444'800;  // 2100: written as GeneralizedTime
  t.dns_name = "n.admin.tarnvex.invalid";
  // Returns the serial as OpenSSL prints it: upper-case hex in whole bytes, so the value 1 gives
  // "01". Each call also checks that the end time in 2100 survives ParseCertificate.
  auto serial_of = [&](const CertificateTemplate& tt) {
    auto der = CreateEndpointCertificate(tt, *key);
    EXPECT_TRUE(der) << der.error().Message();
    X509Holder h(*der);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(h.x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    auto parsed = ParseCertificate(*der);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(parsed->not_after_unix, 4'102'444'800);
    return out;
  };
  EXPECT_EQ(serial_of(t), "01");  // all sixteen bytes zero
  // With the top bit set, a DER integer needs a leading zero octet to stay positive. Without it
  // the sixteen 0xff bytes would read as -1 and print as "-01".
  t.serial.fill(0xff);
  EXPECT_EQ(serial_of(t), std::string(32, 'F'));
  t.serial.fill(0);
  // The serial is big-endian, so index 15 is the lowest byte and the value is 7; the zero bytes
  // before it do not show up in the number.
  t.serial[15] = 7;
  EXPECT_EQ(serial_of(t), "07");
}

// Parses are remembered per exact DER: a changed copy of a certificate that
// was parsed before is judged on its own bytes, and the remembered result
// stays unchanged.
TEST(Certificate, RepeatedParseJudgesEachExactEncoding) {
  const std::vector<std::uint8_t>& der = LongSubject().bundle.certificate_der;
  auto first = ParseCertificate(der);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->self_signature_valid);

  std::vector<std::uint8_t> bad_signature = der;
  // The signature is the last part of a certificate, so flipping a bit there keeps the structure
  // and lengths valid: the parse succeeds and only the signature check reports a fault.
  bad_signature.back() ^= 0x01;
  auto tampered = ParseCertificate(bad_signature);
  ASSERT_TRUE(tampered) << tampered.error().Message();
  EXPECT_FALSE(tampered->self_signature_valid);
  EXPECT_EQ(tampered->self_signature_error,
            "certificate signature does not verify under its own key");

  std::vector<std::uint8_t> trailing = der;
  trailing.push_back(0);
  auto extra = ParseCertificate(trailing);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().Message(), "trailing data");
  EXPECT_FALSE(ParseCertificate(std::span(der).first(der.size() - 1)));

  // Runs after the altered copies were parsed, and twice, so that a result replaced by one of them
  // or changed by a repeated read would show.
  for (int i = 0; i < 2; ++i) {
    auto again = ParseCertificate(der);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->self_signature_valid);
    EXPECT_EQ(again->public_key, first->public_key);
    EXPECT_EQ(again->core_digest, first->core_digest);
    EXPECT_EQ(again->common_name, kLongSubject);
    EXPECT_EQ(again->dns_names, first->dns_names);
    EXPECT_EQ(again->not_after_unix, first->not_after_unix);
  }
}

TEST(Certificate, FieldsReadWithPython) {
  if (!testing::HavePythonCryptography())
    GTEST_SKIP() << "python3 with cryptography is not installed";
  const Bundle& b = LongSubject().bundle;
  auto out = testing::RunWithInput("python3 '" + testing::Script("inspect_certificate.py") + "'",
                                   codec::Base64Encode(b.certificate_der));
  ASSERT_TRUE(out);
  auto parsed = codec::JSONValue::Parse(*out);
  ASSERT_TRUE(parsed) << *out;
  const auto& o = *parsed->AsObject();
  // A value that is not a string comes back as its JSON in angle brackets, so a mismatch prints
  // what arrived instead of dereferencing null.
  auto str = [&](const codec::JSONValue& v) {
    return v.AsString() ? *v.AsString() : "<" + *v.Encode() + ">";
  };
  // Numbers are compared as text, which avoids any rounding on the way.
  auto num = [&](const codec::JSONValue& v) {
    return v.AsNumberText() ? *v.AsNumberText() : "<none>";
  };

  EXPECT_EQ(str(o.at("version")), "v3");
  EXPECT_LE(str(o.at("serial")).size(), 32u);
  EXPECT_NE(str(o.at("serial")), "0");
  for (const char* which : {"subject", "issuer"}) {
    EXPECT_EQ(*o.at(which).Encode(),
              *codec::JSONValue(
                   codec::JSONValue::Array{codec::JSONValue::Array{"2.5.4.10", "TrevLon endpoint"},
                                           codec::JSONValue::Array{"2.5.4.3", kLongSubject}})
                   .Encode())
        << which;
  }
  EXPECT_EQ(num(o.at("not_before")), std::to_string(b.not_before_unix));
  EXPECT_EQ(num(o.at("not_after")), std::to_string(b.not_after_unix));
  EXPECT_EQ(str(o.at("signature_algorithm")), "1.3.101.112");
  EXPECT_EQ(o.at("public_key_ed25519"), codec::JSONValue(true));
  EXPECT_EQ(str(o.at("public_key")), codec::Base64Encode(b.keys[0].bytes));
  EXPECT_EQ(o.at("self_signed"), codec::JSONValue(true)) << *out;

  const auto& exts = *o.at("extensions").AsArray();
  ASSERT_EQ(exts.size(), 5u) << *out;
  // The map holds pointers into parsed, which therefore has to stay alive and unchanged until the
  // last lookup.
  std::map<std::string, const codec::JSONValue::Object*> by_oid;
  for (const auto& e : exts) by_oid[*e.AsObject()->at("oid").AsString()] = e.AsObject();
  // A missing extension gives an empty object, static because a reference to it is returned; enc
  // then yields "<missing>" and the expectation fails without a crash.
  auto ext = [&](const char* oid) -> const codec::JSONValue::Object& {
    static const codec::JSONValue::Object none;
    return by_oid.count(oid) ? *by_oid[oid] : none;
  };
  auto enc = [](const codec::JSONValue::Object& obj, const char* key) {
    return obj.count(key) ? *obj.at(key).Encode() : std::string("<missing>");
  };
  // These compare encoded JSON, so the order of list entries counts: client authentication, ending
  // in 3.2, comes before server authentication, ending in 3.1.
  EXPECT_EQ(enc(ext("2.5.29.15"), "key_usage"), R"(["digital_signature","key_cert_sign"])");
  EXPECT_EQ(enc(ext("2.5.29.15"), "critical"), "true");
  EXPECT_EQ(enc(ext("2.5.29.37"), "eku"), R"(["1.3.6.1.5.5.7.3.2","1.3.6.1.5.5.7.3.1"])");
  EXPECT_EQ(enc(ext("2.5.29.19"), "ca"), "true");
  EXPECT_EQ(enc(ext("2.5.29.19"), "path_length"), "null");
  EXPECT_EQ(enc(ext("2.5.29.17"), "dns"), "[\"" + EndpointServerName(b) + "\"]");
  EXPECT_EQ(enc(ext("2.5.29.17"), "names"), "1");
  auto core = *b.CoreDigest();
  EXPECT_EQ(enc(ext("1.3.6.1.4.1.57264.1.1"), "value"), "\"" + codec::HexEncode(core) + "\"");
  EXPECT_EQ(enc(ext("1.3.6.1.4.1.57264.1.1"), "critical"), "false");
}

}  // namespace
}  // namespace tarnvex::identity
