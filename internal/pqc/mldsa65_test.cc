/*
 * Checks ML-DSA-65 at two levels. The field helpers and transforms are compared with slow
 * reference versions or with their portable twins, and the public API is run against ACVP,
 * Wycheproof and accumulated vectors read from JSON files. SignCase and VerifyCase route a vector
 * to the signing or verifying interface it names, with Rnd supplying the randomness, so one loop
 * can cover pure, pre-hash, internal and external-mu cases. The last test covers hedged signing
 * and wrong lengths, with no vectors.
 */
#include "internal/pqc/mldsa65.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <map>

#include "internal/pqc/keccak.h"
#include "internal/pqc/mldsa_internal.h"
#include "internal/pqc/vectors_test.h"

namespace tarnvex::pqc::mldsa65 {
namespace {

using testing::B;
using testing::Bytes;
using testing::Hex;
using testing::HexJ;
using testing::LoadJson;

constexpr std::int32_t kQ = 8380417;

// The field operations written as FIPS 204 defines them, for any gamma2.
std::int32_t ModPm(std::int64_t r, std::int64_t m) {
  // The first % keeps the sign of r, so m is added and reduced again to land in [0, m). Values
  // above m / 2 then drop by m, giving (-m/2, m/2] for even m: with m = 8192, 4096 stays and 4097
  // becomes -4095.
  std::int64_t v = ((r % m) + m) % m;
  if (v > m / 2) v -= m;
  return static_cast<std::int32_t>(v);
}
void RefDecompose(std::int32_t r, std::int32_t gamma2, std::int32_t* r1, std::int32_t* r0) {
  *r0 = ModPm(r, 2 * gamma2);
  // At the top of the field r1 would be one past its last value, so it wraps to 0 and r0 takes the
  // difference. With gamma2 = 261888, r = q - 1 has r0 = 0 and r - r0 = q - 1, which gives r1 = 0
  // and r0 = -1.
  if (r - *r0 == kQ - 1) {
    *r1 = 0;
    *r0 -= 1;
  } else {
    *r1 = (r - *r0) / (2 * gamma2);
  }
}
std::int32_t RefUseHint(std::int32_t r, std::int32_t gamma2, int h) {
  // m counts the possible high parts, 16 for gamma2 = (q-1)/32 and 44 for (q-1)/88, and the hint
  // steps r1 up or down by one modulo m. For r = q - 1 and the first gamma2, r0 = -1 and r1 = 0,
  // so h = 1 gives 15.
  const std::int32_t m = (kQ - 1) / (2 * gamma2);
  std::int32_t r1, r0;
  RefDecompose(r, gamma2, &r1, &r0);
  if (h == 1 && r0 > 0) return (r1 + 1) % m;
  if (h == 1 && r0 <= 0) return (r1 - 1 + m) % m;
  return r1;
}

// Twelve numbers per r are hashed as text lines for all q values of r, so one 32-byte digest
// stands for the whole table. The same loop compares the production functions with the reference
// ones directly, which names the first r that goes wrong.
TEST(MlDsaInternal, FieldOperationsOverTheWholeField) {
  auto doc = LoadJson("cctv_accumulated.json");
  const auto& want = doc["mldsa_field_operations"];
  Shake128 acc;
  std::string line;
  line.reserve(256);
  auto put = [&line](std::int64_t v) {
    char buf[24];
    int n = 0;
    bool neg = v < 0;
    std::uint64_t u = neg ? static_cast<std::uint64_t>(-v) : static_cast<std::uint64_t>(v);
    do {
      buf[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (neg) line.push_back('-');
    while (n > 0) line.push_back(buf[--n]);
    line.push_back('\n');
  };
  for (std::int32_t r = 0; r < kQ; ++r) {
    line.clear();
    const std::int32_t pm = ModPm(r, kQ);
    const std::int32_t p0 = ModPm(r, 1 << 13);
    std::int32_t a0;
    const std::int32_t a1 = internal::Power2Round(&a0, r);
    if (a1 != (r - p0) >> 13 || a0 != p0) FAIL() << "Power2Round " << r;
    // Slots 0 to 3 hold the values that do not depend on gamma2; each gamma2 then fills four more,
    // (q-1)/88 in 4 to 7 and (q-1)/32 in 8 to 11. This order is part of what gets hashed.
    std::array<std::int64_t, 12> vals = {pm, std::abs(pm), a1, (a0 + kQ) % kQ};
    std::size_t nv = 4;
    for (std::int32_t gamma2 : {(kQ - 1) / 88, (kQ - 1) / 32}) {
      std::int32_t h1, l0;
      RefDecompose(r, gamma2, &h1, &l0);
      for (std::int64_t v : {std::int64_t{h1}, std::int64_t{RefUseHint(r, gamma2, 1)},
                             std::int64_t{l0}, std::int64_t{std::abs(l0)}}) {
        vals[nv++] = v;
      }
    }
    // The signer's and verifier's own functions agree with the definitions.
    std::int32_t d0;
    const std::int32_t d1 = internal::Decompose(&d0, r);
    // internal::Decompose and UseHint are fixed to gamma2 = (q-1)/32, so they are held against
    // slots 8 to 10, not 4 to 6.
    if (d1 != vals[8] || d0 != vals[10] || internal::UseHint(r, 1) != vals[9] ||
        internal::UseHint(r, 0) != vals[8]) {
      FAIL() << "Decompose/UseHint " << r;
    }
    if (r == 6010000) {
      auto ex = want["example_r_6010000"].get<std::vector<std::int64_t>>();
      EXPECT_EQ(std::vector<std::int64_t>(vals.begin(), vals.end()), ex);
    }
    for (auto v : vals) put(v);
    acc.Absorb(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
  Bytes out(32);
  acc.Squeeze(out);
  EXPECT_EQ(out, HexJ(want["result"]));
}

// The AVX2 transforms give the portable ones' results bit for bit, on
// coefficients across the whole range the signer and verifier feed them
// (|a| < q), extremes included.
TEST(MlDsaInternal, VectorTransformsMatchPortableOnes) {
  std::int32_t probe[256] = {};
  if (!internal::NttAvx2(probe)) GTEST_SKIP() << "no AVX2 on this CPU";
  Shake128 rng;
  const std::uint8_t seed[] = {1, 2, 3};
  rng.Absorb(seed);
  for (int round = 0; round < 200; ++round) {
    std::array<std::int32_t, 256> in{};
    std::uint8_t raw[256 * 4];
    rng.Squeeze(raw);
    for (int i = 0; i < 256; ++i) {
      std::uint32_t u;
      std::memcpy(&u, raw + 4 * i, 4);
      // u % (2q - 1) lies in [0, 2q - 2], so taking off q - 1 gives [-(q - 1), q - 1]. Round 0
      // replaces the random values with the two extremes in turn.
      in[i] = static_cast<std::int32_t>(u % (2 * kQ - 1)) - (kQ - 1);
      if (round == 0) in[i] = i % 2 ? kQ - 1 : -(kQ - 1);
    }
    auto portable = in, vector = in;
    internal::NttPortable(portable.data());
    ASSERT_TRUE(internal::NttAvx2(vector.data()));
    ASSERT_EQ(portable, vector) << "forward, round " << round;
    portable = in;
    vector = in;
    internal::InvNttToMontPortable(portable.data());
    ASSERT_TRUE(internal::InvNttToMontAvx2(vector.data()));
    ASSERT_EQ(portable, vector) << "inverse, round " << round;
  }
}

TEST(MlDsa, AcvpKeyGen) {
  auto doc = LoadJson("mldsa65_acvp_keygen.json");
  // The fixed count stops a truncated vector file from passing with fewer cases or none.
  ASSERT_EQ(doc["cases"].size(), 25u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    auto kp = KeyGenFromSeed(HexJ(c["seed"]));
    ASSERT_TRUE(kp);
    EXPECT_EQ(B(kp->pk), HexJ(c["pk"]));
    EXPECT_EQ(B(kp->sk.span()), HexJ(c["sk"]));
  }
}

// M' of HashML-DSA: 1 || len(ctx) || ctx || OID(PH) || PH(M), built here from
// the library's hashes so the pre-hash vectors run through the internal API.
Bytes PreHashMessage(const std::string& alg, const Bytes& msg, const Bytes& ctx) {
  static const std::map<std::string, std::pair<const char*, int>> kAlgs = {
      {"SHA2-224", {"SHA224", 0x04}},         {"SHA2-256", {"SHA256", 0x01}},
      {"SHA2-384", {"SHA384", 0x02}},         {"SHA2-512", {"SHA512", 0x03}},
      {"SHA2-512/224", {"SHA512-224", 0x05}}, {"SHA2-512/256", {"SHA512-256", 0x06}},
      {"SHA3-224", {"SHA3-224", 0x07}},       {"SHA3-256", {"SHA3-256", 0x08}},
      {"SHA3-384", {"SHA3-384", 0x09}},       {"SHA3-512", {"SHA3-512", 0x0a}},
      {"SHAKE-128", {"SHAKE128", 0x0b}},      {"SHAKE-256", {"SHAKE256", 0x0c}}};
  auto it = kAlgs.find(alg);
  if (it == kAlgs.end()) {
    ADD_FAILURE() << "unknown pre-hash " << alg;
    return {};
  }
  EVP_MD* md = EVP_MD_fetch(nullptr, it->second.first, nullptr);
  // SHAKE has no digest length of its own, so its output size is set here: 32 bytes for SHAKE-128
  // and 64 for SHAKE-256. The other hashes report theirs.
  Bytes ph(alg == "SHAKE-128" ? 32 : alg == "SHAKE-256" ? 64 : EVP_MD_get_size(md));
  EVP_MD_CTX* ctx_md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_md, md, nullptr);
  EVP_DigestUpdate(ctx_md, msg.data(), msg.size());
  if (alg.starts_with("SHAKE")) {
    EVP_DigestFinalXOF(ctx_md, ph.data(), ph.size());
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_md, ph.data(), &n);
  }
  EVP_MD_CTX_free(ctx_md);
  EVP_MD_free(md);
  // The context length goes into one byte, so ctx may hold at most 255 bytes; 256 would be written
  // as 0.
  Bytes m = {1, static_cast<std::uint8_t>(ctx.size())};
  m.insert(m.end(), ctx.begin(), ctx.end());
  Bytes oid = {0x06,
               0x09,
               0x60,
               0x86,
               0x48,
               0x01,
               0x65,
               0x03,
               0x04,
               0x02,
               static_cast<std::uint8_t>(it->second.second)};
  m.insert(m.end(), oid.begin(), oid.end());
  m.insert(m.end(), ph.begin(), ph.end());
  return m;
}

// Returns the case's rnd, or 32 zero bytes, which make the signer deterministic. A case without a
// deterministic field counts as deterministic unless it carries rnd.
std::array<std::uint8_t, 32> Rnd(const nlohmann::json& c) {
  std::array<std::uint8_t, 32> rnd{};
  if (!c.value("deterministic", true) || c.contains("rnd")) {
    Bytes r = HexJ(c["rnd"]);
    EXPECT_EQ(r.size(), 32u);
    std::copy(r.begin(), r.end(), rnd.begin());
  }
  return rnd;
}

// Signs one ACVP case with the interface it names.
Result<Signature> SignCase(const nlohmann::json& c, std::span<const std::uint8_t> sk) {
  const auto rnd = Rnd(c);
  // For the internal interface the message field is already the formatted M', or mu stands in its
  // place, so no context is added. The external interface reads the context, either through
  // PreHashMessage or inside SignWithRandomness.
  if (c["signatureInterface"] == "internal") {
    if (c["externalMu"].get<bool>()) {
      Bytes mu = HexJ(c["mu"]);
      return SignMu(sk, std::span<const std::uint8_t, kMuSize>(mu.data(), kMuSize), rnd);
    }
    return SignInternal(sk, HexJ(c["message"]), rnd);
  }
  if (c["preHash"] == "preHash") {
    return SignInternal(sk, PreHashMessage(c["hashAlg"], HexJ(c["message"]), HexJ(c["context"])),
                        rnd);
  }
  return SignWithRandomness(sk, HexJ(c["message"]), HexJ(c["context"]), rnd);
}

// Follows the same routing as SignCase, so a signature is checked over the same message form it
// was made for. No randomness is needed, because verification does not take the signer's rnd.
bool VerifyCase(const nlohmann::json& c, std::span<const std::uint8_t> pk, const Bytes& sig) {
  if (c["signatureInterface"] == "internal") {
    if (c["externalMu"].get<bool>()) {
      Bytes mu = HexJ(c["mu"]);
      return VerifyMu(pk, std::span<const std::uint8_t, kMuSize>(mu.data(), kMuSize), sig);
    }
    return VerifyInternal(pk, HexJ(c["message"]), sig);
  }
  if (c["preHash"] == "preHash") {
    return VerifyInternal(pk, PreHashMessage(c["hashAlg"], HexJ(c["message"]), HexJ(c["context"])),
                          sig);
  }
  return Verify(pk, HexJ(c["message"]), sig, HexJ(c["context"]));
}

TEST(MlDsa, AcvpSigGen) {
  auto doc = LoadJson("mldsa65_acvp_siggen.json");
  ASSERT_EQ(doc["cases"].size(), 40u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    auto sig = SignCase(c, HexJ(c["sk"]));
    ASSERT_TRUE(sig);
    EXPECT_EQ(B(*sig), HexJ(c["signature"]));
  }
}

TEST(MlDsa, AcvpSigGenFromSeed) {
  auto doc = LoadJson("mldsa65_acvp_siggen_seedkey.json");
  ASSERT_EQ(doc["cases"].size(), 26u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    auto kp = KeyGenFromSeed(HexJ(c["seed"]));
    ASSERT_TRUE(kp);
    auto sig = SignCase(c, kp->sk);
    ASSERT_TRUE(sig);
    EXPECT_EQ(B(*sig), HexJ(c["signature"]));
    EXPECT_TRUE(VerifyCase(c, kp->pk, B(*sig)));
  }
}

TEST(MlDsa, AcvpSigVer) {
  auto doc = LoadJson("mldsa65_acvp_sigver.json");
  ASSERT_EQ(doc["cases"].size(), 35u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    EXPECT_EQ(VerifyCase(c, HexJ(c["pk"]), HexJ(c["signature"])), c["testPassed"].get<bool>())
        << c["reason"];
  }
}

TEST(MlDsa, WycheproofSign) {
  auto doc = LoadJson("wycheproof_mldsa_65_sign_seed_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    auto kp = KeyGenFromSeed(HexJ(g["privateSeed"]));
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      ++n;
      const bool valid = t["result"] == "valid";
      // A seed that KeyGenFromSeed refuses fails the whole group: each of its tests must be marked
      // invalid, and the error must be kErrSeed. They still count in n.
      if (!kp) {
        EXPECT_FALSE(valid);
        EXPECT_TRUE(errors::Is(kp.error(), kErrSeed));
        continue;
      }
      EXPECT_EQ(B(kp->pk), HexJ(g["publicKey"]));
      std::array<std::uint8_t, 32> rnd{};
      if (t.contains("rnd")) {
        Bytes r = HexJ(t["rnd"]);
        std::copy(r.begin(), r.end(), rnd.begin());
      }
      Result<Signature> sig = errors::Fail(errors::New("unset"));
      if (t.contains("msg")) {
        Bytes ctx = t.contains("ctx") ? HexJ(t["ctx"]) : Bytes{};
        sig = SignWithRandomness(kp->sk, HexJ(t["msg"]), ctx, rnd);
        if (!valid) {
          ASSERT_FALSE(sig);
          EXPECT_TRUE(errors::Is(sig.error(), kErrContextTooLong));
          continue;
        }
        ASSERT_TRUE(sig);
        EXPECT_TRUE(Verify(kp->pk, HexJ(t["msg"]), *sig, ctx));
      } else {
        Bytes mu = HexJ(t["mu"]);
        sig = SignMu(kp->sk, std::span<const std::uint8_t, kMuSize>(mu.data(), kMuSize), rnd);
        ASSERT_TRUE(sig);
      }
      EXPECT_EQ(B(*sig), HexJ(t["sig"]));
      // Message tests carry mu as well, so this also checks that the formatting inside
      // SignWithRandomness leads to the mu listed in the vector.
      Bytes mu = HexJ(t["mu"]);
      EXPECT_TRUE(
          VerifyMu(kp->pk, std::span<const std::uint8_t, kMuSize>(mu.data(), kMuSize), *sig));
    }
  }
  EXPECT_EQ(n, 54);
}

TEST(MlDsa, WycheproofVerify) {
  auto doc = LoadJson("wycheproof_mldsa_65_verify_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    Bytes pk = HexJ(g["publicKey"]);
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      ++n;
      Bytes ctx = t.contains("ctx") ? HexJ(t["ctx"]) : Bytes{};
      EXPECT_EQ(Verify(pk, HexJ(t["msg"]), HexJ(t["sig"]), ctx), t["result"] == "valid")
          << t["comment"];
    }
  }
  EXPECT_EQ(n, 84);
}

// Folds many key pairs and signatures into one digest. s yields the seeds and a absorbs each
// public key followed by its signature, so 100 rounds hash 100 * (1952 + 3309) = 526100 bytes and
// the digest depends on the order. A failed ASSERT_TRUE leaves this function but not the test that
// called it.
void Accumulate(int iterations, const std::string& want) {
  Shake128 s, a;
  s.Absorb({});
  a.Absorb({});
  for (int i = 0; i < iterations; ++i) {
    std::array<std::uint8_t, 32> seed;
    s.Squeeze(seed);
    KeyPair kp = KeyGen(seed);
    a.Absorb(kp.pk);
    auto sig = SignDeterministic(kp.sk, {}, {});
    ASSERT_TRUE(sig);
    a.Absorb(*sig);
    ASSERT_TRUE(Verify(kp.pk, {}, *sig, {})) << i;
  }
  Bytes out(32);
  a.Squeeze(out);
  EXPECT_EQ(out, Hex(want));
}

TEST(MlDsa, AccumulatedKeyGenSign) {
  auto doc = LoadJson("cctv_accumulated.json");
  const auto& it = doc["mldsa65_keygen_sign"]["iterations"];
  Accumulate(100, it["100"]);
  Accumulate(10000, it["10000"]);
}

TEST(MlDsa, HedgedSigningContextsAndLengths) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  KeyPair kp = KeyGen(seed);
  const Bytes msg = {'h', 'i'};
  const Bytes ctx(255, 0xab);
  auto s1 = Sign(kp.sk, msg, ctx);
  auto s2 = Sign(kp.sk, msg, ctx);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);  // fresh randomness each time
  EXPECT_TRUE(Verify(kp.pk, msg, *s1, ctx));
  EXPECT_TRUE(Verify(kp.pk, msg, *s2, ctx));
  EXPECT_FALSE(Verify(kp.pk, msg, *s1, Bytes(255, 0xac)));
  EXPECT_FALSE(Verify(kp.pk, Bytes{'h', 'j'}, *s1, ctx));
  EXPECT_FALSE(Verify(kp.pk, msg, *s1, {}));
  auto d1 = SignDeterministic(kp.sk, msg, {});
  auto d2 = SignDeterministic(kp.sk, msg, {});
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  EXPECT_TRUE(Verify(kp.pk, msg, *d1, {}));

  // One byte past the limit: the signer reports an error, while Verify just returns false. The
  // checks below try a private key, a public key, a signature and a seed that are each one byte
  // short.
  auto too_long = Sign(kp.sk, msg, Bytes(256, 0));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(errors::Is(too_long.error(), kErrContextTooLong));
  EXPECT_FALSE(Verify(kp.pk, msg, *d1, Bytes(256, 0)));
  EXPECT_TRUE(
      errors::Is(Sign(std::span(kp.sk.span()).first(4031), msg, {}).error(), kErrPrivateKey));
  EXPECT_FALSE(Verify(std::span(kp.pk).first(1951), msg, *d1, {}));
  EXPECT_FALSE(Verify(kp.pk, msg, std::span(*d1).first(3308), {}));
  EXPECT_FALSE(KeyGenFromSeed(Bytes(31, 0)));
}

}  // namespace
}  // namespace tarnvex::pqc::mldsa65
