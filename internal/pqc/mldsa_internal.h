// Building blocks of ML-DSA-65, visible to the package's own tests.
#pragma once

#include <cstdint>

namespace tarnvex::pqc::mldsa65::internal {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;

// For a in [0, q): Power2Round returns a1 and sets a0 = a - a1 * 2^13.
std::int32_t Power2Round(std::int32_t* a0, std::int32_t a);
// For a in [0, q): Decompose returns the high bits and sets the centred low bits.
std::int32_t Decompose(std::int32_t* a0, std::int32_t a);
std::int32_t UseHint(std::int32_t a, unsigned hint);

}  // namespace tarnvex::pqc::mldsa65::internal
