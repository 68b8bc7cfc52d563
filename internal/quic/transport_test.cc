#include "internal/quic/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/quic/test_certs.h"

namespace tarnvex::quic {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Polls `want` every 5 ms for at most 10 s; its last value.
bool PollUntil(const std::function<bool()>& want) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!want()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Result<std::string> ReadAll(Stream& s, const Context& ctx) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    const std::size_t n = TV_TRY(s.Read(buf, ctx));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

struct Loopback : ::testing::Test, testing::Peers {
  Config config = QUICConfig();

  // Dials a fresh listener; returns both ends.
  void Connect(const TlsConfig& ctls, const TlsConfig& stls, std::unique_ptr<Connection>& client,
               std::unique_ptr<Connection>& server, const Config& sconfig, std::string_view bind = "") {
    auto l = Listener::Listen("127.0.0.1:0", stls, sconfig);
    ASSERT_TRUE(l) << l.error().Message();
    listener = std::move(*l);
    Result<std::unique_ptr<Connection>> accepted = errors::Fail(errors::New("not run"));
    std::thread t([&] { accepted = listener->Accept(Context::WithTimeout(10s)); });
    auto c = Dial(Context::WithTimeout(10s), listener->Address(), ctls, config, bind);
    t.join();
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(accepted) << accepted.error().Message();
    client = std::move(*c);
    server = std::move(*accepted);
  }
  void Connect(std::unique_ptr<Connection>& client, std::unique_ptr<Connection>& server) {
    Connect(ClientTls(), ServerTls(), client, server, config);
  }

  // Dial that is expected to fail; returns its error.
  Error DialFailure(const TlsConfig& ctls, const TlsConfig& stls) {
    auto l = Listener::Listen("127.0.0.1:0", stls, config);
    EXPECT_TRUE(l);
    if (!l) return l.error();
    auto c = Dial(Context::WithTimeout(10s), (*l)->Address(), ctls, config);
    EXPECT_FALSE(c);
    // A refused handshake never reaches Accept.
    auto a = (*l)->Accept(Context::WithTimeout(200ms));
    EXPECT_FALSE(a);
    return c ? errors::New("dial succeeded") : c.error();
  }

  std::unique_ptr<Listener> listener;
};

TEST_F(Loopback, StreamDatagramsAndExporter) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);

  for (auto* c : {client.get(), server.get()}) {
    EXPECT_EQ(c->Handshake().version, 0x0304);
    EXPECT_EQ(c->Handshake().group_name, "X25519");
    EXPECT_EQ(c->Handshake().alpn, "tarnvex/1");
    EXPECT_FALSE(c->Handshake().resumed);
    EXPECT_TRUE(c->DatagramsEnabled());
  }
  ASSERT_EQ(client->Handshake().peer_certificates.size(), 1u);
  EXPECT_EQ(client->Handshake().peer_certificates[0], server_id.cert);
  ASSERT_EQ(server->Handshake().peer_certificates.size(), 1u);
  EXPECT_EQ(server->Handshake().peer_certificates[0], client_id.cert);

  const auto label_ctx = Bytes("binding hash");
  auto a = client->ExportKeyingMaterial("tarnvex session dual identity v1", label_ctx, 32);
  auto b = server->ExportKeyingMaterial("tarnvex session dual identity v1", label_ctx, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto c = client->ExportKeyingMaterial("tarnvex session dual identity v1", {}, 32);
  ASSERT_TRUE(c);
  EXPECT_NE(*a, *c);

  // Stream with FIN both ways.
  auto cs = client->OpenStream(Context::WithTimeout(5s));
  ASSERT_TRUE(cs) << cs.error().Message();
  ASSERT_TRUE((*cs)->Write(Bytes("hello over quic"), Context::WithTimeout(5s)));
  ASSERT_TRUE((*cs)->CloseWrite());
  auto ss = server->AcceptStream(Context::WithTimeout(5s));
  ASSERT_TRUE(ss) << ss.error().Message();
  auto got = ReadAll(**ss, Context::WithTimeout(5s));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "hello over quic");
  // The last data and the end of the stream in one call; nothing after it.
  ASSERT_TRUE((*ss)->WriteAndClose(Bytes("reply"), Context::WithTimeout(5s)));
  EXPECT_FALSE((*ss)->Write(Bytes("more"), Context::WithTimeout(5s)));
  auto reply = ReadAll(**cs, Context::WithTimeout(5s));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(*reply, "reply");

  // Datagrams both ways, the largest that fits included.
  const std::size_t max = client->MaxDatagramSize();
  EXPECT_GT(max, 1100u);
  std::vector<std::uint8_t> big(max, 0xab);
  ASSERT_TRUE(client->SendDatagram(big));
  auto d1 = server->ReceiveDatagram(Context::WithTimeout(5s));
  ASSERT_TRUE(d1) << d1.error().Message();
  EXPECT_EQ(*d1, big);
  ASSERT_TRUE(server->SendDatagram(Bytes("pong")));
  auto d2 = client->ReceiveDatagram(Context::WithTimeout(5s));
  ASSERT_TRUE(d2);
  EXPECT_EQ(*d2, Bytes("pong"));

  // Path MTU discovery may raise the limit meanwhile, never beyond a
  // 1452-byte UDP payload.
  auto tl = client->SendDatagram(std::vector<std::uint8_t>(1500, 1));
  ASSERT_FALSE(tl);
  EXPECT_TRUE(errors::Is(tl.error(), ErrDatagramTooLarge));
}

// Datagrams received into the caller's buffer: pooled buffers are reused
// across sizes without leaking old bytes, and one too large for the buffer is
// dropped without holding up the next.
TEST_F(Loopback, DatagramsIntoTheCallersBuffer) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);
  std::vector<std::uint8_t> buf(2048, 0xee);
  // The largest that fits now: path MTU discovery may not have raised it yet.
  const std::size_t top = client->MaxDatagramSize();
  for (std::size_t i = 0; i < 40; ++i) {
    const std::size_t size = i % 2 ? 1 + i : top - i;
    std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(i));
    auto sent = client->SendDatagram(d);
    ASSERT_TRUE(sent) << sent.error().Message();
    auto n = server->ReceiveDatagram(buf, Context::WithTimeout(5s));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n), d) << i;
  }

  ASSERT_TRUE(client->SendDatagram(std::vector<std::uint8_t>(100, 7)));
  std::uint8_t small[10];
  auto short_read = server->ReceiveDatagram(small, Context::WithTimeout(5s));
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(errors::Is(short_read.error(), ErrShortBuffer)) << short_read.error().Message();
  EXPECT_EQ(short_read.error().Message(),
            "datagram of 100 bytes, buffer of 10: buffer too small for the datagram");
  ASSERT_TRUE(client->SendDatagram(Bytes("next")));
  auto next = server->ReceiveDatagram(buf, Context::WithTimeout(5s));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *next), "next");

  ASSERT_TRUE(client->Close(0, "done"));
  auto closed = server->ReceiveDatagram(buf, Context::WithTimeout(5s));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), ErrClosed)) << closed.error().Message();
}

// Datagrams handed over and taken in batches: in order, whole, a batch
// stopping at the first datagram the path cannot take, and a receive buffer
// filled only with whole datagrams.
TEST_F(Loopback, DatagramsInBatches) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);
  std::vector<std::vector<std::uint8_t>> ds;
  for (std::size_t i = 0; i < 12; ++i) ds.emplace_back(100 + i * 50, static_cast<std::uint8_t>(i));
  std::vector<std::span<const std::uint8_t>> batch(ds.begin(), ds.end());
  // Larger than the path can ever take: the probing of the path may raise
  // MaxDatagramSize while the test runs, but never to a whole 1500-byte packet.
  ASSERT_LT(client->MaxDatagramSize(), 1500u);
  const std::vector<std::uint8_t> too_large(1500), after(10);
  batch.insert(batch.begin() + 8, too_large);
  batch.insert(batch.begin() + 9, after);
  std::size_t queued = 99;
  auto sent = client->SendDatagrams(batch, queued);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errors::Is(sent.error(), ErrDatagramTooLarge)) << sent.error().Message();
  EXPECT_EQ(queued, 8u);

  // 1000 bytes of room: a batch ends before a datagram that does not fit.
  std::vector<std::uint8_t> buf(1000);
  std::vector<std::size_t> sizes;
  std::size_t got = 0;
  while (got < 8) {
    auto r = server->ReceiveDatagrams(buf, sizes, Context::WithTimeout(5s));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_FALSE(sizes.empty());
    std::size_t off = 0;
    for (std::size_t n : sizes) {
      ASSERT_LT(got, 8u);
      ASSERT_EQ(std::vector<std::uint8_t>(buf.begin() + off, buf.begin() + off + n), ds[got]) << got;
      off += n;
      ++got;
    }
    EXPECT_LE(off, buf.size());
  }
  // The first datagram must fit the buffer on its own.
  ASSERT_TRUE(client->SendDatagram(std::vector<std::uint8_t>(100, 7)));
  std::vector<std::uint8_t> small(10);
  auto short_read = server->ReceiveDatagrams(small, sizes, Context::WithTimeout(5s));
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(errors::Is(short_read.error(), ErrShortBuffer)) << short_read.error().Message();
}

// A small datagram queued behind a backlog of large ones that congestion
// control holds back goes out first: an echo request or an acknowledgement
// never waits behind a bulk transfer.
TEST_F(Loopback, SmallDatagramsOvertakeABacklog) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);
  // Far more than the initial congestion window, all queued at once.
  const std::vector<std::uint8_t> large(1000, 0xbb), small(84, 0x55);
  std::vector<std::span<const std::uint8_t>> batch(300, large);
  batch.push_back(small);
  std::size_t queued = 0;
  ASSERT_TRUE(client->SendDatagrams(batch, queued));
  ASSERT_EQ(queued, batch.size());
  std::vector<std::uint8_t> buf(2048);
  std::size_t before = 0;
  for (;;) {
    auto n = server->ReceiveDatagram(buf, Context::WithTimeout(5s));
    ASSERT_TRUE(n) << n.error().Message() << " after " << before << " large datagrams";
    if (*n == small.size()) break;
    ++before;
  }
  EXPECT_LT(before, 20u);
}

// A UDP socket on a free port of 127.0.0.1 for a relay between a client and
// `server` (127.0.0.1:PORT); a wait to receive on it ends after `tick`, so
// that the relay's thread sees when it is to stop.
struct RelaySocket {
  RelaySocket(const std::string& server_address, std::chrono::microseconds tick) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(server_address.substr(server_address.rfind(':') + 1))));
    const timeval t{0, static_cast<suseconds_t>(tick.count())};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~RelaySocket() { ::close(fd); }
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  std::uint16_t port = 0;
  sockaddr_in server{};
};

// A UDP relay on 127.0.0.1 between a client and `server`, which drops what
// passes either way while told to.
class LossyRelay {
 public:
  explicit LossyRelay(const std::string& server) : sock_(server, std::chrono::milliseconds(20)) {
    thread_ = std::thread([this] {
      std::uint8_t buf[2048];
      sockaddr_in client{}, from{};
      while (!stop_.load()) {
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(sock_.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        const bool fromServer = from.sin_port == sock_.server.sin_port;
        if (!fromServer) client = from;
        if (drop_.load()) {
          if (!fromServer) dropped_ += static_cast<std::uint64_t>(n);
          continue;
        }
        const sockaddr_in& to = fromServer ? client : sock_.server;
        ::sendto(sock_.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }
  std::string Address() const { return sock_.Address(); }
  void Drop(bool on) { drop_ = on; }
  // The bytes from the client dropped so far.
  std::uint64_t DroppedFromClient() const { return dropped_.load(); }

 private:
  RelaySocket sock_;
  std::atomic<bool> stop_{false}, drop_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

// The transport counts what it loses: datagrams cut off by a path that
// drops everything for a while are declared lost once later ones are
// acknowledged, and stream data that a path leaves unanswered makes probe
// timeouts fire.
TEST_F(Loopback, StatsCountLostDatagramsAndProbeTimeouts) {
  auto l = Listener::Listen("127.0.0.1:0", ServerTls(), config);
  ASSERT_TRUE(l) << l.error().Message();
  listener = std::move(*l);
  LossyRelay relay(listener->Address());
  Result<std::unique_ptr<Connection>> accepted = errors::Fail(errors::New("not run"));
  std::thread t([&] { accepted = listener->Accept(Context::WithTimeout(10s)); });
  auto client = Dial(Context::WithTimeout(10s), relay.Address(), ClientTls(), config);
  t.join();
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  auto& server = *accepted;

  const std::vector<std::uint8_t> d(500, 0x11);
  std::vector<std::uint8_t> buf(2048);
  // Delivered one by one: a round trip is measured, nothing is lost.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*client)->SendDatagram(d));
    ASSERT_TRUE(server->ReceiveDatagram(buf, Context::WithTimeout(5s)));
  }
  TransportStats before = (*client)->Stats();
  EXPECT_GT(before.smoothed_rtt.count(), 0);
  EXPECT_GT(before.cwnd, 0u);
  EXPECT_EQ(before.lost_datagrams, 0u);

  // Ten cut off, then the path comes back and ten more go through: the
  // acknowledgements of the later ones show the gap.
  relay.Drop(true);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*client)->SendDatagram(d));
  ASSERT_TRUE(PollUntil([&] { return (*client)->Stats().bytes_in_flight >= 10 * d.size(); }));
  // Sent is not yet dropped: the relay, starved on a loaded machine, may
  // still hold them in its socket and would pass them on once the path is
  // back.
  ASSERT_TRUE(PollUntil([&] { return relay.DroppedFromClient() >= 10 * d.size(); })) << relay.DroppedFromClient();
  relay.Drop(false);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE((*client)->SendDatagram(d));
    ASSERT_TRUE(server->ReceiveDatagram(buf, Context::WithTimeout(5s)));
  }
  EXPECT_TRUE(PollUntil([&] { return (*client)->Stats().lost_datagrams >= 10; }))
      << (*client)->Stats().lost_datagrams;

  // Stream data that nothing answers: the probe timer fires (datagrams
  // alone arm none; their loss shows in the acknowledgements of later ones).
  auto stream = (*client)->OpenStream(Context::WithTimeout(5s));
  ASSERT_TRUE(stream) << stream.error().Message();
  const std::uint64_t probes = (*client)->Stats().probe_timeouts;
  relay.Drop(true);
  ASSERT_TRUE((*stream)->Write(Bytes("unanswered"), Context::WithTimeout(5s)));
  EXPECT_TRUE(PollUntil([&] { return (*client)->Stats().probe_timeouts > probes; }));
  relay.Drop(false);
}

// A small datagram that arrives while a reader waits with nothing queued
// goes to the connection's sink and leaves the reader waiting; a large one,
// one the sink refuses, and any once the sink is gone reach the reader.
TEST_F(Loopback, SmallDatagramsGoToTheSinkOfAWaitingReader) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> sunk, read;
  bool take = true;
  server->SetDatagramSink([&](std::span<const std::span<const std::uint8_t>> ds) -> std::size_t {
    std::lock_guard lock(mu);
    if (!take) return 0;
    for (const auto& d : ds) sunk.emplace_back(d.begin(), d.end());
    cv.notify_all();
    return ds.size();
  });
  std::jthread reader([&](std::stop_token stop) {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      auto n = server->ReceiveDatagram(buf, Context{.stop = stop});
      if (!n) return;
      std::lock_guard lock(mu);
      read.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      cv.notify_all();
    }
  });
  // Until the reader waits: the first small ones may still reach it.
  const std::vector<std::uint8_t> small(84, 0x11), large(1000, 0x22), refused(84, 0x33), late(84, 0x44);
  bool sank = false;
  for (int i = 0; i < 40 && !sank; ++i) {
    ASSERT_TRUE(client->SendDatagram(small));
    std::unique_lock lock(mu);
    sank = cv.wait_for(lock, 250ms, [&] { return !sunk.empty(); });
  }
  ASSERT_TRUE(sank);
  auto reads = [&](const std::vector<std::uint8_t>& want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return !read.empty() && read.back() == want; });
  };
  ASSERT_TRUE(client->SendDatagram(large));
  EXPECT_TRUE(reads(large));
  {
    std::lock_guard lock(mu);
    take = false;
  }
  ASSERT_TRUE(client->SendDatagram(refused));
  EXPECT_TRUE(reads(refused));
  server->SetDatagramSink(nullptr);
  ASSERT_TRUE(client->SendDatagram(late));
  EXPECT_TRUE(reads(late));
  reader.request_stop();
  reader.join();
  for (const auto& d : sunk) EXPECT_EQ(d, small);
  for (const auto& d : read) EXPECT_TRUE(d == small || d == large || d == refused || d == late);
}

TEST_F(Loopback, LargeTransferReturnsFlowControlCredit) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);
  // Much more than the 64 KiB connection window: only returned credit lets it through.
  std::vector<std::uint8_t> data(600 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  auto cs = client->OpenStream(Context::WithTimeout(5s));
  ASSERT_TRUE(cs);
  std::thread writer([&] {
    for (std::size_t off = 0; off < data.size(); off += 10000) {
      const std::size_t n = std::min<std::size_t>(10000, data.size() - off);
      ASSERT_TRUE((*cs)->Write(std::span(data).subspan(off, n), Context::WithTimeout(10s)));
    }
    ASSERT_TRUE((*cs)->CloseWrite());
  });
  auto ss = server->AcceptStream(Context::WithTimeout(5s));
  ASSERT_TRUE(ss);
  auto got = ReadAll(**ss, Context::WithTimeout(20s));
  writer.join();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const std::uint8_t*>(got->data())));
}

TEST_F(Loopback, CloseCodeAndReasonReachThePeer) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(server->Close(2, "fresh hybrid handshake required"));
  auto r = client->ReceiveDatagram(Context::WithTimeout(5s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ApplicationClose(2)));
  EXPECT_TRUE(errors::Is(r.error(), ErrClosed));
  EXPECT_FALSE(errors::Is(r.error(), ApplicationClose(0)));
  EXPECT_NE(r.error().Message().find("fresh hybrid handshake required"), std::string::npos);
  // The closing end sees its own code too, and a second close is harmless.
  auto own = server->ReceiveDatagram(Context::WithTimeout(1s));
  ASSERT_FALSE(own);
  EXPECT_TRUE(errors::Is(own.error(), ApplicationClose(2)));
  EXPECT_TRUE(server->Close(0, "closed"));
  auto send = client->SendDatagram(Bytes("late"));
  ASSERT_FALSE(send);
  EXPECT_TRUE(errors::Is(send.error(), ApplicationClose(2)));
}

TEST_F(Loopback, StreamCancelReachesThePeer) {
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
  ASSERT_TRUE(client && server);
  auto cs = client->OpenStream(Context::WithTimeout(5s));
  ASSERT_TRUE(cs);
  ASSERT_TRUE((*cs)->Write(Bytes("x"), Context::WithTimeout(5s)));
  auto ss = server->AcceptStream(Context::WithTimeout(5s));
  ASSERT_TRUE(ss);
  std::uint8_t b[8];
  ASSERT_TRUE((*ss)->Read(b, Context::WithTimeout(5s)));
  (*cs)->Cancel(1);
  auto r = (*ss)->Read(b, Context::WithTimeout(5s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrStreamReset));
  // A read under an expired deadline returns at once.
  auto cs2 = client->AcceptStream(Context::WithTimeout(50ms));
  ASSERT_FALSE(cs2);
  EXPECT_TRUE(errors::Is(cs2.error(), ErrTimeout));
}

TEST_F(Loopback, IdleTimeoutClosesBothEnds) {
  config.idle_timeout = 300ms;
  config.keep_alive = 0ms;
  std::unique_ptr<Connection> client, server;
  // The idle period runs from the handshake's last packet, which a loaded
  // machine may deliver well before Connect returns to this thread.
  const auto start = std::chrono::steady_clock::now();
  Connect(ClientTls(), ServerTls(), client, server, config);
  ASSERT_TRUE(client && server);
  EXPECT_TRUE(errors::Is(client->Wait(Context::WithTimeout(10s)), ErrIdleTimeout));
  EXPECT_TRUE(errors::Is(server->Wait(Context::WithTimeout(10s)), ErrIdleTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(Loopback, KeepAliveHoldsAnIdleConnection) {
  // An idle period long enough that a loaded machine's scheduling delay
  // cannot pass for silence; the keep-alive runs several times within it.
  config.idle_timeout = 1s;
  config.keep_alive = 150ms;
  std::unique_ptr<Connection> client, server;
  Connect(ClientTls(), ServerTls(), client, server, config);
  ASSERT_TRUE(client && server);
  // Four idle periods pass without traffic from the application.
  EXPECT_TRUE(errors::Is(client->Wait(Context::WithTimeout(4s)), ErrTimeout));
  EXPECT_FALSE(client->CloseError());
  EXPECT_FALSE(server->CloseError());
}

TEST_F(Loopback, BoundLocalAddressIsUsed) {
  std::unique_ptr<Connection> client, server;
  Connect(ClientTls(), ServerTls(), client, server, config, "127.0.0.1");
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->LocalAddress().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(server->RemoteAddress(), client->LocalAddress());
}

TEST_F(Loopback, PeerWithoutDatagrams) {
  Config no_dgram = config;
  no_dgram.datagrams = false;
  std::unique_ptr<Connection> client, server;
  Connect(ClientTls(), ServerTls(), client, server, no_dgram);
  ASSERT_TRUE(client && server);
  EXPECT_FALSE(client->DatagramsEnabled());
  auto r = client->SendDatagram(Bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNoDatagrams));
}

TEST_F(Loopback, HandshakeRefusals) {
  const Error pin = errors::New("peer certificate does not match paired identity");
  struct Case {
    const char* name;
    std::function<void(TlsConfig&, TlsConfig&)> change;
    std::string want;  // text in the client's error
  };
  const std::vector<Case> cases = {
      {"client pin refuses",
       [&](TlsConfig& c, TlsConfig&) { c.verify = [&](const HandshakeInfo&) -> Result<void> { return errors::Fail(pin); }; },
       "peer certificate does not match paired identity"},
      {"server pin refuses",
       [](TlsConfig&, TlsConfig& s) {
         s.verify = [](const HandshakeInfo&) -> Result<void> { return errors::Fail(errors::New("no")); };
       },
       "alert 42 (bad certificate)"},
      {"alpn mismatch", [](TlsConfig& c, TlsConfig&) { c.alpn = "solvenor/enrollment/1"; }, "alert 120"},
      {"group mismatch", [](TlsConfig& c, TlsConfig&) { c.groups = {"P-256"}; }, "alert 40"},
      {"server certificate untrusted",
       [](TlsConfig& c, TlsConfig&) { c.trusted_certificates = {testing::MakeIdentity("server.test").cert}; },
       "TLS handshake failed"},
      {"client certificate untrusted",
       [](TlsConfig&, TlsConfig& s) { s.trusted_certificates = {testing::MakeIdentity("client.test").cert}; },
       "peer refused the TLS handshake"},
      {"client clock past the server certificate",
       [](TlsConfig& c, TlsConfig&) { c.clock = [] { return std::chrono::system_clock::now() + 400 * 24h; }; },
       "TLS handshake failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = ClientTls();
    auto s = ServerTls();
    tc.change(c, s);
    const Error err = DialFailure(c, s);
    EXPECT_NE(err.Message().find(tc.want), std::string::npos) << err.Message();
    if (std::string(tc.name) == "client pin refuses") {
      EXPECT_TRUE(errors::Is(err, pin));
    }
  }
  // The same identities dial again: no refused dial's pin, clock or step stuck.
  std::unique_ptr<Connection> client, server;
  Connect(client, server);
}

// A dial that returns before the server confirmed the handshake: the first
// write reaches the server, and a server that refuses the client's
// certificate fails the dial or, once it returned, the calls after it.
TEST_F(Loopback, DialBeforeConfirmation) {
  config.dial_returns_before_confirmation = true;
  {
    std::unique_ptr<Connection> client, server;
    Connect(client, server);
    ASSERT_TRUE(client && server);
    auto cs = client->OpenStream(Context::WithTimeout(10s));
    ASSERT_TRUE(cs);
    ASSERT_TRUE((*cs)->Write(Bytes("hello"), Context::WithTimeout(10s)));
    ASSERT_TRUE((*cs)->CloseWrite());
    auto ss = server->AcceptStream(Context::WithTimeout(10s));
    ASSERT_TRUE(ss);
    auto got = ReadAll(**ss, Context::WithTimeout(10s));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "hello");
  }
  // The server's refusal races the calls after the dial: whichever call
  // comes after it fails with it. Each refusal is also met once the client
  // has surely heard it, so the calls after the dial all see it.
  for (const bool untrusted : {false, true}) {
    for (const bool after_refusal : {false, true}) {
      SCOPED_TRACE(std::string(untrusted ? "client certificate untrusted" : "server pin refuses") +
                   (after_refusal ? ", calls after the refusal arrived" : ", calls at once"));
      auto s = ServerTls();
      if (untrusted) {
        s.trusted_certificates = {testing::MakeIdentity("client.test").cert};
      } else {
        s.verify = [](const HandshakeInfo&) -> Result<void> { return errors::Fail(errors::New("no")); };
      }
      auto l = Listener::Listen("127.0.0.1:0", s, config);
      ASSERT_TRUE(l);
      auto c = Dial(Context::WithTimeout(10s), (*l)->Address(), ClientTls(), config);
      auto err = [&]() -> Error {
        if (!c) return c.error();
        if (after_refusal) (*c)->Wait(Context::WithTimeout(10s));
        auto st = (*c)->OpenStream(Context::WithTimeout(10s));
        if (!st) return st.error();
        if (auto w = (*st)->Write(Bytes("hello"), Context::WithTimeout(10s)); !w) return w.error();
        auto got = ReadAll(**st, Context::WithTimeout(10s));
        return got ? errors::New("no failure") : got.error();
      }();
      EXPECT_TRUE(errors::Is(err, ErrClosed)) << err.Message();
      EXPECT_NE(err.Message().find("peer refused the TLS handshake"), std::string::npos) << err.Message();
      EXPECT_FALSE((*l)->Accept(Context::WithTimeout(200ms)));
    }
  }
}

// A client that closes at once after a dial that returned before the server
// confirmed the handshake: its Finished may still be waiting for the loop,
// and without it the server never completes the handshake and never reads
// the close. Every server accepts the connection and sees the close's code
// and reason. Repeated, since the loop often wins the race.
TEST_F(Loopback, CloseRightAfterAnEarlyDialReachesTheServer) {
  config.dial_returns_before_confirmation = true;
  auto l = Listener::Listen("127.0.0.1:0", ServerTls(), config);
  ASSERT_TRUE(l);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    auto c = Dial(Context::WithTimeout(10s), (*l)->Address(), ClientTls(), config);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE((*c)->Close(7, "refused here"));
    auto s = (*l)->Accept(Context::WithTimeout(10s));
    ASSERT_TRUE(s) << s.error().Message();
    const Error err = (*s)->Wait(Context::WithTimeout(10s));
    ASSERT_EQ(err.Message(), "connection closed by peer with application code 7: refused here");
  }
}

TEST_F(Loopback, DialedConnectionsAreIndependent) {
  std::unique_ptr<Connection> c1, s1, c2, s2;
  Connect(c1, s1);
  auto first_listener = std::move(listener);
  Connect(c2, s2);
  ASSERT_TRUE(c1 && s1 && c2 && s2);
  ASSERT_TRUE(c1->Close(7, "first done"));
  EXPECT_TRUE(errors::Is(s1->Wait(Context::WithTimeout(5s)), ApplicationClose(7)));
  c1.reset();
  // The second connection carries on both ways.
  ASSERT_TRUE(c2->SendDatagram(Bytes("up")));
  auto up = s2->ReceiveDatagram(Context::WithTimeout(5s));
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_TRUE(s2->SendDatagram(Bytes("down")));
  auto down = c2->ReceiveDatagram(Context::WithTimeout(5s));
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(*down, Bytes("down"));
  EXPECT_FALSE(c2->CloseError());
}

// Readers on several connections of one listener are each woken for every
// message, round after round, while the loop serves them all from one
// thread; so are the acceptors of handshakes that complete together.
TEST_F(Loopback, ReadersOfOneListenerAreWokenEveryRound) {
  auto l = Listener::Listen("127.0.0.1:0", ServerTls(), config);
  ASSERT_TRUE(l) << l.error().Message();
  listener = std::move(*l);
  constexpr int kConns = 3, kRounds = 100;
  std::vector<std::unique_ptr<Connection>> clients, servers(kConns);
  std::vector<std::thread> acceptors;
  for (int i = 0; i < kConns; ++i) {
    acceptors.emplace_back([&, i] {
      auto a = listener->Accept(Context::WithTimeout(10s));
      if (a) servers[i] = std::move(*a);
    });
  }
  for (int i = 0; i < kConns; ++i) {
    auto c = Dial(Context::WithTimeout(10s), listener->Address(), ClientTls(), config);
    ASSERT_TRUE(c) << c.error().Message();
    clients.push_back(std::move(*c));
  }
  for (auto& t : acceptors) t.join();
  for (const auto& s : servers) ASSERT_TRUE(s);

  // Each server end echoes what arrives, one byte at a time.
  std::vector<std::thread> echoes;
  for (auto& s : servers) {
    echoes.emplace_back([&s] {
      auto st = s->AcceptStream(Context::WithTimeout(10s));
      if (!st) return;
      std::uint8_t b;
      for (;;) {
        auto n = (*st)->Read(std::span(&b, 1), Context::WithTimeout(10s));
        if (!n || *n == 0 || !(*st)->Write(std::span(&b, 1), Context::WithTimeout(10s))) break;
      }
      (void)(*st)->CloseWrite();
    });
  }
  std::vector<int> answered(kConns, 0);
  std::vector<std::thread> pingers;
  for (int i = 0; i < kConns; ++i) {
    pingers.emplace_back([&, i] {
      auto st = clients[i]->OpenStream(Context::WithTimeout(10s));
      if (!st) return;
      for (int r = 0; r < kRounds; ++r) {
        std::uint8_t out = static_cast<std::uint8_t>(r), in = 0;
        if (!(*st)->Write(std::span(&out, 1), Context::WithTimeout(10s))) return;
        auto n = (*st)->Read(std::span(&in, 1), Context::WithTimeout(10s));
        if (!n || *n != 1 || in != out) return;
        ++answered[i];
      }
      (void)(*st)->CloseWrite();
    });
  }
  for (auto& t : pingers) t.join();
  for (auto& t : echoes) t.join();
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(answered[i], kRounds) << "connection " << i;
}

TEST_F(Loopback, HandshakeTimeout) {
  // A UDP socket that never answers.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  config.handshake_timeout = 300ms;
  auto c = Dial(Context::WithTimeout(10s), fmt::format("127.0.0.1:{}", ntohs(sa.sin_port)), ClientTls(), config);
  close(fd);
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrHandshakeTimeout)) << c.error().Message();
}

// A UDP relay on 127.0.0.1 between a client and `server` that slows the
// server's first flight down on a schedule of its own: what the client sends
// passes at once; of what the server sends, the first datagram reaches the
// client `step` after it arrived and the rest `step` later, after which all
// passes at once. With `silent` the relay drops everything from the server
// after that first datagram instead.
class TricklingRelay {
 public:
  TricklingRelay(const std::string& server, std::chrono::milliseconds step, bool silent)
      : step_(step), silent_(silent), sock_(server, std::chrono::milliseconds(5)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TricklingRelay() {
    stop_ = true;
    thread_.join();
  }
  std::string Address() const { return sock_.Address(); }

 private:
  using Clock = std::chrono::steady_clock;

  void Run() {
    std::vector<std::uint8_t> buf(2048);
    sockaddr_in client{}, from{};
    std::vector<std::vector<std::uint8_t>> held;  // from the server, not yet passed on
    std::optional<Clock::time_point> first;       // when the server's first datagram arrived
    int released = 0;                             // release steps done: 0, 1 (the first) or 2 (all)
    while (!stop_.load()) {
      if (first && released < 2) {
        const auto now = Clock::now();
        if (released == 0 && now >= *first + step_) {
          Send(held.front(), client);
          held.erase(held.begin());
          released = 1;
        }
        if (released == 1 && now >= *first + 2 * step_) {
          if (!silent_)
            for (const auto& d : held) Send(d, client);
          held.clear();
          released = 2;
        }
      }
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(sock_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
      if (from.sin_port != sock_.server.sin_port) {
        client = from;
        Send(d, sock_.server);
        continue;
      }
      if (!first) first = Clock::now();
      if (released < 2)
        held.push_back(std::move(d));
      else if (!silent_)
        Send(d, client);
    }
  }
  void Send(const std::vector<std::uint8_t>& d, const sockaddr_in& to) {
    ::sendto(sock_.fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  const std::chrono::milliseconds step_;
  const bool silent_;
  RelaySocket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The handshake time-out counts the time without a word from the peer, not
// the handshake's whole length: a server whose first flight reaches the
// client in two parts, less than the time-out apart, is connected to
// although the handshake takes longer than the time-out in all (a starved
// machine or a slow path); a server that goes silent after its first part
// still fails the dial with the time-out.
TEST_F(Loopback, HandshakeTimeoutCountsTheTimeWithoutWordFromThePeer) {
  // The hybrid group's key shares do not fit one datagram, so the server's
  // first flight takes at least two; the client cannot finish before the
  // relay passes on the second, at 1.2 times the time-out.
  const TlsConfig ctls = ClientTls(kGroupNameX25519MLKEM768);
  const TlsConfig stls = ServerTls(kGroupNameX25519MLKEM768);
  config.handshake_timeout = 1000ms;
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "server silent after its first datagram" : "server trickling");
    // The server's own time-out (the default) plays no part here.
    auto l = Listener::Listen("127.0.0.1:0", stls, QUICConfig());
    ASSERT_TRUE(l) << l.error().Message();
    TricklingRelay relay((*l)->Address(), 600ms, silent);
    auto c = Dial(Context::WithTimeout(20s), relay.Address(), ctls, config);
    if (silent) {
      ASSERT_FALSE(c);
      EXPECT_TRUE(errors::Is(c.error(), ErrHandshakeTimeout)) << c.error().Message();
      continue;
    }
    ASSERT_TRUE(c) << c.error().Message();
    auto a = (*l)->Accept(Context::WithTimeout(10s));
    ASSERT_TRUE(a) << a.error().Message();
  }
}

TEST_F(Loopback, ServerClosingAtOnceFailsTheDial) {
  auto l = Listener::Listen("127.0.0.1:0", ServerTls(), config);
  ASSERT_TRUE(l);
  std::thread t([&] {
    auto a = (*l)->Accept(Context::WithTimeout(10s));
    if (a) (void)(*a)->Close(1, "busy");
  });
  auto c = Dial(Context::WithTimeout(10s), (*l)->Address(), ClientTls(), config);
  t.join();
  if (c) {
    // The close may also arrive just after the dial completed.
    const Error err = (*c)->Wait(Context::WithTimeout(5s));
    EXPECT_TRUE(errors::Is(err, ApplicationClose(1))) << err.Message();
  } else {
    EXPECT_TRUE(errors::Is(c.error(), ApplicationClose(1))) << c.error().Message();
    EXPECT_NE(c.error().Message().find("busy"), std::string::npos);
  }
}

// A peer that completes its handshake and closes before the server calls
// Accept is still handed out, so the server learns why it went away.
TEST_F(Loopback, PeerClosingBeforeAcceptIsStillAccepted) {
  auto l = Listener::Listen("127.0.0.1:0", ServerTls(), config);
  ASSERT_TRUE(l);
  auto first = Dial(Context::WithTimeout(10s), (*l)->Address(), ClientTls(), config);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->Close(1, "refused the peer"));
  // A second handshake on the same listener completes after the close was read.
  auto second = Dial(Context::WithTimeout(10s), (*l)->Address(), ClientTls(), config);
  ASSERT_TRUE(second) << second.error().Message();

  auto a = (*l)->Accept(Context::WithTimeout(5s));
  ASSERT_TRUE(a) << a.error().Message();
  const Error err = (*a)->Wait(Context::WithTimeout(5s));
  EXPECT_TRUE(errors::Is(err, ApplicationClose(1))) << err.Message();
  EXPECT_NE(err.Message().find("refused the peer"), std::string::npos) << err.Message();
  auto b = (*l)->Accept(Context::WithTimeout(5s));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_FALSE((*b)->CloseError());
}

TEST_F(Loopback, ListenerCloseEndsAccept) {
  auto l = Listener::Listen("127.0.0.1:0", ServerTls(), config);
  ASSERT_TRUE(l);
  Result<std::unique_ptr<Connection>> a = errors::Fail(errors::New("not run"));
  std::thread t([&] { a = (*l)->Accept(Context::WithTimeout(10s)); });
  (*l)->Close();
  t.join();
  ASSERT_FALSE(a);
  EXPECT_TRUE(errors::Is(a.error(), ErrListenerClosed));
  // A closed listener answers no more handshakes.
  config.handshake_timeout = 300ms;
  auto c = Dial(Context::WithTimeout(5s), (*l)->Address(), ClientTls(), config);
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrHandshakeTimeout));
}

TEST_F(Loopback, GarbageDatagramsLeaveTheListenerWorking) {
  auto l = Listener::Listen("127.0.0.1:0", ServerTls(), config);
  ASSERT_TRUE(l);
  const std::string addr = (*l)->Address();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::vector<std::uint8_t> pkt;
  for (int i = 0; i < 2000; ++i) {
    pkt.resize(next() % 1400 + 1);
    for (auto& b : pkt) b = static_cast<std::uint8_t>(next() >> 16);
    if (i % 3 == 0) {
      pkt[0] = 0xc0;  // long header, Initial, version 1
      if (pkt.size() > 5) pkt[1] = 0, pkt[2] = 0, pkt[3] = 0, pkt[4] = 1;
    }
    sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  close(fd);
  Result<std::unique_ptr<Connection>> accepted = errors::Fail(errors::New("not run"));
  std::thread t([&] { accepted = (*l)->Accept(Context::WithTimeout(10s)); });
  auto c = Dial(Context::WithTimeout(10s), addr, ClientTls(), config);
  t.join();
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(accepted) << accepted.error().Message();
}

TEST(Address, RefusesMalformed) {
  for (const char* bad : {"", "127.0.0.1", "host:1", "[::1", "1.2.3.4:x"}) {
    SCOPED_TRACE(bad);
    TlsConfig t;
    t.alpn = "a";
    EXPECT_FALSE(Dial(Context::WithTimeout(1s), bad, t, QUICConfig()));
  }
}

}  // namespace
}  // namespace tarnvex::quic
