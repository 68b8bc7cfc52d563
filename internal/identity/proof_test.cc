/*
 * Exercises proofs from single signatures up to signed records, with Alice as the usual signer and
 * Bob as the other identity. Faults are driven by tables: a row changes a fresh copy of valid
 * input, and the exact error text shows which check refused it. A Python script then signs and
 * verifies the same messages, so that both halves are tested against another implementation. The
 * record tests at the end show that the signature covers the canonical encoding of the decoded
 * fields, not the bytes as received.
 */
#include "internal/identity/proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/codec/json.h"
#include "internal/crypto/ed25519.h"
#include "internal/identity/signer.h"
#include "internal/identity/testutil.h"

namespace tarnvex::identity {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Message;

using namespace std::string_literals;

constexpr std::string_view kContext = "solvenor/vpn/connection-offer/v1";

// Signs as Alice. On failure it records the error and returns the empty proof, so the caller's own
// checks fail in turn without dereferencing a missing result.
ProofSet Sign(std::string_view message, std::string_view context = kContext) {
  auto proof = SignProof(context, message, Alice().bundle, Alice().secrets);
  EXPECT_TRUE(proof) << proof.error().Message();
  return proof ? *proof : ProofSet{};
}

TEST(Proof, SignAndVerify) {
  const std::string message = "hello, dual world";
  ProofSet proof = Sign(message);
  EXPECT_EQ(proof.policy, "classical+pqc-required");
  EXPECT_EQ(proof.context, kContext);
  ASSERT_EQ(proof.signatures.size(), 2u);
  EXPECT_EQ(proof.signatures[0].algorithm, "Ed25519");
  EXPECT_EQ(proof.signatures[0].key_id, Alice().bundle.keys[0].key_id);
  EXPECT_EQ(proof.signatures[0].bytes.size(), 64u);
  EXPECT_EQ(proof.signatures[1].algorithm, "ML-DSA-65");
  EXPECT_EQ(proof.signatures[1].key_id, Alice().bundle.keys[1].key_id);
  EXPECT_EQ(proof.signatures[1].bytes.size(), 3309u);
  EXPECT_EQ(Message(VerifyProof(proof, kContext, Alice().bundle, message)), "ok");

  // Hedged: a second proof differs in its ML-DSA-65 half only.
  ProofSet again = Sign(message);
  // Ed25519 signatures are deterministic, so the same key and message must give identical bytes.
  EXPECT_EQ(again.signatures[0], proof.signatures[0]);
  EXPECT_NE(again.signatures[1].bytes, proof.signatures[1].bytes);

  // An expired signer still verifies: the window is the caller's concern.
  auto old =
      Generate("old", "admin", "n", std::chrono::hours(1), codec::Time::FromUnix(1'000'000'000));
  // The identity was generated for one hour at Unix time 1'000'000'000, in September 2001, so its
  // window closed long ago.
  ASSERT_TRUE(old);
  auto old_proof = SignProof(kContext, message, old->bundle, old->secrets);
  ASSERT_TRUE(old_proof) << old_proof.error().Message();
  EXPECT_EQ(Message(VerifyProof(*old_proof, kContext, old->bundle, message)), "ok");
}

// The expected strings follow the order of checks in VerifyProof: lengths, then the signer bundle,
// then policy, context and count, then the signatures in the order they are listed. An input with
// several faults reports the first one met.
TEST(Proof, VerifyFaults) {
  const std::string message = "statement";
  const ProofSet good = Sign(message);
  const Bundle& alice = Alice().bundle;
  // Makes a genuine signature with Alice's key over bytes of the caller's choice. The first 32
  // bytes of the stored Ed25519 secret are the seed.
  auto ed_over = [&](std::span<const std::uint8_t> signed_bytes) {
    auto key = crypto::Ed25519PrivateKey::FromSeed(std::span(Alice().secrets.ed25519).first(32));
    auto s = key->Sign(signed_bytes);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // mutate receives the proof, the signer bundle, the expected context and the message, in that
  // order; want is "ok" or the full error text.
  struct Case {
    const char* name;
    std::function<void(ProofSet&, Bundle&, std::string&, std::string&)> mutate;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ML-DSA-65 first",
       [](ProofSet& p, Bundle&, std::string&, std::string&) {
         // The order of the two halves carries no meaning, so a swapped proof still holds.
         std::swap(p.signatures[0], p.signatures[1]);
       },
       "ok"},
      {"other expected context",
       [](ProofSet&, Bundle&, std::string& ctx, std::string&) {
         // Changes what the verifier expects while the proof still names v1, so the comparison of
         // contexts refuses it before any signature is looked at.
         ctx = "solvenor/vpn/connection-offer/v2";
       },
       "proof does not satisfy dual-required policy"},
      {"other policy",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.policy = "classical"; },
       "proof does not satisfy dual-required policy"},
      {"one signature",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures.pop_back(); },
       "proof does not satisfy dual-required policy"},
      {"three signatures",
       [](ProofSet& p, Bundle&, std::string&, std::string&) {
         // The count is tested before the loop, so this repeat is a policy fault. The next two
         // rows keep the count at two and so reach the duplicate check of each algorithm.
         p.signatures.push_back(p.signatures[0]);
       },
       "proof does not satisfy dual-required policy"},
      {"two Ed25519",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures[1] = p.signatures[0]; },
       "invalid Ed25519 proof"},
      {"two ML-DSA-65",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures[0] = p.signatures[1]; },
       "invalid ML-DSA-65 proof"},
      {"Ed25519 key id",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures[0].key_id[0] ^= 1; },
       "invalid Ed25519 proof"},
      {"Ed25519 length",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures[0].bytes.push_back(0); },
       "invalid Ed25519 proof"},
      {"Ed25519 over the bare message",
       [&](ProofSet& p, Bundle&, std::string&, std::string& msg) {
         // Key, key id and length are all right here; what is missing is the domain prefix and the
         // context, so the signature covers other bytes than DomainMessage gives.
         p.signatures[0].bytes = ed_over(codec::AsBytes(msg));
       },
       "invalid Ed25519 proof"},
      {"ML-DSA-65 under another context",
       [&](ProofSet& p, Bundle&, std::string&, std::string& msg) {
         // Takes over just the ML-DSA-65 half from a proof made under another context. The Ed25519
         // half stays valid and passes first, which shows that the second half binds the context
         // by itself.
         p.signatures[1] = Sign(msg, "solvenor/policy-release/v1").signatures[1];
       },
       "invalid ML-DSA-65 proof"},
      {"ML-DSA-65 key id",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures[1].key_id[0] ^= 1; },
       "invalid ML-DSA-65 proof"},
      {"ML-DSA-65 length",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures[1].bytes.pop_back(); },
       "invalid ML-DSA-65 proof"},
      {"ML-DSA-65 flipped bit",
       [](ProofSet& p, Bundle&, std::string&, std::string&) { p.signatures[1].bytes[100] ^= 1; },
       "invalid ML-DSA-65 proof"},
      {"other message", [](ProofSet&, Bundle&, std::string&, std::string& msg) { msg[0] ^= 1; },
       "invalid Ed25519 proof"},
      {"other signer", [](ProofSet&, Bundle& b, std::string&, std::string&) { b = Bob().bundle; },
       "invalid Ed25519 proof"},
      {"unknown algorithm",
       [](ProofSet& p, Bundle&, std::string&, std::string&) {
         // The Ed25519 entry passes and the loop then meets the unknown name. The tab shows that
         // the name is quoted with escapes in the error text.
         p.signatures[1].algorithm = "RSA\t";
       },
       R"(unsupported proof algorithm "RSA\t")"},
      {"invalid signer",
       [](ProofSet&, Bundle& b, std::string&, std::string&) { b.keyset_epoch = 0; },
       "invalid proof identity: missing device instance or keyset identity"},
      {"empty message", [](ProofSet&, Bundle&, std::string&, std::string& msg) { msg.clear(); },
       "invalid proof context or message length"},
      {"empty context", [](ProofSet&, Bundle&, std::string& ctx, std::string&) { ctx.clear(); },
       "invalid proof context or message length"},
      {"context of 129 bytes",
       [](ProofSet&, Bundle&, std::string& ctx, std::string&) { ctx.assign(129, 'c'); },
       "invalid proof context or message length"},
      {"message of 32769 bytes",
       [](ProofSet&, Bundle&, std::string&, std::string& msg) { msg.assign(32769, 'm'); },
       "invalid proof context or message length"},
  };
  // Each row works on new copies, so a mutation cannot carry over into the next row.
  for (const auto& c : cases) {
    ProofSet p = good;
    Bundle b = alice;
    std::string ctx(kContext);
    std::string msg = message;
    c.mutate(p, b, ctx, msg);
    EXPECT_EQ(Message(VerifyProof(p, ctx, b, msg)), c.want) << c.name;
  }
}

// Tests both limits at their last accepted value and one byte beyond. Signing must refuse what
// verification would refuse, and with the same text.
TEST(Proof, SignLimitsAndWrongSecrets) {
  const std::string big(32768, 'x');
  ProofSet proof = Sign(big);
  EXPECT_EQ(Message(VerifyProof(proof, kContext, Alice().bundle, big)), "ok");
  const std::string context128(128, 'c');
  // Here the message is tiny, so the 128-byte context alone is what is tested.
  EXPECT_EQ(Message(VerifyProof(Sign("m", context128), context128, Alice().bundle, "m")), "ok");

  const auto& a = Alice();
  // 32768 + 1 bytes. The identity loads without fault first, so the error comes from the length
  // check in Signer::Sign.
  EXPECT_EQ(Message(SignProof(kContext, big + "x", a.bundle, a.secrets)),
            "invalid proof context or message length");
  EXPECT_EQ(Message(SignProof(kContext, "", a.bundle, a.secrets)),
            "invalid proof context or message length");
  EXPECT_EQ(Message(SignProof(std::string(129, 'c'), "m", a.bundle, a.secrets)),
            "invalid proof context or message length");
  // Secrets of another identity are refused before anything is signed.
  EXPECT_EQ(Message(SignProof(kContext, "m", a.bundle, Bob().secrets)),
            "secret certificate does not match identity bundle");
}

// The rows for mismatched secrets swap in one part of Bob's at a time. Each part is well formed in
// itself, and the earlier comparisons still match, so the error names exactly the half that
// differs.
TEST(Proof, ValidateSecretsForBundle) {
  const auto& a = Alice();
  const auto& b = Bob();
  struct Case {
    const char* name;
    std::function<void(Bundle&, Secrets&)> mutate;
    const char* want;
  } cases[] = {
      {"matching", [](Bundle&, Secrets&) {}, "ok"},
      {"expired bundle",
       [](Bundle& bundle, Secrets&) { ASSERT_LT(bundle.not_before_unix, 2'000'000'000); }, "ok"},
      {"invalid bundle", [](Bundle& bundle, Secrets&) { bundle.version = 0; },
       "unsupported identity bundle version 0"},
      {"invalid secrets", [](Bundle&, Secrets& s) { s.version = 0; },
       "invalid or incomplete dual identity secret record"},
      {"other certificate",
       [&](Bundle&, Secrets& s) { s.certificate_der = b.secrets.certificate_der; },
       "secret certificate does not match identity bundle"},
      {"other Ed25519 key", [&](Bundle&, Secrets& s) { s.ed25519 = b.secrets.ed25519; },
       "Ed25519 private key does not match identity bundle"},
      {"other ML-DSA-65 seed",
       [&](Bundle&, Secrets& s) { s.mldsa65_seed = b.secrets.mldsa65_seed; },
       "ML-DSA-65 private key does not match identity bundle"},
  };
  // The bundle and secrets are copied per row because Alice's identity is shared with the other
  // tests.
  for (const auto& c : cases) {
    Bundle bundle = a.bundle;
    Secrets secrets = a.secrets;
    c.mutate(bundle, secrets);
    EXPECT_EQ(Message(ValidateSecretsForBundle(bundle, secrets)), c.want) << c.name;
  }
}

// Covers a signer that is loaded once and used again: its proofs verify as those of SignProof do,
// it keeps the length limits, and it can tell whether given inputs are the ones it was loaded
// from.
TEST(Signer, SignsLikeSignProofAndBindsToExactlyItsInputs) {
  const auto& a = Alice();
  auto signer = Signer::Load(a.bundle, a.secrets);
  ASSERT_TRUE(signer) << Message(signer);
  // Load returns a result that holds a shared pointer, hence the dereference before the arrow.
  auto proof = (*signer)->Sign(kContext, codec::AsBytes("m"));
  ASSERT_TRUE(proof) << Message(proof);
  EXPECT_EQ(Message(VerifyProof(*proof, kContext, a.bundle, "m")), "ok");
  EXPECT_EQ(Message((*signer)->Sign(kContext, codec::AsBytes(""))),
            "invalid proof context or message length");
  EXPECT_EQ(Message(Signer::Load(a.bundle, Bob().secrets)),
            "secret certificate does not match identity bundle");

  // LoadedFrom compares and does not validate, so malformed inputs, such as a certificate one byte
  // short or an altered secrets version, simply give false instead of an error.
  struct Case {
    const char* name;
    std::function<void(Bundle&, Secrets&)> mutate;
    bool want;
  } cases[] = {
      {"the same", [](Bundle&, Secrets&) {}, true},
      {"last Ed25519 byte", [](Bundle&, Secrets& s) { s.ed25519.back() ^= 1; }, false},
      {"first ML-DSA-65 seed byte", [](Bundle&, Secrets& s) { s.mldsa65_seed[0] ^= 1; }, false},
      {"secret certificate", [](Bundle&, Secrets& s) { s.certificate_der.pop_back(); }, false},
      {"secrets version", [](Bundle&, Secrets& s) { s.version = 2; }, false},
      {"bundle subject", [](Bundle& b, Secrets&) { b.subject_id += "x"; }, false},
      {"bundle validity", [](Bundle& b, Secrets&) { b.not_after_unix -= 1; }, false},
      {"other identity", [](Bundle& b, Secrets& s) { b = Bob().bundle; s = Bob().secrets; }, false},
  };
  for (const auto& c : cases) {
    Bundle bundle = a.bundle;
    Secrets secrets = a.secrets;
    c.mutate(bundle, secrets);
    // One signer serves the whole table, as comparing does not change it.
    EXPECT_EQ((*signer)->LoadedFrom(bundle, secrets), c.want) << c.name;
  }
}

// ---- Cross-checks with an independent implementation -----------------------

codec::JSONValue B64(std::span<const std::uint8_t> b) {
  return codec::JSONValue(codec::Base64Encode(b));
}

// Works in both directions: the script checks our proof, then signs with our seeds and we check
// the result. Agreement therefore covers key derivation, the Ed25519 message layout and the
// ML-DSA-65 context.
TEST(Proof, CrossVerifiesWithPython) {
  if (!testing::HavePythonCryptography())
    GTEST_SKIP() << "python3 with cryptography is not installed";
  const auto& a = Alice();
  // The s suffix makes the literal a std::string with its full length; built from a plain literal,
  // the string would stop at the zero byte in the middle.
  const std::string message = "cross <check> & \xe2\x80\xa8 \x00 end"s;
  ProofSet proof = Sign(message);

  // Ours verifies there.
  codec::JSONValue req;
  // Binary values travel as base64, since the message holds a zero byte; the context is plain
  // ASCII and goes as it is.
  req["ed_public"] = B64(a.bundle.keys[0].bytes);
  req["mldsa_public"] = B64(a.bundle.keys[1].bytes);
  req["context"] = std::string(kContext);
  req["message"] = B64(codec::AsBytes(message));
  req["ed_signature"] = B64(proof.signatures[0].bytes);
  req["mldsa_signature"] = B64(proof.signatures[1].bytes);
  auto verified = testing::RunWithInput(
      "python3 '" + testing::Script("proof_cross.py") + "' verify", *req.Encode());
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, "ok\n");

  // Theirs, made from our seeds over the same message, verifies here, and
  // their ML-DSA-65 public key equals the one we derive from the seed.
  codec::JSONValue sreq;
  // The script gets the 32-byte seed, not the whole stored Ed25519 secret.
  sreq["ed_seed"] = B64(std::span(a.secrets.ed25519).first(32));
  sreq["mldsa_seed"] = B64(a.secrets.mldsa65_seed);
  sreq["context"] = std::string(kContext);
  sreq["message"] = B64(codec::AsBytes(message));
  auto out = testing::RunWithInput("python3 '" + testing::Script("proof_cross.py") + "' sign",
                                   *sreq.Encode());
  ASSERT_TRUE(out);
  auto theirs = codec::JSONValue::Parse(*out);
  ASSERT_TRUE(theirs) << *out;
  // Reads one member of the reply and decodes it from base64. It looks into theirs, so it is
  // usable only after the parse above has succeeded.
  auto field = [&](const char* k) {
    return *codec::Base64Decode(*(*theirs->AsObject()).at(k).AsString());
  };
  EXPECT_EQ(field("ed_public"), a.bundle.keys[0].bytes);
  EXPECT_EQ(field("mldsa_public"), a.bundle.keys[1].bytes);
  // Assembled by hand from the foreign signatures and our key ids, with ML-DSA-65 first, so that
  // this order is tested on a proof that Sign did not make.
  ProofSet foreign;
  foreign.policy = kProofPolicy;
  foreign.context = kContext;
  foreign.signatures = {{"ML-DSA-65", a.bundle.keys[1].key_id, field("mldsa_signature")},
                        {"Ed25519", a.bundle.keys[0].key_id, field("ed_signature")}};
  EXPECT_EQ(Message(VerifyProof(foreign, kContext, a.bundle, message)), "ok");
  EXPECT_EQ(field("ed_signature"), proof.signatures[0].bytes);  // pure Ed25519 is deterministic
  // Valid signatures do not help when the caller expects another context: the stored one is
  // compared first.
  EXPECT_EQ(Message(VerifyProof(foreign, "solvenor/policy-release/v1", a.bundle, message)),
            "proof does not satisfy dual-required policy");
}

// ---- Signed records ----------------------------------------------------------

struct Grant {
  std::string schema;
  std::string note;
  // Tested with the largest 64-bit value, which a double could not hold exactly, so it must pass
  // through JSON as an integer.
  std::uint64_t revision = 0;
  std::vector<std::uint8_t> blob;
  std::vector<std::string> routes;
  std::string comment;  // left out when empty
  Bundle server;
  ProofSet proof;

  // The order of this list is the order of members in the encoded record, so moving an entry
  // changes the signed bytes. The proof stands last, which the check on the message's tail relies
  // on.
  static codec::FieldList Fields() {
    return {codec::Field<&Grant::schema>("schema"),
            codec::Field<&Grant::note>("note"),
            codec::Field<&Grant::revision>("revision"),
            codec::Field<&Grant::blob>("blob"),
            codec::Field<&Grant::routes>("routes"),
            codec::Field<&Grant::comment>("comment").OmitEmpty(),
            codec::Field<&Grant::server>("server"),
            codec::Field<&Grant::proof>("proof")};
  }
};

constexpr std::string_view kGrantDomain = "solvenor/network-access/v1";

// Runs the strict syntax check before the decoder fills the record, and passes on the error of
// whichever step fails first.
Result<Grant> DecodeGrant(std::string_view json) {
  TV_CHECK(codec::ValidateJSON(json));
  Grant g;
  TV_CHECK(codec::DecodeJSON(json, g));
  return g;
}

TEST(SignedRecord, SignsTheCanonicalFormWithAnEmptyProof) {
  Grant g;
  g.schema = "grant/v1";
  // Chosen for the encoder's escapes: angle brackets, ampersand, quotes, the line separator U+2028
  // and a tab, with an accented letter beside them.
  g.note = "a<b> & \"c\" \xe2\x80\xa8 caf\xc3\xa9 \t";
  // This is 2^64 - 1, the top of the field's range.
  g.revision = 18446744073709551615u;
  g.blob = {0, 1, 2, 250};
  g.routes = {"10.0.0.0/8", "192.168.1.0/24"};
  g.server = Bob().bundle;
  g.proof.policy = "left over";  // replaced by the empty proof while signing
  ASSERT_EQ(Message(SignRecord(g, kGrantDomain, Alice().bundle, Alice().secrets)), "ok");
  EXPECT_EQ(Message(VerifyRecord(g, kGrantDomain, Alice().bundle)), "ok");

  // The message is the compact JSON with the empty proof at the end.
  auto message = *SigningMessage(g);
  const std::string tail = R"(,"proof":{"policy":"","context":"","signatures":null}})";
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
  EXPECT_EQ(message.find(R"({"schema":"grant/v1","note":"a\u003cb\u003e \u0026 \"c\" \u2028 caf)"),
            0u)
      << message;
  // Verifying these bytes directly shows that VerifyRecord adds nothing of its own to the message.
  EXPECT_EQ(Message(VerifyProof(g.proof, kGrantDomain, Alice().bundle, message)), "ok");

  // The same record sent reordered, spaced out and with needless escapes.
  auto canonical = *codec::EncodeJSON(g);
  auto value = *codec::JSONValue::Parse(canonical);
  auto& obj = *value.AsObject();
  std::string server = *obj.at("server").Encode();
  std::string proof = *obj.at("proof").Encode();
  std::string wire = "{\n  \"proof\" : " + proof +
                     ",\r\n\t\"routes\": [ \"10.0.0.0/8\" ,\"192.168.1.0\\/24\" ],\n" +
                     "  \"SERVER\": " + server +
                     ", \"comment\": \"\", \"revision\": 18446744073709551615,\n" +
                     R"(  "n\u006fte": "a<b> \u0026 \"c\" )" + "\xe2\x80\xa8" +
                     R"( caf\u00e9 \t", "blob": "AAEC+g==",)" + " \"schema\" : \"grant\\/v1\" }\n";
  auto decoded = DecodeGrant(wire);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // Byte equality is what lets the signature survive the rewriting: verification encodes the
  // decoded fields anew and never sees the spacing or member order that arrived.
  EXPECT_EQ(*SigningMessage(*decoded), message);
  EXPECT_EQ(*codec::EncodeJSON(*decoded), canonical);
  EXPECT_EQ(Message(VerifyRecord(*decoded, kGrantDomain, Alice().bundle)), "ok");

  // One flipped character anywhere in the signed part fails; in the proof
  // domain the record's own context is never trusted.
  for (std::size_t at : {canonical.find("grant/v1") + 1, canonical.find("revision") + 12,
                         canonical.find("\"routes\"") + 12}) {
    std::string tampered = canonical;
    tampered[at] = tampered[at] == '1' ? '2' : '1';
    auto t = DecodeGrant(tampered);
    ASSERT_TRUE(t) << tampered;
    EXPECT_EQ(Message(VerifyRecord(*t, kGrantDomain, Alice().bundle)), "invalid Ed25519 proof")
        << at;
  }
  EXPECT_EQ(Message(VerifyRecord(*decoded, "solvenor/policy-release/v1", Alice().bundle)),
            "proof does not satisfy dual-required policy");
  // Bob's bundle is the server named within the record, but that does not make him its signer.
  EXPECT_EQ(Message(VerifyRecord(*decoded, kGrantDomain, Bob().bundle)), "invalid Ed25519 proof");
}

TEST(SignedRecord, MessageLimitAppliesToTheEncodedRecord) {
  Grant g;
  g.server = Bob().bundle;
  // The size with an empty note, including the empty proof. The letter n needs no escape and takes
  // one byte, so a note of 32768 - base letters lands exactly on the limit.
  auto base = SigningMessage(g)->size();
  g.note.assign(32768 - base, 'n');
  ASSERT_EQ(SigningMessage(g)->size(), 32768u);
  // The stored proof makes the finished record longer than 32768 bytes, and it still verifies,
  // because the limit is applied to the message with the empty proof.
  ASSERT_EQ(Message(SignRecord(g, kGrantDomain, Alice().bundle, Alice().secrets)), "ok");
  EXPECT_EQ(Message(VerifyRecord(g, kGrantDomain, Alice().bundle)), "ok");
  // One more letter gives 32769 bytes.
  g.note += "n";
  EXPECT_EQ(Message(SignRecord(g, kGrantDomain, Alice().bundle, Alice().secrets)),
            "invalid proof context or message length");
  // SignRecord empties the proof before it encodes and signs, so a failed attempt leaves no
  // earlier proof on the changed record.
  EXPECT_EQ(g.proof, ProofSet{});
}

}  // namespace
}  // namespace tarnvex::identity
