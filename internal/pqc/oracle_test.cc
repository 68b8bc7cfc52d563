// Differential tests against an independent implementation (Python
// `cryptography`), run as a separate process. Skipped when it is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/random.h"
#include "internal/crypto/x25519.h"
#include "internal/pqc/mldsa65.h"
#include "internal/pqc/mlkem768.h"
#include "internal/pqc/vectors_test.h"

namespace tarnvex::pqc {
namespace {

using testing::B;
using testing::Bytes;
using testing::HexJ;
using testing::ToHex;

Bytes Random(std::size_t n) {
  Bytes b(n);
  EXPECT_TRUE(crypto::RandomBytes(b));
  return b;
}

// Returns 0..n-1, and n must not be zero. The slight bias of the remainder does not matter for
// choosing test lengths.
std::size_t RandomBelow(std::size_t n) {
  std::uint32_t v = 0;
  EXPECT_TRUE(crypto::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof(v))));
  return v % n;
}

TEST(Oracle, AgreesWithIndependentImplementation) {
  constexpr int kCases = 16;
  // Requests and responses are matched by position: entry i of each array must answer case i of
  // the local vectors filled below.
  nlohmann::json req = {{"mldsa", nlohmann::json::array()},
                        {"mlkem", nlohmann::json::array()},
                        {"ed25519", nlohmann::json::array()},
                        {"x25519", nlohmann::json::array()}};

  // Keeps what is needed to verify the other side's signature later; the secret key is used for
  // signing and then dropped.
  struct DsaCase {
    Bytes seed, msg, ctx;
    mldsa65::PublicKey pk;
  };
  std::vector<DsaCase> dsa;
  for (int i = 0; i < kCases; ++i) {
    DsaCase c{Random(32), Random(RandomBelow(3000)), {}, {}};
    // Contexts of every kind: empty, the longest, random lengths.
    const std::size_t ctx_len = i == 0 ? 0 : i == 1 ? 255 : RandomBelow(256);
    c.ctx = Random(ctx_len);
    auto kp = mldsa65::KeyGenFromSeed(c.seed);
    ASSERT_TRUE(kp);
    c.pk = kp->pk;
    auto sig = mldsa65::Sign(kp->sk, c.msg, c.ctx);
    ASSERT_TRUE(sig);
    // Must come before c is moved into dsa, which would leave these fields empty.
    req["mldsa"].push_back({{"seed", ToHex(c.seed)},
                            {"msg", ToHex(c.msg)},
                            {"ctx", ToHex(c.ctx)},
                            {"our_sig", ToHex(*sig)}});
    dsa.push_back(std::move(c));
  }

  struct KemCase {
    mlkem768::KeyPair kp;
    mlkem768::SharedSecret ss;
  };
  std::vector<KemCase> kem;
  for (int i = 0; i < kCases; ++i) {
    Bytes seed = Random(64);
    auto kp = mlkem768::KeyGenFromSeed(seed);
    ASSERT_TRUE(kp);
    auto enc = mlkem768::Encapsulate(kp->ek);
    ASSERT_TRUE(enc);
    // The shared secret stays out of the request, so the other side has to recover it from the
    // ciphertext. The ciphertext is encoded before the moves below take enc and kp apart.
    req["mlkem"].push_back({{"seed", ToHex(seed)}, {"our_ct", ToHex(enc->ciphertext)}});
    kem.push_back({std::move(*kp), std::move(enc->key)});
  }

  std::vector<std::pair<Bytes, Bytes>> ed;  // seed, message
  for (int i = 0; i < kCases; ++i) {
    ed.emplace_back(Random(32), Random(RandomBelow(500)));
    req["ed25519"].push_back({{"seed", ToHex(ed.back().first)}, {"msg", ToHex(ed.back().second)}});
  }
  std::vector<std::pair<Bytes, Bytes>> xs;  // private, peer public
  for (int i = 0; i < kCases; ++i) {
    // The peer value comes from a generated key, so it is a real public key, while the private
    // side can be 32 arbitrary bytes because X25519 clamps them.
    auto peer = crypto::X25519PrivateKey::Generate();
    ASSERT_TRUE(peer);
    xs.emplace_back(Random(32), B(peer->PublicKey()));
    req["x25519"].push_back(
        {{"private", ToHex(xs.back().first)}, {"peer", ToHex(xs.back().second)}});
  }

  // A folder of this run's own: other runs of this test may be going on.
  std::string dir = ::testing::TempDir() + "pqc-oracle-XXXXXX";
  // mkdtemp overwrites the six X characters in dir's own buffer, so the paths built from dir must
  // come after this call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // Failed ASSERT macros and GTEST_SKIP return from the test, so a destructor does the removal on
  // those paths as well.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } remove_dir{dir};
  const std::string in = dir + "/pqc_oracle_request.json", out = dir + "/pqc_oracle_response.json",
                    err = dir + "/pqc_oracle_stderr.txt";
  // The temporary stream closes at the end of this statement, so the request is fully written
  // before the process starts.
  std::ofstream(in) << req.dump();
  const std::string cmd = "python3 '" TV_SOURCE_DIR "/internal/pqc/oracle_test.py' '" + in + "' '" +
                          out + "' 2>'" + err + "'";
  const int status = std::system(cmd.c_str());
  std::string why;
  // With a zero byte as delimiter, getline reads the whole error output instead of its first line.
  std::getline(std::ifstream(err), why, '\0');
  // The exit code is meaningful only after WIFEXITED, hence the order. The shell returns 127 when
  // it can't find the command.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    GTEST_SKIP() << "python3 is not available: differential test skipped";
  }
  // Status 3 is taken as a request to skip, with the reason in the error output. It must be
  // handled before the check for zero, which treats other codes as failures.
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "differential test skipped: " << why;
  ASSERT_EQ(WEXITSTATUS(status), 0) << why;
  std::ifstream rs(out);
  auto resp = nlohmann::json::parse(rs);

  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE(i);
    const auto& r = resp["mldsa"][i];
    const DsaCase& c = dsa[i];
    EXPECT_EQ(HexJ(r["pk"]), B(c.pk)) << "same key from the same seed";
    EXPECT_TRUE(r["verifies_ours"].get<bool>()) << "theirs verifies ours";
    EXPECT_FALSE(r["verifies_ours_other_ctx"].get<bool>());
    Bytes theirs = HexJ(r["their_sig"]);
    EXPECT_TRUE(mldsa65::Verify(c.pk, c.msg, theirs, c.ctx)) << "ours verifies theirs";
    // One appended zero byte makes a different message, so their otherwise valid signature must no
    // longer verify.
    Bytes tampered = c.msg;
    tampered.push_back(0);
    EXPECT_FALSE(mldsa65::Verify(c.pk, tampered, theirs, c.ctx));

    const auto& k = resp["mlkem"][i];
    EXPECT_EQ(HexJ(k["ek"]), B(kem[i].kp.ek));
    EXPECT_EQ(HexJ(k["decaps_ours"]), B(kem[i].ss.span())) << "theirs decapsulates ours";
    // The reverse direction: their ciphertext for the same ek is opened with the dk kept from the
    // first loop.
    auto ss = mlkem768::Decapsulate(kem[i].kp.dk, HexJ(k["their_ct"]));
    ASSERT_TRUE(ss);
    EXPECT_EQ(B(ss->span()), HexJ(k["their_ss"])) << "ours decapsulates theirs";

    auto edkey = crypto::Ed25519PrivateKey::FromSeed(ed[i].first);
    ASSERT_TRUE(edkey);
    EXPECT_EQ(HexJ(resp["ed25519"][i]["pk"]), B(edkey->PublicKey()));
    // Ed25519 signing is deterministic, so the signatures can be compared byte for byte. The
    // ML-DSA ones above are checked by verification instead.
    EXPECT_EQ(HexJ(resp["ed25519"][i]["sig"]), B(edkey->Sign(ed[i].second)));

    auto xkey = crypto::X25519PrivateKey::FromBytes(xs[i].first);
    ASSERT_TRUE(xkey);
    EXPECT_EQ(HexJ(resp["x25519"][i]["pk"]), B(xkey->PublicKey()));
    // Both sides combine the same private bytes with the same peer key, so the shared secrets must
    // be equal.
    auto shared = xkey->Derive(xs[i].second);
    ASSERT_TRUE(shared);
    EXPECT_EQ(HexJ(resp["x25519"][i]["shared"]), B(shared->span()));
  }
}

}  // namespace
}  // namespace tarnvex::pqc
