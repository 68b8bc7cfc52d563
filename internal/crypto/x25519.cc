/*
 * Makes X25519 key pairs and shared secrets through OpenSSL's EVP interface. Generate draws 32
 * random bytes and hands them to FromBytes, which loads the library's key object, reads the public
 * key out of it and keeps both beside the private bytes. Derive then runs the agreement between
 * that stored object and a peer key made for the one call. An all-zero result is refused or
 * returned as the caller chooses, whether the library reports it as a failure or the bytes show
 * it.
 */
#include "internal/crypto/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>

#include "internal/crypto/random.h"

namespace tarnvex::crypto {

const Error kErrX25519ZeroSecret = errors::New("x25519: all-zero shared secret");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Folds each byte into acc with no early exit, so the time taken does not tell where the first
// non-zero byte of a secret sits.
bool IsZero(std::span<const std::uint8_t> b) {
  std::uint8_t acc = 0;
  for (std::uint8_t v : b) acc |= v;
  return acc == 0;
}

}  // namespace

Result<X25519PrivateKey> X25519PrivateKey::Generate() {
  SecretArray<kX25519KeySize> bytes;
  TV_CHECK(RandomBytes(bytes.span()));
  return FromBytes(bytes.span());
}

Result<X25519PrivateKey> X25519PrivateKey::FromBytes(std::span<const std::uint8_t> private_key) {
  if (private_key.size() != kX25519KeySize) {
    return errors::Fail(errors::New("x25519: private key must be 32 bytes"));
  }
  // A failed load leaves a null pointer here, tested below; the deleter still runs on it, which
  // EVP_PKEY_free accepts.
  std::shared_ptr<EVP_PKEY> pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                              private_key.data(),
                                                              private_key.size()),
                                 PkeyFree{});
  X25519PrivateKey key;
  // Goes in as the room in public_ and comes back as the number of bytes written, hence the second
  // test against the size.
  std::size_t n = key.public_.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &n) != 1 ||
      n != key.public_.size()) {
    return errors::Fail(errors::New("x25519: cannot load private key"));
  }
  key.private_ = SecretArray<kX25519KeySize>(private_key.first<kX25519KeySize>());
  key.pkey_ = std::move(pkey);
  return key;
}

Result<X25519SharedSecret> X25519PrivateKey::Derive(std::span<const std::uint8_t> peer_public,
                                                    ZeroSecret zero) const {
  if (peer_public.size() != kX25519KeySize) {
    return errors::Fail(errors::New("x25519: peer public key must be 32 bytes"));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  // pkey_ is null in a key that has been moved from.
  if (!pkey_ || !peer) return errors::Fail(errors::New("x25519: cannot load keys"));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey_.get(), nullptr));
  // The final 0 turns off the library's separate check of the peer key; a low-order point shows up
  // in the result instead.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return errors::Fail(errors::New("x25519: key agreement set-up failed"));
  }
  X25519SharedSecret out;
  std::size_t n = out.size();
  // Empties the error queue first, so that the reason read after a failure belongs to this
  // derivation and not to an earlier call.
  ERR_clear_error();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    // The library itself refuses the all-zero result of a low-order peer
    // point, with this reason; any other failure is reported as such.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // With kAllow this buffer is returned as the result, so it must be all zeros whatever the
    // failed call left in it.
    out.Clear();
    if (ERR_GET_LIB(e) != ERR_LIB_PROV || ERR_GET_REASON(e) != PROV_R_FAILED_DURING_DERIVATION) {
      return errors::Fail(errors::New("x25519: key agreement failed"));
    }
    if (zero == ZeroSecret::kAllow) return out;
    return errors::Fail(kErrX25519ZeroSecret);
  }
  // Covers a derivation that succeeds and still yields zeros.
  if (IsZero(out.span())) {
    if (zero == ZeroSecret::kAllow) return out;
    return errors::Fail(kErrX25519ZeroSecret);
  }
  return out;
}

}  // namespace tarnvex::crypto
