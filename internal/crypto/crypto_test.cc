/*
 * Checks the crypto wrappers against published answers, round trips and inputs they must refuse.
 * Expected values are written as hex or text and turned into byte vectors by small helpers, so
 * that spans, arrays and secret buffers can be compared with one another. The tests share no
 * state, and each builds its own keys and buffers. ASSERT guards a result before it is
 * dereferenced, while EXPECT lets the remaining checks of a test run on. The X25519 vectors come
 * from a JSON file under the test data directory; the other vectors are inline.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/crypto/aead.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hash.h"
#include "internal/crypto/random.h"
#include "internal/crypto/secret.h"
#include "internal/crypto/testing.h"
#include "internal/crypto/x25519.h"

namespace tarnvex::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits per byte, high nibble first: "4c" gives 4 << 4 | 12 = 76. The loop needs a full
// pair, so a last odd digit is dropped. A bad digit marks the test as failed but decoding goes on
// with 0, because ADD_FAILURE does not leave the function.
Bytes Hex(std::string_view s) {
  Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit";
    return 0;
  };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

// Copies a span into a vector, since std::span has no operator== for EXPECT_EQ to use.
Bytes B(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}
// The bytes of the text without a terminating zero. The result is usually a temporary, so a span
// over it is good only until the end of the full expression.
Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Secret, ConstantTimeEqualAndBuffers) {
  EXPECT_TRUE(ConstantTimeEqual(Str("abc"), Str("abc")));
  EXPECT_FALSE(ConstantTimeEqual(Str("abc"), Str("abd")));
  EXPECT_FALSE(ConstantTimeEqual(Str("abc"), Str("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));

  // The copy is taken before the move, so b must own separate bytes that neither the move nor the
  // later Assign on c can disturb.
  SecretBuffer a(Str("key material"));
  SecretBuffer b = a;
  SecretBuffer c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(B(c.span()), Str("key material"));
  EXPECT_EQ(B(b.span()), Str("key material"));
  // Assign replaces the contents rather than resizing them: the 12 old bytes go and 4 zero bytes
  // take their place.
  c.Assign(4);
  EXPECT_EQ(B(c.span()), Bytes(4, 0));

  SecretArray<4> s(std::span<const std::uint8_t, 4>(Str("wxyz").data(), 4));
  SecretArray<4> t = std::move(s);
  EXPECT_EQ(B(s.span()), Bytes(4, 0));  // the moved-from copy is wiped
  EXPECT_EQ(B(t.span()), Str("wxyz"));
}

// Key material sits in memory kept out of core dumps, whatever its size and
// however the buffer holding it was made.
TEST(Secret, KeptOutOfCoreDumps) {
  // The sizes sit on and just past likely boundaries, such as 32 and 33 or 4096 and 4097, and
  // reach up to a request of many pages.
  for (std::size_t n : {1, 32, 33, 100, 4032, 4096, 4097, 70000}) {
    SCOPED_TRACE(n);
    SecretBuffer made(n);
    SecretBuffer copied(Bytes(n, 7));
    // Assigned after construction so that copy assignment is exercised, not the copy constructor.
    SecretBuffer assigned;
    assigned = copied;
    SecretBuffer moved(std::move(copied));
    SecretBuffer resized(1);
    resized.Assign(n);
    // The buffer named copied is left out because its storage has passed to moved and it no longer
    // holds any.
    for (const SecretBuffer* b : {&made, &assigned, &moved, &resized}) {
      EXPECT_TRUE(testing::KeptOutOfCoreDumps(b->data(), b->size())) << testing::MappingFlags(b->data(), 1);
    }
    EXPECT_EQ(B(moved.span()), Bytes(n, 7));
    EXPECT_EQ(B(made.span()), Bytes(n, 0));
  }
  SecretArray<32> small;
  SecretArray<4032> large;
  // Unlike SecretBuffer, a moved-from SecretArray still has storage of its own, so both small and
  // moved are checked below.
  SecretArray<32> moved = std::move(small);
  EXPECT_TRUE(testing::KeptOutOfCoreDumps(small.data(), small.size()));
  EXPECT_TRUE(testing::KeptOutOfCoreDumps(moved.data(), moved.size()));
  EXPECT_TRUE(testing::KeptOutOfCoreDumps(large.data(), large.size()));
  auto ed = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(ed);
  EXPECT_TRUE(testing::KeptOutOfCoreDumps(ed->Seed().data(), ed->Seed().size()));
  auto x = X25519PrivateKey::Generate();
  ASSERT_TRUE(x);
  EXPECT_TRUE(testing::KeptOutOfCoreDumps(x->Bytes().data(), x->Bytes().size()));
}

// Buffers made and released on several threads at once keep their own
// contents.
TEST(Secret, BuffersOfManyThreads) {
  std::vector<std::thread> threads;
  // One counter per thread. Different elements of a vector<int> may be written at the same time
  // without a lock, which would not hold for vector<bool>. The gtest check waits until all the
  // threads are joined.
  std::vector<int> faults(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &faults] {
      std::vector<SecretBuffer> held;
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 5000: i = 200 in thread 1 gives 7411 % 5000 + 1 = 2412. The added 1
        // rules out an empty buffer, for which b.size() - 1 below would wrap around.
        const std::size_t n = 1 + static_cast<std::size_t>(i * 37 + t * 11) % 5000;
        // The fill value t + 1 differs between threads and is never 0, so both another thread's
        // bytes and freshly zeroed memory count as faults.
        held.emplace_back(Bytes(n, static_cast<std::uint8_t>(t + 1)));
        // At most 20 buffers stay alive. The erase happens at size 21 with an index of at most 19,
        // so at least one later element is moved down, which exercises move assignment along with
        // release.
        if (held.size() > 20) held.erase(held.begin() + (i % 20));
        for (const auto& b : held) {
          // First, middle and last byte are enough to notice an overlap at either end without
          // scanning whole buffers in each round.
          for (std::size_t at : {std::size_t{0}, b.size() / 2, b.size() - 1}) faults[t] += b[at] != t + 1;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults, std::vector<int>(6, 0));
}

TEST(Random, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two independent 32-byte draws are equal with probability 2^-256, so a match means the source
  // is not delivering random bytes.
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes({}));
}

TEST(Hash, Sha256OneShotAndStreaming) {
  EXPECT_EQ(B(Sha256(Str("abc"))),
            Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(B(Sha256({})), Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  Sha256Hasher h;
  std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Fed one byte at a time to cover buffering between calls. The message has 56 bytes, and with
  // the 9 bytes of minimum padding that makes 65, so the hash needs a second 64-byte block.
  for (char ch : msg) h.Update(Bytes{static_cast<std::uint8_t>(ch)});
  EXPECT_EQ(B(h.Final()), Hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
  // After Final the hasher starts over.
  h.Update(Str("abc"));
  EXPECT_EQ(h.Final(), Sha256(Str("abc")));
}

TEST(Hash, HmacAndHkdfKnownAnswers) {
  // RFC 4231 test case 2.
  EXPECT_EQ(Hmac(Digest::kSha256, Str("Jefe"), Str("what do ya want for nothing?")),
            Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(Hmac(Digest::kSha384, Str("Jefe"), Str("what do ya want for nothing?")),
            Hex("af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
                "8e2240ca5e69e2c78b3239ecfab21649"));
  // RFC 5869 test case 1.
  SecretBuffer prk = HkdfExtract(Digest::kSha256, Hex("000102030405060708090a0b0c"),
                                 Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  EXPECT_EQ(B(prk.span()), Hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // 42 bytes take two rounds of a 32-byte hash: one whole block and the first 10 bytes of the
  // next, so both chaining and truncation are covered.
  auto okm = HkdfExpand(Digest::kSha256, prk, Hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(B(okm->span()), Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                "34007208d5b887185865"));
  // RFC 5869 test case 3: empty salt and info.
  prk = HkdfExtract(Digest::kSha256, {}, Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
  okm = HkdfExpand(Digest::kSha256, prk, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(B(okm->span()), Hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                                "9d201395faa4b61a96c8"));
  // The limit is 255 blocks, here 8160 bytes: 8161 must be refused and exactly 8160 must work.
  EXPECT_FALSE(HkdfExpand(Digest::kSha256, prk, {}, 255 * 32 + 1));
  EXPECT_TRUE(HkdfExpand(Digest::kSha256, prk, {}, 255 * 32));
  EXPECT_FALSE(HkdfExpand(Digest::kSha384, prk, {}, 16));  // prk shorter than the hash
}

TEST(Aead, KnownAnswerRoundTripAndTampering) {
  // AES-128-GCM, the classic all-zero vector (key 0, nonce 0, one zero block).
  auto gcm = Aead::New(AeadAlgorithm::kAes128Gcm, Bytes(16, 0));
  ASSERT_TRUE(gcm);
  auto sealed = gcm->Seal(Bytes(12, 0), {}, Bytes(16, 0));
  ASSERT_TRUE(sealed);
  // The first 16 bytes are the ciphertext and the last 16 the tag.
  EXPECT_EQ(*sealed, Hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));

  for (auto alg :
       {AeadAlgorithm::kAes128Gcm, AeadAlgorithm::kAes256Gcm, AeadAlgorithm::kChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(alg));
    // One nonce is used throughout so that outputs can be compared. Outside a test, a nonce must
    // not be repeated for different messages under one key, because that breaks these ciphers.
    Bytes key(AeadKeySize(alg), 7), nonce(12, 1), aad = Str("header"), msg = Str("attack at dawn");
    EXPECT_FALSE(Aead::New(alg, Bytes(AeadKeySize(alg) + 1, 7)));
    auto aead = Aead::New(alg, key);
    ASSERT_TRUE(aead);
    auto ct = aead->Seal(nonce, aad, msg);
    ASSERT_TRUE(ct);
    ASSERT_EQ(ct->size(), msg.size() + kAeadTagSize);
    auto pt = aead->Open(nonce, aad, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, msg);

    // In place, and an empty message.
    Bytes buf = msg;
    buf.resize(msg.size() + kAeadTagSize);
    // Input and output start at the same address, and the output span is 16 bytes longer to take
    // the tag. With equal key, nonce and data the result must equal the separately sealed ct.
    auto n = aead->Seal(nonce, aad, std::span(buf).first(msg.size()), std::span(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(buf, *ct);
    // An empty message still yields a tag, and opening it must succeed with a length of zero.
    auto empty = aead->Seal(nonce, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(aead->Open(nonce, {}, *empty));

    // Any change fails to authenticate.
    Bytes bad = *ct;
    // The cases change one input at a time: the first ciphertext byte, the last tag byte, the
    // associated data and the nonce. The 15-byte input after them is shorter than a tag.
    bad[0] ^= 1;
    EXPECT_TRUE(errors::Is(aead->Open(nonce, aad, bad).error(), kErrAeadOpen));
    bad = *ct;
    bad.back() ^= 0x80;
    EXPECT_FALSE(aead->Open(nonce, aad, bad));
    EXPECT_FALSE(aead->Open(nonce, Str("headex"), *ct));
    EXPECT_FALSE(aead->Open(Bytes(12, 2), aad, *ct));
    EXPECT_FALSE(aead->Open(nonce, aad, Bytes(15, 0)));
    EXPECT_FALSE(aead->Seal(Bytes(8, 0), aad, msg));  // wrong nonce length
    // Room for the message but not for the tag, so Seal must refuse the buffer.
    Bytes small(msg.size());
    EXPECT_FALSE(aead->Seal(nonce, aad, msg, std::span(small)));
  }
}

TEST(Ed25519, Rfc8032AndRejections) {
  // RFC 8032 section 7.1, test 2 (one-byte message).
  auto key = Ed25519PrivateKey::FromSeed(
      Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  ASSERT_TRUE(key);
  EXPECT_EQ(B(key->PublicKey()),
            Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  Bytes msg = Hex("72");
  // Ed25519 signing is deterministic, which is why the signature can be compared with a fixed
  // value.
  auto sig = key->Sign(msg);
  EXPECT_EQ(B(sig), Hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  EXPECT_TRUE(Ed25519Verify(key->PublicKey(), msg, sig));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), Hex("73"), sig));
  // From here sig is no longer valid; checks that need the good signature belong above this line.
  sig[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), msg, sig));
  EXPECT_FALSE(Ed25519Verify(key->PublicKey(), msg, Bytes(63, 0)));
  EXPECT_FALSE(Ed25519Verify(Bytes(31, 0), msg, Bytes(64, 0)));
  EXPECT_FALSE(Ed25519PrivateKey::FromSeed(Bytes(31, 0)));

  auto fresh = Ed25519PrivateKey::Generate();
  ASSERT_TRUE(fresh);
  // Signs and verifies an empty message, whose span may have a null data pointer.
  EXPECT_TRUE(Ed25519Verify(fresh->PublicKey(), {}, fresh->Sign({})));
  // The seed alone must be enough to rebuild the key pair.
  auto again = Ed25519PrivateKey::FromSeed(fresh->Seed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicKey(), fresh->PublicKey());
}

TEST(X25519, WycheproofVectors) {
  std::ifstream in(TV_TESTDATA_DIR "/pq/wycheproof_x25519_test.json");
  ASSERT_TRUE(in) << "missing test vectors";
  auto doc = nlohmann::json::parse(in);
  int zero_cases = 0, checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      auto key = X25519PrivateKey::FromBytes(Hex(t["private"].get<std::string>()));
      ASSERT_TRUE(key);
      Bytes peer = Hex(t["public"].get<std::string>());
      Bytes want = Hex(t["shared"].get<std::string>());
      // An all-zero shared secret arises when the peer's public value is a point of low order.
      bool zero = want == Bytes(32, 0);
      // With kAllow the plain result comes back even when it is zero, so each vector can be
      // compared. The default mode below must refuse exactly the zero cases and agree on the rest.
      auto raw = key->Derive(peer, ZeroSecret::kAllow);
      ASSERT_TRUE(raw);
      EXPECT_EQ(B(raw->span()), want);
      auto strict = key->Derive(peer);
      if (zero) {
        ++zero_cases;
        ASSERT_FALSE(strict);
        EXPECT_TRUE(errors::Is(strict.error(), kErrX25519ZeroSecret));
      } else {
        ASSERT_TRUE(strict);
        EXPECT_EQ(B(strict->span()), want);
      }
      ++checked;
    }
  }
  // Guards against vectors being silently lost: if testGroups were absent from the file, the loop
  // would run zero times and nothing else would fail. Replacing the file means updating these
  // counts.
  EXPECT_EQ(checked, 84);
  EXPECT_GE(zero_cases, 31);
}

TEST(X25519, AgreementAndLengths) {
  auto a = X25519PrivateKey::Generate();
  auto b = X25519PrivateKey::Generate();
  ASSERT_TRUE(a && b);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto ab = a->Derive(b->PublicKey());
  auto ba = b->Derive(a->PublicKey());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(B(ab->span()), B(ba->span()));
  // RFC 7748 section 6.1: Alice's public key from her private key.
  auto alice = X25519PrivateKey::FromBytes(
      Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(B(alice->PublicKey()),
            Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  // Peer and private values must be 32 bytes; one byte less and one byte more are tried.
  EXPECT_FALSE(a->Derive(Bytes(31, 9)));
  EXPECT_FALSE(X25519PrivateKey::FromBytes(Bytes(33, 1)));
}

}  // namespace
}  // namespace tarnvex::crypto
