/*
 * Makes and checks dual signatures by one identity. Signing goes through a Signer, whose Load
 * shows that the secrets belong to the bundle; SignProof loads one for a single message, while a
 * kept Signer saves that work. The Ed25519 half signs DomainMessage; the ML-DSA-65 half signs the
 * bare message with the context as a parameter of the scheme, so Sign and VerifyProof must build
 * both inputs alike.
 */
#include "internal/identity/proof.h"

#include <algorithm>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/secret.h"
#include "internal/identity/mldsa.h"
#include "internal/identity/signer.h"
#include "internal/pqc/mldsa65.h"

namespace tarnvex::identity {
namespace {

// Both limits are inclusive: a context of 128 bytes passes and one of 129 does not.
bool LengthsValid(std::string_view context, std::span<const std::uint8_t> message) {
  return !context.empty() && context.size() <= kMaxProofContext && !message.empty() &&
         message.size() <= kMaxProofMessage;
}

Error LengthFault() {
  return errors::New("invalid proof context or message length");
}

}  // namespace

// For a 32-byte context and the message "m" the result has 25 + 1 + 32 + 1 + 1 = 60 bytes, with
// the context at offset 26 and the message at 59.
std::vector<std::uint8_t> DomainMessage(std::string_view context,
                                        std::span<const std::uint8_t> message) {
  // Sized once and filled in place (g++ 12 misreads chained inserts).
  std::vector<std::uint8_t> out(kProofDomain.size() + context.size() + message.size() + 2, 0);
  auto it = std::copy(kProofDomain.begin(), kProofDomain.end(), out.begin());
  // The buffer starts out as zeros, so stepping over one byte leaves the separator in place.
  it = std::copy(context.begin(), context.end(), it + 1);
  std::copy(message.begin(), message.end(), it + 1);
  return out;
}

Result<void> ValidateSecretsForBundle(const Bundle& bundle, const Secrets& secrets) {
  TV_CHECK(Signer::Load(bundle, secrets));
  return {};
}

Result<ProofSet> SignProof(std::string_view context, std::span<const std::uint8_t> message,
                           const Bundle& bundle, const Secrets& secrets) {
  const auto signer = TV_TRY(Signer::Load(bundle, secrets));
  return signer->Sign(context, message);
}

// ---- Signer ----------------------------------------------------------------

Result<std::shared_ptr<const Signer>> Signer::Load(const Bundle& bundle, const Secrets& secrets) {
  // Has to come first: the key lookups below are dereferenced without a null test.
  TV_CHECK(bundle.Validate());
  auto ed = TV_TRY(secrets.ValidatedEd25519Signer());
  if (!crypto::ConstantTimeEqual(secrets.certificate_der, bundle.certificate_der)) {
    return errors::Fail(errors::New("secret certificate does not match identity bundle"));
  }
  if (!crypto::ConstantTimeEqual(ed.PublicKey(), bundle.Ed25519Key()->bytes)) {
    return errors::Fail(errors::New("Ed25519 private key does not match identity bundle"));
  }
  // A seed that yields no key and a seed that yields another key get the same error.
  auto mldsa = pqc::mldsa65::KeyGenFromSeed(secrets.mldsa65_seed);
  if (!mldsa || !crypto::ConstantTimeEqual(mldsa->pk, bundle.MLDSA65Key()->bytes)) {
    return errors::Fail(errors::New("ML-DSA-65 private key does not match identity bundle"));
  }
  // The expanded secret key moves into the signer, so Sign need not derive it from the seed again.
  return std::shared_ptr<const Signer>(
      new Signer(bundle, secrets, std::move(ed), std::move(mldsa->sk)));
}

bool Signer::LoadedFrom(const Bundle& bundle, const Secrets& secrets) const {
  // Every secret field is compared, each in constant time, whatever the
  // outcome of the others.
  bool same = secrets.version == secrets_.version;
  // &= evaluates its right side even when same is already false, which && would not do.
  same &= crypto::ConstantTimeEqual(secrets.ed25519, secrets_.ed25519);
  same &= crypto::ConstantTimeEqual(secrets.mldsa65_seed, secrets_.mldsa65_seed);
  same &= crypto::ConstantTimeEqual(secrets.certificate_der, secrets_.certificate_der);
  return same && bundle == bundle_;
}

Result<ProofSet> Signer::Sign(std::string_view context,
                              std::span<const std::uint8_t> message) const {
  if (!LengthsValid(context, message)) return errors::Fail(LengthFault());
  const PublicKey* ed_key = bundle_.Ed25519Key();
  const PublicKey* mldsa_key = bundle_.MLDSA65Key();

  const auto ed_signature = ed25519_.Sign(DomainMessage(context, message));
  auto mldsa_signature = pqc::mldsa65::Sign(mldsa65_, message, codec::AsBytes(context));
  if (!mldsa_signature) {
    return errors::Fail(errors::Wrap("sign ML-DSA-65 proof", mldsa_signature.error()));
  }

  ProofSet proof;
  proof.policy = kProofPolicy;
  proof.context = context;
  // Ed25519 goes first, though VerifyProof accepts either order.
  proof.signatures.push_back({std::string(kAlgorithmEd25519), ed_key->key_id,
                              std::vector<std::uint8_t>(ed_signature.begin(), ed_signature.end())});
  proof.signatures.push_back(
      {std::string(kAlgorithmMLDSA65), mldsa_key->key_id,
       std::vector<std::uint8_t>(mldsa_signature->begin(), mldsa_signature->end())});
  return proof;
}

Result<void> VerifyProof(const ProofSet& proof, std::string_view context, const Bundle& bundle,
                         std::span<const std::uint8_t> message) {
  if (!LengthsValid(context, message)) return errors::Fail(LengthFault());
  if (auto ok = bundle.Validate(); !ok) {
    return errors::Fail(errors::Wrap("invalid proof identity", ok.error()));
  }
  // The proof's own context is only compared here; the signature checks below use the caller's.
  if (proof.policy != kProofPolicy || proof.context != context || proof.signatures.size() != 2) {
    return errors::Fail(errors::New("proof does not satisfy dual-required policy"));
  }
  const PublicKey* ed_key = bundle.Ed25519Key();
  const PublicKey* mldsa_key = bundle.MLDSA65Key();
  bool seen_ed = false;
  bool seen_mldsa = false;
  // With exactly two entries, repeats refused and unknown algorithms refused, finishing the loop
  // means that one of each verified. That is why the flags need no test afterwards.
  for (const auto& sig : proof.signatures) {
    if (sig.algorithm == kAlgorithmEd25519) {
      // Duplicate, key id and length are tested before the signature, so a mismatch there skips
      // the costly step.
      if (seen_ed || sig.key_id != ed_key->key_id || sig.bytes.size() != kEd25519SignatureSize ||
          !crypto::Ed25519Verify(ed_key->bytes, DomainMessage(context, message), sig.bytes)) {
        return errors::Fail(errors::New("invalid Ed25519 proof"));
      }
      seen_ed = true;
    } else if (sig.algorithm == kAlgorithmMLDSA65) {
      if (seen_mldsa || sig.key_id != mldsa_key->key_id ||
          sig.bytes.size() != kMLDSA65SignatureSize ||
          !detail::MLDSA65Verify(mldsa_key->bytes, message, context, sig.bytes)) {
        return errors::Fail(errors::New("invalid ML-DSA-65 proof"));
      }
      seen_mldsa = true;
    } else {
      return errors::Fail(
          errors::Errorf("unsupported proof algorithm {}", errors::Quote(sig.algorithm)));
    }
  }
  return {};
}

}  // namespace tarnvex::identity
