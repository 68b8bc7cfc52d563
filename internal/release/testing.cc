/*
 * Signs release manifests for tests, either with the test key read from a PEM file or with a key
 * generated on the spot. Both paths sign the SignedMessage form of the text, not the raw text, and
 * strip the base64 padding from the result.
 */
#include "internal/release/testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>

#include "internal/codec/encoding.h"
#include "internal/crypto/ed25519.h"
#include "internal/release/release.h"

namespace tarnvex::release::testing {
namespace {

// The 64 bytes of an Ed25519 signature encode to 88 characters, of which the two closing '=' are
// dropped.
std::string Unpadded(std::span<const std::uint8_t> sig) {
  std::string s = codec::Base64Encode(sig);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> SignManifest(std::string_view manifest_text) {
  FILE* f = std::fopen(TV_RELEASE_TEST_PRIVATE_KEY, "r");
  if (f == nullptr) return errors::Fail(errors::New("test release key is missing"));
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return errors::Fail(errors::New("test release key is unreadable"));
  std::array<std::uint8_t, 32> seed{};
  std::size_t len = seed.size();
  // len goes in as the buffer's capacity and comes back as the key's length, so a key of another
  // length fails here.
  const bool ok = EVP_PKEY_get_raw_private_key(key, seed.data(), &len) == 1 && len == seed.size();
  EVP_PKEY_free(key);
  if (!ok) return errors::Fail(errors::New("test release key is not Ed25519"));
  auto priv = TV_TRY(crypto::Ed25519PrivateKey::FromSeed(seed));
  const std::string msg = SignedMessage(manifest_text);
  return Unpadded(priv.Sign(codec::AsBytes(msg)));
}

Result<std::string> SignWithOtherKey(std::string_view manifest_text) {
  auto priv = TV_TRY(crypto::Ed25519PrivateKey::Generate());
  const std::string msg = SignedMessage(manifest_text);
  return Unpadded(priv.Sign(codec::AsBytes(msg)));
}

}  // namespace tarnvex::release::testing
