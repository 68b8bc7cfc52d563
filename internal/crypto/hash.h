// SHA-256 (one-shot and streaming), HMAC and HKDF (RFC 5869).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

namespace tarnvex::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// SHA-256 of `data`.
Sha256Digest Sha256(std::span<const std::uint8_t> data);

// Streaming SHA-256: Update any number of times, then Final once (the hasher
// then starts over, ready for a new message).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  Sha256Hasher(Sha256Hasher&& o) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& o) noexcept;

  void Update(std::span<const std::uint8_t> data);
  Sha256Digest Final();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

// The hash functions HMAC and HKDF work with.
enum class Digest { kSha256, kSha384 };
std::size_t DigestSize(Digest d);

// HMAC(key, data).
std::vector<std::uint8_t> Hmac(Digest d, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data);

// HKDF-Extract(salt, ikm): the pseudorandom key, DigestSize(d) bytes. An
// empty salt stands for DigestSize(d) zero bytes.
SecretBuffer HkdfExtract(Digest d, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> ikm);

// HKDF-Expand(prk, info, length). Fails when length exceeds 255 * DigestSize(d)
// or prk is shorter than DigestSize(d).
Result<SecretBuffer> HkdfExpand(Digest d, std::span<const std::uint8_t> prk,
                                std::span<const std::uint8_t> info, std::size_t length);

}  // namespace tarnvex::crypto
