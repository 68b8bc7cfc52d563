// ML-DSA-65 as the identity code uses it: keys are always derived from the
// 32-byte key-generation seed kept in the secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::identity::detail {

// The 1952-byte public key derived from `seed`.
Result<std::vector<std::uint8_t>> MLDSA65PublicKey(std::span<const std::uint8_t> seed);
// A hedged signature (fresh randomness) of `message` with context `context`.
Result<std::vector<std::uint8_t>> MLDSA65Sign(std::span<const std::uint8_t> seed,
                                              std::span<const std::uint8_t> message,
                                              std::string_view context);
// True when `signature` verifies; false also when the key does not decode.
bool MLDSA65Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::string_view context, std::span<const std::uint8_t> signature);

}  // namespace tarnvex::identity::detail
