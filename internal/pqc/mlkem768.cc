/*
 * Implements ML-KEM-768: key generation, encapsulation and decapsulation, from number-theoretic
 * transforms up to byte encodings. The internal part works on polynomials, the functions after it
 * encode keys and ciphertexts, and PkeEncrypt and PkeDecrypt join the two. PrepareMul must run on
 * a transformed vector before InnerProduct uses it, and the factor 2^-16 that InnerProduct leaves
 * is taken out by InvNtt or ToMont. PublicKey and PrivateKey keep the decoded key and expanded
 * matrix between calls, while the free Encapsulate and Decapsulate parse the key each time.
 * Decapsulation encrypts again to check the ciphertext and chooses its result without a branch.
 */
#include "internal/pqc/mlkem768.h"

#include <cstring>

#include "internal/crypto/random.h"
#include "internal/pqc/keccak.h"
#include "internal/pqc/mlkem_internal.h"
#include "internal/pqc/multiversion.h"

namespace tarnvex::pqc::mlkem768 {

const Error kErrEncapsulationKey = errors::New("ml-kem: invalid encapsulation key");
const Error kErrDecapsulationKey = errors::New("ml-kem: invalid decapsulation key");
const Error kErrCiphertext = errors::New("ml-kem: invalid ciphertext length");
const Error kErrSeed = errors::New("ml-kem: seed must be 64 bytes");

namespace internal {

namespace {

constexpr int BitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

struct Zetas {
  std::int16_t z[128];
};

// zetas[i] = 2^16 * 17^BitRev7(i) mod q, centred.
constexpr Zetas MakeZetas() {
  Zetas t{};
  for (int i = 0; i < 128; ++i) {
    std::int64_t v = 1;
    // Stored with a factor 2^16 because FqMul divides by it. For i = 1 the loop gives 17^64 = 1729
    // mod q, scaling gives 2571, and centring gives -758.
    for (int e = 0; e < BitRev7(i); ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    t.z[i] = static_cast<std::int16_t>(v);
  }
  return t;
}

constexpr Zetas kZetas = MakeZetas();
static_assert(kZetas.z[0] == -1044 && kZetas.z[1] == -758 && kZetas.z[127] == 1628);

}  // namespace

namespace {

inline std::int16_t FqMul(std::int16_t a, std::int16_t b) {
  return MontgomeryReduce(static_cast<std::int32_t>(a) * b);
}

}  // namespace

TV_PQC_HOT void Reduce(Poly& p) {
  for (auto& c : p.c) c = BarrettReduce(c);
}

// Seven layers, from distance 128 down to 2, use zetas 1 to 127 in order and leave 128 pairs, each
// a polynomial of degree one. No layer reduces the sums: for inputs and products below q in size
// they grow by at most q a layer, to 8q = 26632, which fits in 16 bits. The closing Reduce makes
// them small again for the products that follow.
TV_PQC_HOT void Ntt(Poly& p) {
  std::int16_t* r = p.c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas.z[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = FqMul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  Reduce(p);
}

TV_PQC_HOT void InvNtt(Poly& p) {
  std::int16_t* r = p.c;
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q
  // Walks the same zetas backwards. Since 17^128 = -1 mod q, the entry met here is the negated
  // inverse of the one Ntt used for the block, and the reversed difference r[j + len] - t supplies
  // the missing sign. Swapping that subtraction would break the inverse.
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas.z[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = BarrettReduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = static_cast<std::int16_t>(r[j + len] - t);
        r[j + len] = FqMul(zeta, r[j + len]);
      }
    }
  }
  // Seven layers have multiplied the values by 128. FqMul by 2^32 / 128 divides that out and
  // leaves a factor 2^16, which cancels the 2^-16 from InnerProduct; the result is then the plain
  // inverse transform.
  for (auto& c : p.c) c = FqMul(c, f);
}

// Pair products are taken modulo X^2 - zeta, with zeta and -zeta for neighbouring pairs, so b1 *
// zeta is worked out once for each pair here. One cache then serves every row multiplied by the
// same b, which must already be transformed.
TV_PQC_HOT void PrepareMul(MulCache& cache, const PolyVec& b) {
  for (unsigned k = 0; k < kK; ++k) {
    for (unsigned i = 0; i < kN / 4; ++i) {
      const std::int16_t zeta = kZetas.z[64 + i];
      cache.c[k][2 * i] = FqMul(b[k].c[4 * i + 1], zeta);
      cache.c[k][2 * i + 1] = FqMul(b[k].c[4 * i + 3], static_cast<std::int16_t>(-zeta));
    }
  }
}

// r = sum over k of a[k] * b[k] in the NTT domain, times 2^-16: the products
// of each degree-one pair are summed in 32 bits and reduced once.
TV_PQC_HOT void InnerProduct(Poly& r, const PolyVec& a, const PolyVec& b, const MulCache& cache) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    // For (a0 + a1 X)(b0 + b1 X) the constant part is a0 b0 + a1 b1 zeta, with b1 zeta read from
    // the cache. Each sum has six products; with operands up to 4095 in size it stays within 6 *
    // 4095 * 4095 = 100614150, which fits in 32 bits, so one reduction at the end is enough.
    std::int32_t r0 = 0, r1 = 0;
    for (unsigned k = 0; k < kK; ++k) {
      const std::int32_t a0 = a[k].c[2 * i], a1 = a[k].c[2 * i + 1];
      const std::int32_t b0 = b[k].c[2 * i], b1 = b[k].c[2 * i + 1];
      r0 += a0 * b0 + a1 * cache.c[k][i];
      r1 += a0 * b1 + a1 * b0;
    }
    r.c[2 * i] = MontgomeryReduce(r0);
    r.c[2 * i + 1] = MontgomeryReduce(r1);
  }
  Reduce(r);
}

void ToMont(Poly& p) {
  constexpr std::int16_t f = static_cast<std::int16_t>((1ULL << 32) % kQ);
  for (auto& c : p.c) c = FqMul(c, f);
}

namespace {

// SampleNTT's rejection step over a buffer; continues at *j.
void ParseNtt(Poly& p, unsigned& j, const std::uint8_t* buf, std::size_t len) {
  // Three bytes give two 12-bit candidates, and those of q or more are dropped. The loop condition
  // covers room for the first only, so the second needs its own j < kN test or the last pair could
  // write past the end.
  for (std::size_t i = 0; i + 3 <= len && j < kN; i += 3) {
    const auto d1 = static_cast<std::uint16_t>(buf[i] | ((buf[i + 1] & 0x0f) << 8));
    const auto d2 = static_cast<std::uint16_t>((buf[i + 1] >> 4) | (buf[i + 2] << 4));
    if (d1 < kQ) p.c[j++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && j < kN) p.c[j++] = static_cast<std::int16_t>(d2);
  }
}

}  // namespace

void SampleNtt(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t x, std::uint8_t y) {
  Shake128 xof;
  xof.Absorb(rho);
  const std::uint8_t xy[2] = {x, y};
  xof.Absorb(xy);
  std::uint8_t buf[Shake128::kRate];
  unsigned j = 0;
  while (j < kN) {
    xof.SqueezeBlocks(buf);
    ParseNtt(p, j, buf, sizeof(buf));
  }
}

void SampleNttX4(const std::array<Poly*, 4>& p, std::span<const std::uint8_t, 32> rho,
                 const std::array<std::uint16_t, 4>& xy) {
  constexpr std::size_t kRate = Shake128::kRate;
  constexpr unsigned kFirst = 3;  // 504 bytes: enough for almost every seed
  std::array<std::array<std::uint8_t, 34>, 4> in;
  for (unsigned k = 0; k < 4; ++k) {
    std::memcpy(in[k].data(), rho.data(), 32);
    in[k][32] = static_cast<std::uint8_t>(xy[k] >> 8);
    in[k][33] = static_cast<std::uint8_t>(xy[k]);
  }
  KeccakX4 x(kRate, 0x1f, {in[0], in[1], in[2], in[3]});
  std::uint8_t buf[4][kFirst * kRate];
  for (unsigned b = 0; b < kFirst; ++b) {
    x.SqueezeBlock(
        {buf[0] + b * kRate, buf[1] + b * kRate, buf[2] + b * kRate, buf[3] + b * kRate});
  }
  unsigned n[4] = {0, 0, 0, 0};
  for (unsigned k = 0; k < 4; ++k) ParseNtt(*p[k], n[k], buf[k], sizeof(buf[k]));
  // The four states advance together, so one short polynomial squeezes a block for all; ParseNtt
  // does nothing for those already full.
  while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
    x.SqueezeBlock({buf[0], buf[1], buf[2], buf[3]});
    for (unsigned k = 0; k < 4; ++k) ParseNtt(*p[k], n[k], buf[k], kRate);
  }
}

void Cbd2(Poly& p, std::span<const std::uint8_t, 128> buf) {
  for (unsigned i = 0; i < kN / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf.data() + 4 * i, 4);
    // Adds neighbouring bits in pairs, so each 4-bit group holds two sums from 0 to 2, and their
    // difference is a coefficient from -2 to 2. Group 0111 gives 2 - 1 = 1. No branch or table
    // lookup depends on the noise.
    std::uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (unsigned j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

}  // namespace internal

namespace {

using internal::kK;
using internal::kN;
using internal::kQ;
using internal::Poly;
using internal::PolyVec;

constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kCompressedU = kK * 320;          // du = 10
constexpr std::size_t kCompressedV = 128;               // dv = 4
static_assert(kCompressedU + kCompressedV == kCiphertextSize);
static_assert(kPolyVecBytes + 32 == kEncapsulationKeySize);
static_assert(2 * kPolyVecBytes + 32 + 32 + 32 == kDecapsulationKeySize);

// ByteEncode12 of a reduced polynomial (coefficients in (-q, q)).
void Encode12(std::uint8_t* out, const Poly& p) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    auto a = static_cast<std::uint16_t>(internal::BarrettReduce(p.c[2 * i]));
    auto b = static_cast<std::uint16_t>(internal::BarrettReduce(p.c[2 * i + 1]));
    // The arithmetic shift gives all ones for a negative value, so q is added without a branch: -1
    // becomes 3328. The bytes then hold two 12-bit values, low bits first; 0x123 and 0x456 pack as
    // 23 61 45.
    a = static_cast<std::uint16_t>(a + ((static_cast<std::int16_t>(a) >> 15) & kQ));
    b = static_cast<std::uint16_t>(b + ((static_cast<std::int16_t>(b) >> 15) & kQ));
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// ByteDecode12: values in [0, 4096).
void Decode12(Poly& p, const std::uint8_t* in) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    p.c[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

void CompressU(std::uint8_t* out, const PolyVec& u) {
  for (unsigned k = 0; k < kK; ++k) {
    for (unsigned i = 0; i < kN / 4; ++i) {
      std::uint16_t t[4];
      for (unsigned j = 0; j < 4; ++j) t[j] = internal::Compress(u[k].c[4 * i + j], 10);
      std::uint8_t* o = out + 320 * k + 5 * i;
      o[0] = static_cast<std::uint8_t>(t[0]);
      o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
      o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
      o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
      o[4] = static_cast<std::uint8_t>(t[3] >> 2);
    }
  }
}

void DecompressU(PolyVec& u, const std::uint8_t* in) {
  for (unsigned k = 0; k < kK; ++k) {
    for (unsigned i = 0; i < kN / 4; ++i) {
      const std::uint8_t* b = in + 320 * k + 5 * i;
      const std::uint16_t t[4] = {static_cast<std::uint16_t>((b[0] | (b[1] << 8)) & 0x3ff),
                                  static_cast<std::uint16_t>(((b[1] >> 2) | (b[2] << 6)) & 0x3ff),
                                  static_cast<std::uint16_t>(((b[2] >> 4) | (b[3] << 4)) & 0x3ff),
                                  static_cast<std::uint16_t>(((b[3] >> 6) | (b[4] << 2)) & 0x3ff)};
      for (unsigned j = 0; j < 4; ++j) u[k].c[4 * i + j] = internal::Decompress(t[j], 10);
    }
  }
}

void CompressV(std::uint8_t* out, const Poly& v) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    out[i] = static_cast<std::uint8_t>(internal::Compress(v.c[2 * i], 4) |
                                       (internal::Compress(v.c[2 * i + 1], 4) << 4));
  }
}

void DecompressV(Poly& v, const std::uint8_t* in) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    v.c[2 * i] = internal::Decompress(in[i] & 0x0f, 4);
    v.c[2 * i + 1] = internal::Decompress(in[i] >> 4, 4);
  }
}

// Decompress_1(ByteDecode_1(m)), without branching on the message bits.
void FromMessage(Poly& p, const std::uint8_t* m) {
  for (unsigned i = 0; i < 32; ++i) {
    for (unsigned j = 0; j < 8; ++j) {
      // The mask is 0 or -1, so a 0 bit gives 0 and a 1 bit gives (q + 1) / 2 = 1665, about half
      // the modulus and so as far from 0 as possible.
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((m[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

void ToMessage(std::uint8_t* m, const Poly& p) {
  for (unsigned i = 0; i < 32; ++i) {
    std::uint8_t byte = 0;
    for (unsigned j = 0; j < 8; ++j) {
      byte = static_cast<std::uint8_t>(byte | (internal::Compress(p.c[8 * i + j], 1) << j));
    }
    m[i] = byte;
  }
}

// PRF_2(s, b) sampled with CBD_2, for `count` (at most 4) consecutive nonces.
void NoiseX4(Poly* const* p, unsigned count, std::span<const std::uint8_t, 32> seed,
             std::uint8_t nonce) {
  std::array<std::array<std::uint8_t, 33>, 4> in;
  // All four inputs are filled even when count is smaller, because KeccakX4 runs four states; the
  // spare outputs are ignored.
  for (unsigned k = 0; k < 4; ++k) {
    std::memcpy(in[k].data(), seed.data(), 32);
    in[k][32] = static_cast<std::uint8_t>(nonce + k);
  }
  std::uint8_t buf[4][Shake256::kRate];
  {
    KeccakX4 x(Shake256::kRate, 0x1f, {in[0], in[1], in[2], in[3]});
    x.SqueezeBlock({buf[0], buf[1], buf[2], buf[3]});
  }
  for (unsigned k = 0; k < count; ++k) {
    internal::Cbd2(*p[k], std::span<const std::uint8_t, 128>(buf[k], 128));
  }
  crypto::Wipe(buf, sizeof(buf));
  crypto::Wipe(&in, sizeof(in));
}

// A[i][j] = SampleNTT(rho || j || i); the transpose swaps the two bytes.
// Eight entries four at a time, the ninth alone.
void ExpandMatrix(std::array<PolyVec, kK>& a, std::span<const std::uint8_t, 32> rho,
                  bool transposed) {
  static_assert(kK * kK == 9);
  std::array<Poly*, 9> out;
  std::array<std::uint16_t, 9> xy;  // first byte << 8 | second byte
  for (unsigned i = 0; i < kK; ++i) {
    for (unsigned j = 0; j < kK; ++j) {
      out[i * kK + j] = &a[i][j];
      xy[i * kK + j] = static_cast<std::uint16_t>(transposed ? (i << 8 | j) : (j << 8 | i));
    }
  }
  for (unsigned b = 0; b < 8; b += 4) {
    internal::SampleNttX4({out[b], out[b + 1], out[b + 2], out[b + 3]}, rho,
                          {xy[b], xy[b + 1], xy[b + 2], xy[b + 3]});
  }
  internal::SampleNtt(*out[8], rho, static_cast<std::uint8_t>(xy[8] >> 8),
                      static_cast<std::uint8_t>(xy[8]));
}

// Does not reduce, so the caller keeps the sums within 16 bits. In PkeEncrypt, v stays below q + 2
// + 1665 = 4996 in size.
void Add(Poly& r, const Poly& a) {
  for (unsigned i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

bool ModulusOk(std::span<const std::uint8_t> ek) {
  for (unsigned i = 0; i < kK; ++i) {
    Poly p;
    Decode12(p, ek.data() + kPolyBytes * i);
    for (auto c : p.c) {
      if (c >= kQ) return false;
    }
  }
  return true;
}

}  // namespace

// An encapsulation key ready for use: t decoded, the matrix expanded
// (transposed, as encryption needs it) and H(ek).
struct PublicKey::State {
  EncapsulationKey ek;
  std::array<std::uint8_t, 32> h;
  PolyVec t;
  std::array<PolyVec, kK> at;
};

// The secrets sit behind a unique_ptr, so moving a PrivateKey moves a pointer and leaves no second
// copy of them; the destructor wipes them once.
struct PrivateKey::State {
  ~State() {
    crypto::Wipe(&s, sizeof(s));
    crypto::Wipe(&cache, sizeof(cache));
    crypto::Wipe(z, sizeof(z));
  }
  PolyVec s;  // NTT(s), as stored in dk
  internal::MulCache cache;
  std::uint8_t z[32];
};

namespace {

// Copies a fixed number of bytes with no length check; both Parse functions check the size first.
// t stays in the transformed domain in which it is encoded.
void LoadPublic(PublicKey::State& st, std::span<const std::uint8_t> ek) {
  std::memcpy(st.ek.data(), ek.data(), kEncapsulationKeySize);
  st.h = Sha3_256::Hash(ek);
  for (unsigned i = 0; i < kK; ++i) Decode12(st.t[i], ek.data() + kPolyBytes * i);
  ExpandMatrix(st.at, std::span<const std::uint8_t, 32>(ek.data() + kPolyVecBytes, 32), true);
}

// K-PKE.Encrypt(ek, m, r) into c.
void PkeEncrypt(std::uint8_t* c, const PublicKey::State& pk, const std::uint8_t* m,
                std::span<const std::uint8_t, 32> r) {
  PolyVec y, e1, u;
  Poly e2, v, mu;
  internal::MulCache cache;
  // y (nonces 0-2), e1 (3-5), e2 (6)
  Poly* const first[4] = {&y[0], &y[1], &y[2], &e1[0]};
  Poly* const second[3] = {&e1[1], &e1[2], &e2};
  NoiseX4(first, 4, r, 0);
  NoiseX4(second, 3, r, 4);
  // Only y is transformed. The errors are added after InvNtt, in the ordinary domain, so they stay
  // as sampled.
  for (auto& p : y) internal::Ntt(p);
  internal::PrepareMul(cache, y);

  // u = A^T y + e1 here and v = t y + e2 + mu below, all through the one cache built from y. Row i
  // of at is column i of A, so no transposition is needed.
  for (unsigned i = 0; i < kK; ++i) {
    internal::InnerProduct(u[i], pk.at[i], y, cache);
    internal::InvNtt(u[i]);
    Add(u[i], e1[i]);
  }
  internal::InnerProduct(v, pk.t, y, cache);
  internal::InvNtt(v);
  FromMessage(mu, m);
  Add(v, e2);
  Add(v, mu);
  CompressU(c, u);
  CompressV(c + kCompressedU, v);

  crypto::Wipe(&y, sizeof(y));
  crypto::Wipe(&e1, sizeof(e1));
  crypto::Wipe(&u, sizeof(u));
  crypto::Wipe(&e2, sizeof(e2));
  crypto::Wipe(&v, sizeof(v));
  crypto::Wipe(&mu, sizeof(mu));
  crypto::Wipe(&cache, sizeof(cache));
}

// K-PKE.Decrypt(dk_pke, c) into m.
void PkeDecrypt(std::uint8_t* m, const PrivateKey::State& sk, const std::uint8_t* c) {
  PolyVec u;
  Poly v, w;
  internal::MulCache cache;
  DecompressU(u, c);
  DecompressV(v, c + kCompressedU);
  for (auto& p : u) internal::Ntt(p);
  internal::PrepareMul(cache, u);
  internal::InnerProduct(w, sk.s, u, cache);
  internal::InvNtt(w);
  // Subtracting s u from v leaves the encoded message plus small noise. The difference can reach
  // almost 2q in size, which Reduce brings down before ToMessage rounds it.
  for (unsigned i = 0; i < kN; ++i) w.c[i] = static_cast<std::int16_t>(v.c[i] - w.c[i]);
  internal::Reduce(w);
  ToMessage(m, w);
  crypto::Wipe(&w, sizeof(w));
  crypto::Wipe(&v, sizeof(v));
}

void EncapsInternal(Encapsulation& out, const PublicKey::State& pk, const std::uint8_t* m) {
  // (K, r) = G(m || H(ek))
  Sha3_512 g;
  g.Absorb(std::span<const std::uint8_t>(m, kMessageSize));
  g.Absorb(pk.h);
  // The first 32 bytes of the 64 are the shared secret and the last 32 the encryption randomness.
  // Hashing m with H(ek) binds both to this key and makes encryption repeatable, which Decapsulate
  // relies on.
  auto kr = g.Final();
  std::memcpy(out.key.data(), kr.data(), kSharedSecretSize);
  PkeEncrypt(out.ciphertext.data(), pk, m, std::span<const std::uint8_t, 32>(kr.data() + 32, 32));
  crypto::Wipe(kr.data(), kr.size());
}

}  // namespace

PublicKey::PublicKey(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted after State is defined, because unique_ptr needs the full type to delete it. A
// moved-from key holds a null s_, so it may be assigned to or destroyed but not used.
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::~PublicKey() = default;

Result<PublicKey> PublicKey::Parse(std::span<const std::uint8_t> ek) {
  TV_CHECK(CheckEncapsulationKey(ek));
  auto st = std::make_unique<State>();
  LoadPublic(*st, ek);
  return PublicKey(std::move(st));
}

const EncapsulationKey& PublicKey::Bytes() const {
  return s_->ek;
}

Result<Encapsulation> PublicKey::Encapsulate() const {
  crypto::SecretArray<kMessageSize> m;
  TV_CHECK(crypto::RandomBytes(m.span()));
  return EncapsulateDeterministic(m.span());
}

Encapsulation PublicKey::EncapsulateDeterministic(
    std::span<const std::uint8_t, kMessageSize> m) const {
  Encapsulation out;
  EncapsInternal(out, *s_, m.data());
  return out;
}

PrivateKey::PrivateKey(std::unique_ptr<State> s, PublicKey pk)
    : s_(std::move(s)), public_(std::move(pk)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

// dk holds s at 0, the encapsulation key at 1152, its hash at 2336 and z in the last 32 bytes from
// 2368. The public part is rebuilt from dk itself, because Decapsulate has to encrypt again.
Result<PrivateKey> PrivateKey::Parse(std::span<const std::uint8_t> dk) {
  TV_CHECK(CheckDecapsulationKey(dk));
  auto pst = std::make_unique<PublicKey::State>();
  LoadPublic(*pst, dk.subspan(kPolyVecBytes, kEncapsulationKeySize));
  auto st = std::make_unique<State>();
  for (unsigned i = 0; i < kK; ++i) Decode12(st->s[i], dk.data() + kPolyBytes * i);
  internal::PrepareMul(st->cache, st->s);
  std::memcpy(st->z, dk.data() + kDecapsulationKeySize - 32, 32);
  return PrivateKey(std::move(st), PublicKey(std::move(pst)));
}

// A ciphertext that was altered still gives a secret, not an error: the one derived from z and c,
// which will not match the sender's. Only a wrong length is reported, so success does not show
// that the ciphertext was genuine.
Result<SharedSecret> PrivateKey::Decapsulate(std::span<const std::uint8_t> c) const {
  if (c.size() != kCiphertextSize) return errors::Fail(kErrCiphertext);
  const PublicKey::State& pk = *public_.s_;
  std::uint8_t m[kMessageSize];
  PkeDecrypt(m, *s_, c.data());
  // (K', r') = G(m' || h)
  Sha3_512 g;
  g.Absorb(std::span<const std::uint8_t>(m, kMessageSize));
  g.Absorb(pk.h);
  auto kr = g.Final();
  // K_bar = J(z || c)
  SharedSecret rejected;
  Shake256 j;
  j.Absorb(std::span<const std::uint8_t>(s_->z, 32));
  j.Absorb(c);
  j.Squeeze(rejected.span());

  Ciphertext again;
  PkeEncrypt(again.data(), pk, m, std::span<const std::uint8_t, 32>(kr.data() + 32, 32));
  std::uint8_t diff = 0;
  // ORs all differences together without stopping early, so the time does not show where a
  // mismatch lies.
  for (std::size_t i = 0; i < kCiphertextSize; ++i) diff |= again[i] ^ c[i];
  // mask = 0xff when the ciphertexts differ, 0 when they are equal.
  const std::uint32_t differ = (0u - static_cast<std::uint32_t>(diff)) >> 31;
  // For diff = 5, 0 - 5 wraps to 0xfffffffb, whose top bit makes differ 1 and mask 0xff; for diff
  // = 0 both are 0. The loop then picks rejected or kr byte by byte without a branch.
  const auto mask = static_cast<std::uint8_t>(0u - differ);
  SharedSecret out;
  for (std::size_t i = 0; i < kSharedSecretSize; ++i) {
    out[i] = static_cast<std::uint8_t>((kr[i] & ~mask) | (rejected[i] & mask));
  }
  crypto::Wipe(m, sizeof(m));
  crypto::Wipe(kr.data(), kr.size());
  crypto::Wipe(again.data(), again.size());
  return out;
}

KeyPair KeyGen(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z) {
  KeyPair kp;
  // (rho, sigma) = G(d || k)
  Sha3_512 g;
  g.Absorb(d);
  g.AbsorbByte(static_cast<std::uint8_t>(kK));
  auto rs = g.Final();
  std::span<const std::uint8_t, 32> rho(rs.data(), 32);
  std::span<const std::uint8_t, 32> sigma(rs.data() + 32, 32);

  std::array<PolyVec, kK> a;
  ExpandMatrix(a, rho, false);
  PolyVec s, e, t;
  internal::MulCache cache;
  // s (nonces 0-2), e (3-5)
  Poly* const first[4] = {&s[0], &s[1], &s[2], &e[0]};
  Poly* const second[2] = {&e[1], &e[2]};
  NoiseX4(first, 4, sigma, 0);
  NoiseX4(second, 2, sigma, 4);
  // Both s and e are transformed, because t = A s + e is computed and stored in the transformed
  // domain.
  for (auto& p : s) internal::Ntt(p);
  for (auto& p : e) internal::Ntt(p);
  internal::PrepareMul(cache, s);
  for (unsigned i = 0; i < kK; ++i) {
    internal::InnerProduct(t[i], a[i], s, cache);
    // Without this step e would be added to a product that still carries the factor 2^-16.
    internal::ToMont(t[i]);
    Add(t[i], e[i]);
    internal::Reduce(t[i]);
  }

  // ek = ByteEncode12(t) || rho; dk = ByteEncode12(s) || ek || H(ek) || z.
  for (unsigned i = 0; i < kK; ++i) Encode12(kp.ek.data() + kPolyBytes * i, t[i]);
  std::memcpy(kp.ek.data() + kPolyVecBytes, rho.data(), 32);
  std::uint8_t* dk = kp.dk.data();
  for (unsigned i = 0; i < kK; ++i) Encode12(dk + kPolyBytes * i, s[i]);
  std::memcpy(dk + kPolyVecBytes, kp.ek.data(), kEncapsulationKeySize);
  const auto h = Sha3_256::Hash(kp.ek);
  std::memcpy(dk + kPolyVecBytes + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk + kPolyVecBytes + kEncapsulationKeySize + 32, z.data(), 32);

  crypto::Wipe(rs.data(), rs.size());
  crypto::Wipe(&s, sizeof(s));
  crypto::Wipe(&e, sizeof(e));
  crypto::Wipe(&cache, sizeof(cache));
  return kp;
}

Result<KeyPair> KeyGenFromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return errors::Fail(kErrSeed);
  return KeyGen(seed.first<32>(), seed.subspan<32, 32>());
}

Result<KeyPair> GenerateKey() {
  crypto::SecretArray<kSeedSize> seed;
  TV_CHECK(crypto::RandomBytes(seed.span()));
  return KeyGenFromSeed(seed.span());
}

Result<void> CheckEncapsulationKey(std::span<const std::uint8_t> ek) {
  // The size test must come first, as ModulusOk reads 1152 bytes unchecked. Decode12 does not
  // reduce, so values from 3329 to 4095 are still visible to its test.
  if (ek.size() != kEncapsulationKeySize || !ModulusOk(ek)) {
    return errors::Fail(kErrEncapsulationKey);
  }
  return {};
}

Result<void> CheckDecapsulationKey(std::span<const std::uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) return errors::Fail(kErrDecapsulationKey);
  // Compares the stored hash with that of the embedded encapsulation key; the bytes of s and z are
  // outside it.
  const auto h = Sha3_256::Hash(dk.subspan(kPolyVecBytes, kEncapsulationKeySize));
  if (!crypto::ConstantTimeEqual(h, dk.subspan(kPolyVecBytes + kEncapsulationKeySize, 32))) {
    return errors::Fail(kErrDecapsulationKey);
  }
  return {};
}

Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> ek) {
  PublicKey pk = TV_TRY(PublicKey::Parse(ek));
  return pk.Encapsulate();
}

Result<Encapsulation> EncapsulateDeterministic(std::span<const std::uint8_t> ek,
                                               std::span<const std::uint8_t, kMessageSize> m) {
  PublicKey pk = TV_TRY(PublicKey::Parse(ek));
  return pk.EncapsulateDeterministic(m);
}

Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> dk,
                                 std::span<const std::uint8_t> c) {
  // Checked before parsing, so a wrong length costs no key expansion and is reported even when dk
  // is bad too.
  if (c.size() != kCiphertextSize) return errors::Fail(kErrCiphertext);
  PrivateKey sk = TV_TRY(PrivateKey::Parse(dk));
  return sk.Decapsulate(c);
}

}  // namespace tarnvex::pqc::mlkem768
