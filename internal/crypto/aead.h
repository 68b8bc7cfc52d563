// Authenticated encryption: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305, with
// 12-byte nonces and 16-byte tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::crypto {

enum class AeadAlgorithm { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
std::size_t AeadKeySize(AeadAlgorithm alg);

// Returned (wrapped or as is) when a ciphertext does not authenticate.
extern const Error kErrAeadOpen;

// One key, used for any number of messages. Not safe for concurrent use.
class Aead {
 public:
  static Result<Aead> New(AeadAlgorithm alg, std::span<const std::uint8_t> key);
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead();

  AeadAlgorithm algorithm() const { return alg_; }

  // Encrypts `plaintext` and writes ciphertext || tag (plaintext.size() + 16
  // bytes) to the front of `out`; returns that length. `out` may start at the
  // same address as `plaintext` (in-place), but must not overlap it otherwise.
  Result<std::size_t> Seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Checks and decrypts ciphertext || tag into the front of `out`; returns the
  // plaintext length. On failure nothing readable is left in `out`.
  Result<std::size_t> Open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                           std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

  Result<std::vector<std::uint8_t>> Seal(std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> plaintext);
  Result<std::vector<std::uint8_t>> Open(std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> sealed);

 private:
  Aead(AeadAlgorithm alg, void* enc, void* dec) : alg_(alg), enc_(enc), dec_(dec) {}
  AeadAlgorithm alg_;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX
  void* dec_ = nullptr;  // EVP_CIPHER_CTX
};

}  // namespace tarnvex::crypto
