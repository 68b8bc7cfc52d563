/*
 * Tests ML-KEM-768 from the inside out, starting with the integer helpers and the transform, which
 * are compared with plain integer formulas. Key generation, encapsulation and decapsulation then
 * run on inputs loaded from JSON files, and their outputs are compared byte for byte with the
 * recorded ones. One test folds 10,000 derived cases into a single hash, and the last uses fresh
 * random keys, so it checks relations between results instead of fixed bytes. Fixed messages go
 * through the deterministic entry points, since a random message would give no repeatable
 * ciphertext.
 */
#include "internal/pqc/mlkem768.h"

#include <gtest/gtest.h>

#include "internal/pqc/keccak.h"
#include "internal/pqc/mlkem_internal.h"
#include "internal/pqc/vectors_test.h"

namespace tarnvex::pqc::mlkem768 {
namespace {

using testing::B;
using testing::Bytes;
using testing::Hex;
using testing::HexJ;
using testing::LoadJson;

// The result points into b and copies nothing, so callers keep the decoded bytes in a named local
// for as long as the span is in use.
std::span<const std::uint8_t, 32> S32(const Bytes& b) {
  EXPECT_EQ(b.size(), 32u);
  return std::span<const std::uint8_t, 32>(b.data(), 32);
}

TEST(MlKemInternal, ArithmeticMatchesDefinitions) {
  // The bound 2^23 is the range DivQ promises. Compress stays within it: its largest dividend, at
  // d = 11, is 3328 * 2048 + 1664 = 6817408, below 8388608.
  for (std::uint32_t n = 0; n < (1u << 23); n += 1) {
    if (internal::DivQ(n) != n / 3329) FAIL() << "DivQ(" << n << ")";
  }
  for (int d : {1, 4, 10, 11}) {
    for (std::int32_t x = -3328; x < 3329; ++x) {
      // Maps a negative x to its residue in 0..3328, so -1 becomes 3328 and -3328 becomes 1.
      const std::uint32_t pos = static_cast<std::uint32_t>((x + 3329) % 3329);
      // round(2^d * x / q) mod 2^d, halves rounded up.
      const std::uint32_t want = ((pos << (d + 1)) + 3329) / (2 * 3329) % (1u << d);
      // With d = 1, x = 832 gives 6657 / 6658 = 0 and x = 833 gives 6661 / 6658 = 1. From x = 2497
      // the quotient is 2, which the final modulus wraps back to 0.
      ASSERT_EQ(internal::Compress(static_cast<std::int16_t>(x), d), want) << x << " d=" << d;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      // Rounds q * y / 2^d to the nearest integer by doubling both sides: d = 4, y = 1 gives (6658
      // + 16) / 32 = 208.
      const std::uint32_t want = (2 * 3329 * y + (1u << d)) / (2u << d);
      ASSERT_EQ(internal::Decompress(static_cast<std::uint16_t>(y), d), static_cast<int>(want));
    }
  }
  // The counter is wider than int16 so that it can reach 32768 and end the loop. Results must be
  // centred: 1664 stays as it is, while 1665 becomes -1664.
  for (std::int32_t a = -32768; a < 32768; ++a) {
    const std::int16_t r = internal::BarrettReduce(static_cast<std::int16_t>(a));
    ASSERT_TRUE(r > -1665 && r < 1665 && (a - r) % 3329 == 0) << a;
  }
  // NTT then inverse NTT gives the input times 2^16 (mod q).
  internal::Poly p, q;
  for (unsigned i = 0; i < 256; ++i) p.c[i] = static_cast<std::int16_t>((i * 37) % 3329);
  // Both transforms work in place, so p keeps the input for the comparison.
  q = p;
  internal::Ntt(q);
  internal::InvNtt(q);
  for (unsigned i = 0; i < 256; ++i) {
    // The product stays below 2^28, so it fits in 32 bits. The difference can be negative, hence
    // the added 3329 before the second remainder. As 65536 mod 3329 is 2285, the input 37 at i = 1
    // must come back congruent to 1320.
    ASSERT_EQ(((q.c[i] - p.c[i] * 65536) % 3329 + 3329) % 3329, 0) << i;
  }
}

TEST(MlKem, AcvpKeyGen) {
  auto doc = LoadJson("mlkem768_acvp_keygen.json");
  // A fixed count makes a shortened vector file fail instead of passing with fewer cases.
  ASSERT_EQ(doc["cases"].size(), 25u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    Bytes d = HexJ(c["d"]), z = HexJ(c["z"]);
    KeyPair kp = KeyGen(S32(d), S32(z));
    EXPECT_EQ(B(kp.ek), HexJ(c["ek"]));
    EXPECT_EQ(B(kp.dk.span()), HexJ(c["dk"]));
  }
}

TEST(MlKem, AcvpEncapDecap) {
  auto doc = LoadJson("mlkem768_acvp_encapdecap.json");
  ASSERT_EQ(doc["encapsulation"].size(), 25u);
  for (const auto& c : doc["encapsulation"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    Bytes m = HexJ(c["m"]);
    auto enc = EncapsulateDeterministic(HexJ(c["ek"]), S32(m));
    ASSERT_TRUE(enc);
    EXPECT_EQ(B(enc->ciphertext), HexJ(c["c"]));
    EXPECT_EQ(B(enc->key.span()), HexJ(c["k"]));
    // Opens the ciphertext just produced with the dk of the same case, so both directions must
    // arrive at the recorded k.
    auto k = Decapsulate(HexJ(c["dk"]), enc->ciphertext);
    ASSERT_TRUE(k);
    EXPECT_EQ(B(k->span()), HexJ(c["k"]));
  }
  ASSERT_EQ(doc["decapsulation"].size(), 10u);
  for (const auto& c : doc["decapsulation"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    // A ciphertext of the right length yields a key whether or not it is genuine, so success alone
    // proves little; the comparison with k is what tells the two outcomes apart.
    auto k = Decapsulate(HexJ(c["dk"]), HexJ(c["c"]));
    ASSERT_TRUE(k);
    EXPECT_EQ(B(k->span()), HexJ(c["k"])) << c["reason"];
  }
  ASSERT_EQ(doc["encapsulationKeyCheck"].size(), 10u);
  for (const auto& c : doc["encapsulationKeyCheck"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    auto r = CheckEncapsulationKey(HexJ(c["ek"]));
    EXPECT_EQ(r.has_value(), c["testPassed"].get<bool>()) << c["reason"];
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), kErrEncapsulationKey));
    }
    // The message content is irrelevant here: encapsulation must accept or refuse a key exactly as
    // the standalone check does.
    Bytes m(32, 1);
    EXPECT_EQ(EncapsulateDeterministic(HexJ(c["ek"]), S32(m)).has_value(), r.has_value());
  }
  ASSERT_EQ(doc["decapsulationKeyCheck"].size(), 10u);
  for (const auto& c : doc["decapsulationKeyCheck"]) {
    SCOPED_TRACE(c["tcId"].get<int>());
    auto r = CheckDecapsulationKey(HexJ(c["dk"]));
    EXPECT_EQ(r.has_value(), c["testPassed"].get<bool>()) << c["reason"];
    // The zero ciphertext has the right length, which leaves the key check as the one reason to
    // fail.
    EXPECT_EQ(Decapsulate(HexJ(c["dk"]), Bytes(kCiphertextSize, 0)).has_value(), r.has_value());
  }
}

TEST(MlKem, WycheproofKeyGenAndDecaps) {
  auto doc = LoadJson("wycheproof_mlkem_768_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      ++n;
      const bool valid = t["result"] == "valid";
      auto kp = KeyGenFromSeed(HexJ(t["seed"]));
      // Key generation from a seed fails on a wrong length, so such a case must be marked invalid.
      // No key exists then, and the decapsulation part is skipped.
      if (!kp) {
        EXPECT_FALSE(valid);
        EXPECT_TRUE(errors::Is(kp.error(), kErrSeed));
        continue;
      }
      EXPECT_EQ(B(kp->ek), HexJ(t["ek"]));
      auto k = Decapsulate(kp->dk, HexJ(t["c"]));
      // The key was generated here and passes its own check, so a refusal at this point must come
      // from the ciphertext length.
      EXPECT_EQ(k.has_value(), valid);
      if (k) {
        EXPECT_EQ(B(k->span()), HexJ(t["K"]));
      }
      if (!k) {
        EXPECT_TRUE(errors::Is(k.error(), kErrCiphertext));
      }
    }
  }
  // Counting inside the loops catches missing or empty groups, which would otherwise run no checks
  // and pass.
  EXPECT_EQ(n, 24);
}

TEST(MlKem, WycheproofEncaps) {
  auto doc = LoadJson("wycheproof_mlkem_768_encaps_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      ++n;
      Bytes m = HexJ(t["m"]);
      auto enc = EncapsulateDeterministic(HexJ(t["ek"]), S32(m));
      // A fatal assertion: the branches below compare outputs or the error, and make sense once
      // the outcome agrees with the vector.
      ASSERT_EQ(enc.has_value(), t["result"] == "valid");
      if (enc) {
        EXPECT_EQ(B(enc->ciphertext), HexJ(t["c"]));
        EXPECT_EQ(B(enc->key.span()), HexJ(t["K"]));
      } else {
        EXPECT_TRUE(errors::Is(enc.error(), kErrEncapsulationKey));
      }
    }
  }
  EXPECT_EQ(n, 23);
}

TEST(MlKem, WycheproofExpandedDecapsKeyChecks) {
  auto doc = LoadJson("wycheproof_mlkem_768_semi_expanded_decaps_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      ++n;
      // The key arrives already expanded instead of as a seed, so its length and stored hash are
      // checked along with the ciphertext length.
      auto k = Decapsulate(HexJ(t["dk"]), HexJ(t["c"]));
      ASSERT_EQ(k.has_value(), t["result"] == "valid") << t["comment"];
      if (k) {
        EXPECT_EQ(B(k->span()), HexJ(t["K"]));
      }
    }
  }
  EXPECT_EQ(n, 9);
}

TEST(MlKem, EdgeVectors) {
  auto doc = LoadJson("cctv_mlkem768_edge.json");
  // A ciphertext that a byte-string comparison stopping at zero would accept.
  auto k = Decapsulate(HexJ(doc["strcmp"]["dk"]), HexJ(doc["strcmp"]["c"]));
  ASSERT_TRUE(k);
  // Wrongly accepting this ciphertext would also return a key, so the value has to be compared.
  EXPECT_EQ(B(k->span()), HexJ(doc["strcmp"]["K"]));
  // Keys whose matrix expansion needs more than 575 bytes of SHAKE128 output.
  for (const char* name : {"unluckysample", "unluckysample_fips203_final"}) {
    SCOPED_TRACE(name);
    const auto& v = doc[name];
    // An entry without d has no seeds to generate from, and goes straight to encapsulation and
    // decapsulation with its stored keys.
    if (v.contains("d")) {
      Bytes d = HexJ(v["d"]), z = HexJ(v["z"]);
      KeyPair kp = KeyGen(S32(d), S32(z));
      EXPECT_EQ(B(kp.ek), HexJ(v["ek"]));
      EXPECT_EQ(B(kp.dk.span()), HexJ(v["dk"]));
    }
    Bytes m = HexJ(v["m"]);
    auto enc = EncapsulateDeterministic(HexJ(v["ek"]), S32(m));
    ASSERT_TRUE(enc);
    EXPECT_EQ(B(enc->ciphertext), HexJ(v["c"]));
    EXPECT_EQ(B(enc->key.span()), HexJ(v["K"]));
    auto dk = Decapsulate(HexJ(v["dk"]), HexJ(v["c"]));
    ASSERT_TRUE(dk);
    EXPECT_EQ(B(dk->span()), HexJ(v["K"]));
  }
  // Every key with one coefficient in q..4095, at every position, is refused.
  auto lines = testing::GunzipLines("cctv_mlkem768_modulus.txt.gz");
  EXPECT_EQ(lines.size(), 780u);
  for (const auto& line : lines) {
    ASSERT_FALSE(CheckEncapsulationKey(Hex(line))) << line.substr(0, 16);
  }
  for (const auto& line : doc["invalid_ek_examples"])
    EXPECT_FALSE(CheckEncapsulationKey(HexJ(line)));
}

TEST(MlKem, AccumulatedTenThousand) {
  auto doc = LoadJson("cctv_accumulated.json");
  Shake128 rng, acc;
  // The generator is the SHAKE128 stream of the empty input, which makes all the cases
  // reproducible.
  rng.Absorb({});
  for (int i = 0; i < 10000; ++i) {
    std::array<std::uint8_t, 32> d, z, m;
    std::array<std::uint8_t, kCiphertextSize> ct;
    // Each squeeze continues the same stream, so the order d, z, m, ct and the sizes are fixed: a
    // change would shift all later inputs and alter the final hash.
    rng.Squeeze(d);
    rng.Squeeze(z);
    rng.Squeeze(m);
    rng.Squeeze(ct);
    KeyPair kp = KeyGen(d, z);
    // The absorb order is part of the expected hash too: ek, dk, ciphertext, key, then the key
    // from the random ciphertext.
    acc.Absorb(kp.ek);
    acc.Absorb(kp.dk.span());
    auto enc = EncapsulateDeterministic(kp.ek, m);
    ASSERT_TRUE(enc);
    acc.Absorb(enc->ciphertext);
    acc.Absorb(enc->key.span());
    auto k = Decapsulate(kp.dk, enc->ciphertext);
    ASSERT_TRUE(k);
    ASSERT_EQ(B(k->span()), B(enc->key.span()));
    // Random bytes of the right length take the implicit-rejection path, and must still return a
    // key.
    auto rejected = Decapsulate(kp.dk, ct);
    ASSERT_TRUE(rejected);
    acc.Absorb(rejected->span());
  }
  Bytes out(32);
  acc.Squeeze(out);
  EXPECT_EQ(out, HexJ(doc["mlkem768_keygen_encaps_decaps"]["iterations"]["10000"]));
}

TEST(MlKem, RandomRoundTripAndImplicitRejection) {
  auto kp = GenerateKey();
  ASSERT_TRUE(kp);
  EXPECT_TRUE(CheckDecapsulationKey(kp->dk));
  auto enc = Encapsulate(kp->ek);
  ASSERT_TRUE(enc);
  auto k = Decapsulate(kp->dk, enc->ciphertext);
  ASSERT_TRUE(k);
  EXPECT_EQ(B(k->span()), B(enc->key.span()));
  // A changed ciphertext still decapsulates, to J(z || c), not to the key.
  Ciphertext bad = enc->ciphertext;
  // Flips one bit and leaves the length valid, so the call must succeed with a different key.
  bad[kCiphertextSize - 1] ^= 1;
  auto r = Decapsulate(kp->dk, bad);
  ASSERT_TRUE(r);
  EXPECT_NE(B(r->span()), B(enc->key.span()));
  Shake256 j;
  // The last 32 bytes of dk are z, after 1152 bytes of secret vector, 1184 of ek and 32 of H(ek).
  j.Absorb(std::span(kp->dk.span()).last(32));
  j.Absorb(bad);
  Bytes want(32);
  j.Squeeze(want);
  EXPECT_EQ(B(r->span()), want);
  // Wrong lengths.
  EXPECT_FALSE(Decapsulate(kp->dk, std::span(enc->ciphertext).first(kCiphertextSize - 1)));
  EXPECT_FALSE(Decapsulate(std::span(kp->dk.span()).first(2399), enc->ciphertext));
  EXPECT_FALSE(Encapsulate(std::span(kp->ek).first(1183)));
  // Prepared key objects give the same results and refuse the same inputs.
  auto sk = PrivateKey::Parse(kp->dk);
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->Public().Bytes(), kp->ek);
  auto again = sk->Decapsulate(enc->ciphertext);
  ASSERT_TRUE(again);
  EXPECT_EQ(B(again->span()), B(enc->key.span()));
  Bytes m(32, 5);
  auto pk = PublicKey::Parse(kp->ek);
  ASSERT_TRUE(pk);
  auto e1 = pk->EncapsulateDeterministic(S32(m));
  auto e2 = EncapsulateDeterministic(kp->ek, S32(m));
  ASSERT_TRUE(e2);
  EXPECT_EQ(e1.ciphertext, e2->ciphertext);
  EXPECT_FALSE(sk->Decapsulate(std::span(enc->ciphertext).first(100)));
  // Bytes of 0xff decode to 12-bit coefficients of 4095, above the limit of 3328.
  EXPECT_FALSE(PublicKey::Parse(Bytes(kEncapsulationKeySize, 0xff)));
  EXPECT_FALSE(PrivateKey::Parse(Bytes(kDecapsulationKeySize, 0)));
  // A stored ek hash that does not match is refused.
  DecapsulationKey dk = kp->dk;
  // Offset 2336 = 1152 + 1184 is the first byte of the stored H(ek). The change is made on a copy
  // and leaves the length and ek intact, so the hash comparison has to catch it.
  dk[2400 - 64] ^= 1;
  EXPECT_TRUE(errors::Is(Decapsulate(dk, enc->ciphertext).error(), kErrDecapsulationKey));
}

}  // namespace
}  // namespace tarnvex::pqc::mlkem768
