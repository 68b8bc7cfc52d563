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

std::int16_t MontgomeryReduce(std::int32_t a);
std::int16_t BarrettReduce(std::int16_t a);
// floor(n / q) without a division instruction, for n < 2^23.
std::uint32_t DivQ(std::uint32_t n);
// Compress_d / Decompress_d of FIPS 203 (x any value in (-q, q)).
std::uint16_t Compress(std::int16_t x, int d);
std::int16_t Decompress(std::uint16_t y, int d);

void Reduce(Poly& p);
void Ntt(Poly& p);
void InvNtt(Poly& p);  // also multiplies by 2^16
void SampleNtt(Poly& p, std::span<const std::uint8_t, 32> rho, std::uint8_t x, std::uint8_t y);
void Cbd2(Poly& p, std::span<const std::uint8_t, 128> buf);

}  // namespace tarnvex::pqc::mlkem768::internal
