// Building blocks of ML-DSA-65, visible to the package's own tests.
#pragma once

#include <cstdint>

namespace tarnvex::pqc::mldsa65::internal {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;

// For a in [0, q): Power2Round returns a1 and sets a0 = a - a1 * 2^13.
inline std::int32_t Power2Round(std::int32_t* a0, std::int32_t a) {
  const std::int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  *a0 = a - (a1 << kD);
  return a1;
}

// For a in [0, q): Decompose returns the high bits and sets the centred low
// bits (gamma2 = (q-1)/32), without division.
inline std::int32_t Decompose(std::int32_t* a0, std::int32_t a) {
  std::int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  *a0 = a - a1 * 2 * kGamma2;
  *a0 -= (((kQ - 1) / 2 - *a0) >> 31) & kQ;
  return a1;
}

// The transform and its inverse (times 2^32) on 256 coefficients: the
// portable form, and the AVX2 form, which returns false where the CPU has no
// AVX2. Signing and verifying use the AVX2 form where there is one.
void NttPortable(std::int32_t* a);
void InvNttToMontPortable(std::int32_t* a);
bool NttAvx2(std::int32_t* a);
bool InvNttToMontAvx2(std::int32_t* a);

inline std::int32_t UseHint(std::int32_t a, unsigned hint) {
  std::int32_t a0;
  const std::int32_t a1 = Decompose(&a0, a);
  if (hint == 0) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

}  // namespace tarnvex::pqc::mldsa65::internal
