/*
 * Builds Ed25519 keys from 32-byte seeds and signs and verifies with OpenSSL. Generate draws a
 * seed and passes it to FromSeed, so fresh and loaded keys are set up the same way. A key object
 * holds the seed, the public key derived from it and an owned library key that Sign uses.
 * Verification needs no such object and builds a temporary library key from the raw public bytes.
 */
#include "internal/crypto/ed25519.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

#include "internal/crypto/random.h"

namespace tarnvex::crypto {

evp_pkey_st* NewLibraryEd25519Key(std::span<const std::uint8_t, kEd25519SeedSize> seed, ossl_lib_ctx_st* lib) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key_ex(lib, "ED25519", nullptr, seed.data(), seed.size());
  if (raw == nullptr) return nullptr;
  EVP_PKEY* kept = EVP_PKEY_dup(raw);
  EVP_PKEY_free(raw);
  return kept;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) {
    return errors::Fail(errors::New("ed25519: private seed must be 32 bytes"));
  }
  Ed25519PrivateKey key;
  key.pkey_ = NewLibraryEd25519Key(seed.first<kEd25519SeedSize>());
  if (key.pkey_ == nullptr) return errors::Fail(errors::New("ed25519: cannot load private key"));
  // In and out: the call reads n as the room available and sets it to the length written.
  std::size_t n = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(key.pkey_, key.public_.data(), &n) != 1 ||
      n != key.public_.size()) {
    return errors::Fail(errors::New("ed25519: cannot derive public key"));
  }
  key.seed_ = SecretArray<kEd25519SeedSize>(seed.first<kEd25519SeedSize>());
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::Generate() {
  SecretArray<kEd25519SeedSize> seed;
  TV_CHECK(RandomBytes(seed.span()));
  return FromSeed(seed.span());
}

// The public key is copied, but the library key is taken and nulled in the source, so that just
// one destructor frees it.
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&& o) noexcept
    : seed_(std::move(o.seed_)), public_(o.public_), pkey_(std::exchange(o.pkey_, nullptr)) {}

Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&& o) noexcept {
  if (this != &o) {
    // The old library key must be freed before its pointer is overwritten; the self-assignment
    // check keeps that from destroying the key being moved.
    EVP_PKEY_free(pkey_);
    seed_ = std::move(o.seed_);
    public_ = o.public_;
    pkey_ = std::exchange(o.pkey_, nullptr);
  }
  return *this;
}

Ed25519PrivateKey::~Ed25519PrivateKey() {
  EVP_PKEY_free(pkey_);
}

Ed25519Signature Ed25519PrivateKey::Sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = sig.size();
  // An empty span may carry a null pointer, so the library gets the address of a real byte with
  // length 0.
  static const std::uint8_t kEmpty = 0;
  // A moved-from key has no library key and aborts here. No digest is named in the init call
  // because Ed25519 does its own hashing.
  if (pkey_ == nullptr || ctx == nullptr ||
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_) != 1 ||
      EVP_DigestSign(ctx, sig.data(), &n, message.empty() ? &kEmpty : message.data(),
                     message.size()) != 1 ||
      n != sig.size()) {
    std::abort();  // a loaded key only fails to sign when memory runs out
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static const std::uint8_t kEmpty = 0;
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(),
                             message.empty() ? &kEmpty : message.data(), message.size()) == 1;
  // Reached on success and failure alike; both free functions accept null, so a failed context
  // allocation needs no separate path.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace tarnvex::crypto
