// Dual proofs: one Ed25519 and one ML-DSA-65 signature by the same identity
// over the same message under a fixed domain string. A proof holds only when
// both verify.
//
// Signed records carry their proof in a member `proof`. They are signed over
// their canonical JSON with that member set to the empty proof, under the
// record's domain string as context:
//
//   struct Offer {
//     std::string name;
//     identity::ProofSet proof;
//     static codec::FieldList Fields() { ... codec::Field<&Offer::proof>("proof") ... }
//   };
//   TV_CHECK(identity::SignRecord(offer, "solvenor/vpn/connection-offer/v1", bundle, secrets));
//   TV_CHECK(identity::VerifyRecord(offer, "solvenor/vpn/connection-offer/v1", signer_bundle));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/encoding.h"
#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"

namespace tarnvex::identity {

inline constexpr std::string_view kProofPolicy = "classical+pqc-required";
// Prefix of the Ed25519 half's message, followed by a zero byte.
inline constexpr std::string_view kProofDomain = "TrevLon identity proof v1";
inline constexpr std::size_t kMaxProofContext = 128;
inline constexpr std::size_t kMaxProofMessage = 32768;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kMLDSA65SignatureSize = 3309;

struct Signature {
  std::string algorithm;
  std::string key_id;
  std::vector<std::uint8_t> bytes;

  static codec::FieldList Fields() {
    return {codec::Field<&Signature::algorithm>("algorithm", 1),
            codec::Field<&Signature::key_id>("key_id", 2),
            codec::Field<&Signature::bytes>("bytes", 3)};
  }
  friend bool operator==(const Signature&, const Signature&) = default;
};

// A default-constructed ProofSet is the empty proof: empty policy and
// context, no signature list (written as null).
struct ProofSet {
  std::string policy;
  std::string context;
  std::vector<Signature> signatures;

  static codec::FieldList Fields() {
    return {codec::Field<&ProofSet::policy>("policy", 1),
            codec::Field<&ProofSet::context>("context", 2),
            codec::Field<&ProofSet::signatures>("signatures", 3)};
  }
  friend bool operator==(const ProofSet&, const ProofSet&) = default;
};

// The proof a signed record carries while it is being signed or verified.
inline ProofSet EmptyProof() {
  return ProofSet{};
}

// The Ed25519 half's message: the proof domain, 0, the context, 0, the message.
std::vector<std::uint8_t> DomainMessage(std::string_view context,
                                        std::span<const std::uint8_t> message);

// Whether `secrets` is the private half of `bundle`.
Result<void> ValidateSecretsForBundle(const Bundle& bundle, const Secrets& secrets);

// A dual proof of `message` under `context`.
Result<ProofSet> SignProof(std::string_view context, std::span<const std::uint8_t> message,
                           const Bundle& bundle, const Secrets& secrets);
inline Result<ProofSet> SignProof(std::string_view context, std::string_view message,
                                  const Bundle& bundle, const Secrets& secrets) {
  return SignProof(context, codec::AsBytes(message), bundle, secrets);
}

// Checks `proof` over `message` by the signer `bundle`. `context` is the
// domain string the caller expects, never the one read from the proof. The
// signer's validity window is not checked here.
Result<void> VerifyProof(const ProofSet& proof, std::string_view context, const Bundle& bundle,
                         std::span<const std::uint8_t> message);
inline Result<void> VerifyProof(const ProofSet& proof, std::string_view context,
                                const Bundle& bundle, std::string_view message) {
  return VerifyProof(proof, context, bundle, codec::AsBytes(message));
}

// ---- Signed records --------------------------------------------------------

template <class R>
concept SignedRecord = codec::Record<R> && requires(R r) {
  { r.proof } -> std::convertible_to<ProofSet&>;
};

// The message a signed record is signed over: its canonical JSON with the
// proof replaced by the empty proof.
template <SignedRecord R>
Result<std::string> SigningMessage(const R& record) {
  R copy = record;
  copy.proof = EmptyProof();
  return codec::EncodeJSON(copy);
}

// Signs `record` (every field but the proof already filled) and stores the
// proof in it.
template <SignedRecord R>
Result<void> SignRecord(R& record, std::string_view context, const Bundle& bundle,
                        const Secrets& secrets) {
  record.proof = EmptyProof();
  auto message = TV_TRY(codec::EncodeJSON(record));
  record.proof = TV_TRY(SignProof(context, message, bundle, secrets));
  return {};
}

// Verifies the proof of a decoded record against the signer's bundle.
template <SignedRecord R>
Result<void> VerifyRecord(const R& record, std::string_view context, const Bundle& signer) {
  auto message = TV_TRY(SigningMessage(record));
  return VerifyProof(record.proof, context, signer, message);
}

}  // namespace tarnvex::identity
