/*
 * Generates ML-DSA-65 keys and signs and verifies with them, on top of SHAKE sponges and a
 * number-theoretic transform modulo q. The public entry points check lengths and hash the message
 * down to mu; SignMuChecked and VerifyMuChecked then do the lattice arithmetic and rely on their
 * caller for the sizes. Products go through Ntt, a pointwise multiplication that leaves a factor
 * 2^-32, and InvNttToMont, whose extra 2^32 cancels it. Key generation, signing and verification
 * share expanded public matrices through the mutex-guarded cache in MatrixFor.
 */
#include "internal/pqc/mldsa65.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "internal/crypto/random.h"
#include "internal/pqc/keccak.h"
#include "internal/pqc/mldsa_internal.h"
#include "internal/pqc/multiversion.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Needs both x86-64 and a GNU-style compiler, because the vector code relies on per-function
// target attributes and on __builtin_cpu_supports.
#define TV_MLDSA_AVX2 1
#endif

namespace tarnvex::pqc::mldsa65 {

const Error kErrSeed = errors::New("ml-dsa: seed must be 32 bytes");
const Error kErrPrivateKey = errors::New("ml-dsa: private key must be 4032 bytes");
const Error kErrContextTooLong = errors::New("ml-dsa: context longer than 255 bytes");

namespace {

using internal::kD;
using internal::kGamma2;
using internal::kQ;

constexpr unsigned kN = 256;
constexpr unsigned kK = 6;
constexpr unsigned kL = 5;
constexpr std::int32_t kEta = 4;
constexpr int kTau = 49;
// Bounds each coefficient of c*s1 and c*s2: c has 49 entries of +-1 and the secrets are at most 4
// in size, so 49 * 4 = 196.
constexpr std::int32_t kBeta = kTau * kEta;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr unsigned kOmega = 55;
constexpr std::size_t kCTildeSize = 48;
constexpr std::int32_t kQinv = 58728449;  // q^-1 mod 2^32

constexpr std::size_t kT1Bytes = 320;   // 10 bits per coefficient
constexpr std::size_t kEtaBytes = 128;  // 4 bits
constexpr std::size_t kT0Bytes = 416;   // 13 bits
constexpr std::size_t kZBytes = 640;    // 20 bits
constexpr std::size_t kW1Bytes = 128;   // 4 bits
// The three sums tie the field widths to the public sizes: 32 + 6*320 = 1952, 128 + 11*128 + 6*416
// = 4032 and 48 + 5*640 + 55 + 6 = 3309.
static_assert(32 + kK * kT1Bytes == kPublicKeySize);
static_assert(128 + (kL + kK) * kEtaBytes + kK * kT0Bytes == kPrivateKeySize);
static_assert(kCTildeSize + kL * kZBytes + kOmega + kK == kSignatureSize);

// Coefficients are signed representatives modulo q, not always reduced. The type does not record
// whether a polynomial is in plain or NTT form, so callers must keep track of it.
struct Poly {
  std::int32_t c[kN];
};
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;

// Reverses the low eight bits of i, so 1 becomes 128 and 6 (00000110) becomes 96 (01100000).
constexpr int BitRev8(int i) {
  int r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// Entry 0 is never read by the transforms: their levels have 1 + 2 + ... + 128 = 255 blocks, which
// use entries 1 to 255.
struct Zetas {
  std::int32_t z[kN];
};

// zetas[i] = 2^32 * 1753^BitRev8(i) mod q, centred.
constexpr Zetas MakeZetas() {
  Zetas t{};
  for (int i = 0; i < 256; ++i) {
    std::int64_t v = 1;
    for (int e = 0; e < BitRev8(i); ++e) v = v * 1753 % kQ;
    // v is below 2^23 here, so the shift stays below 2^55 and cannot overflow.
    v = (v << 32) % kQ;
    if (v > kQ / 2) v -= kQ;
    t.z[i] = static_cast<std::int32_t>(v);
  }
  return t;
}

constexpr Zetas kZetas = MakeZetas();
static_assert(kZetas.z[1] == 25847 && kZetas.z[2] == -2608894 && kZetas.z[255] == 1976782);

// Returns a * 2^-32 mod q. t is chosen so that t*q has the same low 32 bits as a; the difference
// is then a multiple of 2^32 and the shift is exact. For |a| < 2^31 * q the result lies strictly
// between -q and q.
inline std::int32_t MontgomeryReduce(std::int64_t a) {
  const auto t =
      static_cast<std::int32_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * kQinv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// Subtracts the nearest multiple of q as estimated with 2^23, which leaves a small signed value
// rather than one in [0, q). For a = 8380417 the estimate is 12574721 >> 23 = 1 and the result 0.
// The caller must keep a + 2^22 within int32.
inline std::int32_t Reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// The shift gives all ones for a negative a, so q is added without a branch. It brings (-q, q)
// into [0, q), the form Decompose, UseHint and Power2Round are given.
inline std::int32_t CAddQ(std::int32_t a) {
  return a + ((a >> 31) & kQ);
}

// Works in place and leaves the output in bit-reversed order. Each of the eight levels adds less
// than q to a coefficient's size, so input below q in size ends below 9q, well inside int32, and
// no reduction is needed between levels.
TV_PQC_HOT void NttScalar(std::int32_t* a) {
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas.z[++k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = MontgomeryReduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Inverse NTT, times 2^32.
TV_PQC_HOT void InvNttToMontScalar(std::int32_t* a) {
  constexpr std::int64_t f = 41978;  // 2^64 / 256 mod q
  // Sums can double at each of the eight levels, so inputs must be below q in size: 256 * 8380417
  // = 2145386752 still fits in int32, but twice that would not.
  unsigned k = 256;
  for (unsigned len = 1; len < kN; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      // Walking the table backwards with the sign flipped gives the inverse roots, since 1753^256
      // = -1 mod q. The first block of len 1 used entry 128 going forward, and its inverse is
      // minus entry 255.
      const std::int64_t zeta = -kZetas.z[--k];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = t - a[j + len];
        a[j + len] = MontgomeryReduce(zeta * a[j + len]);
      }
    }
  }
  // The Montgomery product with f multiplies by 2^32 / 256: it removes the factor 256 gathered
  // over the levels and leaves the 2^32 that callers count on.
  for (unsigned i = 0; i < kN; ++i) a[i] = MontgomeryReduce(f * a[i]);
}

#ifdef TV_MLDSA_AVX2
// The same transforms on eight coefficients at a time, with results equal
// to the scalar ones bit for bit: the same Montgomery products, the same
// additions without reduction in between.
#define TV_AVX2 __attribute__((target("avx2")))

// MontgomeryReduce of the four 64-bit products in `p`: each result in the
// high half of its 64-bit lane (the low half is zero).
TV_AVX2 inline __m256i ReduceProducts(__m256i p) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(kQinv);
  // Both multiplications read just the low 32 bits of each 64-bit lane, signed, which is the
  // truncation the scalar code does with its casts.
  return _mm256_sub_epi64(p, _mm256_mul_epi32(_mm256_mul_epi32(p, qinv), q));
}

// MontgomeryReduce(z * a) in each lane, z given in the low half of every
// 64-bit lane for the even lanes and in the high half for the odd ones.
TV_AVX2 inline __m256i MulMont(__m256i a, __m256i z_even, __m256i z_odd) {
  // _mm256_mul_epi32 sees even lanes alone, so odd lanes are shifted down for a second product.
  // The even results move down from the high half, while the odd ones already sit where they
  // belong.
  const __m256i re = ReduceProducts(_mm256_mul_epi32(a, z_even));
  const __m256i ro = ReduceProducts(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), z_odd));
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

// z for each lane as MulMont takes it.
TV_AVX2 inline __m256i OddOf(__m256i z) { return _mm256_srli_epi64(z, 32); }

TV_AVX2 inline __m256i Load(const std::int32_t* a) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
}
TV_AVX2 inline void Store(std::int32_t* a, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), v);
}

TV_AVX2 void NttAvx2(std::int32_t* a) {
  unsigned k = 0;
  // Levels with halves of at least eight: whole vectors, one zeta per block.
  for (unsigned len = 128; len >= 8; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const __m256i z = _mm256_set1_epi32(kZetas.z[++k]);
      for (unsigned j = start; j < start + len; j += 8) {
        const __m256i x = Load(a + j);
        const __m256i t = MulMont(Load(a + j + len), z, z);
        Store(a + j + len, _mm256_sub_epi32(x, t));
        Store(a + j, _mm256_add_epi32(x, t));
      }
    }
  }
  // len 4: two blocks of eight, their halves gathered by 128-bit lane.
  for (unsigned j = 0; j < kN; j += 16) {
    const __m256i v0 = Load(a + j), v1 = Load(a + j + 8);
    // x takes the first four coefficients of both blocks and y the last four. The same two
    // permutes, applied to the results, restore memory order.
    const __m256i x = _mm256_permute2x128_si256(v0, v1, 0x20);
    const __m256i y = _mm256_permute2x128_si256(v0, v1, 0x31);
    const std::int32_t z0 = kZetas.z[++k], z1 = kZetas.z[++k];
    const __m256i z = _mm256_setr_epi32(z0, z0, z0, z0, z1, z1, z1, z1);
    const __m256i t = MulMont(y, z, OddOf(z));
    const __m256i xs = _mm256_add_epi32(x, t), ys = _mm256_sub_epi32(x, t);
    Store(a + j, _mm256_permute2x128_si256(xs, ys, 0x20));
    Store(a + j + 8, _mm256_permute2x128_si256(xs, ys, 0x31));
  }
  // len 2: pairs of coefficients gathered by 64-bit lane.
  for (unsigned j = 0; j < kN; j += 16) {
    const __m256i v0 = Load(a + j), v1 = Load(a + j + 8);
    const __m256i x = _mm256_unpacklo_epi64(v0, v1);
    const __m256i y = _mm256_unpackhi_epi64(v0, v1);
    // The unpacks work within 128-bit lanes, so the four blocks come out in the order 0, 2, 1, 3.
    // The zetas must therefore be laid out as za, zc, zb, zd.
    const std::int32_t za = kZetas.z[k + 1], zb = kZetas.z[k + 2], zc = kZetas.z[k + 3],
                       zd = kZetas.z[k + 4];
    k += 4;
    const __m256i z = _mm256_setr_epi32(za, za, zc, zc, zb, zb, zd, zd);
    const __m256i t = MulMont(y, z, OddOf(z));
    const __m256i xs = _mm256_add_epi32(x, t), ys = _mm256_sub_epi32(x, t);
    Store(a + j, _mm256_unpacklo_epi64(xs, ys));
    Store(a + j + 8, _mm256_unpackhi_epi64(xs, ys));
  }
  // len 1: even and odd coefficients, in the low and high halves of each
  // 64-bit lane.
  for (unsigned j = 0; j < kN; j += 8) {
    const __m256i v = Load(a + j);
    const __m256i z = _mm256_setr_epi32(kZetas.z[k + 1], 0, kZetas.z[k + 2], 0, kZetas.z[k + 3], 0,
                                        kZetas.z[k + 4], 0);
    k += 4;
    // Shifting v down puts the odd coefficients where the multiplication reads them; the zeros
    // between the zetas are never used.
    const __m256i r = ReduceProducts(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), z));
    const __m256i t = _mm256_srli_epi64(r, 32);  // in the even lanes
    const __m256i xs = _mm256_add_epi32(v, t), ys = _mm256_sub_epi32(v, t);
    // The even lanes of ys hold a[j] - t. Moved up by 32 bits they become the new odd
    // coefficients, and the blend takes the even ones from xs.
    Store(a + j, _mm256_blend_epi32(xs, _mm256_slli_epi64(ys, 32), 0xAA));
  }
}

TV_AVX2 void InvNttToMontAvx2(std::int32_t* a) {
  unsigned k = 256;
  // len 1.
  for (unsigned j = 0; j < kN; j += 8) {
    // The table is read downwards from entry 255, four blocks per vector, in the same order as the
    // scalar loop.
    const std::int32_t za = -kZetas.z[k - 1], zb = -kZetas.z[k - 2], zc = -kZetas.z[k - 3],
                       zd = -kZetas.z[k - 4];
    k -= 4;
    const __m256i z = _mm256_setr_epi32(za, 0, zb, 0, zc, 0, zd, 0);
    const __m256i v = Load(a + j);
    const __m256i odd = _mm256_srli_epi64(v, 32);
    const __m256i sum = _mm256_add_epi32(v, odd);   // even lanes: t + a[j+1]
    const __m256i diff = _mm256_sub_epi32(v, odd);  // even lanes: t - a[j+1]
    // The product lands in the high half of each 64-bit lane, which is the odd coefficient's own
    // place, so no shift is needed before the blend.
    const __m256i r = ReduceProducts(_mm256_mul_epi32(diff, z));  // odd lanes
    Store(a + j, _mm256_blend_epi32(sum, r, 0xAA));
  }
  // len 2.
  for (unsigned j = 0; j < kN; j += 16) {
    const __m256i v0 = Load(a + j), v1 = Load(a + j + 8);
    const __m256i x = _mm256_unpacklo_epi64(v0, v1);
    const __m256i y = _mm256_unpackhi_epi64(v0, v1);
    const std::int32_t za = -kZetas.z[k - 1], zb = -kZetas.z[k - 2], zc = -kZetas.z[k - 3],
                       zd = -kZetas.z[k - 4];
    k -= 4;
    const __m256i z = _mm256_setr_epi32(za, za, zc, zc, zb, zb, zd, zd);
    const __m256i xs = _mm256_add_epi32(x, y);
    const __m256i ys = MulMont(_mm256_sub_epi32(x, y), z, OddOf(z));
    Store(a + j, _mm256_unpacklo_epi64(xs, ys));
    Store(a + j + 8, _mm256_unpackhi_epi64(xs, ys));
  }
  // len 4.
  for (unsigned j = 0; j < kN; j += 16) {
    const __m256i v0 = Load(a + j), v1 = Load(a + j + 8);
    const __m256i x = _mm256_permute2x128_si256(v0, v1, 0x20);
    const __m256i y = _mm256_permute2x128_si256(v0, v1, 0x31);
    const std::int32_t z0 = -kZetas.z[k - 1], z1 = -kZetas.z[k - 2];
    k -= 2;
    const __m256i z = _mm256_setr_epi32(z0, z0, z0, z0, z1, z1, z1, z1);
    const __m256i xs = _mm256_add_epi32(x, y);
    const __m256i ys = MulMont(_mm256_sub_epi32(x, y), z, OddOf(z));
    Store(a + j, _mm256_permute2x128_si256(xs, ys, 0x20));
    Store(a + j + 8, _mm256_permute2x128_si256(xs, ys, 0x31));
  }
  for (unsigned len = 8; len < kN; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const __m256i z = _mm256_set1_epi32(-kZetas.z[--k]);
      for (unsigned j = start; j < start + len; j += 8) {
        const __m256i x = Load(a + j), y = Load(a + j + len);
        Store(a + j, _mm256_add_epi32(x, y));
        Store(a + j + len, MulMont(_mm256_sub_epi32(x, y), z, z));
      }
    }
  }
  // The same final factor as in the scalar version.
  const __m256i f = _mm256_set1_epi32(41978);
  for (unsigned j = 0; j < kN; j += 8) Store(a + j, MulMont(Load(a + j), f, f));
}

#undef TV_AVX2

// Asked once, at start-up (the CPU facts first, as a static initializer may
// run before the runtime gathers them itself).
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
constexpr bool kAvx2 = false;
// Empty bodies that let the dispatchers compile; with kAvx2 constantly false they are not called.
void NttAvx2(std::int32_t*) {}
void InvNttToMontAvx2(std::int32_t*) {}
#endif

// Both paths give identical coefficients, so the choice affects speed only. If another static
// initializer calls this before kAvx2 is set, it reads false and takes the scalar path.
void Ntt(Poly& p) {
  if (kAvx2) {
    NttAvx2(p.c);
  } else {
    NttScalar(p.c);
  }
}

void InvNttToMont(Poly& p) {
  if (kAvx2) {
    InvNttToMontAvx2(p.c);
  } else {
    InvNttToMontScalar(p.c);
  }
}
}  // namespace

namespace internal {
void NttPortable(std::int32_t* a) { NttScalar(a); }
void InvNttToMontPortable(std::int32_t* a) { InvNttToMontScalar(a); }
// Returns false and leaves the array untouched when the CPU lacks AVX2, so a caller can tell that
// nothing was computed. The mldsa65:: qualifier is needed: the plain name would find this function
// again and recurse.
bool NttAvx2(std::int32_t* a) {
  if (kAvx2) mldsa65::NttAvx2(a);
  return kAvx2;
}
bool InvNttToMontAvx2(std::int32_t* a) {
  if (kAvx2) mldsa65::InvNttToMontAvx2(a);
  return kAvx2;
}
}  // namespace internal

namespace {

// Both inputs must be in NTT form. The result is below q in size, as InvNttToMont requires.
TV_PQC_HOT void PointwiseMul(Poly& r, const Poly& a, const Poly& b) {
  for (unsigned i = 0; i < kN; ++i)
    r.c[i] = MontgomeryReduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

TV_PQC_HOT void PointwiseAcc(Poly& r, const VecL& a, const VecL& b) {
  for (unsigned i = 0; i < kN; ++i) {
    // One row of the matrix times a vector, with a single reduction for the whole sum. Entries of
    // A are below q and transformed ones below 9q, so five products stay below 45*q^2, inside the
    // range of MontgomeryReduce.
    std::int64_t acc = 0;
    for (unsigned j = 0; j < kL; ++j) acc += static_cast<std::int64_t>(a[j].c[i]) * b[j].c[i];
    r.c[i] = MontgomeryReduce(acc);
  }
}

void ReducePoly(Poly& p) {
  for (auto& c : p.c) c = Reduce32(c);
}

// True when some coefficient has |c| >= bound (c reduced by Reduce32).
bool NormExceeds(const Poly& p, std::int32_t bound) {
  // The sign bits are ORed together and the loop has no early exit, so its length does not depend
  // on which coefficient is too large. With bound 524092, a size of 524091 gives 0 and passes,
  // while 524092 gives -1.
  std::int32_t bad = 0;
  for (auto c : p.c) {
    const std::int32_t t = c - ((c >> 31) & (2 * c));  // |c|
    bad |= (bound - 1 - t);                            // negative when t >= bound
  }
  return bad < 0;
}

// Little-endian bit packing of 256 values of `bits` bits each.
void Pack(std::uint8_t* out, const std::uint32_t* v, unsigned bits) {
  // Values must be below 2^bits, or their upper bits would run into the next value. The output is
  // 32 * bits bytes, and as that is whole bytes nothing is left in acc at the end.
  std::uint64_t acc = 0;
  unsigned have = 0;
  for (unsigned i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint64_t>(v[i]) << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

// Inverse of Pack. Reads exactly 32 * bits bytes, for instance 640 for 20 bits, and every result
// is below 2^bits.
void Unpack(std::uint32_t* v, const std::uint8_t* in, unsigned bits) {
  std::uint64_t acc = 0;
  unsigned have = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (unsigned i = 0; i < kN; ++i) {
    while (have < bits) {
      acc |= static_cast<std::uint64_t>(*in++) << have;
      have += 8;
    }
    v[i] = static_cast<std::uint32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// Packs `offset - c` for each coefficient (the BitPack of FIPS 204).
void PackOffset(std::uint8_t* out, const Poly& p, std::int32_t offset, unsigned bits) {
  // The subtraction makes signed values non-negative: with offset 4, coefficients from -4 to 4
  // become 8 to 0. The copy is wiped because it can hold secret key material.
  std::uint32_t v[kN];
  for (unsigned i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(offset - p.c[i]);
  Pack(out, v, bits);
  crypto::Wipe(v, sizeof(v));
}

// Undoes PackOffset, as offset - (offset - c) = c. With offset 2^19 and 20 bits the result lies in
// [-(2^19 - 1), 2^19].
void UnpackOffset(Poly& p, const std::uint8_t* in, std::int32_t offset, unsigned bits) {
  std::uint32_t v[kN];
  Unpack(v, in, bits);
  for (unsigned i = 0; i < kN; ++i) p.c[i] = offset - static_cast<std::int32_t>(v[i]);
  crypto::Wipe(v, sizeof(v));
}

// For coefficients that are already non-negative and below 2^bits, here the public t1 and the high
// parts w1.
void PackPlain(std::uint8_t* out, const Poly& p, unsigned bits) {
  std::uint32_t v[kN];
  for (unsigned i = 0; i < kN; ++i) v[i] = static_cast<std::uint32_t>(p.c[i]);
  Pack(out, v, bits);
}

// Rejection sampling of coefficients < q from 3-byte groups; continues at *n.
void ParseUniform(Poly& p, unsigned& n, const std::uint8_t* buf, std::size_t len) {
  // Masking the top bit gives 23-bit candidates, and those of q or more are dropped to keep the
  // distribution uniform. A tail shorter than three bytes would be lost, but the SHAKE128 rate of
  // 168 is a multiple of three, so groups never straddle blocks.
  for (std::size_t o = 0; o + 3 <= len && n < kN; o += 3) {
    const std::uint32_t t = buf[o] | (buf[o + 1] << 8) | ((buf[o + 2] & 0x7f) << 16);
    if (t < static_cast<std::uint32_t>(kQ)) p.c[n++] = static_cast<std::int32_t>(t);
  }
}

// Coefficients in [-eta, eta] from half-bytes; continues at *n.
void ParseEta(Poly& p, unsigned& n, const std::uint8_t* buf, std::size_t len) {
  // Nine of the sixteen half-byte values are accepted, 0 to 8, and map to 4 down to -4. The low
  // half comes first, and n is checked again before the high half so that a full polynomial is not
  // overrun.
  for (std::size_t o = 0; o < len && n < kN; ++o) {
    const std::uint32_t t0 = buf[o] & 0x0f, t1 = buf[o] >> 4;
    if (t0 < 9) p.c[n++] = 4 - static_cast<std::int32_t>(t0);
    if (t1 < 9 && n < kN) p.c[n++] = 4 - static_cast<std::int32_t>(t1);
  }
}

// Fills every polynomial of `out` from its own sponge (seed || 2-byte nonce),
// four sponges at a time. `first_blocks` blocks are read at once, then one
// block more per pass while some polynomial is short.
template <std::size_t SeedLen, auto Parse>
void SampleBatch(std::span<Poly* const> out, std::span<const std::uint16_t> nonces,
                 std::span<const std::uint8_t, SeedLen> seed, std::size_t rate,
                 unsigned first_blocks) {
  constexpr std::size_t kIn = SeedLen + 2;
  // Sized for the largest use, five blocks at the SHAKE128 rate; first_blocks * rate must not
  // exceed it.
  std::uint8_t buf[4][5 * Shake128::kRate];
  Poly scratch;
  for (std::size_t base = 0; base < out.size(); base += 4) {
    std::array<std::array<std::uint8_t, kIn>, 4> in;
    std::array<Poly*, 4> polys;
    for (unsigned k = 0; k < 4; ++k) {
      // When fewer than four polynomials remain, spare lanes repeat the last nonce and write to
      // scratch. The 11 polynomials of ExpandS thus take three passes, the last with one spare
      // lane.
      const std::size_t idx = base + k < out.size() ? base + k : out.size() - 1;
      std::memcpy(in[k].data(), seed.data(), SeedLen);
      in[k][SeedLen] = static_cast<std::uint8_t>(nonces[idx]);
      in[k][SeedLen + 1] = static_cast<std::uint8_t>(nonces[idx] >> 8);
      polys[k] = base + k < out.size() ? out[base + k] : &scratch;
    }
    KeccakX4 x(rate, 0x1f, {in[0], in[1], in[2], in[3]});
    for (unsigned b = 0; b < first_blocks; ++b) {
      x.SqueezeBlock({buf[0] + b * rate, buf[1] + b * rate, buf[2] + b * rate, buf[3] + b * rate});
    }
    unsigned n[4] = {0, 0, 0, 0};
    for (unsigned k = 0; k < 4; ++k) Parse(*polys[k], n[k], buf[k], first_blocks * rate);
    // The sponge runs on for all four lanes while one is short. Parse stops at once for a
    // polynomial that is already full, so extra output does not change it.
    while (n[0] < kN || n[1] < kN || n[2] < kN || n[3] < kN) {
      x.SqueezeBlock({buf[0], buf[1], buf[2], buf[3]});
      for (unsigned k = 0; k < 4; ++k) Parse(*polys[k], n[k], buf[k], rate);
    }
  }
  crypto::Wipe(buf, sizeof(buf));
  crypto::Wipe(&scratch, sizeof(scratch));
}

// A[i][j] = RejNTTPoly(rho || j || i).
void ExpandA(Matrix& a, std::span<const std::uint8_t, 32> rho) {
  std::array<Poly*, kK * kL> out;
  std::array<std::uint16_t, kK * kL> nonces;
  for (unsigned i = 0; i < kK; ++i) {
    for (unsigned j = 0; j < kL; ++j) {
      out[i * kL + j] = &a[i][j];
      // Stored low byte first, so the column precedes the row in the sponge input: row 2, column 3
      // gives 0x0203 and the bytes 03 02.
      nonces[i * kL + j] = static_cast<std::uint16_t>((i << 8) | j);
    }
  }
  // Five blocks are 840 bytes, or 280 candidates for 256 places; few are rejected, so another
  // block is seldom needed. The entries count as already being in NTT form.
  SampleBatch<32, ParseUniform>(out, nonces, rho, Shake128::kRate, 5);
}

// A for `rho`, expanded once and kept for the last few seeds used. A is
// public, a function of the public seed alone, and the same keys come back
// again and again: an endpoint signs with its own and checks the same few
// peers' keys.
std::shared_ptr<const Matrix> MatrixFor(std::span<const std::uint8_t, 32> rho) {
  struct Entry {
    std::array<std::uint8_t, 32> rho;
    std::shared_ptr<const Matrix> a;
  };
  constexpr std::size_t kKept = 8;
  static std::mutex mu;
  static auto* recent = new std::deque<Entry>();  // the latest first; never freed
  {
    std::lock_guard lock(mu);
    for (auto it = recent->begin(); it != recent->end(); ++it) {
      if (std::equal(rho.begin(), rho.end(), it->rho.begin())) {
        // The entry is moved out before erase destroys it, then put in front, so the back of the
        // deque is the least recently used.
        Entry e = std::move(*it);
        recent->erase(it);
        recent->push_front(std::move(e));
        return recent->front().a;
      }
    }
  }
  // Expansion runs without the lock, so other threads are not held up by it. Two threads that miss
  // on the same rho may both expand it and leave two equal entries, which costs a slot but not
  // correctness.
  auto a = std::make_shared<Matrix>();
  ExpandA(*a, rho);
  Entry e{{}, a};
  std::copy(rho.begin(), rho.end(), e.rho.begin());
  std::lock_guard lock(mu);
  recent->push_front(std::move(e));
  // Evicting an entry drops just the cache's reference; a caller still working with that matrix
  // keeps it alive through its own shared_ptr.
  if (recent->size() > kKept) recent->pop_back();
  return a;
}

// ExpandS: s1[r] = RejBoundedPoly(rho' || r), s2[r] = RejBoundedPoly(rho' || (r + l)).
// How many half-bytes are rejected depends on the secret stream only, never
// on the accepted coefficients.
void ExpandS(VecL& s1, VecK& s2, std::span<const std::uint8_t, 64> rho) {
  std::array<Poly*, kL + kK> out;
  std::array<std::uint16_t, kL + kK> nonces;
  for (unsigned r = 0; r < kL; ++r) out[r] = &s1[r];
  for (unsigned r = 0; r < kK; ++r) out[kL + r] = &s2[r];
  // Nonces 0 to 4 go to s1 and 5 to 10 to s2, so no two polynomials share a stream.
  for (unsigned r = 0; r < kL + kK; ++r) nonces[r] = static_cast<std::uint16_t>(r);
  SampleBatch<64, ParseEta>(out, nonces, rho, Shake256::kRate, 2);
}

// ExpandMask: y[r] from H(rho'' || (kappa + r), 640): four at once, the fifth alone.
void SampleMask(VecL& y, std::span<const std::uint8_t, 64> rho, std::uint16_t kappa) {
  static_assert(kL == 5);
  std::uint8_t buf[4][5 * Shake256::kRate];  // 680 >= 640
  std::array<std::array<std::uint8_t, 66>, 4> in;
  // Each of the four lanes has its own nonce, kappa to kappa + 3. SignMuChecked advances kappa by
  // five per attempt, so consecutive attempts do not reuse a nonce.
  for (unsigned k = 0; k < 4; ++k) {
    const auto nonce = static_cast<std::uint16_t>(kappa + k);
    std::memcpy(in[k].data(), rho.data(), 64);
    in[k][64] = static_cast<std::uint8_t>(nonce);
    in[k][65] = static_cast<std::uint8_t>(nonce >> 8);
  }
  {
    KeccakX4 x(Shake256::kRate, 0x1f, {in[0], in[1], in[2], in[3]});
    for (unsigned b = 0; b < 5; ++b) {
      const std::size_t o = b * Shake256::kRate;
      x.SqueezeBlock({buf[0] + o, buf[1] + o, buf[2] + o, buf[3] + o});
    }
  }
  for (unsigned k = 0; k < 4; ++k) UnpackOffset(y[k], buf[k], kGamma1, 20);
  const auto nonce = static_cast<std::uint16_t>(kappa + 4);
  Shake256 xof;
  xof.Absorb(rho);
  const std::uint8_t n[2] = {static_cast<std::uint8_t>(nonce),
                             static_cast<std::uint8_t>(nonce >> 8)};
  xof.Absorb(n);
  // The sponge fills a whole 680-byte row, of which 640 are used. Reusing buf[0] is possible
  // because y[0] has been unpacked by now.
  xof.SqueezeBlocks(buf[0]);
  UnpackOffset(y[4], buf[0], kGamma1, 20);
  crypto::Wipe(buf, sizeof(buf));
  crypto::Wipe(&in, sizeof(in));
}

// SampleInBall(c_tilde).
void SampleInBall(Poly& c, std::span<const std::uint8_t, kCTildeSize> seed) {
  Shake256 xof;
  xof.Absorb(seed);
  std::uint8_t buf[Shake256::kRate];
  xof.SqueezeBlocks(buf);
  // The first eight bytes supply 64 sign bits, enough for the 49 entries; positions are read from
  // byte 8 on.
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  unsigned pos = 8;
  std::memset(c.c, 0, sizeof(c.c));
  for (unsigned i = kN - kTau; i < kN; ++i) {
    unsigned b;
    // Larger bytes are skipped so that b is uniform in [0, i], with a fresh block squeezed when
    // the buffer runs out.
    do {
      if (pos >= sizeof(buf)) {
        xof.SqueezeBlocks(buf);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    // The old entry must move to place i before b is overwritten. Place i was still zero, so each
    // round adds exactly one nonzero entry, even when b equals i, and the total is 49.
    c.c[i] = c.c[b];
    c.c[b] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

struct DecodedPrivateKey {
  std::uint8_t rho[32];
  std::uint8_t key[32];
  std::uint8_t tr[64];
  VecL s1;
  VecK s2;
  VecK t0;
};

// Reads 4032 bytes, so the length must be checked first. After the 128 bytes of hashes and seeds,
// s1 starts at 128, s2 at 768 and t0 at 1536.
void DecodePrivateKey(DecodedPrivateKey& k, const std::uint8_t* sk) {
  std::memcpy(k.rho, sk, 32);
  std::memcpy(k.key, sk + 32, 32);
  std::memcpy(k.tr, sk + 64, 64);
  const std::uint8_t* p = sk + 128;
  for (auto& s : k.s1) {
    UnpackOffset(s, p, kEta, 4);
    p += kEtaBytes;
  }
  for (auto& s : k.s2) {
    UnpackOffset(s, p, kEta, 4);
    p += kEtaBytes;
  }
  for (auto& t : k.t0) {
    UnpackOffset(t, p, 1 << (kD - 1), 13);
    p += kT0Bytes;
  }
}

// H(tr || M', 64) where M' = prefix || message. `prefix` may be empty.
Mu ComputeMu(const std::uint8_t* tr, std::span<const std::uint8_t> prefix,
             std::span<const std::uint8_t> message) {
  Shake256 h;
  h.Absorb(std::span<const std::uint8_t>(tr, 64));
  h.Absorb(prefix);
  h.Absorb(message);
  Mu mu;
  h.Squeeze(mu);
  return mu;
}

// w1 must fit in four bits per coefficient. Signer and verifier both hash these 768 bytes, so the
// two encodings must match.
void EncodeW1(std::uint8_t* out, const VecK& w1) {
  for (unsigned i = 0; i < kK; ++i) PackPlain(out + kW1Bytes * i, w1[i], 4);
}

// Repeats with new masks until z, the low parts and the hint count are all within bounds. sk must
// have its full length already.
Signature SignMuChecked(const std::uint8_t* sk, std::span<const std::uint8_t, kMuSize> mu,
                        std::span<const std::uint8_t, kRandomizerSize> rnd) {
  DecodedPrivateKey key;
  DecodePrivateKey(key, sk);
  const auto expanded = MatrixFor(std::span<const std::uint8_t, 32>(key.rho, 32));
  const Matrix& a = *expanded;
  for (auto& p : key.s1) Ntt(p);
  for (auto& p : key.s2) Ntt(p);
  for (auto& p : key.t0) Ntt(p);

  // rho'' = H(K || rnd || mu, 64)
  std::uint8_t rho2[64];
  {
    Shake256 h;
    h.Absorb(std::span<const std::uint8_t>(key.key, 32));
    h.Absorb(rnd);
    h.Absorb(mu);
    h.Squeeze(rho2);
  }

  // Starts as zeros, and the hint area is written only by the accepted attempt, so unused hint
  // positions stay zero as the verifier demands.
  Signature sig{};
  VecL y, z;
  VecK w, w0, w1, h;
  Poly c;
  std::uint8_t w1_bytes[kK * kW1Bytes];
  for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + kL)) {
    SampleMask(y, std::span<const std::uint8_t, 64>(rho2, 64), kappa);
    // y is needed later in plain form, so z serves first as its transformed copy and afterwards
    // takes the response.
    z = y;
    for (auto& p : z) Ntt(p);
    for (unsigned i = 0; i < kK; ++i) {
      PointwiseAcc(w[i], a[i], z);
      ReducePoly(w[i]);
      InvNttToMont(w[i]);
      for (unsigned j = 0; j < kN; ++j) {
        w1[i].c[j] = internal::Decompose(&w0[i].c[j], CAddQ(w[i].c[j]));
      }
    }
    EncodeW1(w1_bytes, w1);
    {
      Shake256 hc;
      hc.Absorb(mu);
      hc.Absorb(w1_bytes);
      hc.Squeeze(std::span<std::uint8_t>(sig.data(), kCTildeSize));
    }
    SampleInBall(c, std::span<const std::uint8_t, kCTildeSize>(sig.data(), kCTildeSize));
    Ntt(c);

    // z = y + c*s1
    bool reject = false;
    // The bound keeps y + c*s1 in a range that does not reveal c*s1. All five polynomials are
    // checked before the restart, whichever failed.
    for (unsigned i = 0; i < kL; ++i) {
      PointwiseMul(z[i], c, key.s1[i]);
      InvNttToMont(z[i]);
      for (unsigned j = 0; j < kN; ++j) z[i].c[j] = Reduce32(z[i].c[j] + y[i].c[j]);
      reject |= NormExceeds(z[i], kGamma1 - kBeta);
    }
    if (reject) continue;
    // r0 = LowBits(w - c*s2)
    for (unsigned i = 0; i < kK; ++i) {
      PointwiseMul(h[i], c, key.s2[i]);
      InvNttToMont(h[i]);
      // c*s2 is at most 196 in size. If the result stays below gamma2 - 196, subtracting it has
      // not changed the high part, so w1 is still the one that was hashed.
      for (unsigned j = 0; j < kN; ++j) w0[i].c[j] = Reduce32(w0[i].c[j] - h[i].c[j]);
      reject |= NormExceeds(w0[i], kGamma2 - kBeta);
    }
    if (reject) continue;
    // c*t0, and the hint
    unsigned hints = 0;
    for (unsigned i = 0; i < kK; ++i) {
      PointwiseMul(h[i], c, key.t0[i]);
      InvNttToMont(h[i]);
      ReducePoly(h[i]);
      reject |= NormExceeds(h[i], kGamma2);
      for (unsigned j = 0; j < kN; ++j) {
        // w0 now holds the low part of w - c*s2. Adding c*t0 gives the value the verifier will
        // see, as it does not know t0, and the hint marks where that crosses into another high
        // part.
        const std::int32_t a0 = w0[i].c[j] + h[i].c[j];
        const std::int32_t a1 = w1[i].c[j];
        // Low parts normally lie in (-gamma2, gamma2], so -gamma2 belongs to the neighbouring high
        // part. The exception is high part 0, where the wrap at q allows it and no hint is needed.
        const bool hint = a0 > kGamma2 || a0 < -kGamma2 || (a0 == -kGamma2 && a1 != 0);
        h[i].c[j] = hint ? 1 : 0;
        hints += hint ? 1 : 0;
      }
    }
    if (reject || hints > kOmega) continue;

    std::uint8_t* out = sig.data() + kCTildeSize;
    for (unsigned i = 0; i < kL; ++i) PackOffset(out + kZBytes * i, z[i], kGamma1, 20);
    out += kL * kZBytes;
    unsigned k = 0;
    // Stores the hint positions row after row, then a running count per row. Hints at 3 and 200 in
    // row 0 and 7 in row 1 give positions 3, 200, 7 and counts 2, 3, 3, 3, 3, 3.
    for (unsigned i = 0; i < kK; ++i) {
      for (unsigned j = 0; j < kN; ++j) {
        if (h[i].c[j] != 0) out[k++] = static_cast<std::uint8_t>(j);
      }
      out[kOmega + i] = static_cast<std::uint8_t>(k);
    }
    break;
  }
  // These buffers are declared outside the loop and reused by each attempt, so one wipe at the end
  // covers rejected attempts too.
  crypto::Wipe(&key, sizeof(key));
  crypto::Wipe(rho2, sizeof(rho2));
  crypto::Wipe(&y, sizeof(y));
  crypto::Wipe(&z, sizeof(z));
  crypto::Wipe(&w, sizeof(w));
  crypto::Wipe(&w0, sizeof(w0));
  crypto::Wipe(&w1, sizeof(w1));
  crypto::Wipe(&h, sizeof(h));
  crypto::Wipe(w1_bytes, sizeof(w1_bytes));
  return sig;
}

// Recomputes w1 from z, c and the public key and compares its hash with the one in the signature.
// Both lengths must be checked by the caller.
bool VerifyMuChecked(std::span<const std::uint8_t> pk, std::span<const std::uint8_t, kMuSize> mu,
                     std::span<const std::uint8_t> sig) {
  // Signature: c_tilde || z || hints.
  VecL z;
  const std::uint8_t* p = sig.data() + kCTildeSize;
  for (auto& zi : z) {
    UnpackOffset(zi, p, kGamma1, 20);
    p += kZBytes;
    if (NormExceeds(zi, kGamma1 - kBeta)) return false;
  }
  VecK h{};
  unsigned k = 0;
  for (unsigned i = 0; i < kK; ++i) {
    const unsigned end = p[kOmega + i];
    // Running counts may not fall or pass 55, which also keeps the position reads below inside the
    // 55-byte area.
    if (end < k || end > kOmega) return false;
    for (unsigned j = k; j < end; ++j) {
      if (j > k && p[j] <= p[j - 1]) return false;  // strictly increasing
      h[i].c[p[j]] = 1;
    }
    k = end;
  }
  // With the increasing order above, requiring zeros in the unused places leaves one accepted
  // encoding for each set of hints.
  for (unsigned j = k; j < kOmega; ++j) {
    if (p[j] != 0) return false;
  }

  std::span<const std::uint8_t, 32> rho(pk.data(), 32);
  VecK t1;
  for (unsigned i = 0; i < kK; ++i) {
    std::uint32_t v[kN];
    Unpack(v, pk.data() + 32 + kT1Bytes * i, 10);
    // Scales t1 back up, since the low bits t0 are not in the public key. The largest value, 1023
    // * 2^13 = 8380416, is q - 1, so it is fit for Ntt as it is.
    for (unsigned j = 0; j < kN; ++j) t1[i].c[j] = static_cast<std::int32_t>(v[j] << kD);
    Ntt(t1[i]);
  }
  const auto expanded = MatrixFor(rho);
  const Matrix& a = *expanded;
  Poly c;
  SampleInBall(c, sig.first<kCTildeSize>());
  Ntt(c);
  for (auto& zi : z) Ntt(zi);

  VecK w1;
  for (unsigned i = 0; i < kK; ++i) {
    Poly ct1;
    PointwiseAcc(w1[i], a[i], z);
    PointwiseMul(ct1, c, t1[i]);
    // Both products carry the same factor 2^-32, so they can be subtracted directly. The
    // difference can approach 2q, which must be reduced before the inverse transform.
    for (unsigned j = 0; j < kN; ++j) w1[i].c[j] = Reduce32(w1[i].c[j] - ct1.c[j]);
    InvNttToMont(w1[i]);
    for (unsigned j = 0; j < kN; ++j) {
      w1[i].c[j] = internal::UseHint(CAddQ(w1[i].c[j]), static_cast<unsigned>(h[i].c[j]));
    }
  }
  std::uint8_t w1_bytes[kK * kW1Bytes];
  EncodeW1(w1_bytes, w1);
  std::uint8_t c_tilde[kCTildeSize];
  Shake256 hc;
  hc.Absorb(mu);
  hc.Absorb(w1_bytes);
  hc.Squeeze(c_tilde);
  return crypto::ConstantTimeEqual(c_tilde, sig.first<kCTildeSize>());
}

Result<void> CheckPrivateKey(std::span<const std::uint8_t> sk) {
  if (sk.size() != kPrivateKeySize) return errors::Fail(kErrPrivateKey);
  return {};
}

// The prefix 0 || len(ctx) || ctx of the pure mode's M'.
struct PurePrefix {
  // Only the first `size` bytes are set; the rest is left uninitialised.
  std::uint8_t bytes[2 + kMaxContextSize];
  std::size_t size;
};

Result<PurePrefix> MakePrefix(std::span<const std::uint8_t> context) {
  // Checked before the length is narrowed to one byte. A context of 3 bytes gives 00 03 and the
  // context itself, so size is 5.
  if (context.size() > kMaxContextSize) return errors::Fail(kErrContextTooLong);
  PurePrefix p;
  p.bytes[0] = 0;
  p.bytes[1] = static_cast<std::uint8_t>(context.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!context.empty()) std::memcpy(p.bytes + 2, context.data(), context.size());
  p.size = 2 + context.size();
  return p;
}

}  // namespace

KeyPair KeyGen(std::span<const std::uint8_t, kSeedSize> seed) {
  // (rho, rho', K) = H(seed || k || l, 128)
  std::uint8_t expanded[128];
  {
    Shake256 h;
    h.Absorb(seed);
    // Hashing the dimensions with the seed makes the same seed give unrelated keys under another
    // parameter set.
    const std::uint8_t kl[2] = {kK, kL};
    h.Absorb(kl);
    h.Squeeze(expanded);
  }
  std::span<const std::uint8_t, 32> rho(expanded, 32);
  std::span<const std::uint8_t, 64> rho1(expanded + 32, 64);
  const std::uint8_t* key = expanded + 96;

  const auto matrix = MatrixFor(rho);
  const Matrix& a = *matrix;
  VecL s1, s1hat;
  VecK s2, t, t0;
  ExpandS(s1, s2, rho1);
  s1hat = s1;
  for (auto& p : s1hat) Ntt(p);

  KeyPair kp;
  std::memcpy(kp.pk.data(), rho.data(), 32);
  for (unsigned i = 0; i < kK; ++i) {
    PointwiseAcc(t[i], a[i], s1hat);
    ReducePoly(t[i]);
    InvNttToMont(t[i]);
    Poly t1;
    for (unsigned j = 0; j < kN; ++j) {
      // Splits t = A*s1 + s2 into t1, which is published, and t0, which goes into the private key.
      // The sum must be brought into [0, q) first.
      t1.c[j] = internal::Power2Round(&t0[i].c[j], CAddQ(Reduce32(t[i].c[j] + s2[i].c[j])));
    }
    PackPlain(kp.pk.data() + 32 + kT1Bytes * i, t1, 10);
  }

  std::uint8_t* sk = kp.sk.data();
  std::memcpy(sk, rho.data(), 32);
  std::memcpy(sk + 32, key, 32);
  // Covers the whole public key, so it has to come after the loop that packs t1.
  Shake256Hash(kp.pk, std::span<std::uint8_t>(sk + 64, 64));  // tr = H(pk, 64)
  std::uint8_t* p = sk + 128;
  for (const auto& s : s1) {
    PackOffset(p, s, kEta, 4);
    p += kEtaBytes;
  }
  for (const auto& s : s2) {
    PackOffset(p, s, kEta, 4);
    p += kEtaBytes;
  }
  for (const auto& s : t0) {
    PackOffset(p, s, 1 << (kD - 1), 13);
    p += kT0Bytes;
  }

  crypto::Wipe(expanded, sizeof(expanded));
  crypto::Wipe(&s1, sizeof(s1));
  crypto::Wipe(&s1hat, sizeof(s1hat));
  crypto::Wipe(&s2, sizeof(s2));
  crypto::Wipe(&t0, sizeof(t0));
  crypto::Wipe(&t, sizeof(t));
  return kp;
}

// Checks a run-time length, then passes on a span whose size is fixed by its type.
Result<KeyPair> KeyGenFromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return errors::Fail(kErrSeed);
  return KeyGen(seed.first<kSeedSize>());
}

Result<Signature> SignWithRandomness(std::span<const std::uint8_t> sk,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> context,
                                     std::span<const std::uint8_t, kRandomizerSize> rnd) {
  // Must precede ComputeMu, which reads tr at bytes 64 to 127 of the key.
  TV_CHECK(CheckPrivateKey(sk));
  PurePrefix prefix = TV_TRY(MakePrefix(context));
  const Mu mu =
      ComputeMu(sk.data() + 64, std::span<const std::uint8_t>(prefix.bytes, prefix.size), message);
  return SignMuChecked(sk.data(), mu, rnd);
}

// The randomizer enters only the seed of the masks, so verification does not depend on it.
Result<Signature> Sign(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> context) {
  crypto::SecretArray<kRandomizerSize> rnd;
  TV_CHECK(crypto::RandomBytes(rnd.span()));
  return SignWithRandomness(sk, message, context, rnd.span());
}

// With a fixed randomizer the masks depend on the key and mu alone, so equal inputs give the same
// signature.
Result<Signature> SignDeterministic(std::span<const std::uint8_t> sk,
                                    std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> context) {
  const std::array<std::uint8_t, kRandomizerSize> zero{};
  return SignWithRandomness(sk, message, context, zero);
}

// A wrong length or an overlong context gives false rather than an error. tr is recomputed from
// pk, which binds the signature to this public key.
bool Verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context) {
  if (pk.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  auto prefix = MakePrefix(context);
  if (!prefix) return false;
  std::uint8_t tr[64];
  Shake256Hash(pk, tr);
  const Mu mu = ComputeMu(tr, std::span<const std::uint8_t>(prefix->bytes, prefix->size), message);
  return VerifyMuChecked(pk, mu, signature);
}

// Hashes the message as given, with no prefix. Signing 0 || len(ctx) || ctx || message here
// matches SignWithRandomness with that context and the same rnd.
Result<Signature> SignInternal(std::span<const std::uint8_t> sk,
                               std::span<const std::uint8_t> formatted_message,
                               std::span<const std::uint8_t, kRandomizerSize> rnd) {
  TV_CHECK(CheckPrivateKey(sk));
  const Mu mu = ComputeMu(sk.data() + 64, {}, formatted_message);
  return SignMuChecked(sk.data(), mu, rnd);
}

// Signs a mu computed elsewhere. It must already cover tr and the formatted message, because
// nothing here can check that.
Result<Signature> SignMu(std::span<const std::uint8_t> sk,
                         std::span<const std::uint8_t, kMuSize> mu,
                         std::span<const std::uint8_t, kRandomizerSize> rnd) {
  TV_CHECK(CheckPrivateKey(sk));
  return SignMuChecked(sk.data(), mu, rnd);
}

// Counterpart of SignInternal: the caller must pass the same prefixed bytes that were signed.
bool VerifyInternal(std::span<const std::uint8_t> pk,
                    std::span<const std::uint8_t> formatted_message,
                    std::span<const std::uint8_t> signature) {
  if (pk.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  std::uint8_t tr[64];
  Shake256Hash(pk, tr);
  const Mu mu = ComputeMu(tr, {}, formatted_message);
  return VerifyMuChecked(pk, mu, signature);
}

// The public key is used for the arithmetic but not hashed here, so mu must have been computed
// with this key's tr.
bool VerifyMu(std::span<const std::uint8_t> pk, std::span<const std::uint8_t, kMuSize> mu,
              std::span<const std::uint8_t> signature) {
  if (pk.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  return VerifyMuChecked(pk, mu, signature);
}

}  // namespace tarnvex::pqc::mldsa65
