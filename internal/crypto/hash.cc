/*
 * Computes SHA-256, HMAC and HKDF through OpenSSL. HkdfExtract condenses input into a pseudorandom
 * key with Hmac, and HkdfExpand stretches such a key to the wanted length. The streaming hasher
 * owns one context, which Final sets up again for the next message. Failures inside the library
 * abort the process; only bad lengths given to HkdfExpand come back as errors.
 */
#include "internal/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarnvex::crypto {
namespace {

const EVP_MD* Md(Digest d) {
  return d == Digest::kSha384 ? EVP_sha384() : EVP_sha256();
}

EVP_MD_CTX* NewSha256Ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return ctx;
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails on allocation failure
  }
  return out;
}

Sha256Hasher::Sha256Hasher() : ctx_(NewSha256Ctx()) {}

Sha256Hasher::~Sha256Hasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

// A moved-from hasher has no context. Update and Final create one on demand, so it can be used
// again as if new.
void Sha256Hasher::Update(std::span<const std::uint8_t> data) {
  if (ctx_ == nullptr) ctx_ = NewSha256Ctx();
  if (!data.empty() &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    std::abort();
  }
}

Sha256Digest Sha256Hasher::Final() {
  if (ctx_ == nullptr) ctx_ = NewSha256Ctx();
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 ||
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::size_t DigestSize(Digest d) {
  return d == Digest::kSha384 ? 48 : 32;
}

std::vector<std::uint8_t> Hmac(Digest d, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data) {
  // Sized for the largest digest the library has, then cut to the n bytes really written.
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  static const std::uint8_t kEmpty = 0;
  if (HMAC(Md(d), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n) == nullptr) {
    std::abort();
  }
  out.resize(n);
  return out;
}

SecretBuffer HkdfExtract(Digest d, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> ikm) {
  // Declared outside the if because salt may point into it until Hmac returns.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> zeros{};
  if (salt.empty()) salt = std::span<const std::uint8_t>(zeros.data(), DigestSize(d));
  std::vector<std::uint8_t> prk = Hmac(d, salt, ikm);
  SecretBuffer out(prk);
  // Hmac returns an ordinary vector, so this copy of the key is erased once the SecretBuffer has
  // its own.
  Wipe(prk.data(), prk.size());
  return out;
}

Result<SecretBuffer> HkdfExpand(Digest d, std::span<const std::uint8_t> prk,
                                std::span<const std::uint8_t> info, std::size_t length) {
  const std::size_t hlen = DigestSize(d);
  if (length > 255 * hlen) return errors::Fail(errors::New("hkdf: requested length too large"));
  if (prk.size() < hlen) return errors::Fail(errors::New("hkdf: pseudorandom key too short"));
  SecretBuffer out(length);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) std::abort();
  // The parameter constructor takes a non-const char pointer, hence a local array. It must outlive
  // params, which only points to it; a length of 0 makes the library measure the string.
  char digest_name[16];
  std::strcpy(digest_name, d == Digest::kSha384 ? "SHA384" : "SHA256");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                         OSSL_PARAM_construct_end()};
  // Holds the previous output block, which is fed into the next round. With tlen 0 the first round
  // starts from nothing.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> t{};
  std::size_t tlen = 0;
  std::size_t done = 0;
  // The length check above allows at most 255 rounds, so counter uses 1 to 255 and wraps to 0 only
  // when the loop is already ending.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    std::size_t n = 0;
    if (EVP_MAC_init(ctx, prk.data(), prk.size(), params) != 1 ||
        EVP_MAC_update(ctx, t.data(), tlen) != 1 ||
        (!info.empty() && EVP_MAC_update(ctx, info.data(), info.size()) != 1) ||
        EVP_MAC_update(ctx, &counter, 1) != 1 || EVP_MAC_final(ctx, t.data(), &n, t.size()) != 1) {
      std::abort();
    }
    tlen = n;
    // The last block may be cut: for 42 bytes with SHA-256, the rounds take 32 and then 10.
    std::size_t take = std::min(tlen, length - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  Wipe(t.data(), t.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

}  // namespace tarnvex::crypto
