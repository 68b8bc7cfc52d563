// The dual identity of an endpoint.
//
// A Bundle is the public half: who the endpoint is (subject, role,
// namespace, device instance, keyset), one Ed25519 and one ML-DSA-65 public
// key, and a self-signed Ed25519 certificate bound to the rest of the bundle
// by the core digest. Its Digest, written as 64 lowercase hex digits, is the
// identity fingerprint by which peers are pinned.
//
// Secrets is the private half: the Ed25519 private key, the ML-DSA-65
// key-generation seed and the certificate. It only ever travels as canonical
// CBOR into and out of the key store; its key material is wiped when the
// record is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/secret.h"
#include "internal/errors/errors.h"

namespace tarnvex::identity {

// Roles: the client side of a VPN connection, and the server side.
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleAgent = "agent";

inline constexpr std::string_view kFamilyClassical = "classical";
inline constexpr std::string_view kFamilyPostQuantum = "post-quantum";
inline constexpr std::string_view kAlgorithmEd25519 = "Ed25519";
inline constexpr std::string_view kAlgorithmMLDSA65 = "ML-DSA-65";
inline constexpr std::string_view kPurposeIdentitySigning = "identity-signing";

inline constexpr std::uint16_t kBundleVersion = 1;
inline constexpr std::uint16_t kSecretsVersion = 1;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;  // seed || public key
inline constexpr std::size_t kMLDSA65PublicKeySize = 1952;
inline constexpr std::size_t kMLDSA65SeedSize = 32;
inline constexpr std::size_t kMaxSubjectLength = 128;

// The validity of a generated identity when none is given.
inline constexpr std::chrono::hours kDefaultValidity{365 * 24};

struct PublicKey {
  std::string family;
  std::string algorithm;
  std::string purpose;
  std::string key_id;
  std::vector<std::uint8_t> bytes;

  static codec::FieldList Fields() {
    return {codec::Field<&PublicKey::family>("family", 1),
            codec::Field<&PublicKey::algorithm>("algorithm", 2),
            codec::Field<&PublicKey::purpose>("purpose", 3),
            codec::Field<&PublicKey::key_id>("key_id", 4),
            codec::Field<&PublicKey::bytes>("bytes", 5)};
  }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct Bundle {
  std::uint16_t version = 0;
  std::string subject_id;
  std::string role;
  std::string namespace_;
  std::string device_instance_id;
  std::string keyset_id;
  std::uint64_t keyset_epoch = 0;
  std::int64_t not_before_unix = 0;
  std::int64_t not_after_unix = 0;
  std::vector<PublicKey> keys;
  std::vector<std::uint8_t> certificate_der;

  static codec::FieldList Fields() {
    return {codec::Field<&Bundle::version>("version", 1),
            codec::Field<&Bundle::subject_id>("subject_id", 2),
            codec::Field<&Bundle::role>("role", 3),
            codec::Field<&Bundle::namespace_>("namespace", 4),
            codec::Field<&Bundle::device_instance_id>("device_instance_id", 5),
            codec::Field<&Bundle::keyset_id>("keyset_id", 6),
            codec::Field<&Bundle::keyset_epoch>("keyset_epoch", 7),
            codec::Field<&Bundle::not_before_unix>("not_before_unix", 8),
            codec::Field<&Bundle::not_after_unix>("not_after_unix", 9),
            codec::Field<&Bundle::keys>("keys", 10),
            codec::Field<&Bundle::certificate_der>("certificate_der", 11)};
  }
  friend bool operator==(const Bundle&, const Bundle&) = default;

  // The first failed rule, or nothing. A zero `at` skips the validity-window
  // rule (signature checks and loading the local identity); pass the current
  // time to decide whether the identity may be used now.
  Result<void> Validate(const codec::Time& at = {}) const;

  // SHA-256 of the canonical CBOR of the whole bundle.
  Result<crypto::Sha256Digest> Digest() const;
  // SHA-256 of the canonical CBOR of the bundle without its certificate.
  Result<crypto::Sha256Digest> CoreDigest() const;

  // The first identity-signing key of each algorithm, or null.
  const PublicKey* Ed25519Key() const;
  const PublicKey* MLDSA65Key() const;
};

struct Secrets {
  std::uint16_t version = 0;
  crypto::SecretBytes ed25519;       // 32-byte seed || 32-byte public key
  crypto::SecretBytes mldsa65_seed;  // FIPS 204 key-generation seed
  std::vector<std::uint8_t> certificate_der;

  Secrets() = default;
  Secrets(const Secrets&) = default;
  Secrets(Secrets&&) noexcept = default;
  Secrets& operator=(const Secrets& o);
  Secrets& operator=(Secrets&& o) noexcept;
  ~Secrets();

  // Overwrites the key material and empties the record.
  void Wipe();

  static codec::FieldList Fields() {
    return {codec::Field<&Secrets::version>("Version", 1).NoJSON(),
            codec::Field<&Secrets::ed25519>("Ed25519", 2).NoJSON(),
            codec::Field<&Secrets::mldsa65_seed>("MLDSA65Seed", 3).NoJSON(),
            codec::Field<&Secrets::certificate_der>("CertificateDER", 4).NoJSON()};
  }

  // The first failed rule, or nothing.
  Result<void> Validate() const;

  // The Ed25519 private key held in the first 32 bytes (for signing and for
  // presenting the endpoint certificate in TLS).
  Result<crypto::Ed25519PrivateKey> Ed25519Signer() const;
  // Validate, giving the Ed25519 private key it derived on the way.
  Result<crypto::Ed25519PrivateKey> ValidatedEd25519Signer() const;
};

struct GeneratedIdentity {
  Bundle bundle;
  Secrets secrets;
};

// A new identity. A zero `validity` means 365 days; a zero `now` the current
// time.
Result<GeneratedIdentity> Generate(std::string_view subject, std::string_view role,
                                   std::string_view ns, std::chrono::nanoseconds validity = {},
                                   codec::Time now = {});

// Strict canonical-CBOR decoding of one bundle, then Validate at `at`.
Result<Bundle> DecodeBundle(std::span<const std::uint8_t> data, const codec::Time& at);
// Canonical CBOR of a bundle.
Result<std::vector<std::uint8_t>> EncodeBundle(const Bundle& bundle);

// Validate, then canonical CBOR. The buffer wipes itself.
Result<crypto::SecretBuffer> EncodeSecrets(const Secrets& secrets);
// Strict CBOR decoding, then Validate.
Result<Secrets> DecodeSecrets(std::span<const std::uint8_t> data);

// The endpoint's TLS server name: 24 hex digits naming subject, role and
// device instance, the role, and a fixed suffix ending in "invalid".
std::string EndpointServerName(const Bundle& bundle);
inline constexpr std::string_view kEndpointNameSuffix = ".tarnvex.invalid";

// The key identifier of a public key: 32 lowercase hex digits.
std::string KeyID(std::string_view algorithm, std::span<const std::uint8_t> public_key);

// The identity fingerprint: Digest as 64 lowercase hex digits; 64 zeros when
// the bundle cannot be encoded.
std::string BundleFingerprint(const Bundle& bundle);

// True exactly when `text` is the lowercase hex form of exactly `n` bytes.
bool ValidHex(std::string_view text, std::size_t n);
// `n` random bytes as 2n lowercase hex digits.
Result<std::string> RandomHex(std::size_t n);

}  // namespace tarnvex::identity
