/*
 * Checks the hybrid exchange at two levels. The first tests call the share functions directly,
 * with fixed vectors from a file and with damaged shares; the others run whole QUIC handshakes
 * over loopback, to see that both ends agree on the group and that ends without a common group
 * fail. The loopback tests take their identities and TLS settings from the shared Peers fixture.
 */
#include "internal/quic/hybrid.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "internal/quic/test_certs.h"
#include "internal/quic/transport.h"

namespace tarnvex::quic {
namespace {

using namespace std::chrono_literals;

// Takes two digits at a time, so "0aff" gives 10 and 255; an odd last digit is dropped.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads pairs of name and hex separated by white space. A file that can't be opened gives an empty
// map, which the caller's size check catches.
std::map<std::string, std::vector<std::uint8_t>> LoadKat() {
  std::ifstream in(std::string(TV_TESTDATA_DIR) + "/quic/x25519mlkem768_kat.txt");
  std::map<std::string, std::vector<std::uint8_t>> kat;
  std::string name, hex;
  while (in >> name >> hex) kat[name] = FromHex(hex);
  return kat;
}

// Copies anything with data() and size() into a vector, so that secrets and arrays compare with
// the known answers.
template <class A>
std::vector<std::uint8_t> Vec(const A& a) {
  return std::vector<std::uint8_t>(a.data(), a.data() + a.size());
}

TEST(Hybrid, KnownAnswerFromFixedSeeds) {
  auto kat = LoadKat();
  // Stops here on a missing or short file: operator[] below would otherwise insert empty vectors
  // for absent names.
  ASSERT_EQ(kat.size(), 6u);
  auto client = hybrid::ClientKeyFromSeeds(kat["mlkem_seed"], kat["client_x25519_private"]);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(Vec(client->share), kat["client_share"]);
  auto secret = hybrid::Decapsulate(*client, kat["server_share"]);
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(Vec(*secret), kat["secret"]);

  // Our encapsulation with the server's fixed X25519 key: the X25519 half of
  // the secret is the known one, and the client recovers the whole secret.
  std::array<std::uint8_t, 32> m{};
  // An arbitrary message, so the ML-KEM half need not match the file; only the last 32 bytes of
  // share and secret are compared with it.
  m.fill(7);
  auto server = hybrid::EncapsulateDeterministic(client->share, m, kat["server_x25519_private"]);
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_TRUE(std::equal(server->share.end() - 32, server->share.end(), kat["server_share"].end() - 32));
  EXPECT_TRUE(std::equal(server->secret.data() + 32, server->secret.data() + 64, kat["secret"].begin() + 32));
  auto back = hybrid::Decapsulate(*client, server->share);
  ASSERT_TRUE(back);
  EXPECT_EQ(Vec(*back), Vec(server->secret));
}

TEST(Hybrid, RefusesMalformedShares) {
  auto client = hybrid::GenerateClientKey();
  ASSERT_TRUE(client);
  std::vector<std::uint8_t> share(client->share.begin(), client->share.end());
  auto server = hybrid::Encapsulate(share);
  ASSERT_TRUE(server);
  std::vector<std::uint8_t> sshare(server->share.begin(), server->share.end());

  // One byte short, one byte long, empty, and the ML-KEM key without its X25519 part.
  for (std::size_t len : {0ul, 1215ul, 1217ul, 1184ul}) {
    // Keeps the valid bytes and pads with zeros: for 1217, 1216 bytes are copied and one is added.
    // The min keeps the iterator inside the share.
    std::vector<std::uint8_t> s(share.begin(), share.begin() + std::min(len, share.size()));
    s.resize(len);
    auto r = hybrid::Encapsulate(s);
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(errors::Is(r.error(), hybrid::ErrShare));
  }
  // The same cases for the server's share, where 1088 is the ciphertext alone.
  for (std::size_t len : {0ul, 1119ul, 1121ul, 1088ul}) {
    std::vector<std::uint8_t> s(sshare.begin(), sshare.begin() + std::min(len, sshare.size()));
    s.resize(len);
    EXPECT_FALSE(hybrid::Decapsulate(*client, s)) << len;
  }
  // A low-order X25519 point (here: zero) gives an all-zero secret: refused
  // in both directions.
  auto zero_client = share;
  // Only the X25519 part is cleared, so the ML-KEM key still passes its check and the refusal
  // comes from the derivation.
  std::fill(zero_client.end() - 32, zero_client.end(), 0);
  auto r1 = hybrid::Encapsulate(zero_client);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(errors::Is(r1.error(), crypto::kErrX25519ZeroSecret));
  auto zero_server = sshare;
  std::fill(zero_server.end() - 32, zero_server.end(), 0);
  auto r2 = hybrid::Decapsulate(*client, zero_server);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(errors::Is(r2.error(), crypto::kErrX25519ZeroSecret));
  // An encapsulation key with a coefficient out of range.
  auto bad_ek = share;
  // Three bytes pack two 12-bit coefficients; all ones makes both 4095, above the ML-KEM modulus
  // of 3329.
  std::fill(bad_ek.begin(), bad_ek.begin() + 3, 0xff);
  EXPECT_FALSE(hybrid::Encapsulate(bad_ek));
}

struct HybridLoopback : ::testing::Test, testing::Peers {
  TlsConfig Tls(bool server) const {
    return server ? ServerTls(kGroupNameX25519MLKEM768) : ClientTls(kGroupNameX25519MLKEM768);
  }
};

TEST_F(HybridLoopback, NegotiatesTheHybridGroupOnly) {
  auto l = Listener::Listen("127.0.0.1:0", Tls(true), QUICConfig());
  ASSERT_TRUE(l) << l.error().Message();
  // Starts as an error, so the check below can't pass unless Accept has stored a connection.
  Result<std::unique_ptr<Connection>> accepted = errors::Fail(errors::New("not run"));
  std::thread t([&] { accepted = (*l)->Accept(Context::WithTimeout(10s)); });
  auto c = Dial(Context::WithTimeout(10s), (*l)->Address(), Tls(false), QUICConfig());
  // Joined before any ASSERT: returning with a joinable thread would end the process, and accepted
  // may be read only once the thread is done.
  t.join();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  for (auto* conn : {c->get(), accepted->get()}) {
    EXPECT_EQ(conn->Handshake().group_id, kGroupX25519MLKEM768);
    EXPECT_EQ(conn->Handshake().group_name, "X25519MLKEM768");
    // 0x0304 is TLS 1.3.
    EXPECT_EQ(conn->Handshake().version, 0x0304);
  }
  // The exporter depends on the handshake's secrets, so equal output for the same label and length
  // shows that both ends derived the same ones.
  auto a = (*c)->ExportKeyingMaterial("solvenor invitation channel v1", {}, 32);
  auto b = (*accepted)->ExportKeyingMaterial("solvenor invitation channel v1", {}, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_TRUE((*c)->SendDatagram(std::vector<std::uint8_t>(1100, 1)));
  auto d = (*accepted)->ReceiveDatagram(Context::WithTimeout(5s));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 1100u);
}

TEST_F(HybridLoopback, PeerOfferingOnlyX25519IsRefused) {
  auto l = Listener::Listen("127.0.0.1:0", Tls(true), QUICConfig());
  ASSERT_TRUE(l);
  auto client = Tls(false);
  // Leaves the two sides with no group in common, so the handshake must fail and Dial reports the
  // alert.
  client.groups = {"X25519"};
  auto c = Dial(Context::WithTimeout(10s), (*l)->Address(), client, QUICConfig());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("alert 40 (handshake failure)"), std::string::npos) << c.error().Message();
  // The refused handshake must not surface as a connection; the short wait bounds how long the
  // test looks for one.
  EXPECT_FALSE((*l)->Accept(Context::WithTimeout(100ms)));

  // And a server that offers only X25519 to a hybrid-only client.
  auto server = Tls(true);
  server.groups = {"X25519"};
  auto l2 = Listener::Listen("127.0.0.1:0", server, QUICConfig());
  ASSERT_TRUE(l2);
  auto c2 = Dial(Context::WithTimeout(10s), (*l2)->Address(), Tls(false), QUICConfig());
  ASSERT_FALSE(c2);
  EXPECT_NE(c2.error().Message().find("alert 40"), std::string::npos) << c2.error().Message();
}

}  // namespace
}  // namespace tarnvex::quic
