/*
 * Creates, checks and serialises endpoint identities. Generate fills the bundle fields, hashes
 * them into the core digest, places that digest in a self-signed certificate and then runs the
 * same Validate that decoding uses. The certificate has to come last: the core digest leaves it
 * out, while the full digest and the fingerprint include it. Secrets follow a parallel path, in
 * which encoding and decoding both pass through Validate, and that rebuilds the Ed25519 key from
 * its seed to compare it with the stored record.
 */
#include "internal/identity/bundle.h"

#include <algorithm>
#include <array>

#include "internal/codec/encoding.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/random.h"
#include "internal/identity/certificate.h"
#include "internal/identity/mldsa.h"

namespace tarnvex::identity {
namespace {

// The bundle without its certificate; it exists only for the core digest.
struct BundleCore {
  // CoreDigest initialises this aggregate by position, so the member order must match the list
  // there. Swapping two neighbouring strings would still compile but would change the digest.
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

  // These entries repeat fields 1 to 10 of Bundle and omit the certificate, field 11. Changing
  // what is encoded here changes the core digest, and certificates issued earlier would then fail
  // Validate.
  static codec::FieldList Fields() {
    return {codec::Field<&BundleCore::version>("version", 1).NoJSON(),
            codec::Field<&BundleCore::subject_id>("subject_id", 2).NoJSON(),
            codec::Field<&BundleCore::role>("role", 3).NoJSON(),
            codec::Field<&BundleCore::namespace_>("namespace", 4).NoJSON(),
            codec::Field<&BundleCore::device_instance_id>("device_instance_id", 5).NoJSON(),
            codec::Field<&BundleCore::keyset_id>("keyset_id", 6).NoJSON(),
            codec::Field<&BundleCore::keyset_epoch>("keyset_epoch", 7).NoJSON(),
            codec::Field<&BundleCore::not_before_unix>("not_before_unix", 8).NoJSON(),
            codec::Field<&BundleCore::not_after_unix>("not_after_unix", 9).NoJSON(),
            codec::Field<&BundleCore::keys>("keys", 10).NoJSON()};
  }
};

// Hashes the parts with one zero byte between neighbours, so where a part ends affects the result:
// "ab", "c" feeds 61 62 00 63, while "a", "bc" feeds 61 00 62 63. An empty part still gets its
// separator. Key identifiers and server names both depend on this layout.
crypto::Sha256Digest HashParts(std::initializer_list<std::span<const std::uint8_t>> parts) {
  crypto::Sha256Hasher h;
  static constexpr std::uint8_t kZero[1] = {0};
  bool first = true;
  for (auto p : parts) {
    if (!first) h.Update(kZero);
    first = false;
    h.Update(p);
  }
  return h.Final();
}

// Family, algorithm and purpose must all match, and the first such key wins. The result points
// into b.keys, so it is valid only while that vector is unchanged; null means no match.
const PublicKey* FindKey(const Bundle& b, std::string_view family, std::string_view algorithm) {
  for (const auto& k : b.keys) {
    if (k.family == family && k.algorithm == algorithm && k.purpose == kPurposeIdentitySigning) {
      return &k;
    }
  }
  return nullptr;
}

// Accepts null, so a FindKey result can be passed straight in. The key identifier is recomputed
// from the bytes, which means a stored identifier that belongs to other bytes or another algorithm
// is refused.
bool KeyValid(const PublicKey* k, std::string_view algorithm, std::size_t size) {
  return k != nullptr && k->bytes.size() == size && k->key_id == KeyID(algorithm, k->bytes);
}

Error SelfSignFault(std::string_view cause) {
  return errors::Wrap("endpoint certificate is not correctly self-signed",
                      errors::New(std::string(cause)));
}

}  // namespace

// ---- Keys and names --------------------------------------------------------

std::string KeyID(std::string_view algorithm, std::span<const std::uint8_t> public_key) {
  // The leading label keeps these hashes apart from other uses of HashParts, and including the
  // algorithm gives equal bytes under two algorithms different identifiers. Sixteen of the 32
  // digest bytes are kept, giving 32 hex digits.
  auto d = HashParts({codec::AsBytes("trevlon/key-id/v1"), codec::AsBytes(algorithm), public_key});
  return codec::HexEncode(std::span(d).first(16));
}

std::string EndpointServerName(const Bundle& bundle) {
  // The keyset and namespace are not hashed, so new keys for the same subject, role and device
  // keep the same name. For the role "agent" the result is 24 hex digits followed by
  // ".agent.tarnvex.invalid".
  auto d = HashParts({codec::AsBytes(bundle.subject_id), codec::AsBytes(bundle.role),
                      codec::AsBytes(bundle.device_instance_id)});
  std::string name = codec::HexEncode(std::span(d).first(12));
  name += '.';
  name += bundle.role;
  name += kEndpointNameSuffix;
  return name;
}

bool ValidHex(std::string_view text, std::size_t n) {
  // Upper-case digits are refused, so a value has one accepted spelling. With n = 16 the text must
  // have 32 characters; with n = 0 only empty text passes.
  if (text.size() != 2 * n) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> RandomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // A failing random source is returned as an error here, before the zero-initialised buffer could
  // be encoded as an identifier.
  TV_CHECK(crypto::RandomBytes(b));
  return codec::HexEncode(b);
}

// ---- Bundle ----------------------------------------------------------------

const PublicKey* Bundle::Ed25519Key() const {
  return FindKey(*this, kFamilyClassical, kAlgorithmEd25519);
}

const PublicKey* Bundle::MLDSA65Key() const {
  return FindKey(*this, kFamilyPostQuantum, kAlgorithmMLDSA65);
}

Result<crypto::Sha256Digest> Bundle::Digest() const {
  // The certificate is part of this encoding, so issuing a different certificate for the same keys
  // changes the digest and the fingerprint.
  auto encoded = TV_TRY(codec::Marshal(*this));
  return crypto::Sha256(encoded);
}

Result<crypto::Sha256Digest> Bundle::CoreDigest() const {
  BundleCore core{
      version,      subject_id,      role,           namespace_, device_instance_id, keyset_id,
      keyset_epoch, not_before_unix, not_after_unix, keys};
  auto encoded = TV_TRY(codec::Marshal(core));
  return crypto::Sha256(encoded);
}

Result<std::vector<std::uint8_t>> EncodeBundle(const Bundle& bundle) {
  return codec::Marshal(bundle);
}

std::string BundleFingerprint(const Bundle& bundle) {
  auto d = bundle.Digest();
  if (!d) return std::string(64, '0');
  return codec::HexEncode(*d);
}

// Checks run from plain field rules to certificate parsing, and later ones rely on earlier ones:
// the Ed25519 pointer is known to be non-null by the time the certificate key is compared with it.
Result<void> Bundle::Validate(const codec::Time& at) const {
  if (version != kBundleVersion) {
    return errors::Fail(errors::Errorf("unsupported identity bundle version {}", version));
  }
  if (role != kRoleAdmin && role != kRoleAgent) {
    return errors::Fail(errors::Errorf("invalid identity role {}", errors::Quote(role)));
  }
  // Lengths count bytes, not characters; both strings must be 1 to 128 bytes long.
  if (subject_id.empty() || subject_id.size() > kMaxSubjectLength || namespace_.empty() ||
      namespace_.size() > kMaxSubjectLength) {
    return errors::Fail(errors::New("invalid subject or namespace length"));
  }
  if (device_instance_id.empty() || keyset_id.empty() || keyset_epoch == 0) {
    return errors::Fail(errors::New("missing device instance or keyset identity"));
  }
  // Together with the two lookups below, a count of exactly two means one key of each kind, in
  // either order, with no room for a duplicate or an extra key.
  if (keys.size() != 2) {
    return errors::Fail(errors::Errorf(
        "identity bundle must contain exactly two identity keys, got {}", keys.size()));
  }
  const PublicKey* ed = Ed25519Key();
  if (!KeyValid(ed, kAlgorithmEd25519, kEd25519PublicKeySize)) {
    return errors::Fail(errors::New("invalid Ed25519 identity key"));
  }
  if (!KeyValid(MLDSA65Key(), kAlgorithmMLDSA65, kMLDSA65PublicKeySize)) {
    return errors::Fail(errors::New("invalid ML-DSA-65 identity key"));
  }
  if (not_before_unix >= not_after_unix) {
    return errors::Fail(errors::New("invalid identity validity interval"));
  }
  // The window includes its start and excludes its end: with 100 to 200, time 199 passes and 200
  // fails.
  if (!at.IsZero()) {
    const std::int64_t t = at.Unix();
    if (t < not_before_unix || t >= not_after_unix) {
      return errors::Fail(errors::New("identity bundle is outside its validity interval"));
    }
  }
  auto cert = ParseCertificate(certificate_der);
  if (!cert) return errors::Fail(errors::Wrap("parse endpoint certificate", cert.error()));
  if (!cert->basic_constraints_ca)
    return errors::Fail(SelfSignFault("certificate is not a certificate authority"));
  // A certificate without the key usage extension is accepted; if the extension is present, it
  // must permit certificate signing.
  if (cert->key_usage_present && !cert->key_usage_cert_sign) {
    return errors::Fail(SelfSignFault("certificate key usage does not permit certificate signing"));
  }
  if (!cert->self_signature_valid) return errors::Fail(SelfSignFault(cert->self_signature_error));
  // A valid self-signature shows only that the certificate matches its own key. This comparison
  // ties that key to the one the bundle lists.
  if (!cert->public_key_is_ed25519 || cert->public_key != ed->bytes) {
    return errors::Fail(
        errors::New("endpoint certificate public key does not match bundle Ed25519 key"));
  }
  // The digest is recomputed from the current fields, so altering a field outside the certificate
  // after issue makes the comparison below fail.
  auto core = TV_TRY(CoreDigest());
  if (cert->core_digest_extensions > 1) {
    return errors::Fail(errors::New("duplicate bundle digest certificate extension"));
  }
  if (cert->core_digest_extensions == 0 ||
      !std::equal(core.begin(), core.end(), cert->core_digest.begin(), cert->core_digest.end())) {
    return errors::Fail(
        errors::New("endpoint certificate is not bound to the complete identity core"));
  }
  // The size test comes before the index and also refuses additional DNS names, leaving the
  // derived server name as the single one.
  if (cert->common_name != subject_id || cert->dns_names.size() != 1 ||
      cert->dns_names[0] != EndpointServerName(*this)) {
    return errors::Fail(errors::New("endpoint certificate subject does not match identity bundle"));
  }
  return {};
}

Result<Bundle> DecodeBundle(std::span<const std::uint8_t> data, const codec::Time& at) {
  Bundle b;
  TV_CHECK(codec::Unmarshal(data, b));
  TV_CHECK(b.Validate(at));
  return b;
}

// ---- Secrets ---------------------------------------------------------------

Secrets& Secrets::operator=(const Secrets& o) {
  // Without the self-assignment test, Wipe would erase the source before it is copied. Wiping
  // first overwrites the old keys instead of leaving them to be replaced.
  if (this != &o) {
    Wipe();
    version = o.version;
    ed25519 = o.ed25519;
    mldsa65_seed = o.mldsa65_seed;
    certificate_der = o.certificate_der;
  }
  return *this;
}

Secrets& Secrets::operator=(Secrets&& o) noexcept {
  if (this != &o) {
    Wipe();
    version = o.version;
    ed25519 = std::move(o.ed25519);
    mldsa65_seed = std::move(o.mldsa65_seed);
    certificate_der = std::move(o.certificate_der);
    // Wiping the source also resets its version, so a moved-from record is empty and fails
    // Validate.
    o.Wipe();
  }
  return *this;
}

Secrets::~Secrets() {
  Wipe();
}

void Secrets::Wipe() {
  // The keys are overwritten while the buffers still have their length; after clear there would be
  // no elements left to overwrite. The certificate is public and is just cleared.
  crypto::Wipe(ed25519);
  crypto::Wipe(mldsa65_seed);
  ed25519.clear();
  mldsa65_seed.clear();
  certificate_der.clear();
  version = 0;
}

Result<void> Secrets::Validate() const {
  // The derived key is discarded; callers that need it use ValidatedEd25519Signer directly and
  // avoid deriving it twice.
  TV_CHECK(ValidatedEd25519Signer());
  return {};
}

Result<crypto::Ed25519PrivateKey> Secrets::ValidatedEd25519Signer() const {
  if (version != kSecretsVersion || ed25519.size() != kEd25519PrivateKeySize ||
      mldsa65_seed.size() != kMLDSA65SeedSize || certificate_der.empty()) {
    return errors::Fail(errors::New("invalid or incomplete dual identity secret record"));
  }
  // The public key is derived anew from the stored seed, and seed plus public key are compared
  // with all 64 stored bytes. A record whose public half belongs to another seed is therefore
  // refused. A failed derivation leaves same false and gives the same error.
  auto key = Ed25519Signer();
  bool same = false;
  if (key) {
    crypto::SecretArray<kEd25519PrivateKeySize> full;
    std::copy(key->Seed().data(), key->Seed().data() + crypto::kEd25519SeedSize, full.data());
    std::copy(key->PublicKey().begin(), key->PublicKey().end(),
              full.data() + crypto::kEd25519SeedSize);
    same = crypto::ConstantTimeEqual(full.span(), ed25519);
  }
  if (!same) return errors::Fail(errors::New("Ed25519 secret record is internally inconsistent"));
  return std::move(*key);
}

Result<crypto::Ed25519PrivateKey> Secrets::Ed25519Signer() const {
  // The size must be checked before first() takes the seed, since a shorter span would be
  // undefined behaviour. The version and the stored public half are left to
  // ValidatedEd25519Signer.
  if (ed25519.size() != kEd25519PrivateKeySize) {
    return errors::Fail(errors::New("invalid or incomplete dual identity secret record"));
  }
  return crypto::Ed25519PrivateKey::FromSeed(std::span(ed25519).first(crypto::kEd25519SeedSize));
}

Result<crypto::SecretBuffer> EncodeSecrets(const Secrets& secrets) {
  TV_CHECK(secrets.Validate());
  // Encoded in memory for secrets with room for any record: the keys never
  // pass through ordinary memory, and the room is wiped when given back.
  crypto::SecretBuffer room(codec::kMaxDocument);
  codec::CBORWriter w(room.span());
  codec::Value<Secrets>::WriteCBOR(w, secrets);
  // The writer records a failure instead of returning it, so it has to be checked before the size
  // and the written bytes are used.
  if (w.Failure()) return errors::Fail(errors::Wrap("encode canonical CBOR", *w.Failure()));
  if (w.Size() > codec::kMaxDocument) {
    return errors::Fail(
        errors::Errorf("encoded document is {} bytes, maximum is {}", w.Size(), codec::kMaxDocument));
  }
  return crypto::SecretBuffer(w.Written());
}

Result<Secrets> DecodeSecrets(std::span<const std::uint8_t> data) {
  // On either early return the destructor of s wipes whatever key material had already been
  // decoded.
  Secrets s;
  TV_CHECK(codec::Unmarshal(data, s));
  TV_CHECK(s.Validate());
  return s;
}

// ---- Generate --------------------------------------------------------------

Result<GeneratedIdentity> Generate(std::string_view subject, std::string_view role,
                                   std::string_view ns, std::chrono::nanoseconds validity,
                                   codec::Time now) {
  // The time must be set before the final Validate as well, because a zero time there would skip
  // the validity-window rule.
  if (now.IsZero()) now = codec::Time::Now();

  auto device = RandomHex(16);
  if (!device) return errors::Fail(errors::Wrap("generate random id", device.error()));
  auto keyset = RandomHex(16);
  if (!keyset) return errors::Fail(errors::Wrap("generate random id", keyset.error()));

  auto ed = crypto::Ed25519PrivateKey::Generate();
  if (!ed) return errors::Fail(errors::Wrap("generate Ed25519 key", ed.error()));
  crypto::SecretArray<kMLDSA65SeedSize> seed;
  auto seeded = crypto::RandomBytes(seed.span());
  if (!seeded) return errors::Fail(errors::Wrap("generate ML-DSA-65 key", seeded.error()));
  // The public key is derived from the seed, so storing the 32-byte seed is enough to recreate the
  // key pair later.
  auto mldsa_public = detail::MLDSA65PublicKey(seed);
  if (!mldsa_public)
    return errors::Fail(errors::Wrap("generate ML-DSA-65 key", mldsa_public.error()));

  // Only zero selects the default. A negative duration is kept, and the final Validate refuses it
  // because the end is not after now.
  if (validity == std::chrono::nanoseconds::zero()) validity = kDefaultValidity;

  GeneratedIdentity out;
  Bundle& b = out.bundle;
  b.version = kBundleVersion;
  b.subject_id = subject;
  b.role = role;
  b.namespace_ = ns;
  b.device_instance_id = std::move(*device);
  b.keyset_id = std::move(*keyset);
  b.keyset_epoch = 1;
  // Starting five minutes early lets a peer whose clock runs slightly behind accept the new
  // identity. With now at 1000 and the default validity, the window is 700 to 31537000.
  b.not_before_unix = now.Add(-std::chrono::minutes(5)).Unix();
  b.not_after_unix = now.Add(validity).Unix();
  const auto& ed_public = ed->PublicKey();
  b.keys.push_back({std::string(kFamilyClassical), std::string(kAlgorithmEd25519),
                    std::string(kPurposeIdentitySigning), KeyID(kAlgorithmEd25519, ed_public),
                    std::vector<std::uint8_t>(ed_public.begin(), ed_public.end())});
  // Braced initialisers are evaluated left to right, so KeyID reads the public key before the last
  // element moves it away.
  b.keys.push_back({std::string(kFamilyPostQuantum), std::string(kAlgorithmMLDSA65),
                    std::string(kPurposeIdentitySigning), KeyID(kAlgorithmMLDSA65, *mldsa_public),
                    std::move(*mldsa_public)});

  // All ten core fields must be final here; changing one afterwards would break its binding to the
  // certificate.
  auto core = TV_TRY(b.CoreDigest());

  CertificateTemplate t;
  auto serial = crypto::RandomBytes(t.serial);
  if (!serial) return errors::Fail(errors::Wrap("generate certificate serial", serial.error()));
  // Validate compares the common name, DNS name and core digest with the bundle, so they are taken
  // from the bundle and not from the arguments.
  t.common_name = b.subject_id;
  t.not_before_unix = b.not_before_unix;
  t.not_after_unix = b.not_after_unix;
  t.dns_name = EndpointServerName(b);
  t.core_digest = core;
  auto der = CreateEndpointCertificate(t, *ed);
  if (!der) return errors::Fail(errors::Wrap("create endpoint certificate", der.error()));
  b.certificate_der = std::move(*der);

  // The arguments are not checked earlier, so an unknown role or an overlong subject is reported
  // here, before the secret record is filled.
  if (auto ok = b.Validate(now); !ok) {
    return errors::Fail(errors::Wrap("generated identity is invalid", ok.error()));
  }

  Secrets& s = out.secrets;
  s.version = kSecretsVersion;
  s.ed25519.reserve(kEd25519PrivateKeySize);  // no reallocation leaves a copy behind
  // The layout is seed first, then public key, as ValidatedEd25519Signer expects when it rebuilds
  // the 64 bytes.
  s.ed25519.assign(ed->Seed().data(), ed->Seed().data() + crypto::kEd25519SeedSize);
  s.ed25519.insert(s.ed25519.end(), ed_public.begin(), ed_public.end());
  s.mldsa65_seed.assign(seed.data(), seed.data() + kMLDSA65SeedSize);
  s.certificate_der = b.certificate_der;
  return out;
}

}  // namespace tarnvex::identity
