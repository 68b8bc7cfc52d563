/*
 * Builds and opens the two key shares of a hybrid handshake and joins the two shared secrets into
 * one. The client makes a key pair and sends its share, the server answers with its own share and
 * a secret, and the client turns that answer into the same secret with the key it kept. The random
 * and the seeded entry points differ only in where their keys come from: both end in Assemble for
 * the client and Finish for the server.
 */
#include "internal/quic/hybrid.h"

#include <algorithm>

namespace tarnvex::quic::hybrid {

namespace mlkem = pqc::mlkem768;

// A wrong length returns this error itself; a failure inside one of the halves borrows its message
// and wraps the inner error.
const Error ErrShare = errors::New("invalid X25519MLKEM768 key share");

namespace {

Result<ClientKey> Assemble(mlkem::KeyPair kem, crypto::X25519PrivateKey x) {
  ClientKey key{std::move(kem), std::move(x), {}};
  // Read from key, since the parameters have been moved from by now.
  std::copy(key.kem.ek.begin(), key.kem.ek.end(), key.share.begin());
  std::copy(key.x25519.PublicKey().begin(), key.x25519.PublicKey().end(),
            key.share.begin() + mlkem::kEncapsulationKeySize);
  return key;
}

Result<ServerResult> Finish(mlkem::Encapsulation enc, const crypto::X25519PrivateKey& x,
                            std::span<const std::uint8_t> client_share) {
  // The subspan runs to the end of the share, which is 32 bytes only because CheckClientShare ran
  // first.
  auto shared = x.Derive(client_share.subspan(mlkem::kEncapsulationKeySize), crypto::ZeroSecret::kRefuse);
  if (!shared) return errors::Fail(errors::Wrap(ErrShare.Message(), shared.error()));
  ServerResult r;
  std::copy(enc.ciphertext.begin(), enc.ciphertext.end(), r.share.begin());
  std::copy(x.PublicKey().begin(), x.PublicKey().end(), r.share.begin() + mlkem::kCiphertextSize);
  std::copy(enc.key.data(), enc.key.data() + 32, r.secret.data());
  // Bytes 32 to 63, after the ML-KEM half; Decapsulate has to join them in the same order.
  std::copy(shared->data(), shared->data() + 32, r.secret.data() + 32);
  return r;
}

Result<void> CheckClientShare(std::span<const std::uint8_t> client_share) {
  // The length comes first because first() on a shorter span is undefined.
  if (client_share.size() != kClientShareSize) return errors::Fail(ErrShare);
  auto ok = mlkem::CheckEncapsulationKey(client_share.first(mlkem::kEncapsulationKeySize));
  if (!ok) return errors::Fail(errors::Wrap(ErrShare.Message(), ok.error()));
  return {};
}

}  // namespace

Result<ClientKey> GenerateClientKey() {
  auto kem = TV_TRY(mlkem::GenerateKey());
  auto x = TV_TRY(crypto::X25519PrivateKey::Generate());
  return Assemble(std::move(kem), std::move(x));
}

Result<ClientKey> ClientKeyFromSeeds(std::span<const std::uint8_t> mlkem_seed,
                                     std::span<const std::uint8_t> x25519_private) {
  auto kem = TV_TRY(mlkem::KeyGenFromSeed(mlkem_seed));
  auto x = TV_TRY(crypto::X25519PrivateKey::FromBytes(x25519_private));
  return Assemble(std::move(kem), std::move(x));
}

Result<ServerResult> Encapsulate(std::span<const std::uint8_t> client_share) {
  TV_CHECK(CheckClientShare(client_share));
  auto enc = TV_TRY(mlkem::Encapsulate(client_share.first(mlkem::kEncapsulationKeySize)));
  auto x = TV_TRY(crypto::X25519PrivateKey::Generate());
  return Finish(std::move(enc), x, client_share);
}

Result<ServerResult> EncapsulateDeterministic(std::span<const std::uint8_t> client_share,
                                              std::span<const std::uint8_t, 32> mlkem_message,
                                              std::span<const std::uint8_t> x25519_private) {
  TV_CHECK(CheckClientShare(client_share));
  auto enc = TV_TRY(mlkem::EncapsulateDeterministic(client_share.first(mlkem::kEncapsulationKeySize), mlkem_message));
  auto x = TV_TRY(crypto::X25519PrivateKey::FromBytes(x25519_private));
  return Finish(std::move(enc), x, client_share);
}

Result<Secret> Decapsulate(const ClientKey& key, std::span<const std::uint8_t> server_share) {
  // The one check made here on the share as a whole: 1120 bytes split into 1088 for ML-KEM and 32
  // for X25519.
  if (server_share.size() != kServerShareSize) return errors::Fail(ErrShare);
  auto kem = TV_TRY(mlkem::Decapsulate(key.kem.dk, server_share.first(mlkem::kCiphertextSize)));
  auto shared = key.x25519.Derive(server_share.subspan(mlkem::kCiphertextSize), crypto::ZeroSecret::kRefuse);
  if (!shared) return errors::Fail(errors::Wrap(ErrShare.Message(), shared.error()));
  Secret secret;
  std::copy(kem.data(), kem.data() + 32, secret.data());
  std::copy(shared->data(), shared->data() + 32, secret.data() + 32);
  return secret;
}

}  // namespace tarnvex::quic::hybrid
