/*
 * Adapts the ML-DSA-65 primitives to seeds and byte vectors; signing and public-key derivation
 * each expand the key pair from the seed anew, so nothing is kept between calls.
 */
#include "internal/identity/mldsa.h"

#include "internal/codec/encoding.h"
#include "internal/pqc/mldsa65.h"

namespace tarnvex::identity::detail {

Result<std::vector<std::uint8_t>> MLDSA65PublicKey(std::span<const std::uint8_t> seed) {
  auto pair = TV_TRY(pqc::mldsa65::KeyGenFromSeed(seed));
  return std::vector<std::uint8_t>(pair.pk.begin(), pair.pk.end());
}

Result<std::vector<std::uint8_t>> MLDSA65Sign(std::span<const std::uint8_t> seed,
                                              std::span<const std::uint8_t> message,
                                              std::string_view context) {
  auto pair = TV_TRY(pqc::mldsa65::KeyGenFromSeed(seed));
  auto sig = TV_TRY(pqc::mldsa65::Sign(pair.sk, message, codec::AsBytes(context)));
  return std::vector<std::uint8_t>(sig.begin(), sig.end());
}

// The argument order differs: here the context comes before the signature, while the primitive
// takes it last.
bool MLDSA65Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::string_view context, std::span<const std::uint8_t> signature) {
  return pqc::mldsa65::Verify(public_key, message, signature, codec::AsBytes(context));
}

}  // namespace tarnvex::identity::detail
