#include "internal/quic/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>

namespace tarnvex::quic::detail {
namespace {

constexpr Suite kSuites[] = {
    {0x1301, "AES-128-GCM", "SHA256", 16, 32},
    {0x1302, "AES-256-GCM", "SHA384", 32, 48},
    {0x1303, "ChaCha20-Poly1305", "SHA256", 32, 32},
};

constexpr std::size_t kTagLen = 16;
constexpr std::size_t kMaxPlain = 16384;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

const Suite* SuiteById(std::uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Result<std::vector<std::uint8_t>> ExpandLabel(const Suite& suite, std::span<const std::uint8_t> secret,
                                              std::string_view label, std::span<const std::uint8_t> context,
                                              std::size_t length) {
  std::vector<std::uint8_t> info;
  const std::string full = std::string("tls13 ") + std::string(label);
  if (full.size() > 255 || context.size() > 255 || length > 0xffff) {
    return errors::Fail(errors::New("TLS label or context too long"));
  }
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "HKDF", nullptr));
  const EVP_MD* md = suite.hash_len == 48 ? EVP_sha384() : EVP_sha256();
  std::vector<std::uint8_t> out(length);
  std::size_t out_len = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), md) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &out_len) <= 0 || out_len != length) {
    return errors::Fail(errors::New("TLS key derivation failed"));
  }
  return out;
}

RecordKey::RecordKey(RecordKey&& other) noexcept { *this = std::move(other); }

RecordKey& RecordKey::operator=(RecordKey&& other) noexcept {
  if (this != &other) {
    suite_ = other.suite_;
    std::memcpy(key_, other.key_, sizeof key_);
    std::memcpy(iv_, other.iv_, sizeof iv_);
    seq_ = other.seq_;
    other.Wipe();
  }
  return *this;
}

RecordKey::~RecordKey() { Wipe(); }

void RecordKey::Wipe() {
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
  suite_ = nullptr;
  seq_ = 0;
}

Result<RecordKey> RecordKey::FromSecret(const Suite& suite, std::span<const std::uint8_t> secret) {
  if (secret.size() != suite.hash_len) return errors::Fail(errors::New("TLS traffic secret has the wrong length"));
  auto key = TV_TRY(ExpandLabel(suite, secret, "key", {}, suite.key_len));
  auto iv = TV_TRY(ExpandLabel(suite, secret, "iv", {}, 12));
  RecordKey rk;
  rk.suite_ = &suite;
  std::memcpy(rk.key_, key.data(), key.size());
  std::memcpy(rk.iv_, iv.data(), iv.size());
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return rk;
}

namespace {

Result<void> Aead(const Suite& suite, bool seal, const std::uint8_t* key, const std::uint8_t nonce[12],
                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
                  std::uint8_t tag[kTagLen]) {
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, suite.cipher, nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return errors::Fail(errors::New("TLS record cipher unavailable"));
  int len = 0;
  bool ok = (seal ? EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key, nonce, nullptr)
                  : EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key, nonce, nullptr)) > 0;
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) > 0;
  if (ok) {
    ok = (seal ? EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()))
               : EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()))) > 0;
  }
  if (ok && !in.empty()) {
    ok = (seal ? EVP_EncryptUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size()))
               : EVP_DecryptUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(in.size()))) > 0;
  }
  int fin = 0;
  if (ok) {
    ok = (seal ? EVP_EncryptFinal_ex(ctx.get(), out + in.size(), &fin)
               : EVP_DecryptFinal_ex(ctx.get(), out + in.size(), &fin)) > 0;
  }
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, tag) > 0;
  if (!ok) return errors::Fail(errors::New(seal ? "TLS record encryption failed" : "TLS record authentication failed"));
  return {};
}

}  // namespace

Result<void> RecordKey::Seal(std::uint8_t type, std::span<const std::uint8_t> content,
                             std::vector<std::uint8_t>& out) {
  if (!suite_) return errors::Fail(errors::New("TLS record key not set"));
  if (content.size() > kMaxPlain) return errors::Fail(errors::New("TLS record too large"));
  std::vector<std::uint8_t> plain(content.begin(), content.end());
  plain.push_back(type);
  const std::size_t len = plain.size() + kTagLen;
  const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv_, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  const std::size_t start = out.size();
  out.insert(out.end(), header, header + 5);
  out.resize(start + 5 + len);
  std::uint8_t tag[kTagLen];
  auto r = Aead(*suite_, true, key_, nonce, header, plain, out.data() + start + 5, tag);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!r) {
    out.resize(start);
    return r;
  }
  std::memcpy(out.data() + start + 5 + plain.size(), tag, kTagLen);
  ++seq_;
  return {};
}

Result<std::uint8_t> RecordKey::Open(std::span<const std::uint8_t> record, std::vector<std::uint8_t>& out) {
  if (!suite_) return errors::Fail(errors::New("TLS record key not set"));
  if (record.size() < 5 + kTagLen + 1 || record[0] != 23) {
    return errors::Fail(errors::New("malformed protected TLS record"));
  }
  const std::size_t body = record.size() - 5 - kTagLen;
  if (body > kMaxPlain + 256) return errors::Fail(errors::New("TLS record too large"));
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv_, 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, record.data() + 5 + body, kTagLen);
  out.assign(body, 0);
  TV_CHECK(Aead(*suite_, false, key_, nonce, record.first(5), record.subspan(5, body), out.data(), tag));
  ++seq_;
  // Strip the zero padding; the last non-zero byte is the inner content type.
  while (!out.empty() && out.back() == 0) out.pop_back();
  if (out.empty()) return errors::Fail(errors::New("TLS record without content type"));
  const std::uint8_t type = out.back();
  out.pop_back();
  return type;
}

}  // namespace tarnvex::quic::detail
