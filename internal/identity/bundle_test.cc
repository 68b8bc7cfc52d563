/*
 * Checks how an identity is generated, encoded, decoded and validated, for both the public bundle
 * and the private secret record. The table tests copy one fixture identity, change a single thing
 * in the copy and compare the exact error text, so they pin the wording of the rules as well as
 * their order. Where a changed certificate must still verify, it is signed again before
 * validation. The global allocation operators are replaced so that one test can measure the
 * largest ordinary block requested during an encode; the two atomics at the top carry that
 * measurement.
 */
#include "internal/identity/bundle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <regex>

#include "internal/codec/encoding.h"
#include "internal/crypto/testing.h"
#include "internal/identity/testutil.h"

// Ordinary memory as the program asks for it, with the largest block asked
// for while `counting` is set: what the encoder of the private record takes
// outside memory for secrets.
namespace {
// True only around the one encode call being measured; otherwise Ordinary just allocates. Both
// atomics are initialised at compile time, so allocations made before main can already read them.
std::atomic<bool> counting{false};
std::atomic<std::size_t> largest_ordinary{0};

// Backs both replaced forms of operator new. It must not allocate with new itself, since that
// would call straight back into it.
void* Ordinary(std::size_t n) {
  if (counting.load()) {
    std::size_t seen = largest_ordinary.load();
    // A failed exchange reloads `seen`, so the loop ends once some thread has stored a value of at
    // least n. With seen 100 and n 200, a rival store of 300 makes the exchange fail, and 200 >
    // 300 then stops the loop with the larger value kept.
    while (n > seen && !largest_ordinary.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like exhaustion here, so an empty request takes
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replacements apply to the whole test program, including the libraries' C++ allocations
// that use them. Blocks come from malloc, so each matching delete below has to hand them to free.
void* operator new(std::size_t n) { return Ordinary(n); }
void* operator new[](std::size_t n) { return Ordinary(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tarnvex::identity {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Message;
using testing::Resign;

codec::Time At(std::int64_t unix) {
  return codec::Time::FromUnix(unix);
}

// Follows one identity through its whole life. The 128-byte subject is accepted, while a namespace
// of 129 is refused in later tests; it is also longer than the 64 characters usually allowed in a
// certificate common name.
TEST(Bundle, GenerateEncodeDecodeValidate) {
  // The 0.7 s fraction shows that times are cut to whole seconds: the window opens at
  // 1,799,999,700 and closes at 1,831,536,000, with no rounding up.
  const auto now = codec::Time::FromUnix(1'800'000'000, 700'000'000);
  auto id = Generate(std::string(128, 's'), "agent", "tarnvex-owner", {}, now);
  ASSERT_TRUE(id) << id.error().Message();
  const Bundle& b = id->bundle;
  EXPECT_EQ(b.version, 1);
  EXPECT_EQ(b.role, "agent");
  EXPECT_EQ(b.keyset_epoch, 1u);
  // The second argument counts bytes, so 16 means 32 hex digits.
  EXPECT_TRUE(ValidHex(b.device_instance_id, 16));
  EXPECT_TRUE(ValidHex(b.keyset_id, 16));
  EXPECT_NE(b.device_instance_id, b.keyset_id);
  // Zero validity: 365 days after now, 5 minutes before it, whole seconds.
  EXPECT_EQ(b.not_before_unix, 1'800'000'000 - 300);
  EXPECT_EQ(b.not_after_unix, 1'800'000'000 + 365 * 86400);
  ASSERT_EQ(b.keys.size(), 2u);
  EXPECT_EQ(b.keys[0], (PublicKey{"classical", "Ed25519", "identity-signing",
                                  KeyID("Ed25519", b.keys[0].bytes), b.keys[0].bytes}));
  EXPECT_EQ(b.keys[1].family, "post-quantum");
  EXPECT_EQ(b.keys[1].algorithm, "ML-DSA-65");
  EXPECT_EQ(b.keys[1].bytes.size(), 1952u);
  EXPECT_EQ(b.keys[1].key_id, KeyID("ML-DSA-65", b.keys[1].bytes));

  auto encoded = EncodeBundle(b);
  ASSERT_TRUE(encoded);
  auto decoded = DecodeBundle(*encoded, now);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, b);
  EXPECT_TRUE(decoded->Validate(now));
  // The fingerprint is the hex form of the full digest, certificate included, not of the core
  // digest.
  EXPECT_EQ(BundleFingerprint(*decoded), codec::HexEncode(*b.Digest()));

  const Secrets& s = id->secrets;
  EXPECT_EQ(s.version, 1);
  EXPECT_EQ(s.certificate_der, b.certificate_der);
  // The Ed25519 secret is 64 bytes, and its second half, from offset 32, repeats the public key
  // held in the bundle.
  EXPECT_TRUE(std::equal(b.keys[0].bytes.begin(), b.keys[0].bytes.end(), s.ed25519.begin() + 32));
  auto sealed = EncodeSecrets(s);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  auto opened = DecodeSecrets(sealed->span());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->ed25519, s.ed25519);
  EXPECT_EQ(opened->mldsa65_seed, s.mldsa65_seed);
  EXPECT_EQ(opened->certificate_der, s.certificate_der);
}

TEST(Bundle, JSONFormKeepsFieldOrderAndBase64) {
  auto json = codec::EncodeJSON(Alice().bundle);
  ASSERT_TRUE(json);
  // regex_match must consume the whole text, so a reordered, missing or added field fails. An
  // Ed25519 key of 32 bytes becomes 43 base64 characters and one "=": ten groups of three bytes
  // give 40, and the last two bytes give three more.
  static const std::regex shape(
      R"(\{"version":1,"subject_id":"alice@example","role":"admin","namespace":"tarnvex-owner",)"
      R"("device_instance_id":"[0-9a-f]{32}","keyset_id":"[0-9a-f]{32}","keyset_epoch":1,)"
      R"("not_before_unix":\d+,"not_after_unix":\d+,"keys":\[\{"family":"classical",)"
      R"("algorithm":"Ed25519","purpose":"identity-signing","key_id":"[0-9a-f]{32}","bytes":"[A-Za-z0-9+/]{43}="\},)"
      R"(\{"family":"post-quantum","algorithm":"ML-DSA-65",.*\}\],"certificate_der":"[A-Za-z0-9+/=]+"\})");
  EXPECT_TRUE(std::regex_match(*json, shape)) << *json;
  Bundle back;
  ASSERT_TRUE(codec::DecodeJSON(*json, back));
  EXPECT_EQ(back, Alice().bundle);
}

// The prefix in these messages shows that the rules are applied to the finished bundle. A subject
// that breaks certificate creation therefore fails earlier, with a different prefix, as the last
// check shows.
TEST(Bundle, GenerateChecksRoleSubjectAndNamespaceLast) {
  struct Case {
    std::string subject, role, ns, want;
  } cases[] = {
      {"x", "client", "n", R"(generated identity is invalid: invalid identity role "client")"},
      {"", "admin", "n", "generated identity is invalid: invalid subject or namespace length"},
      {"x", "agent", std::string(129, 'n'),
       "generated identity is invalid: invalid subject or namespace length"},
  };
  for (const auto& c : cases) EXPECT_EQ(Message(Generate(c.subject, c.role, c.ns)), c.want);
  // A subject that is not UTF-8 cannot be written into the certificate.
  EXPECT_EQ(Message(Generate("\xff", "admin", "n")),
            "create endpoint certificate: certificate common name is not valid UTF-8");
}

// Each case breaks one rule and expects that rule's message. Where a change breaks several, the
// earliest rule answers: epoch 0 would also upset the certificate binding, yet it is reported as a
// missing identity, whereas epoch 2 gets as far as the binding check.
TEST(Bundle, ValidateRulesInOrder) {
  const auto& id = Alice();
  const auto& secrets = id.secrets;
  struct Case {
    const char* name;
    std::function<void(Bundle&)> mutate;
    std::string want;
  };
  // Edits the certificate through f and signs it again with the fixture's own secrets. Without the
  // new signature, each edit would stop at the self-signature rule and never reach the rule under
  // test.
  auto resign = [&](Bundle& b, std::function<void(X509*)> f) {
    b.certificate_der = Resign(b.certificate_der, secrets, f);
  };
  std::vector<Case> cases = {
      {"version", [](Bundle& b) { b.version = 2; }, "unsupported identity bundle version 2"},
      {"role", [](Bundle& b) { b.role = "Admin\n"; }, R"(invalid identity role "Admin\n")"},
      {"empty subject", [](Bundle& b) { b.subject_id.clear(); },
       "invalid subject or namespace length"},
      {"long namespace", [](Bundle& b) { b.namespace_.assign(129, 'n'); },
       "invalid subject or namespace length"},
      {"device", [](Bundle& b) { b.device_instance_id.clear(); },
       "missing device instance or keyset identity"},
      {"keyset", [](Bundle& b) { b.keyset_id.clear(); },
       "missing device instance or keyset identity"},
      {"epoch", [](Bundle& b) { b.keyset_epoch = 0; },
       "missing device instance or keyset identity"},
      {"three keys", [](Bundle& b) { b.keys.push_back(b.keys[0]); },
       "identity bundle must contain exactly two identity keys, got 3"},
      {"one key", [](Bundle& b) { b.keys.pop_back(); },
       "identity bundle must contain exactly two identity keys, got 1"},
      {"Ed25519 key id", [](Bundle& b) { b.keys[0].key_id[0] ^= 1; },
       "invalid Ed25519 identity key"},
      {"Ed25519 purpose", [](Bundle& b) { b.keys[0].purpose = "tls"; },
       "invalid Ed25519 identity key"},
      {"Ed25519 size",
       [](Bundle& b) {
         // The key id is recomputed over the shortened 31 bytes, so the size is the only thing
         // wrong.
         b.keys[0].bytes.pop_back();
         b.keys[0].key_id = KeyID("Ed25519", b.keys[0].bytes);
       },
       "invalid Ed25519 identity key"},
      {"two Ed25519", [](Bundle& b) { b.keys[1] = b.keys[0]; }, "invalid ML-DSA-65 identity key"},
      {"ML-DSA family", [](Bundle& b) { b.keys[1].family = "classical"; },
       "invalid ML-DSA-65 identity key"},
      {"ML-DSA size",
       [](Bundle& b) {
         // Same idea with one byte too many: the id matches the 1953 bytes, which leaves only the
         // length to refuse.
         b.keys[1].bytes.push_back(0);
         b.keys[1].key_id = KeyID("ML-DSA-65", b.keys[1].bytes);
       },
       "invalid ML-DSA-65 identity key"},
      {"empty window", [](Bundle& b) { b.not_after_unix = b.not_before_unix; },
       "invalid identity validity interval"},
      {"garbage certificate",
       [](Bundle& b) {
         // The header announces three content bytes but only two follow, so the DER is cut short.
         b.certificate_der = {0x30, 0x03, 0x02, 0x01};
       },
       "parse endpoint certificate: "},
      {"trailing byte", [](Bundle& b) { b.certificate_der.push_back(0); },
       "parse endpoint certificate: "},
      {"no certificate authority",
       [&](Bundle& b) {
         // The new signature is mathematically sound, so the refusal comes from the missing
         // constraint alone.
         resign(b, [](X509* x) { testing::RemoveExtension(x, NID_basic_constraints); });
       },
       "endpoint certificate is not correctly self-signed: "},
      {"key usage without certificate signing",
       [&](Bundle& b) {
         resign(b, [](X509* x) {
           testing::RemoveExtension(x, NID_key_usage);
           // The replacement sets only bit 0, digitalSignature, and leaves out bit 5, keyCertSign.
           // Adding the extension encodes the value and does not take it over, so it is freed
           // here.
           ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
           ASN1_BIT_STRING_set_bit(ku, 0, 1);
           X509_add1_ext_i2d(x, NID_key_usage, ku, 1, X509V3_ADD_APPEND);
           ASN1_BIT_STRING_free(ku);
         });
       },
       "endpoint certificate is not correctly self-signed: "},
      {"bad signature", [](Bundle& b) { b.certificate_der.back() ^= 1; },
       "endpoint certificate is not correctly self-signed: "},
      {"certificate of another key",
       [](Bundle& b) { b.certificate_der = Bob().bundle.certificate_der; },
       "endpoint certificate public key does not match bundle Ed25519 key"},
      {"epoch changed after signing", [](Bundle& b) { b.keyset_epoch = 2; },
       "endpoint certificate is not bound to the complete identity core"},
      {"no digest extension", [&](Bundle& b) { resign(b, testing::RemoveDigestExtension); },
       "endpoint certificate is not bound to the complete identity core"},
      {"digest wrapped in DER",
       [&](Bundle& b) {
         // Builds a DER octet string around the digest: tag 0x04, length 0x20 (32), then the 32
         // bytes, 34 in all. The extension has to hold the bare digest, so even a correct digest
         // in a wrapper is refused.
         auto core = *b.CoreDigest();
         std::vector<std::uint8_t> wrapped(34, 0x04);
         wrapped[1] = 0x20;
         std::copy(core.begin(), core.end(), wrapped.begin() + 2);
         resign(b, [&](X509* x) {
           testing::RemoveDigestExtension(x);
           testing::AddDigestExtension(x, wrapped);
         });
       },
       "endpoint certificate is not bound to the complete identity core"},
      {"duplicate digest extension",
       [&](Bundle& b) {
         // The second extension carries the same correct digest, so comparing values would not
         // notice it; only the count of extensions does.
         auto core = *b.CoreDigest();
         resign(b, [&](X509* x) { testing::AddDigestExtension(x, core); });
       },
       "duplicate bundle digest certificate extension"},
      {"certificate of another subject",
       [&](Bundle& b) { resign(b, [](X509* x) { testing::SetCommonName(x, "mallory"); }); },
       "endpoint certificate subject does not match identity bundle"},
      {"two DNS names",
       [&](Bundle& b) {
         // Both entries are the expected name, which shows that a repeated correct name is refused
         // too.
         const std::string name = EndpointServerName(b);
         resign(b, [&](X509* x) { testing::SetDNSNames(x, {name, name}); });
       },
       "endpoint certificate subject does not match identity bundle"},
      {"other DNS name",
       [&](Bundle& b) {
         resign(b, [](X509* x) { testing::SetDNSNames(x, {"peer.admin.tarnvex.invalid"}); });
       },
       "endpoint certificate subject does not match identity bundle"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
    Bundle b = id.bundle;
    c.mutate(b);
    std::string got = Message(b.Validate());
    // Compares only as much of the message as the case spells out, because parser and signature
    // errors go on with a cause that the table leaves open.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name;
    // A trailing space in the expected text marks such an open message, and something must follow
    // it.
    if (c.want.back() == ' ') {
      EXPECT_GT(got.size(), c.want.size()) << c.name << ": no cause";
    }
  }
}

// The window includes its first second and excludes its last: not_after minus one nanosecond still
// passes, and not_after itself does not.
TEST(Bundle, ValidityWindow) {
  const Bundle& b = Alice().bundle;
  const std::string outside = "identity bundle is outside its validity interval";
  EXPECT_EQ(Message(b.Validate(At(b.not_before_unix))), "ok");
  EXPECT_EQ(Message(b.Validate(codec::Time::FromUnix(b.not_after_unix - 1, 999'999'999))), "ok");
  EXPECT_EQ(Message(b.Validate(At(b.not_after_unix))), outside);
  EXPECT_EQ(Message(b.Validate(At(b.not_before_unix - 1))), outside);
  // A zero time skips the window: an expired bundle is still well formed.
  EXPECT_EQ(Message(b.Validate()), "ok");
  // The decoder applies the same window to the time it is given, and a zero time turns that check
  // off there as well.
  auto encoded = *EncodeBundle(b);
  EXPECT_EQ(Message(DecodeBundle(encoded, At(b.not_after_unix + 10))), outside);
  EXPECT_EQ(Message(DecodeBundle(encoded, {})), "ok");
}

// Validation accepts the two keys in either order, but the order is hashed. Swapping them
// therefore calls for a certificate that carries the new core digest.
TEST(Bundle, KeyOrderIsFreeButPartOfTheDigest) {
  const auto& id = Alice();
  Bundle b = id.bundle;
  std::swap(b.keys[0], b.keys[1]);
  // Taken after the swap, since the certificate must be bound to the new order. Replacing the
  // certificate afterwards does not disturb this value, because the core leaves the certificate
  // out.
  auto core = *b.CoreDigest();
  b.certificate_der = Resign(b.certificate_der, id.secrets, [&](X509* x) {
    testing::RemoveDigestExtension(x);
    testing::AddDigestExtension(x, core);
  });
  EXPECT_EQ(Message(b.Validate()), "ok");
  EXPECT_NE(*b.Digest(), *id.bundle.Digest());
  EXPECT_NE(core, *id.bundle.CoreDigest());
}

// The certificate carries the core digest, so the core cannot cover the certificate without a
// circle. The full digest does cover it, and flipping a single signature byte changes the
// fingerprint.
TEST(Bundle, CertificateChangesDigestButNotCore) {
  Bundle b = Alice().bundle;
  b.certificate_der.back() ^= 1;
  EXPECT_NE(*b.Digest(), *Alice().bundle.Digest());
  EXPECT_EQ(*b.CoreDigest(), *Alice().bundle.CoreDigest());
  EXPECT_NE(BundleFingerprint(b), BundleFingerprint(Alice().bundle));
}

TEST(Bundle, FingerprintOfAnUnencodableBundleIsZeros) {
  Bundle b = Alice().bundle;
  // At 70,000 bytes the certificate is too large to encode, so there is no digest to print. The
  // fingerprint then falls back to 64 zeros, as long as a real one but standing for no bundle.
  b.certificate_der.assign(70000, 1);
  EXPECT_FALSE(b.Digest());
  EXPECT_EQ(BundleFingerprint(b), std::string(64, '0'));
  EXPECT_TRUE(ValidHex(BundleFingerprint(Alice().bundle), 32));
}

TEST(Bundle, DecodeIsStrict) {
  auto encoded = *EncodeBundle(Alice().bundle);
  ASSERT_EQ(encoded[0], 0xab);  // a map of eleven pairs
  auto extra = encoded;
  // Raising the map header from eleven pairs to twelve makes the appended pair part of the map.
  // Otherwise this would only repeat the trailing data case below.
  extra[0] = 0xac;
  extra.push_back(0x0c);  // key 12
  extra.push_back(0x01);
  auto r = DecodeBundle(extra, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("decode strict CBOR"), std::string::npos)
      << r.error().Message();
  auto trailing = encoded;
  trailing.push_back(0x00);
  EXPECT_FALSE(DecodeBundle(trailing, {}));
  // A decodable but invalid bundle reports the rule unchanged.
  Bundle b = Alice().bundle;
  // EncodeBundle does not validate, so a bundle that breaks a rule can be encoded and the decoder
  // is the one to refuse it.
  b.keyset_epoch = 0;
  EXPECT_EQ(Message(DecodeBundle(*EncodeBundle(b), {})),
            "missing device instance or keyset identity");
}

// Outside input: any mutation of an encoded bundle or of its certificate
// gives a clean error or a valid bundle.
TEST(Bundle, MutatedInputIsRefusedCleanly) {
  // The fixed seed makes every run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(1234);
  const Bundle& good = Alice().bundle;
  const auto encoded = *EncodeBundle(good);
  for (int i = 0; i < 3000; ++i) {
    auto data = encoded;
    Bundle b = good;
    // Even rounds damage the encoded bundle and odd rounds damage the certificate inside a decoded
    // one, so the certificate parser also gets bad input that the CBOR decoder has not filtered.
    auto& target = i % 2 == 0 ? data : b.certificate_der;
    switch (rng() % 3) {
      case 0:
        // The bound is drawn again on each pass: the first pass always runs, and there are at most
        // four.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
          // The mask lies between 1 and 255, never 0, so each XOR changes the byte it hits.
          target[rng() % target.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        }
        break;
      case 1:
        // The new length runs from 0 to size - 1, so this always shortens the input and may empty
        // it.
        target.resize(rng() % target.size());
        break;
      default:
        target.insert(target.begin() + static_cast<long>(rng() % target.size()),
                      static_cast<std::uint8_t>(rng()));
    }
    if (i % 2 == 0) {
      auto r = DecodeBundle(data, {});
      if (r) {
        // Whatever the decoder accepts must also pass validation on its own; a successful decode
        // is never a weaker promise.
        EXPECT_TRUE(r->Validate());
      }
    } else {
      (void)b.Validate();  // must not crash or leak
    }
  }
}

// The name starts with 24 hex digits, 12 bytes of a hash over subject, role and device. The
// namespace is not part of it, so changing that leaves the name alone.
TEST(Bundle, EndpointServerName) {
  Bundle a = Alice().bundle;
  const std::string name = EndpointServerName(a);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"([0-9a-f]{24}\.admin\.tarnvex\.invalid)")))
      << name;
  Bundle other_ns = a;
  other_ns.namespace_ = "elsewhere";
  EXPECT_EQ(EndpointServerName(other_ns), name);
  Bundle other_device = a;
  other_device.device_instance_id[0] ^= 1;
  EXPECT_NE(EndpointServerName(other_device), name);
  // Fixed vector: SHA-256("s" 0 "agent" 0 "d").
  Bundle fixed;
  fixed.subject_id = "s";
  fixed.role = "agent";
  fixed.device_instance_id = "d";
  // The explicit length 9 (1 + 1 + 5 + 1 + 1) keeps the zero separators; without it the view would
  // end at the first one.
  auto d = crypto::Sha256(codec::AsBytes(std::string_view("s\0agent\0d", 9)));
  EXPECT_EQ(EndpointServerName(fixed),
            codec::HexEncode(std::span(d).first(12)) + ".agent.tarnvex.invalid");
}

TEST(Bundle, KeyIDVector) {
  const std::uint8_t key[] = {1, 2, 3};
  // The hashed text is a 17-byte label, a zero, the 7-byte algorithm name, a zero and the 3 key
  // bytes, 29 in all. Because the algorithm is hashed too, equal key bytes under two algorithms
  // get different ids.
  auto d = crypto::Sha256(
      codec::AsBytes(std::string_view("trevlon/key-id/v1\0Ed25519\0\x01\x02\x03", 29)));
  EXPECT_EQ(KeyID("Ed25519", key), codec::HexEncode(std::span(d).first(16)));
  EXPECT_NE(KeyID("ML-DSA-65", key), KeyID("Ed25519", key));
}

// ValidHex wants exactly 2n lowercase digits: "0f" passes for one byte, while "0F" and "0" do not.
// For n = 0 only the empty text passes.
TEST(Hex, ValidHexAndRandomHex) {
  struct Case {
    std::string text;
    std::size_t n;
    bool want;
  } cases[] = {
      {"", 0, true},
      {"a", 0, false},
      {"0", 1, false},
      {"0f", 1, true},
      {"0F", 1, false},
      {"0g", 1, false},
      {std::string(32, 'a'), 16, true},
      {std::string(32, 'a'), 32, false},
      {std::string(64, '0'), 32, true},
      {std::string(63, '0') + " ", 32, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidHex(c.text, c.n), c.want) << '"' << c.text << "\" " << c.n;
  auto a = RandomHex(32);
  auto b = RandomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(ValidHex(*a, 32));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*RandomHex(0), "");
}

// Wrong version, sizes or an empty certificate share one message, while a public half that does
// not belong to the private half has its own.
TEST(Secrets, ValidateAndCodec) {
  const Secrets& good = Alice().secrets;
  struct Case {
    const char* name;
    std::function<void(Secrets&)> mutate;
    const char* want;
  } cases[] = {
      {"version", [](Secrets& s) { s.version = 2; },
       "invalid or incomplete dual identity secret record"},
      {"short key", [](Secrets& s) { s.ed25519.resize(32); },
       "invalid or incomplete dual identity secret record"},
      {"short seed", [](Secrets& s) { s.mldsa65_seed.pop_back(); },
       "invalid or incomplete dual identity secret record"},
      {"no certificate", [](Secrets& s) { s.certificate_der.clear(); },
       "invalid or incomplete dual identity secret record"},
      {"foreign public half",
       [](Secrets& s) {
         // Every length stays right here, so only the comparison of the two halves can catch the
         // change.
         std::copy(Bob().secrets.ed25519.begin() + 32, Bob().secrets.ed25519.end(),
                   s.ed25519.begin() + 32);
       },
       "Ed25519 secret record is internally inconsistent"},
  };
  for (const auto& c : cases) {
    Secrets s = good;
    c.mutate(s);
    EXPECT_EQ(Message(s.Validate()), c.want) << c.name;
    // Unlike EncodeBundle, EncodeSecrets validates first, so a bad record is never written out.
    EXPECT_EQ(Message(EncodeSecrets(s)), c.want) << c.name;
  }
  // The decoder checks too, and refuses undeclared keys.
  Secrets bad = good;
  // Byte 40 lies in the public half, which spans bytes 32 to 63.
  bad.ed25519[40] ^= 1;
  // Marshals directly, since EncodeSecrets would refuse this record and the decoder would never be
  // tested.
  auto raw = *codec::Marshal(bad);
  EXPECT_EQ(Message(DecodeSecrets(raw)), "Ed25519 secret record is internally inconsistent");
  auto encoded = *EncodeSecrets(good);
  std::vector<std::uint8_t> extra(encoded.span().begin(), encoded.span().end());
  ASSERT_EQ(extra[0], 0xa4);
  // The header goes from four pairs to five, which makes key 5 with value 0 an undeclared field
  // and not trailing data.
  extra[0] = 0xa5;
  extra.push_back(0x05);
  extra.push_back(0x00);
  EXPECT_FALSE(DecodeSecrets(extra));
}

// The private keys of an identity sit in memory kept out of core dumps, as
// made and as read back from their record.
TEST(Secrets, KeptOutOfCoreDumps) {
  auto encoded = EncodeSecrets(Alice().secrets);
  ASSERT_TRUE(encoded);
  auto decoded = DecodeSecrets(encoded->span());
  ASSERT_TRUE(decoded);
  // The cast gives both list elements the same pointer type, which the initializer list needs.
  for (const Secrets* s : {&Alice().secrets, static_cast<const Secrets*>(&*decoded)}) {
    EXPECT_TRUE(crypto::testing::KeptOutOfCoreDumps(s->ed25519.data(), s->ed25519.size()));
    EXPECT_TRUE(crypto::testing::KeptOutOfCoreDumps(s->mldsa65_seed.data(), s->mldsa65_seed.size()));
  }
}

// The record is encoded in memory for secrets alone: no block of ordinary
// memory that could hold it is asked for on the way, so no copy of the keys
// is ever in memory that core dumps keep.
TEST(Secrets, EncodedOutsideOrdinaryMemory) {
  const Secrets& secrets = Alice().secrets;
  // Once more after the memory for secrets has its slabs, whose lists of
  // free slots are ordinary memory.
  ASSERT_TRUE(EncodeSecrets(secrets));
  // Reset before counting starts and stopped straight after the encode, so that neither the
  // warm-up call nor the test macros add to the figure.
  largest_ordinary = 0;
  counting = true;
  auto encoded = EncodeSecrets(secrets);
  counting = false;
  ASSERT_TRUE(encoded) << encoded.error().Message();
  EXPECT_TRUE(crypto::testing::KeptOutOfCoreDumps(encoded->data(), encoded->size()));
  // Smaller ordinary blocks are allowed. The strict comparison rules out a block of exactly the
  // record's size, which could already hold all of it.
  EXPECT_LT(largest_ordinary.load(), encoded->size()) << "ordinary memory for a record of " << encoded->size() << " bytes";
}

// Moving must empty the source, by construction and by assignment alike, so that the keys do not
// stay behind in the old object. The moved-from objects are read on purpose.
TEST(Secrets, WipedOnDestructionAndMove) {
  Secrets s = Alice().secrets;
  Secrets moved = std::move(s);
  EXPECT_TRUE(s.ed25519.empty());
  EXPECT_EQ(moved.ed25519.size(), 64u);
  Secrets assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.ed25519.empty());
  EXPECT_TRUE(moved.mldsa65_seed.empty());
  // Taken before the wipe, because the checks below compare this address and read the old contents
  // through it.
  const std::uint8_t* data = assigned.ed25519.data();
  assigned.Wipe();
  EXPECT_TRUE(assigned.ed25519.empty());
  // The buffer is kept (clear does not free) and reads as zeros.
  EXPECT_EQ(assigned.ed25519.data(), data);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], 0) << i;
}

}  // namespace
}  // namespace tarnvex::identity
