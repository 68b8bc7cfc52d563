/*
 * Exercises sessions over real loopback QUIC connections, from handshake to close. The ordinary
 * tests build a client and a server session together, with the accepting side on its own thread
 * because each end waits for the other during the handshake. The refusal tests replace one end
 * with a handshake written out step by step, which can depart from the protocol at a chosen point,
 * and compare the error at one end with the close seen at the other. Later tests cover inbound
 * filtering, the evidence record and the self test. Results written by a thread are read only
 * after that thread is joined or has signalled.
 */
#include "internal/tunnel/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/identity/proof.h"
#include "internal/protocol/frame.h"
#include "internal/securechannel/config.h"
#include "internal/tunnel/selftest.h"
#include "internal/profile/session_evidence.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using namespace std::chrono_literals;
using identity::GeneratedIdentity;

// Generated on first use and then kept for the whole run, so each caller gets the same keys and
// the reference stays valid. The initial dereference assumes that generation succeeds.
const GeneratedIdentity& Client() {
  static const GeneratedIdentity id = *identity::Generate("alice", "admin", "tarnvex-owner");
  return id;
}
const GeneratedIdentity& Server() {
  static const GeneratedIdentity id = *identity::Generate("gateway", "agent", "tarnvex-owner");
  return id;
}
// Shares the client's role and namespace and differs in name and keys, so a refusal of this
// identity comes from the pin and not from an earlier role or namespace check.
const GeneratedIdentity& OtherClient() {
  static const GeneratedIdentity id = *identity::Generate("mallory", "admin", "tarnvex-owner");
  return id;
}
const GeneratedIdentity& OtherServer() {
  static const GeneratedIdentity id = *identity::Generate("gateway-2", "agent", "tarnvex-owner");
  return id;
}
// Same name and role as Server(), with only the third argument changed, so that the namespace is
// what sets it apart.
const GeneratedIdentity& ForeignServer() {
  static const GeneratedIdentity id = *identity::Generate("gateway", "agent", "elsewhere");
  return id;
}

codec::IPPrefix Prefix(std::string_view text) {
  return *codec::IPPrefix::Parse(text);
}
codec::IPAddr Addr(std::string_view text) {
  return *codec::IPAddr::Parse(text);
}

vpn::Policy ClientPolicy() {
  vpn::Policy p;
  p.local = {Prefix("10.77.0.1/32")};
  p.peer = {Prefix("10.77.0.2/31"), Prefix("192.168.50.0/24")};
  return p;
}

SessionConfig ClientConfig() {
  return {Client().bundle, Client().secrets, Server().bundle, ClientPolicy()};
}
SessionConfig ServerConfig() {
  // The server's policy must be the mirror image of the client's: what is local to one is peer to
  // the other. Two equal policies would not match in the handshake.
  return {Server().bundle, Server().secrets, Client().bundle, reversed(ClientPolicy())};
}

std::vector<std::uint8_t> Packet(std::string_view src, std::string_view dst,
                                 std::string_view payload = "ping") {
  return IPv4Packet(Addr(src), Addr(dst), codec::AsBytes(payload));
}

std::string Text(const Error& e) {
  return e.Message();
}
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

quic::Context Within(std::chrono::milliseconds d) {
  return quic::Context::WithTimeout(d);
}

// A listener with the VPN server's TLS configuration.
std::unique_ptr<quic::Listener> Listen(
    const std::vector<identity::Bundle>& authorized = {Client().bundle},
    const GeneratedIdentity& server = Server()) {
  auto tls = securechannel::VPNServerConfig(authorized, server.bundle, server.secrets);
  EXPECT_TRUE(tls) << Text(tls);
  // Port 0 lets the system choose a free port, so tests can run side by side; callers must dial
  // the listener's Address() instead of a fixed one.
  auto l = quic::Listener::Listen("127.0.0.1:0", *tls, quic::QUICConfig());
  EXPECT_TRUE(l) << Text(l);
  return std::move(*l);
}

// The protocol waits a second for the peer's end of the control stream; a
// loaded machine running many tests at once may take longer, so handshakes
// that are meant to succeed wait as long as the whole handshake may take. The
// test of that wait itself passes a short bound.
constexpr HandshakeOptions kPatient{.limit = 10s, .end_of_stream_check = 10s};

// Both ends start out as failures, so an end that never ran cannot pass for a session that was set
// up.
struct Pair {
  Result<std::unique_ptr<Session>> client = errors::Fail(errors::New("not run"));
  Result<std::unique_ptr<Session>> server = errors::Fail(errors::New("not run"));
};

// `accept_wait` bounds the server's wait for a connection that may never
// complete its TLS handshake.
Pair Connect(const SessionConfig& client, const SessionConfig& server,
             const HandshakeOptions& options = kPatient,
             std::chrono::milliseconds accept_wait = 10s) {
  // The listener's TLS identity must be the one in server.Local. Two are known here, Server() and
  // testing::Server(), and anything that is not the first is taken for the second. The listener
  // authorizes just the client that the server configuration pins.
  auto listener =
      Listen({server.Peer}, server.Local == Server().bundle ? Server() : testing::Server());
  Pair p;
  std::thread t([&] { p.server = Accept(Within(accept_wait), *listener, server, options); });
  p.client = Dial(Within(10s), listener->Address(), client, options);
  // The thread writes into p through a reference, so it has to end before p is returned.
  t.join();
  return p;
}

// Sends `packet` until the peer's Receive returns something (datagrams may be
// lost on a loaded machine); at most 20 tries.
Result<std::vector<std::uint8_t>> Deliver(Session& from, Session& to,
                                          const std::vector<std::uint8_t>& packet) {
  for (int i = 0; i < 20; ++i) {
    TV_CHECK(from.Send(packet));
    auto got = to.Receive(Within(250ms));
    // Only a timeout leads to another copy; a packet or any other error goes back to the caller.
    // With 250 ms a try the wait is about 5 s at most. A copy that was slow and not lost stays
    // queued, so a later Receive on the same session may return it.
    if (got || !errors::Is(got.error(), quic::ErrTimeout)) return got;
  }
  return errors::Fail(errors::New("packet never arrived"));
}

TEST(Session, HandshakeAndPackets) {
  Pair p = Connect(ClientConfig(), ServerConfig());
  ASSERT_TRUE(p.client) << Text(p.client);
  ASSERT_TRUE(p.server) << Text(p.server);
  Session& c = **p.client;
  Session& s = **p.server;
  EXPECT_EQ(c.ID(), s.ID());
  EXPECT_TRUE(identity::ValidHex(c.ID(), 16)) << c.ID();
  EXPECT_EQ(c.Curve(), "X25519MLKEM768");
  EXPECT_EQ(s.Curve(), "X25519MLKEM768");
  EXPECT_EQ(c.policy(), ClientPolicy());

  // With its four-byte payload this packet is 24 bytes long, 20 of them header.
  const auto up = Packet("10.77.0.1", "192.168.50.7");
  auto got = Deliver(c, s, up);
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(*got, up);
  const auto down = Packet("192.168.50.7", "10.77.0.1", "pong!");
  got = Deliver(s, c, down);
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(*got, down);

  // Outside the policy: refused, counted, nothing sent, the session goes on.
  const auto before = c.Stats();
  auto refused = c.Send(Packet("10.77.0.2", "10.77.0.1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrOutsidePolicy()));
  EXPECT_EQ(
      Text(refused.error()),
      "packet is outside the VPN policy: packet addresses are outside the authorized route policy");
  EXPECT_EQ(c.Stats().dropped, before.dropped + 1);
  EXPECT_EQ(c.Stats().tx_packets, before.tx_packets);
  ASSERT_TRUE(Deliver(c, s, up));
  EXPECT_GE(c.Stats().tx_packets, 2u);
  // The client has sent nothing but copies of the same packet, so the byte count is a plain
  // multiple: two packets of 24 bytes make 48. A retry raises both sides together, and the refused
  // packet adds to neither.
  EXPECT_EQ(c.Stats().tx_bytes, c.Stats().tx_packets * up.size());
  // Exactly two, however many copies were sent: one for each packet that Deliver took from the
  // server.
  EXPECT_EQ(s.Stats().rx_packets, 2u);
  EXPECT_EQ(s.Stats().dropped, 0u);

  // A clean close reaches the peer as the end of the stream; the counters stay.
  ASSERT_TRUE(c.Close());
  // (Late copies of a resent packet may still be queued before the end.)
  auto end = s.Receive(Within(5s));
  // The client's two deliveries sent at most 20 copies each, 40 in all, so this many reads are
  // enough to get past the leftovers and reach the end.
  for (int i = 0; end && i < 40; ++i) end = s.Receive(Within(5s));
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), ErrEndOfStream())) << Text(end.error());
  auto after = c.Send(up);
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrEndOfStream())) << Text(after.error());
  // Sending on a closed session fails without counting as a drop, which is kept for packets the
  // policy refuses.
  EXPECT_EQ(c.Stats().dropped, before.dropped + 1);
  EXPECT_TRUE(c.Close());  // again: harmless
}

TEST(Session, FreshIdentifierPerSession) {
  Pair a = Connect(ClientConfig(), ServerConfig());
  Pair b = Connect(ClientConfig(), ServerConfig());
  ASSERT_TRUE(a.client && b.client);
  EXPECT_NE((*a.client)->ID(), (*b.client)->ID());
}

TEST(Session, DialBound) {
  auto listener = Listen();
  Result<std::unique_ptr<Session>> server = errors::Fail(errors::New("not run"));
  std::thread t([&] { server = Accept(Within(10s), *listener, ServerConfig(), kPatient); });
  auto client =
      DialBound(Within(10s), listener->Address(), "127.0.0.1", ClientConfig(), kPatient);
  t.join();
  ASSERT_TRUE(client) << Text(client);
  ASSERT_TRUE(server) << Text(server);
  // The bound address must show in the connection itself; a successful handshake alone would not
  // prove that it was used.
  EXPECT_TRUE((*client)->connection().LocalAddress().starts_with("127.0.0.1:"));
  EXPECT_EQ((*client)->ID(), (*server)->ID());

  // An IPv6 source cannot serve an IPv4 destination, so this must fail on the address and not by
  // running into its timeout.
  auto v6 = DialBound(Within(1s), listener->Address(), "::1", ClientConfig());
  ASSERT_FALSE(v6);
  EXPECT_EQ(Text(v6.error()), "address [::1]:0: no suitable address found");
}

TEST(Session, LifetimeEndsBothEnds) {
  Pair p = Connect(ClientConfig(), ServerConfig());
  ASSERT_TRUE(p.client && p.server);
  (*p.client)->limitLifetime(0s);     // ignored
  (*p.client)->limitLifetime(3600s);  // ignored
  (*p.client)->limitLifetime(200ms);
  // Only the client's lifetime was cut, yet both ends must report the same error. The server
  // learns of it from the way the client closes; TransportErrorMapping below shows application
  // code 2 becoming this error and code 0 a clean end.
  for (auto* s : {p.client->get(), p.server->get()}) {
    auto r = s->Receive(Within(10s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrFreshHandshakeRequired())) << Text(r.error());
    EXPECT_EQ(Text(r.error()), "a fresh hybrid handshake is required");
  }
  auto send = (*p.server)->Send(Packet("192.168.50.7", "10.77.0.1"));
  ASSERT_FALSE(send);
  EXPECT_TRUE(errors::Is(send.error(), ErrFreshHandshakeRequired()));
}

// Endpoints that load their keys once share them across sessions; the
// lifetimes of many sessions run on one timer, and a session closed before its
// end is never touched by it again.
TEST(Session, SharedKeysAndManyLifetimes) {
  SessionConfig client = ClientConfig();
  SessionConfig server = ServerConfig();
  // The keys must come from the same bundle and secrets that the configuration carries;
  // IdentityChecks below shows that others are refused.
  client.Keys = *identity::Signer::Load(client.Local, client.Secrets);
  server.Keys = *identity::Signer::Load(server.Local, server.Secrets);
  Pair a = Connect(client, server);
  Pair b = Connect(client, server);
  ASSERT_TRUE(a.client && a.server) << Text(a.client) << " / " << Text(a.server);
  ASSERT_TRUE(b.client && b.server) << Text(b.client) << " / " << Text(b.server);
  EXPECT_NE((*a.client)->ID(), (*b.client)->ID());

  (*b.client)->limitLifetime(50ms);
  (*a.client)->limitLifetime(300ms);
  // Destroying the session 50 ms or less before its lifetime ends leaves the timer to pass that
  // moment without it. Session a, due at 300 ms, shows that the timer still works afterwards.
  b.client->reset();  // gone before its end
  auto r = (*a.server)->Receive(Within(10s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrFreshHandshakeRequired())) << Text(r.error());
  // b's server end saw a normal close, not the lifetime.
  auto rb = (*b.server)->Receive(Within(10s));
  ASSERT_FALSE(rb);
  EXPECT_TRUE(errors::Is(rb.error(), ErrEndOfStream())) << Text(rb.error());
}

// A lifetime cut below the end the timer is waiting for, by a session that
// came later, ends on time; the one it waited for runs on.
TEST(Session, ShorterLifetimeOfALaterSessionEndsOnTime) {
  SessionConfig client = ClientConfig();
  SessionConfig server = ServerConfig();
  Pair a = Connect(client, server);
  ASSERT_TRUE(a.client && a.server) << Text(a.client) << " / " << Text(a.server);
  (*a.client)->limitLifetime(120s);
  // The order is the point: a's end, 120 s away, is set before b exists, so the timer is already
  // waiting for it when b's 100 ms arrives. A timer that kept to its first wait would miss b's end
  // and the read below would time out after 10 s.
  Pair b = Connect(client, server);
  ASSERT_TRUE(b.client && b.server) << Text(b.client) << " / " << Text(b.server);
  (*b.client)->limitLifetime(100ms);
  auto r = (*b.server)->Receive(Within(10s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrFreshHandshakeRequired())) << Text(r.error());
  auto ra = (*a.server)->Receive(Within(50ms));
  ASSERT_FALSE(ra);
  // A timeout here is the good result: the connection is still open and just has nothing to
  // deliver.
  EXPECT_TRUE(errors::Is(ra.error(), quic::ErrTimeout)) << Text(ra.error());
}

TEST(Session, TransportErrorMapping) {
  const Error other = errors::New("network is unreachable");
  struct Case {
    Error in;
    const Error* want;  // null: unchanged
  };
  const Case cases[] = {
      {errors::Wrap("receive", quic::ApplicationClose(2)), &ErrFreshHandshakeRequired()},
      {errors::WrapText("closed by peer", quic::ApplicationClose(0)), &ErrEndOfStream()},
      {errors::WrapText("closed by peer", quic::ApplicationClose(1)), nullptr},
      {errors::WrapText("closed by peer", quic::ApplicationClose(7)), nullptr},
      {other, nullptr},
  };
  // The mapping returns the very sentinel for codes 2 and 0 and otherwise the error it was given,
  // so identity is compared and not text. Codes 1 and 7 must come back untouched, because a
  // refused handshake is neither a clean end nor an expired lifetime.
  for (const auto& c : cases) {
    const Error got = packetTransportError(c.in);
    if (c.want) {
      EXPECT_TRUE(got.SameAs(*c.want)) << Text(c.in);
    } else {
      EXPECT_TRUE(got.SameAs(c.in)) << Text(c.in);
    }
  }
}

TEST(Session, InvalidPolicyFailsBeforeAnyTraffic) {
  SessionConfig cfg = ClientConfig();
  // A public range, where the policy accepts only private IPv4 space.
  cfg.Policy.local = {Prefix("8.8.8.0/24")};
  // Nothing listens there: a dial would wait; the policy refuses at once.
  auto r = Dial(Within(30s), "127.0.0.1:9", cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(Text(r.error()), "prototype routes must stay inside private IPv4 address space");
}

// ---------------------------------------------------------------------------
// Handshake refusals.

// What a misbehaving server does differently.
struct Rogue {
  std::string profile = std::string(kSessionProfile);
  bool wrong_exporter = false;
  std::string finish_ack = std::string(kSessionProfile);
  bool extra_byte = false;
  bool no_fin = false;  // never ends its side of the control stream
  bool stall = false;
};

// The server side of the handshake written out by hand.
// A QUIC stream read and written as a frame stream under one deadline.
struct StreamOver final : protocol::Stream {
  quic::Stream& s;
  quic::Context ctx;
  StreamOver(quic::Stream& s, quic::Context c) : s(s), ctx(c) {}
  Result<std::size_t> Read(std::span<std::uint8_t> b) override { return s.Read(b, ctx); }
  Result<std::size_t> Write(std::span<const std::uint8_t> b) override {
    TV_CHECK(s.Write(b, ctx));
    return b.size();
  }
};

// Follows the order the client expects: its hello, ours, its proof, ours, its finish, our
// acknowledgement, then the end of the stream. Each side waits for the other's frame, so a swapped
// step would leave both waiting. The client's proof and finish are read to keep in step but are
// not checked.
Result<void> RunRogue(quic::Connection& conn, const Rogue& rogue) {
  const quic::Context ctx = Within(10s);
  // Takes no stream and answers nothing, so the client's hello stays without a reply until the
  // client gives up and closes.
  if (rogue.stall) {
    (void)conn.Wait(ctx);
    return {};
  }
  std::unique_ptr<quic::Stream> qs = TV_TRY(conn.AcceptStream(ctx));
  StreamOver stream(*qs, ctx);

  Hello client_hello;
  TV_CHECK(protocol::Read(stream, client_hello));
  Hello own{rogue.profile, std::vector<std::uint8_t>(32, 7),
            TV_TRY(PolicyHash(reversed(ClientPolicy())))};
  TV_CHECK(protocol::Write(stream, own));
  ProofBinding pb;
  // The binding uses the real profile even when the hello carries another, and both hellos go in
  // as they were sent. Client and server keep their places whichever end builds it; swapping them
  // would give different bytes and a proof that does not verify.
  pb.binding = {std::string(kSessionProfile), {}, {}, client_hello, own};
  const auto cd = TV_TRY(Client().bundle.Digest());
  const auto sd = TV_TRY(Server().bundle.Digest());
  pb.binding.client_digest.assign(cd.begin(), cd.end());
  pb.binding.server_digest.assign(sd.begin(), sd.end());
  const auto binding = TV_TRY(codec::Marshal(pb.binding));
  const auto hash = crypto::Sha256(binding);
  // The hash of the binding is the exporter's context, so the exported 32 bytes depend on this TLS
  // connection and on the identities and hellos together. The rogue variant exports with an empty
  // context: same label and length, but a value the client does not arrive at.
  pb.exporter = TV_TRY(conn.ExportKeyingMaterial(kSessionExporterLabel, hash, 32));
  if (rogue.wrong_exporter)
    pb.exporter = TV_TRY(conn.ExportKeyingMaterial(kSessionExporterLabel, {}, 32));
  const auto m = TV_TRY(codec::Marshal(pb));
  identity::ProofSet client_proof;
  TV_CHECK(protocol::Read(stream, client_proof));
  const auto proof =
      TV_TRY(identity::SignProof(kServerProofDomain, m, Server().bundle, Server().secrets));
  TV_CHECK(protocol::Write(stream, proof));
  std::string finish;
  TV_CHECK(protocol::Read(stream, finish));
  TV_CHECK(protocol::Write(stream, rogue.finish_ack));
  if (rogue.extra_byte) {
    const std::uint8_t byte = 0;
    TV_CHECK(qs->Write(std::span(&byte, 1), ctx));
  }
  // An extra byte, if any, has to be written before this, since nothing can follow the end of the
  // stream. The connection is then held open so that the client is the one to close it.
  if (!rogue.no_fin) TV_CHECK(qs->CloseWrite());
  (void)conn.Wait(ctx);
  return {};
}

// Dials a rogue server; returns the client's error and the close the rogue saw.
struct Refusal {
  std::string client;
  std::string server_close;
};

Refusal DialRogue(const Rogue& rogue, const HandshakeOptions& options = kPatient) {
  auto listener = Listen();
  Refusal out;
  std::thread t([&] {
    auto conn = listener->Accept(Within(10s));
    if (!conn) {
      out.server_close = "accept: " + Text(conn);
      return;
    }
    (void)RunRogue(**conn, rogue);
    // RunRogue may stop early when the client closes in the middle of a step, so its result is
    // ignored and the reason for the close is read from the connection here.
    out.server_close = Text((*conn)->Wait(Within(5s)));
  });
  auto s = Dial(Within(10s), listener->Address(), ClientConfig(), options);
  out.client = Text(s);
  // After an honest handshake the rogue waits for a close. Without this one the join below would
  // sit through its timeouts.
  if (s) (void)(*s)->Close();
  t.join();
  return out;
}

TEST(Handshake, RoguePeers) {
  struct Case {
    const char* name;
    Rogue rogue;
    std::string client_error;  // a prefix
  };
  Rogue wrong_profile;
  wrong_profile.profile = "tarnvex-v1-x25519-ed25519";
  Rogue wrong_exporter;
  wrong_exporter.wrong_exporter = true;
  Rogue extra;
  extra.extra_byte = true;
  Rogue wrong_ack;
  wrong_ack.finish_ack = "tarnvex-v1";
  Rogue no_fin;
  no_fin.no_fin = true;
  const Case cases[] = {
      {"honest", Rogue{}, "ok"},
      {"wrong session profile", wrong_profile, "VPN profile or peer route policy mismatch"},
      {"proof over another exporter value", wrong_exporter, "*"},
      {"a byte after the finish", extra, "VPN control stream not cleanly finished: <nil>"},
      {"wrong finish acknowledgement", wrong_ack, "invalid VPN finish acknowledgement"},
      {"control stream left open", no_fin, "VPN control stream not cleanly finished: deadline exceeded"},
  };
  for (const auto& c : cases) {
    // The open stream is noticed only by waiting, so that case gets 300 ms in place of the patient
    // 10 s. The others end on something they receive.
    const Refusal r =
        DialRogue(c.rogue, c.rogue.no_fin ? HandshakeOptions{.end_of_stream_check = 300ms} : kPatient);
    // Two values are special: "ok" expects a session, and "*" expects a failure with whatever
    // text. Other texts are compared in full. The honest case stops here because its close is not
    // a refusal.
    if (c.client_error == "ok") {
      EXPECT_EQ(r.client, "ok") << c.name;
      continue;
    }
    if (c.client_error == "*") {
      EXPECT_NE(r.client, "ok") << c.name;
    } else {
      EXPECT_EQ(r.client, c.client_error) << c.name;
    }
    // The peer gets the same code and text whatever the cause; the exact reason shows only in the
    // client's own error.
    EXPECT_EQ(r.server_close,
              "connection closed by peer with application code 1: VPN authentication rejected")
        << c.name;
  }
}

// A client that runs the handshake by hand and ends with `finish`.
TEST(Handshake, ServerRefusesAWrongFinish) {
  auto listener = Listen();
  Result<std::unique_ptr<Session>> server = errors::Fail(errors::New("not run"));
  std::thread t([&] { server = Accept(Within(10s), *listener, ServerConfig()); });
  // A lambda with a Result return type, so that the early-return macros can be used inside a test
  // body, which returns void.
  auto rogue = [&]() -> Result<std::string> {
    const auto tls =
        TV_TRY(securechannel::VPNClientConfig(Client().bundle, Client().secrets, Server().bundle));
    auto conn = TV_TRY(quic::Dial(Within(10s), listener->Address(), tls, quic::QUICConfig()));
    const quic::Context ctx = Within(10s);
    std::unique_ptr<quic::Stream> qs = TV_TRY(conn->OpenStream(ctx));
    StreamOver stream(*qs, ctx);
    Hello own{std::string(kSessionProfile), std::vector<std::uint8_t>(32, 9),
              TV_TRY(PolicyHash(ClientPolicy()))};
    TV_CHECK(protocol::Write(stream, own));
    Hello server_hello;
    TV_CHECK(protocol::Read(stream, server_hello));
    ProofBinding pb;
    pb.binding = {std::string(kSessionProfile), {}, {}, own, server_hello};
    const auto cd = TV_TRY(Client().bundle.Digest());
    const auto sd = TV_TRY(Server().bundle.Digest());
    pb.binding.client_digest.assign(cd.begin(), cd.end());
    pb.binding.server_digest.assign(sd.begin(), sd.end());
    const auto hash = crypto::Sha256(TV_TRY(codec::Marshal(pb.binding)));
    pb.exporter = TV_TRY(conn->ExportKeyingMaterial(kSessionExporterLabel, hash, 32));
    const auto m = TV_TRY(codec::Marshal(pb));
    TV_CHECK(protocol::Write(
        stream, TV_TRY(identity::SignProof(kClientProofDomain, m, Client().bundle, Client().secrets))));
    identity::ProofSet server_proof;
    TV_CHECK(protocol::Read(stream, server_proof));
    // Checking the server's proof shows that both ends agree on the signed bytes. What is left for
    // the server to refuse is the finish sent next.
    TV_CHECK(identity::VerifyProof(server_proof, kServerProofDomain, Server().bundle, m));
    TV_CHECK(protocol::Write(stream, std::string("tarnvex-v1")));
    return Text(conn->Wait(Within(10s)));
  };
  auto seen = rogue();
  t.join();
  EXPECT_EQ(Text(server), "invalid VPN finish");
  EXPECT_EQ(seen ? *seen : Text(seen.error()),
            "connection closed by peer with application code 1: VPN authentication rejected");
}

TEST(Handshake, StallingPeerHitsTheLimit) {
  Rogue stall;
  stall.stall = true;
  const auto start = std::chrono::steady_clock::now();
  const Refusal r = DialRogue(stall, HandshakeOptions{.limit = 300ms});
  // Dial itself is allowed 10 s, so ending in under 8 s shows that the 300 ms handshake limit did
  // the work. The bound is loose to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // The client has sent its hello and is waiting for the first frame of the answer.
  EXPECT_EQ(r.client, "read frame header: deadline exceeded");
  EXPECT_EQ(r.server_close,
            "connection closed by peer with application code 1: VPN authentication rejected");
}

TEST(Handshake, MismatchedRoutePolicies) {
  SessionConfig server = ServerConfig();
  server.Policy.local = {Prefix("10.77.0.2/31"), Prefix("192.168.51.0/24")};
  Pair p = Connect(ClientConfig(), server);
  EXPECT_EQ(Text(p.client), "VPN profile or peer route policy mismatch");
  EXPECT_EQ(Text(p.server), "VPN profile or peer route policy mismatch");
}

TEST(Handshake, WrongPinnedPeerAtTheTLSLayer) {
  SessionConfig client = ClientConfig();
  client.Peer = OtherServer().bundle;
  // The client breaks off during TLS, so the server may never get a connection to accept; 500 ms
  // keeps the join in Connect from waiting the full 10 s.
  Pair p = Connect(client, ServerConfig(), {}, 500ms);
  ASSERT_FALSE(p.client);
  EXPECT_NE(Text(p.client).find("certificate verify failed"), std::string::npos) << Text(p.client);
  EXPECT_FALSE(p.server);
}

TEST(Handshake, SignedAccessBindsBothEndpoints) {
  const NetworkAccess access = testing::SignedAccess();
  const vpn::Policy policy = testing::ClientPolicy(access);
  const auto& server = testing::Server();
  const SessionConfig server_cfg{server.bundle, server.secrets, testing::Client().bundle,
                                 reversed(policy)};

  Pair ok = Connect({testing::Client().bundle, testing::Client().secrets, server.bundle, policy},
                    server_cfg);
  ASSERT_TRUE(ok.client) << Text(ok.client);
  ASSERT_TRUE(ok.server) << Text(ok.server);
  EXPECT_TRUE(SessionPolicyFor((*ok.client)->policy().access)->Matches(access));
  // The allocation's rules apply on top of the routes.
  auto refused = (*ok.client)->Send(testing::Packet({.dst_port = 22}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Text(refused.error()),
            "packet is outside the VPN policy: network-policy-service-denied");
  EXPECT_TRUE((*ok.client)->Send(testing::Packet({})));

  // Another client holding the same allocation is refused before any stream
  // is opened, at whichever end holds the allocation (the other end then sees
  // the close).
  vpn::Policy routes_only = policy;
  // Leaves the same routes without the allocation, so that one end holds it and the other does
  // not. The routes still mirror each other and cannot be the cause of the refusal.
  routes_only.access.reset();
  SessionConfig stranger_server = server_cfg;
  stranger_server.Peer = Client().bundle;
  stranger_server.Policy = reversed(routes_only);
  Pair bad = Connect({Client().bundle, Client().secrets, server.bundle, policy}, stranger_server);
  EXPECT_EQ(Text(bad.client), "signed network policy is bound to different endpoint identities");
  EXPECT_EQ(Text(bad.server),
            "connection closed by peer with application code 1: VPN authentication rejected");

  // The same check from the other side: now the server holds the allocation and must refuse a
  // client it was not issued for. The client only has to fail; its text is left open.
  stranger_server.Policy = reversed(policy);
  bad = Connect({Client().bundle, Client().secrets, server.bundle, routes_only}, stranger_server);
  EXPECT_EQ(Text(bad.server), "signed network policy is bound to different endpoint identities");
  EXPECT_FALSE(bad.client);
}

// The checks `authenticate` makes before it opens the control stream, on a
// connection that completed the TLS handshake.
TEST(Handshake, IdentityChecks) {
  struct Case {
    const char* name;
    bool client;
    std::function<void(SessionConfig&)> mutate;
    std::string want;
  };
  // Some cases break two rules at once and so fix the order of the checks. The foreign server and
  // the peer with the server's role also differ from the TLS peer, yet the namespace and role
  // errors are expected, so those come before the comparison with the pin. OtherServer, pinned by
  // the client, has the right namespace and role and gets as far as the pin.
  const Case cases[] = {
      {"pinned peer differs from the TLS peer", true,
       [](auto& c) { c.Peer = OtherServer().bundle; },
       "VPN certificate does not match pinned peer"},
      {"server pinned to another client", false, [](auto& c) { c.Peer = OtherClient().bundle; },
       "VPN certificate does not match pinned peer"},
      {"other namespace", true, [](auto& c) { c.Peer = ForeignServer().bundle; },
       "VPN namespace mismatch"},
      {"client holding the server's role", false, [](auto& c) { c.Peer = OtherServer().bundle; },
       "VPN identity role mismatch"},
      {"secrets of another identity", true, [](auto& c) { c.Secrets = OtherServer().secrets; },
       "*"},
      {"invalid policy", true, [](auto& c) { c.Policy.peer.clear(); },
       "one to 32 local and peer IPv4 prefixes are required"},
      // Keys loaded once for an endpoint serve only that endpoint's identity
      // and secrets, exactly.
      {"keys of another identity", true,
       [](auto& c) {
         c.Keys = *identity::Signer::Load(OtherClient().bundle, OtherClient().secrets);
       },
       "endpoint keys were not loaded from the session's identity"},
      {"keys of the same bundle with other secrets", false,
       [](auto& c) {
         identity::Secrets other = c.Secrets;
         other.mldsa65_seed = OtherServer().secrets.mldsa65_seed;
         // The keys are loaded from the original secrets before the altered ones are put in place.
         // The bundle still matches and one seed differs, so comparing bundles alone would let
         // this through.
         c.Keys = *identity::Signer::Load(c.Local, c.Secrets);
         c.Secrets = other;
       },
       "endpoint keys were not loaded from the session's identity"},
  };
  for (const auto& c : cases) {
    auto listener = Listen();
    auto ctls = securechannel::VPNClientConfig(Client().bundle, Client().secrets, Server().bundle);
    ASSERT_TRUE(ctls);
    Result<std::unique_ptr<quic::Connection>> server = errors::Fail(errors::New("not run"));
    std::thread t([&] { server = listener->Accept(Within(10s)); });
    auto client = quic::Dial(Within(10s), listener->Address(), *ctls, quic::QUICConfig());
    t.join();
    ASSERT_TRUE(client && server) << c.name;
    SessionConfig cfg = c.client ? ClientConfig() : ServerConfig();
    // TLS has already succeeded with correct settings at both ends. Changing the configuration
    // only now makes sure that authenticate has to find the fault.
    c.mutate(cfg);
    auto& self = c.client ? *client : *server;
    auto& peer = c.client ? *server : *client;
    // Takes over the connection of the end under test; the other one stays here to see how it is
    // closed.
    auto r = authenticate(Within(5s), std::move(self), c.client, cfg);
    ASSERT_FALSE(r) << c.name;
    if (c.want != "*") {
      EXPECT_EQ(Text(r.error()), c.want) << c.name;
    }
    const Error seen = peer->Wait(Within(5s));
    EXPECT_EQ(Text(seen),
              "connection closed by peer with application code 1: VPN authentication rejected")
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Inbound filtering, with a peer that sends what it likes.

TEST(Session, InboundPacketsOutsideThePolicyAreDropped) {
  auto listener = Listen();
  // Hands the test a plain pointer to a connection that the server thread owns. It stays valid
  // while that thread is inside RunRogue, so the test must finish sending before it closes the
  // client.
  std::promise<quic::Connection*> accepted;
  std::thread server([&] {
    auto conn = listener->Accept(Within(10s));
    accepted.set_value(conn ? conn->get() : nullptr);
    if (conn) (void)RunRogue(**conn, Rogue{});  // the honest handshake, then open until closed
  });
  Result<std::unique_ptr<Session>> client = errors::Fail(errors::New("not run"));
  std::thread dial(
      [&] { client = Dial(Within(10s), listener->Address(), ClientConfig(), kPatient); });
  quic::Connection* raw = accepted.get_future().get();
  dial.join();
  // A failed assertion below returns from the test, and destroying a thread that is still joinable
  // would terminate the process.
  if (!client) server.join();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(client) << Text(client);
  Session& c = **client;

  const auto good = Packet("192.168.50.9", "10.77.0.1");
  const auto bad = Packet("10.77.0.1", "10.77.0.1");  // from this side's own prefix
  auto got = Result<std::vector<std::uint8_t>>(errors::Fail(errors::New("nothing")));
  for (int i = 0; i < 20; ++i) {
    // The bad packet goes first in each round, so the client has normally met and dropped it by
    // the time the good one is returned.
    ASSERT_TRUE(raw->SendDatagram(bad));
    ASSERT_TRUE(raw->SendDatagram(good));
    got = c.Receive(Within(250ms));
    if (got || !errors::Is(got.error(), quic::ErrTimeout)) break;
  }
  ASSERT_TRUE(got) << Text(got);
  EXPECT_EQ(*got, good);
  // Only the packet handed to the caller counts as received; the bad ones show up under dropped.
  EXPECT_EQ(c.Stats().rx_packets, 1u);
  EXPECT_GE(c.Stats().dropped, 1u);
  EXPECT_EQ(c.Stats().rx_bytes, good.size());

  // The same through the caller's buffer.
  const std::uint64_t dropped = c.Stats().dropped;
  std::vector<std::uint8_t> buf(2048);
  Result<std::size_t> n = errors::Fail(errors::New("nothing"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(raw->SendDatagram(bad));
    ASSERT_TRUE(raw->SendDatagram(good));
    n = c.Receive(buf, Within(250ms));
    if (n || !errors::Is(n.error(), quic::ErrTimeout)) break;
  }
  ASSERT_TRUE(n) << Text(n);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), good);
  EXPECT_EQ(c.Stats().rx_packets, 2u);
  // Compared with the count taken before this loop, so that drops from the first part cannot
  // satisfy it.
  EXPECT_GT(c.Stats().dropped, dropped);

  // The same through a receive sink, which takes the small packets that
  // arrive while a reader waits: only the good one reaches it, counted.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> sunk;
  c.SetReceiveSink([&](std::span<const std::span<const std::uint8_t>> ps) {
    std::lock_guard lock(mu);
    for (const auto& p : ps) sunk.emplace_back(p.begin(), p.end());
    cv.notify_all();
    // Returning the full count says that the sink took the whole batch. The spans are copied first
    // because the test looks at the packets after the call is over.
    return ps.size();
  });
  std::jthread reader([&](std::stop_token stop) {
    std::vector<std::size_t> sizes;
    // Keeps a reader waiting so that the sink can be used, and throws away what it receives
    // itself. It stops when the token is triggered or the session ends.
    while (c.ReceiveBatch(buf, sizes, quic::Context{.stop = stop})) {
    }
  });
  const SessionStats before = c.Stats();
  bool sank = false;
  for (int i = 0; i < 40 && !sank; ++i) {
    ASSERT_TRUE(raw->SendDatagram(bad));
    ASSERT_TRUE(raw->SendDatagram(good));
    std::unique_lock lock(mu);
    sank = cv.wait_for(lock, 250ms, [&] { return !sunk.empty(); });
  }
  // The reader is stopped and joined before the sink is removed, and only then is sunk read
  // without the lock.
  reader.request_stop();
  reader.join();
  c.SetReceiveSink(nullptr);
  ASSERT_TRUE(sank);
  for (const auto& p : sunk) EXPECT_EQ(p, good);
  EXPECT_GT(c.Stats().dropped, before.dropped);
  // At least, not exactly: good packets that went to the reader's buffer instead of the sink are
  // counted as well.
  EXPECT_GE(c.Stats().rx_packets, before.rx_packets + sunk.size());
  (void)c.Close();
  // Closing the client ends the server thread's wait, so this join comes after it.
  server.join();
}

// ---------------------------------------------------------------------------
// Evidence.

TEST(Evidence, ForMatchesAndValid) {
  EXPECT_FALSE(SessionPolicyFor(std::nullopt));
  NetworkAccess access;
  access.spec.network_id = std::string(32, 'a');
  access.spec.revision = 3;
  access.client_fingerprint = identity::BundleFingerprint(Client().bundle);
  access.server = Server().bundle;
  auto e = SessionPolicyFor(access);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->NetworkID, access.spec.network_id);
  EXPECT_EQ(e->Revision, 3u);
  EXPECT_EQ(e->ServerFingerprint, identity::BundleFingerprint(Server().bundle));
  EXPECT_EQ(e->AuthorizationSHA256, *NetworkAccessDigest(access));
  EXPECT_TRUE(e->Valid());
  EXPECT_TRUE(e->Matches(access));
  EXPECT_FALSE(e->Matches(std::nullopt));
  auto json = codec::EncodeJSON(*e);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with("{\"network_id\":\"" + std::string(32, 'a') +
                                "\",\"revision\":3,"
                                "\"authorization_sha256\":\""))
      << *json;

  NetworkAccess later = access;
  // The record is tied to one revision: moving from 3 to 4 is enough to break the match.
  later.spec.revision = 4;
  EXPECT_FALSE(e->Matches(later));

  // One fault each: a zero revision, upper-case hex digits, a network identifier of 34 characters
  // where 32 are expected, and a fingerprint one digit short. Index 63 is the last of the 64 hex
  // digits of a SHA-256 value, so the check has to reach the end.
  const std::function<void(SessionPolicyEvidence&)> broken[] = {
      [](auto& v) { v.Revision = 0; },
      [](auto& v) { v.NetworkID[0] = 'A'; },
      [](auto& v) { v.NetworkID += "00"; },
      [](auto& v) { v.ClientFingerprint[5] = 'F'; },
      [](auto& v) { v.ServerFingerprint.pop_back(); },
      [](auto& v) { v.AuthorizationSHA256[63] = 'E'; },
  };
  for (const auto& mutate : broken) {
    // Each change is made to a fresh copy, so the faults do not add up and each must be caught
    // alone.
    SessionPolicyEvidence v = *e;
    mutate(v);
    EXPECT_FALSE(v.Valid());
    EXPECT_FALSE(v.Matches(access));
  }
}

// ---------------------------------------------------------------------------
// Self test.

TEST(SelfTest, Passes) {
  auto r = SelfTest(quic::Context{});
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(r->Profile, "tarnvex-v1-x25519mlkem768-ed25519-mldsa65");
  EXPECT_EQ(r->Curve, "X25519MLKEM768");
  EXPECT_EQ(r->Transport, "QUIC DATAGRAM / loopback");
  EXPECT_GT(r->RoundTripMicros, 0);
  EXPECT_EQ(r->Bytes, 46);
  EXPECT_FALSE(r->RoutesChanged);
  EXPECT_EQ(r->Status, "passed");
  auto json = codec::EncodeJSON(*r);
  ASSERT_TRUE(json);
  // The measured round trip differs from run to run, so the JSON is compared up to that number and
  // again after it. Together the two parts fix the names and the order of the fields.
  EXPECT_TRUE(json->starts_with(
      "{\"profile\":\"tarnvex-v1-x25519mlkem768-ed25519-mldsa65\",\"curve\":"
      "\"X25519MLKEM768\",\"transport\":\"QUIC DATAGRAM / loopback\",\"round_trip_us\":"))
      << *json;
  EXPECT_TRUE(
      json->ends_with(",\"ip_bytes\":46,\"system_routes_changed\":false,\"status\":\"passed\"}"))
      << *json;
}

TEST(SelfTest, CancelledContext) {
  std::stop_source stop;
  // The stop is requested before the call, so the self test must notice a context that is already
  // cancelled instead of waiting for a change.
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  auto r = SelfTest(quic::Context{stop.get_token()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), quic::ErrCanceled));
}

TEST(SelfTest, IPv4PacketHeader) {
  const auto p = IPv4Packet(Addr("10.77.0.1"), Addr("10.77.0.2"), {});
  // The bare header is 20 bytes: 45 is version 4 with five 32-bit words, 0014 the total length of
  // 20, 40 a time to live of 64 and fd protocol 253. The 16-bit words without the checksum add up
  // to 9aae, whose complement is the 6551 seen here.
  EXPECT_EQ(codec::HexEncode(p), "450000140000000040fd65510a4d00010a4d0002");
  const auto probe = IPv4Packet(Addr("10.77.0.1"), Addr("10.77.0.2"),
                                codec::AsBytes("Vossel9 hybrid VPN preview"));
  ASSERT_EQ(probe.size(), 46u);
  // Byte 3 is the low half of the total length: 20 header bytes and 26 of text make 46.
  EXPECT_EQ(probe[3], 46);
  EXPECT_TRUE(ClientPolicy().Check(false, probe));
}

}  // namespace
}  // namespace tarnvex::vpn
