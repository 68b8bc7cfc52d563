// ML-DSA-65 signatures (FIPS 204), pure mode with a context string.
//
// Private keys are the 4032-byte encoded form that KeyGen derives from a
// 32-byte seed; callers that keep only the seed derive the key again.
// Signing is hedged (fresh randomness mixed in) unless the deterministic
// variant is asked for. Work on secret data runs in constant time; the number
// of signing attempts depends only on values that are discarded or public.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

namespace tarnvex::pqc::mldsa65 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 1952;
inline constexpr std::size_t kPrivateKeySize = 4032;
inline constexpr std::size_t kSignatureSize = 3309;
inline constexpr std::size_t kMaxContextSize = 255;
inline constexpr std::size_t kMuSize = 64;
inline constexpr std::size_t kRandomizerSize = 32;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using PrivateKey = crypto::SecretArray<kPrivateKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Mu = std::array<std::uint8_t, kMuSize>;

extern const Error kErrSeed;        // seed is not 32 bytes
extern const Error kErrPrivateKey;  // private key is not 4032 bytes
extern const Error kErrContextTooLong;

struct KeyPair {
  PublicKey pk;
  PrivateKey sk;
};

// ML-DSA.KeyGen_internal(seed).
KeyPair KeyGen(std::span<const std::uint8_t, kSeedSize> seed);
Result<KeyPair> KeyGenFromSeed(std::span<const std::uint8_t> seed);

// ML-DSA.Sign(sk, message, context), hedged with fresh randomness.
Result<Signature> Sign(std::span<const std::uint8_t> sk, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> context);
// The deterministic variant (rnd = 32 zero bytes).
Result<Signature> SignDeterministic(std::span<const std::uint8_t> sk,
                                    std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> context);
// With the caller's randomness, for known-answer tests of the hedged signer.
Result<Signature> SignWithRandomness(std::span<const std::uint8_t> sk,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> context,
                                     std::span<const std::uint8_t, kRandomizerSize> rnd);

// ML-DSA.Verify(pk, message, signature, context). Wrong lengths and contexts
// longer than 255 bytes give false.
bool Verify(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context);

// The internal interfaces: on the formatted message M' (ML-DSA.Sign_internal /
// Verify_internal) and on mu = H(tr || M', 64) ("external mu").
Result<Signature> SignInternal(std::span<const std::uint8_t> sk,
                               std::span<const std::uint8_t> formatted_message,
                               std::span<const std::uint8_t, kRandomizerSize> rnd);
Result<Signature> SignMu(std::span<const std::uint8_t> sk,
                         std::span<const std::uint8_t, kMuSize> mu,
                         std::span<const std::uint8_t, kRandomizerSize> rnd);
bool VerifyInternal(std::span<const std::uint8_t> pk,
                    std::span<const std::uint8_t> formatted_message,
                    std::span<const std::uint8_t> signature);
bool VerifyMu(std::span<const std::uint8_t> pk, std::span<const std::uint8_t, kMuSize> mu,
              std::span<const std::uint8_t> signature);

}  // namespace tarnvex::pqc::mldsa65
