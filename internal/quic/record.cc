/*
 * Protects and opens TLS 1.3 records and derives the keys for that. FromSecret expands a traffic
 * secret into key and IV through ExpandLabel, which runs HKDF on a local HMAC. Seal and Open then
 * build a nonce from the IV and a running sequence number and pass the record through Aead. Each
 * RecordKey counts its own records, so records must be handled in order and one object must serve
 * one direction of one secret. The suite table ties cipher, hash and key sizes together, and Aead
 * relies on the position of its entries.
 */
#include "internal/quic/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace tarnvex::quic::detail {
namespace {

// Aead fetches one cipher per entry by index, so a new suite also needs a new element in its
// ciphers array. SuiteById returns pointers into this table.
constexpr Suite kSuites[] = {
    {0x1301, "AES-128-GCM", "SHA256", 16, 32},
    {0x1302, "AES-256-GCM", "SHA384", 32, 48},
    {0x1303, "ChaCha20-Poly1305", "SHA256", 32, 32},
};

constexpr std::size_t kTagLen = 16;
// Largest content of one record; the inner type byte that Seal appends comes on top of it.
constexpr std::size_t kMaxPlain = 16384;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

const Suite* SuiteById(std::uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

namespace {

// The digests, fetched once.
const EVP_MD* Digest(std::size_t hash_len) {
  // Function-local statics make the fetch thread-safe and keep the digests for the life of the
  // process. A failed fetch stays null, which Hmac reports as failure.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return hash_len == 48 ? sha384 : sha256;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// HMAC (RFC 2104) of the concatenated `parts` under `key` (at most one block).
bool Hmac(std::size_t hash_len, std::span<const std::uint8_t> key,
          std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
  // Keys longer than a block, which HMAC would hash first, are refused. Traffic secrets have 32 or
  // 48 bytes against blocks of 64 or 128, so they fit.
  const EVP_MD* md = Digest(hash_len);
  const std::size_t block = hash_len == 48 ? 128 : 64;
  if (!md || key.size() > block) return false;
  std::uint8_t pad[128] = {};
  std::memcpy(pad, key.data(), key.size());
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::uint8_t inner[EVP_MAX_MD_SIZE];
  unsigned inner_len = 0, out_len = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, block) == 1;
  for (const auto& part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner, &inner_len) == 1;
  // Turns the inner pad into the outer one in place: a key byte 0x01 is 0x37 after the first XOR,
  // and XOR with 0x6a (0x36 ^ 0x5c) gives 0x5d, which is 0x01 ^ 0x5c.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  // out is written just here, after the parts have been hashed, so a part may overlap out.
  // ExpandLabelWith depends on this when it passes t as both.
  ok = ok && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, block) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner, inner_len) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &out_len) == 1;
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok && out_len == hash_len;
}

// HKDF-Expand (RFC 5869) of the HkdfLabel of RFC 8446 section 7.1.
Result<void> ExpandLabelWith(std::size_t hash_len, std::span<const std::uint8_t> secret, std::string_view label,
                             std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
  // The limits come from one-byte fields: the label and its 6-byte prefix must fit in 255, so a
  // label may have up to 249 bytes. The output limit keeps the one-byte block counter below from
  // wrapping.
  const std::size_t full = 6 + label.size();
  if (full > 255 || context.size() > 255 || out.size() > 255 * hash_len) {
    return errors::Fail(errors::New("TLS label or context too long"));
  }
  std::uint8_t info[2 + 1 + 255 + 1 + 255];
  std::size_t n = 0;
  // The length is big-endian: 100 bytes of output give 0x00 0x64.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(full);
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = static_cast<std::uint8_t>(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  std::uint8_t t[EVP_MAX_MD_SIZE];
  std::size_t t_len = 0, done = 0;
  // Each block hashes the previous one, the info and a counter that starts at 1; the first has no
  // predecessor, as t_len is 0. With SHA-384, 100 bytes take three rounds that yield 48, 48 and 4
  // bytes.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    const std::uint8_t counter[1] = {i};
    if (!Hmac(hash_len, secret, {std::span<const std::uint8_t>(t, t_len), std::span<const std::uint8_t>(info, n), counter}, t)) {
      OPENSSL_cleanse(t, sizeof t);
      return errors::Fail(errors::New("TLS key derivation failed"));
    }
    t_len = hash_len;
    const std::size_t take = std::min(hash_len, out.size() - done);
    std::memcpy(out.data() + done, t, take);
    done += take;
  }
  OPENSSL_cleanse(t, sizeof t);
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> ExpandLabel(const Suite& suite, std::span<const std::uint8_t> secret,
                                              std::string_view label, std::span<const std::uint8_t> context,
                                              std::size_t length) {
  std::vector<std::uint8_t> out(length);
  TV_CHECK(ExpandLabelWith(suite.hash_len, secret, label, context, out));
  return out;
}

RecordKey::RecordKey(RecordKey&& other) noexcept { *this = std::move(other); }

// Copies the key material and wipes the source, so the same sequence numbers cannot be used from
// two objects. The moved-from key is no longer valid.
RecordKey& RecordKey::operator=(RecordKey&& other) noexcept {
  if (this != &other) {
    suite_ = other.suite_;
    std::memcpy(key_.data(), other.key_.data(), key_.size());
    std::memcpy(iv_.data(), other.iv_.data(), iv_.size());
    seq_ = other.seq_;
    other.Wipe();
  }
  return *this;
}

RecordKey::~RecordKey() { Wipe(); }

void RecordKey::Wipe() {
  key_.Clear();
  iv_.Clear();
  suite_ = nullptr;
  seq_ = 0;
}

Result<RecordKey> RecordKey::FromSecret(const Suite& suite, std::span<const std::uint8_t> secret) {
  if (secret.size() != suite.hash_len) return errors::Fail(errors::New("TLS traffic secret has the wrong length"));
  auto key = TV_TRY(ExpandLabel(suite, secret, "key", {}, suite.key_len));
  auto iv = TV_TRY(ExpandLabel(suite, secret, "iv", {}, 12));
  RecordKey rk;
  // Aead computes an index from the suite's address, so a caller's own copy of a Suite must be
  // swapped for the table entry.
  rk.suite_ = SuiteById(suite.id);  // the table's own entry
  if (!rk.suite_) return errors::Fail(errors::New("unsupported TLS cipher suite"));
  // A 16-byte key fills just the front of the 32-byte key_.
  std::memcpy(rk.key_.data(), key.data(), key.size());
  std::memcpy(rk.iv_.data(), iv.data(), iv.size());
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return rk;
}

namespace {

// Encrypts or decrypts with the tag kept apart from out. When sealing, tag is an output; when
// opening, it is the expected value and a mismatch fails the call.
Result<void> Aead(const Suite& suite, bool seal, const std::uint8_t* key, const std::uint8_t nonce[12],
                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out,
                  std::uint8_t tag[kTagLen]) {
  // The suites' ciphers, fetched once.
  static EVP_CIPHER* const ciphers[] = {EVP_CIPHER_fetch(nullptr, kSuites[0].cipher, nullptr),
                                        EVP_CIPHER_fetch(nullptr, kSuites[1].cipher, nullptr),
                                        EVP_CIPHER_fetch(nullptr, kSuites[2].cipher, nullptr)};
  const EVP_CIPHER* cipher = ciphers[&suite - kSuites];
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return errors::Fail(errors::New("TLS record cipher unavailable"));
  int len = 0;
  bool ok = (seal ? EVP_EncryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr)
                  : EVP_DecryptInit_ex2(ctx.get(), cipher, key, nonce, nullptr)) > 0;
  // The expected tag must be set before the final call, which is where decryption reports a
  // mismatch.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) > 0;
  if (ok) {
    // A null output pointer marks this data as authenticated but not encrypted.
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
  // The length covers content, type byte and tag: 100 bytes of content give 101 + 16 = 117, so the
  // record has 122 bytes with its header. The header is authenticated too, so it must be complete
  // before Aead runs.
  const std::size_t len = plain.size() + kTagLen;
  const std::uint8_t header[5] = {23, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv_.data(), 12);
  // XORs the sequence number big-endian into the last eight bytes: for 258 (0x0102), nonce[11]
  // takes 2 and nonce[10] takes 1.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  const std::size_t start = out.size();
  out.insert(out.end(), header, header + 5);
  out.resize(start + 5 + len);
  std::uint8_t tag[kTagLen];
  auto r = Aead(*suite_, true, key_.data(), nonce, header, plain, out.data() + start + 5, tag);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!r) {
    // Drop the partial record, so out holds what it held before the call.
    out.resize(start);
    return r;
  }
  std::memcpy(out.data() + start + 5 + plain.size(), tag, kTagLen);
  // A nonce must not repeat under one key, so the number moves on with each sealed record.
  ++seq_;
  return {};
}

Result<std::uint8_t> RecordKey::Open(std::span<const std::uint8_t> record, std::vector<std::uint8_t>& out) {
  if (!suite_) return errors::Fail(errors::New("TLS record key not set"));
  // The smallest record has a header, a tag and one byte for the inner type.
  if (record.size() < 5 + kTagLen + 1 || record[0] != 23) {
    return errors::Fail(errors::New("malformed protected TLS record"));
  }
  const std::size_t body = record.size() - 5 - kTagLen;
  if (body > kMaxPlain + 256) return errors::Fail(errors::New("TLS record too large"));
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, record.data() + 5 + body, kTagLen);
  // out is replaced here, unlike in Seal, which appends.
  out.assign(body, 0);
  TV_CHECK(Aead(*suite_, false, key_.data(), nonce, record.first(5), record.subspan(5, body), out.data(), tag));
  // The peer counted this record when sealing it, so the number advances even if the content turns
  // out to lack a type below.
  ++seq_;
  // Strip the zero padding; the last non-zero byte is the inner content type.
  while (!out.empty() && out.back() == 0) out.pop_back();
  if (out.empty()) return errors::Fail(errors::New("TLS record without content type"));
  const std::uint8_t type = out.back();
  out.pop_back();
  return type;
}

}  // namespace tarnvex::quic::detail
