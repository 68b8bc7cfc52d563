// Ed25519 signatures (RFC 8032, pure mode) with keys kept as 32-byte seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

struct evp_pkey_st;     // the library's key object
struct ossl_lib_ctx_st;  // the library's context

namespace tarnvex::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

class Ed25519PrivateKey {
 public:
  // The key whose private seed is `seed` (exactly 32 bytes).
  static Result<Ed25519PrivateKey> FromSeed(std::span<const std::uint8_t> seed);
  // A fresh key from the random source.
  static Result<Ed25519PrivateKey> Generate();

  Ed25519PrivateKey(Ed25519PrivateKey&& o) noexcept;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&& o) noexcept;
  Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;
  ~Ed25519PrivateKey();

  const SecretArray<kEd25519SeedSize>& Seed() const { return seed_; }
  const Ed25519PublicKey& PublicKey() const { return public_; }
  Ed25519Signature Sign(std::span<const std::uint8_t> message) const;

  // The library's key object, for the TLS and certificate code that must hand
  // it to the library. Owned by this object.
  evp_pkey_st* Native() const { return pkey_; }

 private:
  Ed25519PrivateKey() = default;
  SecretArray<kEd25519SeedSize> seed_;
  Ed25519PublicKey public_{};
  evp_pkey_st* pkey_ = nullptr;
};

// A new library key object of the Ed25519 private key whose seed is `seed`
// (in the library context `lib`, its default when null), owned by the
// caller; null when the library refused it. The library copies a key made
// from raw bytes into ordinary memory, and a key it duplicates into its heap
// for secrets (KeepLibraryKeysInSecretMemory): the object given is such a
// duplicate, and the first copy is wiped as it is freed.
evp_pkey_st* NewLibraryEd25519Key(std::span<const std::uint8_t, kEd25519SeedSize> seed,
                                  ossl_lib_ctx_st* lib = nullptr);

// True when `signature` is a valid signature of `message` under `public_key`.
// Wrong lengths give false.
bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature);

}  // namespace tarnvex::crypto
