// Fixed keys that the targets and the seed generator share, so that seeds
// signed once keep verifying in every build. Fuzzing only: nothing here is a
// key of the product.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/codec/encoding.h"
#include "internal/codec/time.h"
#include "internal/crypto/ed25519.h"
#include "internal/release/release.h"

namespace tarnvex::fuzz {

// An Ed25519 key from a fixed seed (the byte `fill` repeated).
inline const crypto::Ed25519PrivateKey& FixedKey(std::uint8_t fill) {
  static std::array<const crypto::Ed25519PrivateKey*, 256> keys{};
  if (keys[fill] == nullptr) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    keys[fill] = new crypto::Ed25519PrivateKey(*crypto::Ed25519PrivateKey::FromSeed(seed));
  }
  return *keys[fill];
}

// The release-signing key of the manifest and update-channel targets.
inline const crypto::Ed25519PrivateKey& ReleaseKey() { return FixedKey(0x5a); }

// Its public half as the release public key file holds it.
inline std::string ReleasePublicKeyPEM() {
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix, then the key.
  std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const auto& pub = ReleaseKey().PublicKey();
  der.insert(der.end(), pub.begin(), pub.end());
  const std::string label(release::kPublicKeyLabel);
  return "-----BEGIN " + label + "-----\n" + codec::Base64Encode(der) + "\n-----END " + label + "-----\n";
}

// The detached signature text of a manifest under ReleaseKey().
inline std::string SignRelease(std::string_view manifest_text) {
  const std::string message = release::SignedMessage(manifest_text);
  std::string sig = codec::Base64Encode(ReleaseKey().Sign(codec::AsBytes(message)));
  while (!sig.empty() && sig.back() == '=') sig.pop_back();
  return sig;
}

// The clock of the targets whose decoders judge validity at a given time:
// 2030-01-01T00:00:00Z, a time the seeds of those targets are made valid for
// however late they are generated.
inline constexpr codec::Time kClock = codec::Time::FromUnix(1893456000);

// The audit log's signing seed.
inline constexpr std::uint8_t kAuditSeedByte = 0xa7;

// The traffic secret of the record-protection target.
inline constexpr std::uint8_t kRecordSecretByte = 0x42;

}  // namespace tarnvex::fuzz
