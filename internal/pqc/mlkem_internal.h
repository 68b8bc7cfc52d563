// Building blocks of ML-KEM-768, visible to the package's own tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarnvex::pqc::mlkem768::internal {

inline constexpr std::int16_t kQ = 3329;
inline constexpr unsigned kN = 256;
inline constexpr unsigned kK = 3;

struct Poly {
  std::int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;

inline constexpr std::int16_t kQinv = -3327;  // q^-1 mod 2^16

// a * 2^-16 mod q, in (-q, q), for |a| < 2^15 * q.
inline std::int16_t MontgomeryReduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a mod q, centred: in [-(q-1)/2, (q-1)/2].
inline std::int16_t BarrettReduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

// floor(n / q) without a division instruction, for n < 2^23.
inline std::uint32_t DivQ(std::uint32_t n) {
  constexpr std::uint64_t m = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  return static_cast<std::uint32_t>((n * m) >> 40);
}

// Compress_d of FIPS 203, for x any value of int16.
inline std::uint16_t Compress(std::int16_t x, int d) {
  std::int16_t r = BarrettReduce(x);
  r = static_cast<std::int16_t>(r + ((r >> 15) & kQ));
  const auto v = static_cast<std::uint32_t>(r);
  return static_cast<std::uint16_t>(DivQ((v << d) + kQ / 2) & ((1u << d) - 1));
}

// Decompress_d of FIPS 203.
inline std::int16_t Decompress(std::uint16_t y, int d) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void Reduce(Poly& p);
void Ntt(Poly& p);
void InvNtt(Poly& p);  // also multiplies by 2^16
// b[k]'s odd coefficients times the pair's zeta, kept for InnerProduct.
struct MulCache {
  std::int16_t c[kK][kN / 2];
};
void PrepareMul(MulCache& cache, const PolyVec& b);
void InnerProduct(Poly& r, const PolyVec& a, const PolyVec& b, const MulCache& cache);
void SampleNtt(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t x, std::uint8_t y);
void SampleNttX4(const std::array<Poly*, 4>& p, std::span<const std::uint8_t, 32> rho,
                 const std::array<std::uint16_t, 4>& xy);
void Cbd2(Poly& p, std::span<const std::uint8_t, 128> buf);

}  // namespace tarnvex::pqc::mlkem768::internal
