/*
 * Tests the configurations at three depths: what the builders refuse, what the verification
 * closures decide on hand-made handshake records, and what both ends see in real QUIC handshakes
 * over loopback. The identities are created on first use and then shared as constants, so a test
 * that needs a damaged one changes a copy. The table tests start from a good handshake or a good
 * pair of configurations and apply one change per case, so a failure points at one rule. Expected
 * texts are compared too, which shows that the intended check refused and not an earlier one.
 */
#include "internal/securechannel/config.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/crypto/ed25519.h"
#include "internal/quic/transport.h"

namespace tarnvex::securechannel {
namespace {

using namespace std::chrono_literals;
using identity::Bundle;
using identity::GeneratedIdentity;

// Hands out the same object on each call. Generating anew would give other certificate bytes, and
// the pins of two configurations in one test would no longer agree.
const GeneratedIdentity& Admin() {
  static const GeneratedIdentity id = *identity::Generate("alice", "admin", "tarnvex-owner");
  return id;
}
// Same role and namespace as Admin, so it passes the builders' checks and differs from Admin just
// in who it is.
const GeneratedIdentity& OtherAdmin() {
  static const GeneratedIdentity id = *identity::Generate("carol", "admin", "tarnvex-owner");
  return id;
}
const GeneratedIdentity& Agent() {
  static const GeneratedIdentity id = *identity::Generate("gateway", "agent", "tarnvex-owner");
  return id;
}
// Fits wherever Agent fits by role and namespace; when it is refused in Agent's place, the
// certificate pin did it.
const GeneratedIdentity& OtherAgent() {
  static const GeneratedIdentity id = *identity::Generate("gateway-2", "agent", "tarnvex-owner");
  return id;
}
// Has the name and role of Agent, so the namespace is the one argument to Generate that differs.
const GeneratedIdentity& ForeignAgent() {
  static const GeneratedIdentity id = *identity::Generate("gateway", "agent", "elsewhere");
  return id;
}
// Valid for one hour, generated two hours ago.
const GeneratedIdentity& ExpiredAdmin() {
  // Starting two hours back and lasting one, the window closed about an hour before the test, a
  // wide margin against small clock changes.
  static const GeneratedIdentity id =
      *identity::Generate("old", "admin", "tarnvex-owner", 1h,
                          codec::Time::FromSystem(std::chrono::system_clock::now() - 2h));
  return id;
}

// Giving success a text as well lets one column of a table hold both accepted and refused cases.
std::string Message(const Result<quic::TlsConfig>& r) {
  return r ? "ok" : r.error().Message();
}

// Re-signs `der` with `secrets`' key after `mutate` has changed it.
std::vector<std::uint8_t> Resign(const std::vector<std::uint8_t>& der,
                                 const identity::Secrets& secrets,
                                 const std::function<void(X509*)>& mutate) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets its own variable.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(x, nullptr);
  mutate(x);
  // The stored private key is 64 bytes long; its first 32 are the seed the key is rebuilt from.
  auto key = crypto::Ed25519PrivateKey::FromSeed(std::span(secrets.ed25519).first(32));
  // Ed25519 does its own hashing, so the digest must be null. Signing again keeps the signature
  // good after the change, so that a refusal comes from the changed field.
  EXPECT_GT(X509_sign(x, key->Native(), nullptr), 0);
  // With a null target i2d_X509 just returns the length; the second call writes the bytes and
  // moves `q` to their end, which is why `out` is not passed itself.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  unsigned char* q = out.data();
  i2d_X509(x, &q);
  X509_free(x);
  return out;
}

void ReplaceExtension(X509* x, int nid, const char* value) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  // The old extension has to go first, or the certificate would carry two of the same kind.
  // Deleting hands the object to the caller, who frees it.
  if (i >= 0) X509_EXTENSION_free(X509_delete_ext(x, i));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, as fits one signed with its own key.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // ASSERT macros need a function returning void, and they leave just this helper: the calling
  // test goes on after a failure.
  ASSERT_NE(ext, nullptr);
  // The certificate takes its own copy, so `ext` is still ours to free.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// One handshake over loopback; both ends' outcomes.
struct Outcome {
  // Both ends start as failures, so a handshake that never ran cannot be taken for a success.
  Result<std::unique_ptr<quic::Connection>> client = errors::Fail(errors::New("not run"));
  Result<std::unique_ptr<quic::Connection>> server = errors::Fail(errors::New("not run"));
};

// `expect_success` checks nothing; it just sets how long Accept waits. A refused handshake may
// never give the server a connection, and 200 ms instead of 10 s keeps such cases short.
Outcome Handshake(const quic::TlsConfig& client, const quic::TlsConfig& server,
                  bool expect_success) {
  Outcome out;
  // Port 0 lets the system pick a free port, which Dial then reads from the listener, so parallel
  // test runs do not collide.
  auto l = quic::Listener::Listen("127.0.0.1:0", server, quic::QUICConfig());
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return out;
  // Accept and Dial have to run at the same time, hence the thread. Each side writes its own field
  // of `out`, and the join before the return lets the results be read without a lock.
  std::thread t(
      [&] { out.server = (*l)->Accept(quic::Context::WithTimeout(expect_success ? 10s : 200ms)); });
  out.client =
      quic::Dial(quic::Context::WithTimeout(10s), (*l)->Address(), client, quic::QUICConfig());
  t.join();
  return out;
}

std::string Error(const Result<std::unique_ptr<quic::Connection>>& r) {
  return r ? "ok" : r.error().Message();
}

// Admin stands second in the authorized list, so the server's search has to go past the first
// entry.
TEST(VPNConfig, LoopbackHandshake) {
  auto client = VPNClientConfig(Admin().bundle, Admin().secrets, Agent().bundle);
  auto server =
      VPNServerConfig({OtherAdmin().bundle, Admin().bundle}, Agent().bundle, Agent().secrets);
  ASSERT_TRUE(client) << Message(client);
  ASSERT_TRUE(server) << Message(server);
  EXPECT_EQ(client->alpn, "tarnvex/1");
  EXPECT_EQ(client->groups, std::vector<std::string>{"X25519MLKEM768"});
  EXPECT_EQ(client->server_name, identity::EndpointServerName(Agent().bundle));
  EXPECT_TRUE(server->require_client_certificate);

  Outcome o = Handshake(*client, *server, true);
  ASSERT_TRUE(o.client) << Error(o.client);
  ASSERT_TRUE(o.server) << Error(o.server);
  for (auto* c : {o.client->get(), o.server->get()}) {
    EXPECT_EQ(c->Handshake().group_name, "X25519MLKEM768");
    EXPECT_EQ(c->Handshake().group_id, 0x11ec);
    EXPECT_EQ(c->Handshake().version, 0x0304);
    EXPECT_EQ(c->Handshake().alpn, "tarnvex/1");
    ASSERT_EQ(c->Handshake().peer_certificates.size(), 1u);
  }
  // Each end must report the other's certificate byte for byte, which is the form the pins
  // compare.
  EXPECT_EQ((*o.client)->Handshake().peer_certificates[0], Agent().bundle.certificate_der);
  EXPECT_EQ((*o.server)->Handshake().peer_certificates[0], Admin().bundle.certificate_der);
  // Both ends derive 32 bytes from the session with the same label and no context; equal output
  // shows that they share the same session secrets.
  auto a = (*o.client)->ExportKeyingMaterial("label", {}, 32);
  auto b = (*o.server)->ExportKeyingMaterial("label", {}, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// Authentication goes one way here: the client checks the pinned server, and the server ends up
// with no peer certificate at all.
TEST(EnrollmentConfig, LoopbackHandshake) {
  auto server = EnrollmentServerConfig(Agent().bundle, Agent().secrets);
  auto client = EnrollmentClientConfig(Agent().bundle.certificate_der);
  ASSERT_TRUE(server) << Message(server);
  ASSERT_TRUE(client) << Message(client);
  EXPECT_FALSE(server->require_client_certificate);
  EXPECT_TRUE(client->certificate_chain.empty());
  Outcome o = Handshake(*client, *server, true);
  ASSERT_TRUE(o.client) << Error(o.client);
  ASSERT_TRUE(o.server) << Error(o.server);
  EXPECT_EQ((*o.client)->Handshake().alpn, "solvenor/enrollment/1");
  EXPECT_EQ((*o.client)->Handshake().group_name, "X25519MLKEM768");
  EXPECT_TRUE((*o.server)->Handshake().peer_certificates.empty());
}

TEST(Configs, RefusedBeforeAnyConnection) {
  const auto& admin = Admin();
  const auto& agent = Agent();
  // Signed again with the agent's own key, this certificate still parses; the exact message
  // expected below shows that the authority flag is what fails.
  const auto no_ca = Resign(agent.bundle.certificate_der, agent.secrets, [](X509* x) {
    ReplaceExtension(x, NID_basic_constraints, "critical,CA:FALSE");
  });
  const auto two_names = Resign(agent.bundle.certificate_der, agent.secrets, [](X509* x) {
    ReplaceExtension(x, NID_subject_alt_name, "DNS:a.tarnvex.invalid,DNS:b.tarnvex.invalid");
  });
  // Role and namespace stay right, so this copy passes the first two checks of the client builder
  // and is stopped by the bundle's own validation.
  Bundle broken_peer = agent.bundle;
  broken_peer.subject_id = "someone else";

  // A `want` of "*" accepts any error text. It is used where the message comes from the identity
  // code and not from the builders under test.
  struct Case {
    const char* name;
    std::function<Result<quic::TlsConfig>()> build;
    std::string want;  // exact message, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"client with a local agent",
       [&] { return VPNClientConfig(agent.bundle, agent.secrets, agent.bundle); },
       "TLS client must be an admin connecting to an agent"},
      {"client paired with an admin",
       [&] { return VPNClientConfig(admin.bundle, admin.secrets, admin.bundle); },
       "TLS client must be an admin connecting to an agent"},
      {"client paired across namespaces",
       [&] { return VPNClientConfig(admin.bundle, admin.secrets, ForeignAgent().bundle); },
       "TLS identities must share a namespace"},
      {"client paired with a broken bundle",
       [&] { return VPNClientConfig(admin.bundle, admin.secrets, broken_peer); },
       "invalid paired TLS identity: "},
      {"client with an expired identity",
       [&] { return VPNClientConfig(ExpiredAdmin().bundle, ExpiredAdmin().secrets, agent.bundle); },
       "*"},
      {"client with the wrong secrets",
       [&] { return VPNClientConfig(admin.bundle, OtherAdmin().secrets, agent.bundle); }, "*"},
      {"server with nobody authorized",
       [&] { return VPNServerConfig({}, agent.bundle, agent.secrets); },
       "TLS server requires at least one authorized Admin"},
      {"server with a local admin",
       [&] { return VPNServerConfig({admin.bundle}, admin.bundle, admin.secrets); },
       "TLS server must be an agent accepting an admin"},
      {"server authorizing an agent",
       [&] {
         // The first entry is fine and the second is not, so this also shows that a single bad
         // entry refuses the whole set.
         return VPNServerConfig({admin.bundle, OtherAgent().bundle}, agent.bundle, agent.secrets);
       },
       "TLS server peer set contains an incompatible identity"},
      {"server authorizing another namespace",
       [&] {
         // The mismatch is turned round here: the admin is the usual one and the server belongs to
         // the other namespace.
         return VPNServerConfig({admin.bundle}, ForeignAgent().bundle, ForeignAgent().secrets);
       },
       "TLS server peer set contains an incompatible identity"},
      {"server authorizing an expired admin (allowed: no time)",
       [&] { return VPNServerConfig({ExpiredAdmin().bundle}, agent.bundle, agent.secrets); }, "ok"},
      {"enrollment server with an admin",
       [&] { return EnrollmentServerConfig(admin.bundle, admin.secrets); },
       "enrollment requires a server identity"},
      {"enrollment client pinned to a non-CA", [&] { return EnrollmentClientConfig(no_ca); },
       "invalid invitation endpoint certificate"},
      {"enrollment client pinned to two names", [&] { return EnrollmentClientConfig(two_names); },
       "invalid invitation endpoint certificate"},
      {"enrollment client pinned to garbage",
       [&] {
         // The temporary vector lives until the call has returned, long enough for the span made
         // from it.
         return EnrollmentClientConfig(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01});
       },
       "*"},
  };
  for (const auto& c : cases) {
    const auto got = Message(c.build());
    if (c.want == "*") {
      EXPECT_NE(got, "ok") << c.name;
    } else if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The verification steps on their own, with handshakes the TLS layer would
// not produce.
TEST(Configs, VerificationSteps) {
  const auto& admin = Admin();
  const auto& agent = Agent();
  // Relies on generated identities being valid for less than 400 days. Building still succeeds,
  // because the local bundle is checked at the real time and the peer without one; just the
  // verification step sees the later date.
  const auto later = [] { return std::chrono::system_clock::now() + 400 * 24h; };
  auto client = clientConfigProtocol({}, "tarnvex/1", admin.bundle, admin.secrets, agent.bundle);
  auto client_later =
      clientConfigProtocol(later, "tarnvex/1", admin.bundle, admin.secrets, agent.bundle);
  auto server = VPNServerConfig({OtherAdmin().bundle, admin.bundle}, agent.bundle, agent.secrets);
  auto server_later =
      serverConfigPeersProtocol({admin.bundle}, later, "tarnvex/1", agent.bundle, agent.secrets);
  auto eserver = EnrollmentServerConfig(agent.bundle, agent.secrets);
  auto eclient = EnrollmentClientConfig(agent.bundle.certificate_der);
  ASSERT_TRUE(client && client_later && server && server_later && eserver && eclient);

  // Fills in what a fresh hybrid handshake reports. `resumed` keeps its default, which has to be
  // false for the accepting cases to pass, and an empty `cert` leaves the peer list empty.
  auto good = [](std::string alpn, std::vector<std::uint8_t> cert) {
    quic::HandshakeInfo h;
    h.version = 0x0304;
    h.group_id = 0x11ec;
    h.group_name = "X25519MLKEM768";
    h.alpn = std::move(alpn);
    if (!cert.empty()) h.peer_certificates = {std::move(cert)};
    return h;
  };
  // Spelled out instead of built from the constant, so that a changed profile name fails here.
  const std::string profile =
      "connection does not meet required profile trevlon-v1-x25519mlkem768-ed25519";
  // `config` points into the results built above, which must therefore outlive the table.
  // `to_server` tells whose step runs: true means a server judging the client's certificate, false
  // a client judging the server's.
  struct Case {
    const char* name;
    const quic::TlsConfig* config;
    std::function<void(quic::HandshakeInfo&)> mutate;
    bool vpn;  // else enrollment
    bool to_server;
    std::string want;
  };
  const auto& server_cert = agent.bundle.certificate_der;
  const auto& client_cert = admin.bundle.certificate_der;
  // Some cases also fix the order of the checks. In "server two certificates" the first one is
  // authorized, yet the count is what gets reported, so the count must be tested before the
  // search.
  const Case cases[] = {
      {"client accepts", &*client, [](auto&) {}, true, false, "ok"},
      {"client TLS 1.2", &*client, [](auto& h) { h.version = 0x0303; }, true, false, profile},
      {"client X25519", &*client, [](auto& h) { h.group_id = 0x001d; }, true, false, profile},
      {"client no ALPN", &*client, [](auto& h) { h.alpn.clear(); }, true, false, profile},
      {"client other ALPN", &*client, [](auto& h) { h.alpn = "h3"; }, true, false, profile},
      {"client resumed", &*client, [](auto& h) { h.resumed = true; }, true, false, profile},
      {"client two certificates", &*client,
       [&](auto& h) { h.peer_certificates.push_back(client_cert); }, true, false,
       "peer certificate does not match paired identity"},
      {"client no certificate", &*client, [](auto& h) { h.peer_certificates.clear(); }, true, false,
       "peer certificate does not match paired identity"},
      {"client other certificate", &*client,
       [&](auto& h) { h.peer_certificates = {OtherAgent().bundle.certificate_der}; }, true, false,
       "peer certificate does not match paired identity"},
      {"client peer expired at the clock", &*client_later, [](auto&) {}, true, false,
       "paired identity is invalid: "},
      {"server accepts the second authorized", &*server, [](auto&) {}, true, true, "ok"},
      {"server X25519", &*server, [](auto& h) { h.group_id = 0x001d; }, true, true, profile},
      {"server two certificates", &*server,
       [&](auto& h) { h.peer_certificates.push_back(server_cert); }, true, true,
       "peer certificate chain must contain exactly one endpoint certificate"},
      {"server unknown certificate", &*server,
       [&](auto& h) { h.peer_certificates = {OtherAgent().bundle.certificate_der}; }, true, true,
       "peer certificate does not match an authorized identity"},
      {"server peer expired at the clock", &*server_later, [](auto&) {}, true, true,
       "authorized identity is invalid: "},
      {"enrollment server accepts", &*eserver, [](auto& h) { h.peer_certificates.clear(); }, false,
       true, "ok"},
      {"enrollment server no ALPN", &*eserver, [](auto& h) { h.alpn.clear(); }, false, true,
       "enrollment requires fresh hybrid TLS 1.3"},
      {"enrollment server X25519", &*eserver, [](auto& h) { h.group_id = 0x001d; }, false, true,
       "enrollment requires fresh hybrid TLS 1.3"},
      {"enrollment client accepts", &*eclient, [](auto&) {}, false, false, "ok"},
      {"enrollment client resumed", &*eclient, [](auto& h) { h.resumed = true; }, false, false,
       "enrollment requires fresh hybrid TLS 1.3"},
      {"enrollment client other certificate", &*eclient,
       [&](auto& h) { h.peer_certificates = {OtherAgent().bundle.certificate_der}; }, false, false,
       "invitation server certificate mismatch"},
      {"enrollment client chain of two", &*eclient,
       [&](auto& h) { h.peer_certificates.push_back(server_cert); }, false, false,
       "invitation server certificate mismatch"},
  };
  for (const auto& c : cases) {
    // The enrollment server cases also start with the admin's certificate. The accepting one
    // clears it, as in a real enrollment; the refused ones keep it, since the session check fails
    // before certificates could matter.
    quic::HandshakeInfo h = good(c.vpn ? "tarnvex/1" : "solvenor/enrollment/1",
                                 c.to_server ? client_cert : server_cert);
    c.mutate(h);
    // Calls the closure directly, without a socket, so versions and groups the transport would
    // never agree on can be tried.
    auto r = c.config->verify(h);
    const std::string got = r ? "ok" : r.error().Message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Handshakes the configurations refuse, with what each end sees.
TEST(Configs, RefusedHandshakes) {
  const auto& admin = Admin();
  const auto& agent = Agent();
  auto client = *VPNClientConfig(admin.bundle, admin.secrets, agent.bundle);
  auto server = *VPNServerConfig({admin.bundle}, agent.bundle, agent.secrets);

  // `mutate` may replace a whole configuration or change single fields, which gives ends that the
  // builders themselves would never produce.
  struct Case {
    const char* name;
    std::function<void(quic::TlsConfig& c, quic::TlsConfig& s)> mutate;
    std::string client_error;  // substring
  };
  // Where the client refuses, its text names a certificate fault; where the server does, the
  // client sees just a TLS alert number: 40 is handshake_failure, 42 bad_certificate and 120
  // no_application_protocol.
  const Case cases[] = {
      {"client pinned to another server",
       [&](auto& c, auto&) {
         // The client now trusts the other agent while the listener still presents Agent, so the
         // client is the end that refuses.
         c = *VPNClientConfig(admin.bundle, admin.secrets, OtherAgent().bundle);
       },
       "certificate"},
      {"server authorizing another client",
       [&](auto&, auto& s) {
         // The client finds the server it expects; the refusal comes from the server, whose list
         // lacks this admin.
         s = *VPNServerConfig({OtherAdmin().bundle}, agent.bundle, agent.secrets);
       },
       "peer refused the TLS handshake: alert"},
      {"a second certificate in the client chain",
       [&](auto& c, auto&) { c.certificate_chain.push_back(OtherAdmin().bundle.certificate_der); },
       "peer refused the TLS handshake: alert 42"},
      {"a client offering only X25519", [](auto& c, auto&) { c.groups = {"X25519"}; },
       "peer refused the TLS handshake: alert 40"},
      {"ALPN mismatch", [](auto& c, auto&) { c.alpn = "tarnvex/2"; },
       "peer refused the TLS handshake: alert 120"},
      {"server identity expired at the client's clock",
       [&](auto& c, auto&) {
         // The clock also drives the TLS layer's certificate check. That check refuses first,
         // which is why the expected text is not "paired identity is invalid".
         c = *clientConfigProtocol([] { return std::chrono::system_clock::now() + 400 * 24h; },
                                   "tarnvex/1", admin.bundle, admin.secrets, agent.bundle);
       },
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one mutation does not carry over into the next.
    quic::TlsConfig ct = client, st = server;
    c.mutate(ct, st);
    Outcome o = Handshake(ct, st, false);
    EXPECT_FALSE(o.client) << c.name;
    // This also holds when Accept merely ran out of time, so it shows that no connection was
    // accepted but not why; the reason is checked on the client's side.
    EXPECT_FALSE(o.server) << c.name;
    EXPECT_NE(Error(o.client).find(c.client_error), std::string::npos)
        << c.name << ": " << Error(o.client);
  }
}

}  // namespace
}  // namespace tarnvex::securechannel
