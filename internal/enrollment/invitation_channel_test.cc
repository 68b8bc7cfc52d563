// The invitation channel over real QUIC connections on loopback: claims from
// unbound to approved, denials and their errors, replayed proofs, the
// connection limit, policy and catalogue pulls, and hand-driven peers that
// misbehave.
#include "internal/enrollment/invitation_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/securechannel/config.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/enrollment/policy_pull.h"
#include "internal/enrollment/resource_pull.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::InvitationFixture;
using testing::Message;
using testing::OtherServer;
using testing::Server;
using namespace std::chrono_literals;

quic::Context Within(std::chrono::steady_clock::duration d) {
  return quic::Context::WithTimeout(d);
}

// A QUIC stream as a frame stream, each call bounded by its own context.
class TestStream final : public protocol::Stream {
 public:
  // Keeps a copy of the context, unlike ChannelStream, so callers may pass a temporary such as
  // Within(10s).
  TestStream(quic::Stream& s, quic::Context ctx) : s_(s), ctx_(ctx) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return s_.Read(buf, ctx_); }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    TV_CHECK(s_.Write(buf, ctx_));
    return buf.size();
  }

 private:
  quic::Stream& s_;
  quic::Context ctx_;
};

// A channel server of its own, serving until it is destroyed.
class Running {
 public:
  // Port 0 lets the system choose a free port, which Address then reports. ServeOn runs on its own
  // thread with a context that carries only the stop token, and is expected to return without an
  // error once that stop is requested.
  explicit Running(std::unique_ptr<InvitationService> s) : service_(std::move(s)) {
    auto l = service_->Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << Message(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      auto r = service_->ServeOn(quic::Context{stop_.get_token()}, *listener_);
      EXPECT_EQ(Message(r), "ok");
    });
  }
  // The stop must come before the join: ServeOn leaves its accept loop only on a stop or an accept
  // error.
  ~Running() {
    stop_.request_stop();
    thread_.join();
  }
  std::string Address() const { return listener_->Address(); }
  InvitationService& service() { return *service_; }

 private:
  std::unique_ptr<InvitationService> service_;
  std::unique_ptr<quic::Listener> listener_;
  std::stop_source stop_;
  std::thread thread_;
};

// A client driven step by step.
struct HandClient {
  std::unique_ptr<quic::Connection> conn;
  std::unique_ptr<quic::Stream> stream;
  std::unique_ptr<TestStream> io;
  std::unique_ptr<InvitationFrameReader> reader;
  InvitationHello hello;

  static std::unique_ptr<HandClient> Connect(const std::string& address) {
    auto c = std::make_unique<HandClient>();
    auto tls = securechannel::EnrollmentClientConfig(Server().bundle.certificate_der);
    EXPECT_TRUE(tls);
    auto conn = quic::Dial(Within(10s), address, *tls, quic::QUICConfig());
    EXPECT_TRUE(conn) << Message(conn);
    if (!conn) return nullptr;
    c->conn = std::move(*conn);
    return c;
  }
  // Opens the stream, sends the start frame and waits for the hello, which is read but not judged:
  // the server's proof goes unverified here. One 10-second context covers every read and write
  // from here on, so slow steps in between use up the same time.
  Result<void> Start(std::string_view profile = kSessionProfile) {
    stream = TV_TRY(conn->OpenStream(Within(10s)));
    io = std::make_unique<TestStream>(*stream, Within(10s));
    reader = std::make_unique<InvitationFrameReader>(*io);
    TV_CHECK(writeInvitationFrame(*io, InvitationStart{std::string(profile)}));
    return reader->Read(hello);
  }
  // A call signed for this connection.
  InvitationCall Signed(InvitationCall call) {
    // Repeats the client half of exchangeInvitation: the same label and length, then the binding
    // over the hello this connection received. Start must have run, since without its challenge
    // the binding would differ from the server's.
    auto exported = conn->ExportKeyingMaterial(kInvitationExporterLabel, {}, 32);
    EXPECT_TRUE(exported);
    auto binding = channelBinding(*exported, &call, hello);
    EXPECT_TRUE(binding);
    call.proof =
        *identity::SignProof(kChannelClientDomain, *binding, Client().bundle, Client().secrets);
    return call;
  }
  // Returns the answer as it came, so a denial is a success here, whereas JoinInvitation makes it
  // an error. No acknowledgement is sent: the server's handler waits for one until the connection
  // ends or its limit passes, and holds its slot meanwhile.
  Result<InvitationResult> Send(const InvitationCall& call) {
    TV_CHECK(writeInvitationFrame(*io, call));
    InvitationResult result;
    TV_CHECK(reader->Read(result));
    return result;
  }
};

class ChannelTest : public InvitationFixture {
 protected:
  // A record with no request and no offer: nobody has claimed the invitation yet, and the first
  // valid claim turns it to pending.
  void Unbound(InvitationService& s) {
    WriteRecord(s, InvitationRecord{MakeInvitation(), "issued", {}, {}, codec::Time::Now()});
  }
  void Approved(InvitationService& s, const ConnectionOffer& offer) {
    WriteRecord(
        s, InvitationRecord{MakeInvitation(), "approved", request_, offer, codec::Time::Now()});
  }
  // `out` receives the raw answer even when the returned value is an error, which lets tests check
  // both the wire code and its mapping.
  Result<InvitationResult> Join(const std::string& address, InvitationResult* out = nullptr) {
    return JoinInvitation(Within(10s), client_dir_, "file", MakeInvitation(address), request_, out);
  }
  codec::Time Past() { return codec::Time::Now().Add(-1s); }
};

TEST_F(ChannelTest, ClaimFromUnboundToApproved) {
  Running server(Open(true));
  Unbound(server.service());
  // The same claim is sent twice: this one takes the issued record to pending, the later one finds
  // the approval and brings back the offer.
  auto pending = Join(server.Address());
  ASSERT_TRUE(pending) << Message(pending);
  EXPECT_EQ(pending->state, "pending");
  EXPECT_EQ(Record(server.service()).state, "pending");

  // The administration approves by writing the offer into the record.
  auto offer = IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2", request_,
                                    "10.9.0.1");
  ASSERT_TRUE(offer) << Message(offer);
  Approved(server.service(), *offer);
  auto approved = Join(server.Address());
  ASSERT_TRUE(approved) << Message(approved);
  EXPECT_EQ(approved->state, "approved");
  ASSERT_TRUE(approved->offer);
  EXPECT_EQ(*approved->offer, *offer);
  // What the client holds verifies against its pin and request.
  EXPECT_EQ(Message(ParseConnectionOffer(*codec::EncodeJSON(*approved->offer),
                                         BundleFingerprint(Server().bundle), request_)),
            "ok");

  // Another identity's request is refused before any connection.
  EnrollmentRequest foreign = request_;
  foreign.client = Server().bundle;
  EXPECT_EQ(Message(JoinInvitation(Within(10s), client_dir_, "file",
                                   MakeInvitation(server.Address()), foreign)),
            "local request identity differs");
}

TEST_F(ChannelTest, DenialsAndTheirErrors) {
  Running server(Open(true));
  NetworkSpec lapsed = testing::Spec();
  lapsed.valid_until = Past();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string code;
    const Error* sentinel;
  };
  const std::string rejected = "invitation rejected, expired or already used";
  std::vector<Case> cases = {
      {"renewal unavailable", [&] { Approved(server.service(), OfferV1(Past())); },
       "offer-renewal-unavailable", &errOfferRenewalUnavailable()},
      {"grant changed",
       [&] {
         Approved(server.service(), OfferV2(Past()));
         Publish(ReleasePath(), Release(kReleaseRevoked));
       },
       "offer-grant-changed", &errOfferGrantChanged()},
      {"grant expired",
       [&] {
         // The release is active here, replacing the revoked one of the case before; what has
         // lapsed is the access signed into the offer.
         Approved(server.service(), OfferV2(Past(), testing::SignedAccess(lapsed)));
         Publish(ReleasePath(), Release(kReleaseActive));
       },
       "offer-grant-expired", &errOfferGrantExpired()},
      {"revoked",
       [&] {
         WriteRecord(server.service(),
                     InvitationRecord{MakeInvitation(), "revoked", {}, {}, codec::Time::Now()});
       },
       "", nullptr},
      {"unknown invitation", [&] { fs::remove(*server.service().path(kID)); }, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string before = fs::exists(*server.service().path(kID))
                                   ? testing::ReadAll(*server.service().path(kID))
                                   : "";
    InvitationResult result;
    // The call fails, yet `result` is filled, because exchangeInvitation stores the answer before
    // JoinInvitation maps it to an error.
    auto got = Join(server.Address(), &result);
    ASSERT_FALSE(got);
    EXPECT_EQ(result.state, "denied");
    EXPECT_EQ(result.error_code, c.code);
    EXPECT_FALSE(result.offer);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), rejected);
    }
    if (!before.empty()) {
      // A denial must leave the record byte for byte as it was, so that asking has no effect on
      // the invitation.
      EXPECT_EQ(testing::ReadAll(*server.service().path(kID)), before);
    }
  }
}

TEST_F(ChannelTest, ReplayedProofGetsNothing) {
  Running server(Open(false));
  Unbound(server.service());
  const std::string unbound = RecordBytes(server.service());
  auto first = HandClient::Connect(server.Address());
  auto second = HandClient::Connect(server.Address());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(Message(first->Start()), "ok");
  ASSERT_EQ(Message(second->Start()), "ok");
  EXPECT_NE(first->hello.challenge, second->hello.challenge);
  InvitationCall call;
  call.id = kID;
  call.token = kToken;
  call.request = request_;
  const InvitationCall for_first = first->Signed(call);

  // The proof was made over the first connection's exporter value and challenge. On the second,
  // VerifyProof fails, handle returns before Dispatch and no frame is written, so the client sees
  // the connection close instead of a denial.
  auto replayed = second->Send(for_first);
  ASSERT_FALSE(replayed);
  const Error closed = second->conn->Wait(Within(10s));
  // Code 0 with the server's usual reason: a refused proof looks no different from a finished
  // exchange.
  EXPECT_TRUE(errors::Is(closed, quic::ApplicationClose(0))) << closed.Message();
  EXPECT_NE(closed.Message().find("enrollment finished"), std::string::npos);
  EXPECT_EQ(RecordBytes(server.service()), unbound);

  // The same signed call works on the connection it was signed for, which shows that the proof
  // itself was sound and only its channel was wrong.
  auto own = first->Send(for_first);
  ASSERT_TRUE(own) << Message(own);
  EXPECT_EQ(own->state, "pending");
}

TEST_F(ChannelTest, WrongStartGetsNoHello) {
  Running server(Open(false));
  auto c = HandClient::Connect(server.Address());
  ASSERT_TRUE(c);
  // handle compares the start frame with the session profile before it builds a hello, so the wait
  // for the hello ends with the connection.
  EXPECT_FALSE(c->Start("tarnvex-v0"));
  const Error closed = c->conn->Wait(Within(10s));
  EXPECT_NE(closed.Message().find("enrollment finished"), std::string::npos) << closed.Message();
}

TEST_F(ChannelTest, SeventeenthClientIsBusy) {
  Running server(Open(false));
  // The connections stay open in this vector to keep their slots. Each is limited to ten seconds
  // from its acceptance, so the calls at the end of the test have to finish within that time.
  std::vector<std::unique_ptr<HandClient>> held;
  for (int i = 0; i < kInvitationSlots; ++i) {
    held.push_back(HandClient::Connect(server.Address()));
    ASSERT_TRUE(held.back());
    // A received hello shows that the server has accepted this connection and counted it, so after
    // the loop all 16 slots are taken.
    ASSERT_EQ(Message(held.back()->Start()), "ok") << i;
  }
  // The seventeenth is closed as soon as its handshake completes: while it
  // dials, or right after.
  auto tls = securechannel::EnrollmentClientConfig(Server().bundle.certificate_der);
  ASSERT_TRUE(tls);
  auto extra = quic::Dial(Within(10s), server.Address(), *tls, quic::QUICConfig());
  const Error busy = extra ? (*extra)->Wait(Within(10s)) : extra.error();
  // Code 1 sets a full server apart from a finished exchange, which closes with 0.
  EXPECT_TRUE(errors::Is(busy, quic::ApplicationClose(1))) << busy.Message();
  EXPECT_NE(busy.Message().find("busy"), std::string::npos);
  // Everyone holding a slot is still served.
  InvitationCall call;
  call.id = kID;
  call.token = kToken;
  call.request = request_;
  for (auto& c : held) {
    auto r = c->Send(c->Signed(call));
    ASSERT_TRUE(r) << Message(r);
    EXPECT_EQ(r->state, "denied");  // no such record: refused, but answered
  }
}

class PullTest : public ChannelTest {
 protected:
  RuntimeConfig Profile(const std::string& endpoint) {
    RuntimeConfig k = testing::ClientProfile();
    k.state_dir = client_dir_;
    k.policy_endpoint = endpoint;
    return k;
  }
  // Signs last, after every field is set, because the signature covers the content. Callers that
  // change a field afterwards must sign again or expect a verification failure.
  ResourceCatalog Catalog(std::vector<ResourceEntry> entries) {
    ResourceCatalog c;
    c.schema = std::string(kResourceCatalogSchema);
    c.network_id = std::string(testing::kNetworkID);
    c.client_fingerprint = BundleFingerprint(Client().bundle);
    c.revision = 3;
    c.issued_at = codec::Time::Now().Add(-1s);
    c.entries = std::move(entries);
    EXPECT_TRUE(c.Sign(Server().bundle, Server().secrets));
    return c;
  }
  static ResourceEntry Entry(std::string id, std::string type, std::string address,
                             std::uint16_t port) {
    ResourceEntry e;
    e.id = std::move(id);
    e.name = "Intranet";
    e.type = std::move(type);
    e.address = std::move(address);
    e.port = port;
    return e;
  }
};

TEST_F(PullTest, PolicyReleaseReachesTheClient) {
  for (bool policy_only : {false, true}) {
    SCOPED_TRACE(policy_only ? "policy-only service" : "control service");
    fs::remove_all(server_dir_ + "/policy-delivery");
    auto opened = policy_only ? OpenPolicyService(server_dir_, "file")
                              : InvitationService::Open(server_dir_, "file", true);
    ASSERT_TRUE(opened) << Message(opened);
    Running server(std::move(*opened));
    const RuntimeConfig k = Profile(server.Address());
    const PolicyRelease published = Release(kReleaseActive);
    Publish(ReleasePath(), published);
    auto got = FetchPolicy(Within(10s), k, Server().bundle);
    ASSERT_TRUE(got) << Message(got);
    EXPECT_EQ(*got, published);

    const std::string none = "no published policy for this identity";
    PolicyRelease tampered = published;
    // Changed after signing, so the signature no longer fits the content.
    tampered.revision = 6;
    Publish(ReleasePath(), tampered);
    EXPECT_EQ(Message(FetchPolicy(Within(10s), k, Server().bundle)), none);
    PolicyRelease foreign = published;
    // Correctly signed, but by a server other than the one the client expects. Like the altered
    // release and the missing one, it reads to the client as no policy at all.
    ASSERT_TRUE(foreign.Sign(OtherServer().bundle, OtherServer().secrets));
    Publish(ReleasePath(), foreign);
    EXPECT_EQ(Message(FetchPolicy(Within(10s), k, Server().bundle)), none);
    fs::remove(ReleasePath());
    EXPECT_EQ(Message(FetchPolicy(Within(10s), k, Server().bundle)), none);
  }
  // A profile without delivery never dials.
  RuntimeConfig no_endpoint = Profile("");
  EXPECT_EQ(Message(FetchPolicy(Within(10s), no_endpoint, Server().bundle)),
            "automatic policy delivery is not configured");
  // An endpoint alone is not enough: without network access there is no network to ask about.
  // Nothing has to listen on this address, since the failure comes before the dial.
  RuntimeConfig no_access = Profile("127.0.0.1:9");
  no_access.network_access.reset();
  EXPECT_EQ(Message(FetchPolicy(Within(10s), no_access, Server().bundle)),
            "automatic policy delivery is not configured");
}

TEST_F(PullTest, PolicyOnlyServiceTakesNoClaims) {
  auto opened = OpenPolicyService(server_dir_, "file");
  ASSERT_TRUE(opened);
  Running server(std::move(*opened));
  InvitationResult result;
  // A claim has an empty operation; on a policy-only service Dispatch rejects it as unsupported,
  // Denied finds no code for that error, and the client ends with the general message.
  EXPECT_EQ(Message(Join(server.Address(), &result)),
            "invitation rejected, expired or already used");
  EXPECT_EQ(result.state, "denied");
}

TEST_F(PullTest, CatalogueReachesTheClient) {
  Running server(Open(true));
  const RuntimeConfig k = Profile(server.Address());
  // Reduces a fetch to its error code, so that each step below can be checked in a line while the
  // published files change under the running server.
  auto code = [&] {
    auto r = FetchResourceCatalog(Within(10s), k, Server().bundle);
    return r ? std::string("ok") : resourceErrorCode(r.error());
  };
  EXPECT_EQ(code(), "authorization-unavailable");  // no release published yet
  Publish(ReleasePath(), Release(kReleaseActive));
  // The release now authorizes the client, so the missing catalogue is what remains to be
  // reported.
  EXPECT_EQ(code(), "not-published");

  const ResourceCatalog catalog =
      Catalog({Entry("00000000000000000000000000000001", "tcp", "10.20.0.10", 443),
               Entry("00000000000000000000000000000002", "icmp", "10.20.0.0/24", 0)});
  Publish(ReleasePath() + ".resources", catalog);
  auto got = FetchResourceCatalog(Within(10s), k, Server().bundle);
  ASSERT_TRUE(got) << Message(got);
  EXPECT_EQ(*got, catalog);

  // Verified, but outside what the allocation lets the client reach.
  Publish(ReleasePath() + ".resources",
          Catalog({Entry("00000000000000000000000000000003", "network", "10.20.0.0/24", 0)}));
  EXPECT_EQ(Message(FetchResourceCatalog(Within(10s), k, Server().bundle)),
            "resource is outside the current signed access: 00000000000000000000000000000003");
  ResourceCatalog foreign = catalog;
  ASSERT_TRUE(foreign.Sign(OtherServer().bundle, OtherServer().secrets));
  Publish(ReleasePath() + ".resources", foreign);
  EXPECT_EQ(code(), "verification-failed");
  // The foreign catalogue is still in place and would give verification-failed; the different code
  // shows that the release is judged first.
  Publish(ReleasePath(), Release(kReleaseRevoked));
  EXPECT_EQ(code(), "authorization-unavailable");

  // Without delivery in the profile, or to a service that answers no pulls.
  EXPECT_EQ(Message(FetchResourceCatalog(Within(10s), Profile(""), Server().bundle)),
            resourceError("unsupported").Message());
  // Open(false) gives neither a control nor a policy-only service, so Dispatch falls through and
  // Denied answers with the unsupported code.
  Running plain(Open(false));
  auto r = FetchResourceCatalog(Within(10s), Profile(plain.Address()), Server().bundle);
  ASSERT_FALSE(r);
  EXPECT_EQ(resourceErrorCode(r.error()), "unsupported");
}

// A channel server driven by the test: a hello (which `shape` may change)
// and then whatever `respond` writes after the call arrives.
class FakeServer {
 public:
  // Performs the server's half for one connection, without the checks that handle makes on the
  // caller. `shape` runs after the proof is signed, so whatever it changes in the hello is no
  // longer covered by that proof.
  FakeServer(std::function<void(InvitationHello&)> shape,
             std::function<void(protocol::Stream&)> respond) {
    auto tls = securechannel::EnrollmentServerConfig(Server().bundle, Server().secrets);
    auto l = quic::Listener::Listen("127.0.0.1:0", *tls, quic::QUICConfig());
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this, shape, respond] {
      auto conn = listener_->Accept(Within(20s));
      if (!conn) return;
      auto stream = (*conn)->AcceptStream(Within(20s));
      if (stream) {
        TestStream io(**stream, Within(20s));
        InvitationFrameReader reader(io);
        InvitationStart start;
        InvitationHello hello;
        InvitationCall call;
        hello.server = Server().bundle;
        hello.challenge = *identity::RandomHex(32);
        auto exported = (*conn)->ExportKeyingMaterial(kInvitationExporterLabel, {}, 32);
        hello.proof =
            *identity::SignProof(kChannelServerDomain, *channelBinding(*exported, nullptr, hello),
                                 Server().bundle, Server().secrets);
        shape(hello);
        // A client that rejects the hello sends no call; the read then fails and `respond` is
        // skipped.
        if (reader.Read(start) && writeInvitationFrame(io, hello) && reader.Read(call)) {
          respond(io);
        }
      }
      // Records how the client closed. `stream` is still in scope, so a response without a line
      // feed leaves the client waiting rather than at an end of stream.
      closed_ = (*conn)->Wait(Within(20s)).Message();
    });
  }
  ~FakeServer() { thread_.join(); }
  std::string Address() const { return listener_->Address(); }
  // How the client ended the connection.
  std::string Closed() {
    // The join makes `closed_` readable here, as the server thread writes it last. An empty thread
    // takes the place of the joined one, so that the destructor, or a second call, has something
    // to join.
    thread_.join();
    thread_ = std::thread([] {});
    return closed_;
  }

 private:
  std::unique_ptr<quic::Listener> listener_;
  std::thread thread_;
  std::string closed_;
};

std::function<void(protocol::Stream&)> Answer(InvitationResult r) {
  return [r](protocol::Stream& io) { (void)writeInvitationFrame(io, r); };
}
// Sends the bytes as they are, with no line feed added, so it can leave a frame unfinished or
// overlong.
std::function<void(protocol::Stream&)> Raw(std::string bytes) {
  return [bytes](protocol::Stream& io) { (void)io.Write(codec::AsBytes(bytes)); };
}
void Plain(InvitationHello&) {}

TEST_F(ChannelTest, ClientJudgesWhatTheServerSends) {
  const std::string mismatch = "invitation server identity mismatch";
  ConnectionOffer some_offer = OfferV2(codec::Time::Now().Add(1h));
  InvitationResult pending_with_offer;
  pending_with_offer.state = "pending";
  pending_with_offer.offer = some_offer;
  InvitationResult approved_without;
  approved_without.state = "approved";
  InvitationResult expired_code;
  expired_code.state = "denied";
  expired_code.error_code = "offer-grant-expired";
  InvitationResult plain_denial;
  plain_denial.state = "denied";
  struct Case {
    std::string name;
    std::function<void(InvitationHello&)> shape;
    std::function<void(protocol::Stream&)> respond;
    // An empty `want` checks only that the join fails, not with which message.
    std::string want;
  };
  // The first five cases fail before the call is sent, so their response goes unused. The
  // challenge of 64 `a` digits passes the format check but differs from the signed one, so it is
  // the proof that fails. The 70000 bytes contain no line feed and exceed the reader's 65537.
  std::vector<Case> cases = {
      {"short challenge", [](InvitationHello& h) { h.challenge.pop_back(); }, Raw(""), mismatch},
      {"upper-case challenge", [](InvitationHello& h) { h.challenge[0] = 'A'; }, Raw(""), mismatch},
      {"another server", [](InvitationHello& h) { h.server = OtherServer().bundle; }, Raw(""),
       mismatch},
      {"a certificate byte", [](InvitationHello& h) { h.server.certificate_der.back() ^= 1; },
       Raw(""), mismatch},
      {"proof for another channel", [](InvitationHello& h) { h.challenge = std::string(64, 'a'); },
       Raw(""), ""},
      {"pending with an offer", Plain, Answer(pending_with_offer),
       "unapproved configuration returned"},
      {"approved without an offer", Plain, Answer(approved_without),
       "approved configuration missing"},
      {"grant expired", Plain, Answer(expired_code), errOfferGrantExpired().Message()},
      {"plain denial", Plain, Answer(plain_denial), "invitation rejected, expired or already used"},
      {"oversized line", Plain, Raw(std::string(70000, 'x')), "invitation frame exceeds buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.shape, c.respond);
    auto got =
        JoinInvitation(Within(10s), client_dir_, "file", MakeInvitation(fake.Address()), request_);
    ASSERT_FALSE(got);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    EXPECT_NE(fake.Closed(), "");
  }
}

TEST_F(ChannelTest, StalledServerIsCutOffAtTheLimit) {
  // An unfinished frame: the reader keeps waiting for a line feed that does not come. The caller's
  // 1.5 s ends before the ten-second limit would, so it is what cuts the exchange off.
  FakeServer fake(Plain, Raw(R"({"state":"pen)"));
  auto got =
      JoinInvitation(Within(1500ms), client_dir_, "file", MakeInvitation(fake.Address()), request_);
  ASSERT_FALSE(got);
  // The read may time out by itself or be cut off when the watch closes the connection; which
  // comes first is not fixed. The close reason is the same either way, because exchangeInvitation
  // checks the deadline again before it closes.
  EXPECT_TRUE(errors::Is(got.error(), quic::ErrTimeout) || errors::Is(got.error(), quic::ErrClosed))
      << got.error().Message();
  EXPECT_NE(fake.Closed().find("control canceled"), std::string::npos);
}

TEST_F(PullTest, ServerAnswersThatTheClientRefuses) {
  ResourceCatalog other_client =
      Catalog({Entry("00000000000000000000000000000001", "tcp", "10.20.0.10", 443)});
  // Signed again after the change, so that the signature holds and the wrong client is the only
  // thing left to refuse.
  other_client.client_fingerprint = BundleFingerprint(OtherServer().bundle);
  ASSERT_TRUE(other_client.Sign(Server().bundle, Server().secrets));
  InvitationResult with_catalog;
  with_catalog.state = "resources";
  with_catalog.catalog = other_client;
  auto denied = [](std::string code) {
    InvitationResult r;
    r.state = "denied";
    r.error_code = std::move(code);
    return r;
  };
  struct Case {
    std::string name;
    InvitationResult answer;
    std::string want;
  };
  // A denial's code passes through when the client knows it. An unknown code becomes
  // verification-failed, so text made up by the server does not reach the user, and an empty one
  // becomes server-denied.
  std::vector<Case> cases = {
      // The catalogue's own verification failure comes back unchanged.
      {"catalogue for another client", with_catalog, "resource catalog identity or scope mismatch"},
      {"made-up code", denied("made-up"), resourceError("verification-failed").Message()},
      {"worker failed", denied("worker-failed"), resourceError("worker-failed").Message()},
      {"no code", denied(""), resourceError("server-denied").Message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Plain, Answer(c.answer));
    EXPECT_EQ(Message(FetchResourceCatalog(Within(10s), Profile(fake.Address()), Server().bundle)),
              c.want);
  }
}

// Frames over an in-memory stream.
class MemoryStream final : public protocol::Stream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  // At the end of the data it returns 0, which ReadLine takes as the end of the stream. `at_`
  // cannot pass the size, so the subtraction does not wrap.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> buf) override {
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string written;

 private:
  std::string data_;
  std::size_t at_ = 0;
};

TEST(InvitationFrameTest, Bounds) {
  // {"start":"xxx..."} of exactly 65536 bytes, then a line feed.
  const std::string head = R"({"start":")", tail = R"("})";
  // The head takes 10 bytes and the tail 2, which leaves 65524 for the x's.
  const std::string exact = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
  // With its line feed the first frame fills the reader's 65537 bytes exactly: sixteen reads of
  // 4096 bytes, then one of a single byte.
  MemoryStream fits(exact + "\n" + R"({"start":"next"})" + "\n");
  InvitationFrameReader reader(fits);
  InvitationStart start;
  ASSERT_EQ(Message(reader.Read(start)), "ok");
  EXPECT_EQ(start.start.size(), 65536 - head.size() - tail.size());
  ASSERT_EQ(Message(reader.Read(start)), "ok");  // the read-ahead is kept
  EXPECT_EQ(start.start, "next");
  EXPECT_TRUE(errors::Is(reader.Read(start).error(), protocol::ErrEOF()));

  // One byte more: the buffer is full at 65537 bytes while the line feed would be the 65538th.
  const std::string over = head + "x" + exact.substr(head.size());
  MemoryStream too_long(over + "\n");
  InvitationFrameReader long_reader(too_long);
  EXPECT_EQ(Message(long_reader.Read(start)), "invitation frame exceeds buffer");
  MemoryStream unterminated(R"({"start":"x"})");
  InvitationFrameReader cut(unterminated);
  EXPECT_FALSE(cut.Read(start));

  MemoryStream out("");
  // The 65536 x's plus the 12 bytes around them make 65548 bytes of JSON. Nothing of it is
  // written, as the comparison of `written` below confirms.
  EXPECT_EQ(Message(writeInvitationFrame(out, InvitationStart{std::string(65536, 'x')})),
            "enrollment frame too large");
  ASSERT_EQ(Message(writeInvitationFrame(out, InvitationAck{true})), "ok");
  EXPECT_EQ(out.written, "{\"received\":true}\n");
}

TEST(ResourceCodeTest, CodesAndTexts) {
  EXPECT_EQ(resourceError("timeout").Message(),
            "resource-catalog/timeout: "
            "获取资源目录超时，请检查网络后刷新；若持续超时，请管理员检查服务端和 UDP 接入端口。");
  EXPECT_EQ(resourceErrorCode(resourceError("made-up")), "verification-failed");
  EXPECT_EQ(resourceErrorCode(resourceError("worker-failed")), "worker-failed");
  EXPECT_EQ(resourceErrorCode(errors::Wrap("pull", resourceError("not-published"))),
            "not-published");
  // Transport errors carry no catalogue code, so each is translated; an error of no known kind,
  // such as the last one, counts as a failed verification.
  EXPECT_EQ(resourceErrorCode(errors::Wrap("dial", quic::ErrCanceled)), "cancelled");
  EXPECT_EQ(resourceErrorCode(errors::Wrap("dial", quic::ErrTimeout)), "timeout");
  EXPECT_EQ(resourceErrorCode(errors::Wrap("dial", quic::ErrClosed)), "network-unavailable");
  EXPECT_EQ(resourceErrorCode(errors::New("bad signature")), "verification-failed");
}

}  // namespace
}  // namespace tarnvex::vpn
