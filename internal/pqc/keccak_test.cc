/*
 * Tests the Keccak code against fixed answers, against OpenSSL and against itself: output reached
 * in different pieces, by whole blocks or by the four-way form must not differ. Inputs are
 * computed, not random, so a failure repeats exactly, and many lengths sit next to a rate, where
 * block handling changes.
 */
#include "internal/pqc/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/pqc/vectors_test.h"

namespace tarnvex::pqc {
namespace {

using testing::B;
using testing::Bytes;
using testing::Hex;

// For a fixed-size digest the library writes the full digest whatever out_len is, so callers must
// pass its true size: 32 for SHA3-256, 64 for SHA3-512. Only the XOF branch produces out_len bytes
// on request.
Bytes OpenSslDigest(const EVP_MD* md, const Bytes& in, std::size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// 131 is odd, so the first 256 bytes are all different (7, 138, 13 and so on) and a byte taken
// from the wrong place shows.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

TEST(Keccak, KnownAnswers) {
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(B(Sha3_256::Hash(abc)),
            Hex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
  // With no input the block holds nothing but padding.
  EXPECT_EQ(B(Sha3_512::Hash({})),
            Hex("a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
                "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"));
  Bytes out(32);
  Shake128Hash({}, out);
  EXPECT_EQ(out, Hex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
  Shake256Hash({}, out);
  EXPECT_EQ(out, Hex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"));
}

// Lengths around the rate of each function, absorbed in one piece and in
// uneven pieces, compared with the library's implementation.
TEST(Keccak, MatchesOpenSslAtRateBoundaries) {
  // One below, at and one above each rate: 72 for SHA3-512, 136 for SHA3-256 and SHAKE256, 168 for
  // SHAKE128; then the same around two blocks of 136 and of 168.
  const std::size_t lengths[] = {0,   1,   71,  72,  73,  135, 136, 137, 167,
                                 168, 169, 271, 272, 273, 335, 336, 337, 1000};
  for (std::size_t len : lengths) {
    SCOPED_TRACE(len);
    const Bytes in = Pattern(len);
    EXPECT_EQ(B(Sha3_256::Hash(in)), OpenSslDigest(EVP_sha3_256(), in, 32));
    EXPECT_EQ(B(Sha3_512::Hash(in)), OpenSslDigest(EVP_sha3_512(), in, 64));
    for (std::size_t out_len : {1ul, 32ul, 135ul, 136ul, 137ul, 167ul, 168ul, 169ul, 500ul}) {
      Bytes out(out_len);
      Shake128Hash(in, out);
      EXPECT_EQ(out, OpenSslDigest(EVP_shake128(), in, out_len));
      Shake256Hash(in, out);
      EXPECT_EQ(out, OpenSslDigest(EVP_shake256(), in, out_len));
    }
    // Absorbing in pieces of 1, 7 and 64 bytes gives the same digest.
    for (std::size_t piece : {1ul, 7ul, 64ul}) {
      // 7 does not divide the rate of 136, so the piece at offset 133 gives 3 bytes to the first
      // block and 4 to the second. For length 0 the loop does not run and Final pads an untouched
      // state.
      Sha3_256 h;
      for (std::size_t off = 0; off < len; off += piece) {
        h.Absorb(std::span(in).subspan(off, std::min(piece, len - off)));
      }
      EXPECT_EQ(B(h.Final()), OpenSslDigest(EVP_sha3_256(), in, 32)) << "piece " << piece;
    }
  }
}

TEST(Keccak, SeveralSqueezesEqualOneLongSqueeze) {
  const Bytes in = Pattern(50);
  for (std::size_t rate : {Shake128::kRate, Shake256::kRate}) {
    SCOPED_TRACE(rate);
    KeccakSponge whole(rate, 0x1f);
    whole.Absorb(in);
    // The extra 17 bytes end the output inside a fourth block.
    Bytes want(3 * rate + 17);
    whole.Squeeze(want);
    for (std::size_t step : {1ul, 5ul, rate - 1, rate, rate + 1}) {
      KeccakSponge parts(rate, 0x1f);
      parts.Absorb(in);
      Bytes got;
      while (got.size() < want.size()) {
        Bytes chunk(std::min(step, want.size() - got.size()));
        parts.Squeeze(chunk);
        got.insert(got.end(), chunk.begin(), chunk.end());
      }
      EXPECT_EQ(got, want) << "step " << step;
    }
    // Whole blocks straight from the permutation.
    KeccakSponge blocks(rate, 0x1f);
    blocks.Absorb(in);
    Bytes got(3 * rate);
    blocks.SqueezeBlocks(std::span(got).first(rate));
    // The second call starts with the block used up, so it must permute before it copies.
    blocks.SqueezeBlocks(std::span(got).subspan(rate));
    EXPECT_EQ(got, Bytes(want.begin(), want.begin() + 3 * rate));
  }
  // Absorbing after squeezing starts a new message; Final resets.
  Shake128 x;
  x.Absorb(in);
  Bytes first(10);
  x.Squeeze(first);
  // No Reset is called here; Absorb does it because squeezing has begun.
  x.Absorb(in);
  Bytes second(10);
  x.Squeeze(second);
  EXPECT_EQ(first, second);
  Sha3_256 h;
  h.Absorb(in);
  auto d1 = h.Final();
  h.Absorb(in);
  EXPECT_EQ(h.Final(), d1);
}

TEST(Keccak, FourWayMatchesSingleSponges) {
  for (std::size_t rate : {Shake128::kRate, Shake256::kRate}) {
    // rate - 1 is the longest input KeccakX4 takes; suffix and closing bit then share the last
    // byte.
    for (std::size_t len : {0ul, 1ul, 34ul, 66ul, rate - 1}) {
      SCOPED_TRACE(::testing::Message() << "rate " << rate << " len " << len);
      std::array<Bytes, 4> in;
      for (unsigned k = 0; k < 4; ++k) {
        in[k] = Pattern(len);
        // A different first byte for each sponge makes a mix-up between the four visible; with
        // length 0 all four inputs are equal.
        if (len > 0) in[k][0] = static_cast<std::uint8_t>(k);
      }
      KeccakX4 x4(rate, 0x1f, {in[0], in[1], in[2], in[3]});
      std::array<Bytes, 4> got;
      for (auto& g : got) g.resize(3 * rate);
      for (unsigned b = 0; b < 3; ++b) {
        x4.SqueezeBlock({got[0].data() + b * rate, got[1].data() + b * rate,
                         got[2].data() + b * rate, got[3].data() + b * rate});
      }
      for (unsigned k = 0; k < 4; ++k) {
        KeccakSponge one(rate, 0x1f);
        one.Absorb(in[k]);
        Bytes want(3 * rate);
        one.Squeeze(want);
        EXPECT_EQ(got[k], want) << "sponge " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tarnvex::pqc
