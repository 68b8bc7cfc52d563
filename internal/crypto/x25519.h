// X25519 key agreement (RFC 7748).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnvex::crypto {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;
using X25519SharedSecret = SecretArray<kX25519KeySize>;

// Returned when the peer's key leads to the all-zero shared secret (a
// low-order point), which protocols such as TLS 1.3 must refuse.
extern const Error kErrX25519ZeroSecret;

// Whether Derive accepts an all-zero result.
enum class ZeroSecret { kRefuse, kAllow };

class X25519PrivateKey {
 public:
  static Result<X25519PrivateKey> Generate();
  // The key with these 32 private bytes (clamped as RFC 7748 says when used).
  static Result<X25519PrivateKey> FromBytes(std::span<const std::uint8_t> private_key);

  const SecretArray<kX25519KeySize>& Bytes() const { return private_; }
  const X25519PublicKey& PublicKey() const { return public_; }

  // X25519(private, peer). The peer key must be 32 bytes; any such value is
  // taken (the top bit is ignored, as RFC 7748 says).
  Result<X25519SharedSecret> Derive(std::span<const std::uint8_t> peer_public,
                                    ZeroSecret zero = ZeroSecret::kRefuse) const;

 private:
  X25519PrivateKey() = default;
  SecretArray<kX25519KeySize> private_;
  X25519PublicKey public_{};
  // The library's key object, made once: loading the private bytes again
  // would compute the public key again, a scalar multiplication as costly as
  // the agreement itself. Never changed after FromBytes, so copies share it.
  std::shared_ptr<EVP_PKEY> pkey_;
};

}  // namespace tarnvex::crypto
