// An endpoint's private keys ready for signing: the secrets are checked
// against the bundle once, when the signer is loaded, and the key objects
// derived from them are kept for the signer's life and wiped with it.
//
//   auto signer = identity::Signer::Load(bundle, secrets);   // checks once
//   if (!signer) return ...;
//   auto proof = (*signer)->Sign("tarnvex/...", message);    // no re-derivation
//
// A signer is immutable after Load and may sign from several threads at once.
// Whoever is handed a signer together with a bundle and secrets asks
// LoadedFrom before trusting it for them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "internal/crypto/ed25519.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/pqc/mldsa65.h"

namespace tarnvex::identity {

class Signer {
 public:
  // The same checks and faults as ValidateSecretsForBundle.
  static Result<std::shared_ptr<const Signer>> Load(const Bundle& bundle, const Secrets& secrets);

  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  const Bundle& bundle() const { return bundle_; }
  const Secrets& secrets() const { return secrets_; }
  const crypto::Ed25519PrivateKey& ed25519() const { return ed25519_; }

  // True exactly when this signer was loaded from a bundle equal to `bundle`
  // and secrets byte for byte equal to `secrets` (compared in constant time).
  bool LoadedFrom(const Bundle& bundle, const Secrets& secrets) const;

  // A dual proof of `message` under `context` (see SignProof).
  Result<ProofSet> Sign(std::string_view context, std::span<const std::uint8_t> message) const;

 private:
  Signer(Bundle bundle, Secrets secrets, crypto::Ed25519PrivateKey ed25519,
         pqc::mldsa65::PrivateKey mldsa65)
      : bundle_(std::move(bundle)),
        secrets_(std::move(secrets)),
        ed25519_(std::move(ed25519)),
        mldsa65_(std::move(mldsa65)) {}

  Bundle bundle_;
  Secrets secrets_;                    // wiped by its destructor
  crypto::Ed25519PrivateKey ed25519_;  // seed wiped, key object freed
  pqc::mldsa65::PrivateKey mldsa65_;   // wiped by its destructor
};

}  // namespace tarnvex::identity
