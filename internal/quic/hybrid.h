// The hybrid key exchange X25519MLKEM768 as TLS 1.3 carries it:
//   client share = ML-KEM-768 encapsulation key (1184) || X25519 public key (32)
//   server share = ML-KEM-768 ciphertext (1088) || X25519 public key (32)
//   secret       = ML-KEM-768 shared secret (32) || X25519 shared secret (32)
// Shares of any other length are refused, and so is an all-zero X25519 result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/crypto/secret.h"
#include "internal/crypto/x25519.h"
#include "internal/errors/errors.h"
#include "internal/pqc/mlkem768.h"

namespace tarnvex::quic::hybrid {

inline constexpr std::size_t kClientShareSize = 1216;
inline constexpr std::size_t kServerShareSize = 1120;
inline constexpr std::size_t kSecretSize = 64;

using Secret = crypto::SecretArray<kSecretSize>;

extern const Error ErrShare;  // a key share of the wrong length or form

// The client's key pair and its share.
struct ClientKey {
  pqc::mlkem768::KeyPair kem;
  crypto::X25519PrivateKey x25519;
  std::array<std::uint8_t, kClientShareSize> share;
};

Result<ClientKey> GenerateClientKey();
// Deterministic, for known-answer tests.
Result<ClientKey> ClientKeyFromSeeds(std::span<const std::uint8_t> mlkem_seed,
                                     std::span<const std::uint8_t> x25519_private);

struct ServerResult {
  std::array<std::uint8_t, kServerShareSize> share;
  Secret secret;
};

// The server's side: encapsulates to the client's share.
Result<ServerResult> Encapsulate(std::span<const std::uint8_t> client_share);
// Deterministic, for known-answer tests.
Result<ServerResult> EncapsulateDeterministic(std::span<const std::uint8_t> client_share,
                                              std::span<const std::uint8_t, 32> mlkem_message,
                                              std::span<const std::uint8_t> x25519_private);

// The client's side: the secret from the server's share.
Result<Secret> Decapsulate(const ClientKey& key, std::span<const std::uint8_t> server_share);

}  // namespace tarnvex::quic::hybrid
