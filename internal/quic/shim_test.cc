/*
 * Drives a client shim and a server shim against each other in memory, without sockets or QUIC
 * packets. Each Side queues the handshake bytes its shim emits, and Pump feeds that queue to the
 * opposite shim. Handshake builds both contexts, starts the client and alternates the pumping,
 * leaving the shims and their results in a Pair for the test to inspect. The garbage test feeds a
 * lone server shim instead, and the private key test stops at building contexts.
 */
#include "internal/quic/shim.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <map>

#include "internal/quic/test_certs.h"

namespace tarnvex::quic::detail {
namespace {

// One side of a handshake that passes its CRYPTO bytes straight to the other.
struct Side : ShimSink {
  std::string params;
  std::string peer_params;
  // Keyed by level number and direction, true for sending. A second secret for the same key
  // replaces the first.
  std::map<std::pair<int, bool>, std::vector<std::uint8_t>> secrets;
  std::vector<std::pair<Level, std::vector<std::uint8_t>>> out;

  Result<void> InstallSecret(Level level, bool write, const Suite&, std::span<const std::uint8_t> s) override {
    secrets[{static_cast<int>(level), write}].assign(s.begin(), s.end());
    return {};
  }
  Result<void> SendHandshake(Level level, std::span<const std::uint8_t> data) override {
    // The span does not own its bytes, so they are copied to stay valid until Pump runs.
    out.emplace_back(level, std::vector<std::uint8_t>(data.begin(), data.end()));
    return {};
  }
  std::vector<std::uint8_t> LocalTransportParams() override { return {params.begin(), params.end()}; }
  Result<void> PeerTransportParams(std::span<const std::uint8_t> data) override {
    peer_params.assign(data.begin(), data.end());
    return {};
  }
};

// Moves everything `from` produced into `to`, in small pieces to show that
// split CRYPTO data is reassembled.
Result<void> Pump(Side& from, Shim& to) {
  auto msgs = std::move(from.out);
  // A moved-from vector has no guaranteed content, so it is emptied before the next flight is
  // queued.
  from.out.clear();
  for (auto& [level, data] : msgs) {
    // A 1500-byte entry arrives as 700, 700 and 100 bytes; an empty entry causes no Receive call
    // at all.
    for (std::size_t off = 0; off < data.size(); off += 700) {
      const std::span<const std::uint8_t> piece(data.data() + off, std::min<std::size_t>(700, data.size() - off));
      TV_CHECK(to.Receive(level, piece));
    }
  }
  return {};
}

// Each shim keeps a raw pointer to its Side, so a Pair must stay in place after Handshake. Members
// are destroyed in reverse order, which removes the shims before the sides they point to.
struct Pair {
  Side cs, ss;
  std::unique_ptr<Shim> client, server;
  // Both begin as success, which lets the loop in Handshake test server_result before the server
  // has run.
  Result<void> client_result, server_result;
};

// Returns void because gtest's fatal assertions require it; the outcome is left in `p`.
void Handshake(Pair& p, const TlsConfig& ccfg, const TlsConfig& scfg, const char* suite = nullptr) {
  p.cs.params = "client-params";
  p.ss.params = "server-params";
  auto cctx = TlsContext::New(ccfg, false);
  auto sctx = TlsContext::New(scfg, true);
  ASSERT_TRUE(cctx) << cctx.error().Message();
  ASSERT_TRUE(sctx) << sctx.error().Message();
  if (suite) {
    // Restricting the server alone settles the choice, since the suite must be acceptable to both
    // ends. It is done before Shim::New because an SSL object takes its settings from the context
    // at creation, and on a context from New because a Shared one must not change.
    ASSERT_EQ(SSL_CTX_set_ciphersuites((*sctx)->ctx(), suite), 1);
  }
  auto c = Shim::New(*cctx, &p.cs);
  auto s = Shim::New(*sctx, &p.ss);
  ASSERT_TRUE(c && s);
  p.client = std::move(*c);
  p.server = std::move(*s);
  p.client_result = p.client->Start();
  // The first round carries the ClientHello over and the server's flight back, the second the
  // client's final flight. Further rounds pick up later messages or find empty queues. A failure
  // ends the loop, so the other side's result stays as it was.
  for (int round = 0; round < 4 && p.client_result && p.server_result; ++round) {
    p.server_result = Pump(p.cs, *p.server);
    if (!p.server_result) break;
    p.client_result = Pump(p.ss, *p.client);
  }
}

struct RecordBridge : ::testing::Test, testing::Peers {};

TEST_F(RecordBridge, HandshakeOverEachCipherSuite) {
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suite);
    Pair q;
    Handshake(q, ClientTls(), ServerTls(), suite);
    ASSERT_TRUE(q.client_result) << q.client_result.error().Message();
    ASSERT_TRUE(q.server_result) << q.server_result.error().Message();
    ASSERT_TRUE(q.client->complete());
    ASSERT_TRUE(q.server->complete());
    EXPECT_EQ(q.client->info().cipher, suite);
    EXPECT_EQ(q.client->info().group_name, "X25519");
    EXPECT_EQ(q.client->info().group_id, kGroupX25519);
    EXPECT_EQ(q.client->info().alpn, "tarnvex/1");
    EXPECT_EQ(q.cs.peer_params, "server-params");
    EXPECT_EQ(q.ss.peer_params, "client-params");
    // Each side's write secret is the other's read secret.
    for (int level : {1, 2}) {
      // Level 0 is left out because QUIC derives its Initial keys from the connection ID, not from
      // a TLS secret.
      const auto cw = std::make_pair(level, true), cr = std::make_pair(level, false);
      EXPECT_EQ(q.cs.secrets[cw], q.ss.secrets[cr]);
      EXPECT_EQ(q.cs.secrets[cr], q.ss.secrets[cw]);
      // Looking up a missing map key creates an empty vector, so without this check two absent
      // secrets would compare as equal.
      EXPECT_FALSE(q.cs.secrets[cw].empty());
    }
    const std::vector<std::uint8_t> ctx = {1, 2, 3};
    auto a = q.client->Export("label", ctx, 32);
    auto b = q.server->Export("label", ctx, 32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    ASSERT_EQ(q.client->info().peer_certificates.size(), 1u);
    EXPECT_EQ(q.client->info().peer_certificates[0], server_id.cert);
    ASSERT_EQ(q.server->info().peer_certificates.size(), 1u);
    EXPECT_EQ(q.server->info().peer_certificates[0], client_id.cert);
  }
}

TEST_F(RecordBridge, RefusalsCarryTheirAlerts) {
  struct Case {
    const char* name;
    std::function<void(TlsConfig&, TlsConfig&)> change;
    bool server_fails;  // otherwise the client fails
    // 0 means the exact code is not pinned down.
    std::uint8_t alert;
  };
  const auto other = testing::MakeIdentity("server.test");
  // In TLS numbering 120 is no_application_protocol, 40 handshake_failure, 42 bad_certificate and
  // 116 certificate_required.
  const std::vector<Case> cases = {
      {"alpn mismatch", [](TlsConfig& c, TlsConfig&) { c.alpn = "other/1"; }, true, 120},
      {"group mismatch", [](TlsConfig& c, TlsConfig&) { c.groups = {"P-256"}; }, true, 40},
      {"untrusted server", [&](TlsConfig& c, TlsConfig&) { c.trusted_certificates = {other.cert}; }, false, 0},
      {"verify step refuses",
       [](TlsConfig& c, TlsConfig&) {
         c.verify = [](const HandshakeInfo&) -> Result<void> { return errors::Fail(errors::New("pin mismatch")); };
       },
       false, 42},
      {"no client certificate", [](TlsConfig& c, TlsConfig&) { c.certificate_chain.clear(); }, true, 116},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ClientTls();
    auto s = ServerTls();
    tc.change(c, s);
    Pair p;
    Handshake(p, c, s);
    if (tc.server_fails) {
      ASSERT_FALSE(p.server_result);
      if (tc.alert) {
        EXPECT_EQ(p.server->alert(), tc.alert);
      }
      // The client is not checked here: in TLS 1.3 it can finish before the server has judged its
      // certificate.
      EXPECT_FALSE(p.server->complete());
    } else {
      ASSERT_FALSE(p.client_result);
      if (tc.alert) {
        EXPECT_EQ(p.client->alert(), tc.alert);
      }
      EXPECT_NE(p.client->alert(), 0);
      EXPECT_FALSE(p.client->complete());
      // A client that refuses sends no Finished, so the server cannot complete either.
      EXPECT_FALSE(p.server->complete());
    }
  }
}

TEST_F(RecordBridge, VerifyStepSeesTheNegotiatedState) {
  HandshakeInfo seen;
  auto c = ClientTls();
  c.verify = [&seen](const HandshakeInfo& info) -> Result<void> {
    // Copied, because the assertions run after the callback has returned.
    seen = info;
    return {};
  };
  Pair p;
  Handshake(p, c, ServerTls());
  ASSERT_TRUE(p.client_result && p.server_result);
  EXPECT_EQ(seen.version, 0x0304);
  EXPECT_EQ(seen.alpn, "tarnvex/1");
  EXPECT_FALSE(seen.resumed);
  ASSERT_EQ(seen.peer_certificates.size(), 1u);
}

TEST_F(RecordBridge, ExtraCertificateInChainIsReported) {
  const auto extra = testing::MakeIdentity("extra.test");
  auto c = ClientTls();
  c.certificate_chain.push_back(extra.cert);
  Pair p;
  Handshake(p, c, ServerTls());
  ASSERT_TRUE(p.server_result) << p.server_result.error().Message();
  ASSERT_EQ(p.server->info().peer_certificates.size(), 2u);
  EXPECT_EQ(p.server->info().peer_certificates[0], client_id.cert);
  EXPECT_EQ(p.server->info().peer_certificates[1], extra.cert);
}

TEST_F(RecordBridge, ExpiredServerCertificateIsRefusedOnTheConfiguredClock) {
  auto c = ClientTls();
  // 400 days ahead, on the client only, so the server still judges by its own clock.
  c.clock = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 400); };
  Pair p;
  Handshake(p, c, ServerTls());
  ASSERT_FALSE(p.client_result);
  EXPECT_EQ(p.client->alert(), 45);  // certificate_expired
}

TEST_F(RecordBridge, GarbageHandshakeBytesFailCleanly) {
  auto sctx = TlsContext::New(ServerTls(), true);
  ASSERT_TRUE(sctx);
  // A fixed seed makes every run produce the same inputs; the unsigned arithmetic wraps modulo
  // 2^32.
  std::uint32_t seed = 7;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 300; ++i) {
    Side side;
    auto shim = Shim::New(*sctx, &side);
    ASSERT_TRUE(shim);
    // Between 1 and 2000 bytes, never empty, so data[0] exists.
    std::vector<std::uint8_t> data(next() % 2000 + 1);
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    for (auto& b : data) b = static_cast<std::uint8_t>(next() >> 24);
    if (i % 2 == 0) {
      data[0] = 1;  // a ClientHello header with a random length
    }
    auto r = (*shim)->Receive(Level::kInitial, data);
    EXPECT_FALSE((*shim)->complete());
    // Success is allowed too: a header announcing more bytes than were given merely leaves the
    // shim waiting.
    if (!r) {
      EXPECT_NE((*shim)->alert(), 0);
    }
    // Data at a level whose keys are unknown is refused.
    EXPECT_FALSE((*shim)->Receive(Level::kHandshake, data));
  }
}

TEST_F(RecordBridge, PrivateKeyForms) {
  std::vector<std::uint8_t> full = client_id.seed;
  {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, full.data(), 32);
    std::uint8_t pub[32];
    // Holds the buffer size going in and the key length coming out.
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub, &n);
    EVP_PKEY_free(k);
    full.insert(full.end(), pub, pub + 32);
  }
  auto wrong_half = full;
  // Index 40 lies in the public half, bytes 32 to 63, so the seed stays intact and only the match
  // between the halves breaks.
  wrong_half[40] ^= 1;
  const auto other = testing::MakeIdentity("client.test");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"seed", client_id.seed, true},
      {"seed and public key", full, true},
      {"public half does not match", wrong_half, false},
      {"short", std::vector<std::uint8_t>(31, 1), false},
      {"key of another certificate", other.seed, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = ClientTls();
    cfg.private_key = crypto::SecretBuffer(tc.key);
    // A bad key is refused while the context is built, before any shim exists.
    EXPECT_EQ(TlsContext::New(cfg, false).has_value(), tc.ok);
  }
}

}  // namespace
}  // namespace tarnvex::quic::detail
