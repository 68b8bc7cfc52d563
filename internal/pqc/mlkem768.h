// ML-KEM-768 key encapsulation (FIPS 203).
//
// Secret-dependent work runs in constant time: no branch or memory index
// depends on a secret, and decapsulation compares and selects with masks
// (implicit rejection). Secret intermediates are wiped before returning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

namespace tarnvex::pqc::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 64;  // d || z
inline constexpr std::size_t kMessageSize = 32;

using EncapsulationKey = std::array<std::uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = crypto::SecretArray<kDecapsulationKeySize>;
using Ciphertext = std::array<std::uint8_t, kCiphertextSize>;
using SharedSecret = crypto::SecretArray<kSharedSecretSize>;

// Errors for malformed inputs (callers test them with errors::Is).
extern const Error kErrEncapsulationKey;  // wrong length or a coefficient not reduced mod q
extern const Error kErrDecapsulationKey;  // wrong length or the stored hash of ek is wrong
extern const Error kErrCiphertext;        // wrong length
extern const Error kErrSeed;              // wrong seed length

struct KeyPair {
  EncapsulationKey ek;
  DecapsulationKey dk;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret key;
};

// An encapsulation key checked and prepared once (matrix expanded, H(ek)
// computed), for encapsulating to the same key many times.
class PublicKey {
 public:
  // Runs the encapsulation-key check.
  static Result<PublicKey> Parse(std::span<const std::uint8_t> ek);
  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();

  const EncapsulationKey& Bytes() const;
  Result<Encapsulation> Encapsulate() const;
  Encapsulation EncapsulateDeterministic(std::span<const std::uint8_t, kMessageSize> m) const;

  struct State;

 private:
  friend class PrivateKey;
  explicit PublicKey(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A decapsulation key checked and prepared once; its secrets are wiped when
// it is destroyed.
class PrivateKey {
 public:
  // Runs the decapsulation-key check.
  static Result<PrivateKey> Parse(std::span<const std::uint8_t> dk);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  const PublicKey& Public() const { return public_; }
  // Fails only for a ciphertext of the wrong length.
  Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> c) const;

  struct State;

 private:
  PrivateKey(std::unique_ptr<State> s, PublicKey pk);
  std::unique_ptr<State> s_;
  PublicKey public_;
};

// ML-KEM.KeyGen_internal(d, z).
KeyPair KeyGen(std::span<const std::uint8_t, 32> d, std::span<const std::uint8_t, 32> z);
// The same from the 64-byte seed d || z.
Result<KeyPair> KeyGenFromSeed(std::span<const std::uint8_t> seed);
// A fresh key pair from the random source.
Result<KeyPair> GenerateKey();

// The encapsulation-key check: length 1184 and every coefficient < q.
Result<void> CheckEncapsulationKey(std::span<const std::uint8_t> ek);
// The decapsulation-key check: length 2400 and H(ek) stored in dk matches the
// ek stored in dk.
Result<void> CheckDecapsulationKey(std::span<const std::uint8_t> dk);

// ML-KEM.Encaps with a fresh random message.
Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> ek);
// ML-KEM.Encaps_internal(ek, m): deterministic, for tests.
Result<Encapsulation> EncapsulateDeterministic(std::span<const std::uint8_t> ek,
                                               std::span<const std::uint8_t, kMessageSize> m);

// ML-KEM.Decaps(dk, c) after the input checks. A ciphertext of the right
// length never fails: a forged one gives the implicit-rejection key.
Result<SharedSecret> Decapsulate(std::span<const std::uint8_t> dk, std::span<const std::uint8_t> c);

}  // namespace tarnvex::pqc::mlkem768
