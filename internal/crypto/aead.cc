/*
 * Encrypts and authenticates messages with AES-GCM or ChaCha20-Poly1305 through OpenSSL's EVP
 * interface. Aead::New checks the key length and prepares two keyed contexts, one for sealing and
 * one for opening; each message then sets just its nonce, which saves repeating the key set-up. A
 * sealed message is the ciphertext followed directly by its tag. The span overloads do the cipher
 * work in the caller's buffer, and the vector overloads allocate a buffer and call them. Calls
 * change the context they use, so two Seal calls, or two Open calls, on one object must not run at
 * the same time.
 */
#include "internal/crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/crypto/secret.h"

namespace tarnvex::crypto {

// Open returns this both for input too short to hold a tag and for a failed cipher step, so the
// result does not tell which it was.
const Error kErrAeadOpen = errors::New("message authentication failed");

namespace {

const EVP_CIPHER* Cipher(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::kAes128Gcm:
      return EVP_aes_128_gcm();
    case AeadAlgorithm::kAes256Gcm:
      return EVP_aes_256_gcm();
    case AeadAlgorithm::kChaCha20Poly1305:
      return EVP_chacha20_poly1305();
  }
  // Reached for a value outside the enum; the set-up in NewCtx then fails for want of a cipher.
  return nullptr;
}

// The caller owns the returned context; null means the set-up failed. The key length must already
// match alg, because OpenSSL reads as many bytes as the cipher needs without seeing the span's
// size.
EVP_CIPHER_CTX* NewCtx(AeadAlgorithm alg, std::span<const std::uint8_t> key, bool enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) std::abort();
  // The order matters: the nonce length can be set only once the cipher is chosen, and the key
  // goes in last. The nonce itself is left for each message.
  if (EVP_CipherInit_ex(ctx, Cipher(alg), nullptr, nullptr, nullptr, enc ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Equal starts don't count as overlap, which permits working in place. A shifted overlap does
// count, since output would overwrite input not yet read. Buffers that merely touch are accepted.
bool Overlaps(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
  return a != b && a < b + bn && b < a + an;
}

}  // namespace

std::size_t AeadKeySize(AeadAlgorithm alg) {
  return alg == AeadAlgorithm::kAes128Gcm ? 16 : 32;
}

Result<Aead> Aead::New(AeadAlgorithm alg, std::span<const std::uint8_t> key) {
  if (key.size() != AeadKeySize(alg)) return errors::Fail(errors::New("aead: wrong key length"));
  EVP_CIPHER_CTX* enc = NewCtx(alg, key, true);
  EVP_CIPHER_CTX* dec = NewCtx(alg, key, false);
  if (enc == nullptr || dec == nullptr) {
    // Freeing null does nothing, so this covers the failure of either context or both.
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    return errors::Fail(errors::New("aead: cipher set-up failed"));
  }
  return Aead(alg, enc, dec);
}

// The source is left with null contexts: its destructor then frees nothing, and Seal and Open on
// it return an error.
Aead::Aead(Aead&& o) noexcept
    : alg_(o.alg_), enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  // Without this test, a self-move would free both contexts and then keep the dangling pointers.
  if (this != &o) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
    alg_ = o.alg_;
    enc_ = std::exchange(o.enc_, nullptr);
    dec_ = std::exchange(o.dec_, nullptr);
  }
  return *this;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));  // also wipes the key schedule
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

Result<std::size_t> Aead::Seal(std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> plaintext,
                               std::span<std::uint8_t> out) {
  if (enc_ == nullptr) return errors::Fail(errors::New("aead: key was moved away"));
  if (nonce.size() != kAeadNonceSize) return errors::Fail(errors::New("aead: wrong nonce length"));
  // EVP lengths are ints. Testing by subtraction also ensures that the addition in the next check
  // cannot wrap.
  if (plaintext.size() > INT_MAX - kAeadTagSize || aad.size() > INT_MAX) {
    return errors::Fail(errors::New("aead: message too long"));
  }
  if (out.size() < plaintext.size() + kAeadTagSize) {
    return errors::Fail(errors::New("aead: output buffer too small"));
  }
  // The whole of out is compared, not just the part to be written, so an oversized buffer reaching
  // into the plaintext is refused too.
  if (Overlaps(out.data(), out.size(), plaintext.data(), plaintext.size())) {
    return errors::Fail(errors::New("aead: output overlaps input"));
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(enc_);
  int n = 0;
  int total = 0;
  // Null cipher and key arguments keep the prepared key and start a new message. The caller must
  // supply a fresh nonce for every message under one key; repeats are not detected here. A null
  // output marks the data as aad, which is authenticated but not encrypted.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return errors::Fail(errors::New("aead: seal failed"));
  }
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return errors::Fail(errors::New("aead: seal failed"));
    }
    total = n;
  }
  // The tag exists only after the final step. That step adds no bytes in these modes, so the tag
  // goes right behind the ciphertext, at plaintext.size().
  if (EVP_EncryptFinal_ex(ctx, out.data() + total, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize,
                          out.data() + plaintext.size()) != 1) {
    return errors::Fail(errors::New("aead: seal failed"));
  }
  return plaintext.size() + kAeadTagSize;
}

Result<std::size_t> Aead::Open(std::span<const std::uint8_t> nonce,
                               std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (dec_ == nullptr) return errors::Fail(errors::New("aead: key was moved away"));
  if (nonce.size() != kAeadNonceSize) return errors::Fail(errors::New("aead: wrong nonce length"));
  // This must precede the subtraction that gives plen, which would otherwise wrap around.
  if (sealed.size() < kAeadTagSize) return errors::Fail(kErrAeadOpen);
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) {
    return errors::Fail(errors::New("aead: message too long"));
  }
  const std::size_t plen = sealed.size() - kAeadTagSize;
  if (out.size() < plen) return errors::Fail(errors::New("aead: output buffer too small"));
  if (Overlaps(out.data(), out.size(), sealed.data(), sealed.size())) {
    return errors::Fail(errors::New("aead: output overlaps input"));
  }
  // The control call takes a non-const pointer, hence a local copy of the tag.
  std::uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + plen, kAeadTagSize);
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(dec_);
  int n = 0;
  // The final step compares the tags, so the expected one must be set before it. By then the
  // decrypted bytes are already in out.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (plen != 0 &&
       EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(plen)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + plen, &n) != 1) {
    // Clears plaintext that failed authentication. When opening in place, this destroys the
    // ciphertext as well.
    Wipe(out.data(), plen);
    return errors::Fail(kErrAeadOpen);
  }
  return plen;
}

Result<std::vector<std::uint8_t>> Aead::Seal(std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> plaintext) {
  // Sized exactly for ciphertext and tag; being newly allocated, it cannot overlap the plaintext.
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  TV_CHECK(Seal(nonce, aad, plaintext, std::span<std::uint8_t>(out)));
  return out;
}

Result<std::vector<std::uint8_t>> Aead::Open(std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> sealed) {
  // Input shorter than a tag gets an empty buffer instead of a wrapped size, and the span overload
  // then reports the error.
  std::vector<std::uint8_t> out(sealed.size() >= kAeadTagSize ? sealed.size() - kAeadTagSize : 0);
  std::size_t n = TV_TRY(Open(nonce, aad, sealed, std::span<std::uint8_t>(out)));
  out.resize(n);
  return out;
}

}  // namespace tarnvex::crypto
