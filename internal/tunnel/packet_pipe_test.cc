#include "internal/tunnel/packet_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/codec/encoding.h"
#include "internal/codec/record.h"
#include "internal/netif/tun.h"
#include "internal/platform/accounts.h"
#include "internal/platform/testing.h"
#include "internal/protocol/stream.h"
#include "internal/profile/control_pipe.h"
#include "internal/windowsipc/message.h"

namespace tarnvex::vpn {
namespace {

using windowsipc::Conn;

std::string Text(const Result<void>& r) { return r ? "" : r.error().Message(); }

// Two connected ends of a stream socket.
std::pair<Conn, Conn> Pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Conn(platform::UniqueFd(fds[0])), Conn(platform::UniqueFd(fds[1]))};
}

std::string Frame(std::size_t declared, std::size_t body) {
  std::string f;
  f += static_cast<char>(declared >> 8);
  f += static_cast<char>(declared & 0xff);
  f += std::string(body, 'p');
  return f;
}

TEST(PacketPipe, ReadFrames) {
  struct Case {
    std::string name;
    std::string bytes;  // what the peer sends before it closes
    std::size_t buffer;
    std::string want;   // "" or the error text; "ok:N" for a packet
  } cases[] = {
      {"20 bytes", Frame(20, 20), 2000, "ok:20"},
      {"1100 bytes", Frame(1100, 1100), 2000, "ok:1100"},
      {"19 bytes", Frame(19, 19), 2000, "invalid packet IPC length"},
      {"1101 bytes", Frame(1101, 1101), 2000, "invalid packet IPC length"},
      {"larger than the buffer", Frame(100, 100), 99, "invalid packet IPC length"},
      {"end before a frame", "", 2000, "EOF"},
      {"end inside the length", std::string(1, '\0'), 2000, "unexpected EOF"},
      {"end inside the packet", Frame(100, 50), 2000, "unexpected EOF"},
  };
  for (auto& c : cases) {
    auto [a, b] = Pair();
    ASSERT_TRUE(b.Write(c.bytes));
    b.Close();
    packetPipe pipe(std::move(a), "Solvenor-p1");
    std::vector<std::uint8_t> buf(c.buffer);
    auto n = pipe.Read(buf);
    std::string got = n ? "ok:" + std::to_string(*n) : n.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The end of the stream is the pump's clean end; a broken frame is not.
  auto [a, b] = Pair();
  b.Close();
  packetPipe pipe(std::move(a), "x");
  std::vector<std::uint8_t> buf(2000);
  auto n = pipe.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), netif::ErrEndOfStream()));
}

TEST(PacketPipe, WriteFrames) {
  auto [a, b] = Pair();
  packetPipe writer(std::move(a), "w");
  packetPipe reader(std::move(b), "r");
  for (std::size_t bad : {std::size_t{19}, std::size_t{1101}, std::size_t{0}}) {
    std::vector<std::uint8_t> packet(bad, 0x45);
    auto w = writer.Write(packet);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "invalid packet IPC length");
  }
  std::vector<std::uint8_t> buf(1100);
  for (std::size_t len : {std::size_t{20}, std::size_t{1100}}) {
    std::vector<std::uint8_t> packet(len);
    for (std::size_t i = 0; i < len; ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(writer.Write(packet).value_or(0), len);
    auto n = reader.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), packet);
  }
  // Nothing of the refused packets was written: the next read meets the end.
  ASSERT_TRUE(writer.Close());
  auto end = reader.Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), netif::ErrEndOfStream()));
  // After Close, writes fail.
  EXPECT_FALSE(writer.Write(std::vector<std::uint8_t>(20)));
}

TEST(PacketPipe, BatchesArriveWholeAndInOrder) {
  auto [a, b] = Pair();
  packetPipe writer(std::move(a), "w");
  packetPipe reader(std::move(b), "r");
  // More frames than the reader takes in one go, so that frames are cut
  // between its reads, and than the writer hands over with one system call;
  // a refused packet ends the batch, after the ones before it went.
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < 1200; ++i) {
    std::vector<std::uint8_t> p(20 + (i * 37) % 1081);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(i + k);
    packets.push_back(std::move(p));
  }
  std::vector<std::span<const std::uint8_t>> batch(packets.begin(), packets.end());
  const std::vector<std::uint8_t> bad(19), after(40);
  batch.push_back(bad);
  batch.push_back(after);
  std::thread send([&] {
    auto w = writer.WriteBatch(batch);
    EXPECT_EQ(Text(w), "invalid packet IPC length");
    EXPECT_TRUE(writer.Close());
  });
  std::vector<std::uint8_t> buf(1100);
  EXPECT_FALSE(reader.Ready());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto n = reader.Read(buf);
    ASSERT_TRUE(n) << i << ": " << n.error().Message();
    ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), packets[i]) << i;
  }
  send.join();
  EXPECT_FALSE(reader.Ready());
  auto end = reader.Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), netif::ErrEndOfStream()));
}

TEST(PacketPipe, ConcurrentWritersNeverSplitFrames) {
  auto [a, b] = Pair();
  packetPipe writer(std::move(a), "w");
  packetPipe reader(std::move(b), "r");
  constexpr int kPerWriter = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      std::vector<std::uint8_t> packet(1100 - static_cast<std::size_t>(t) * 300, static_cast<std::uint8_t>(t));
      for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(writer.Write(packet));
    });
  std::vector<std::uint8_t> buf(1100);
  for (int i = 0; i < 4 * kPerWriter; ++i) {
    auto n = reader.Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    std::uint8_t t = buf[0];
    ASSERT_LT(t, 4);
    EXPECT_EQ(*n, 1100 - std::size_t{t} * 300);
    for (std::size_t k = 0; k < *n; ++k) ASSERT_EQ(buf[k], t);
  }
  for (auto& w : writers) w.join();
}

// Writes that never wait: a full socket takes part of a frame, the rest goes
// first on the next write (of either kind), and the reader gets every frame
// taken whole and in order; a packet is refused once the frames before it
// went.
TEST(PacketPipe, WritesWithoutWaitingKeepFramesWhole) {
  auto [a, b] = Pair();
  packetPipe writer(std::move(a), "w");
  packetPipe reader(std::move(b), "r");
  std::vector<std::vector<std::uint8_t>> sent;
  auto packet = [&](std::size_t i) {
    std::vector<std::uint8_t> p(20 + (i * 151) % 1081);
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(i * 7 + k);
    return p;
  };
  // Until the socket is full: the last call takes fewer than it was given.
  std::size_t i = 0;
  for (bool full = false; !full;) {
    std::vector<std::vector<std::uint8_t>> ps;
    for (int k = 0; k < 8; ++k) ps.push_back(packet(i + static_cast<std::size_t>(k)));
    std::vector<std::span<const std::uint8_t>> batch(ps.begin(), ps.end());
    auto taken = writer.WriteNoWait(batch);
    ASSERT_TRUE(taken) << taken.error().Message();
    for (std::size_t k = 0; k < *taken; ++k) sent.push_back(ps[k]);
    i += *taken;
    full = *taken < batch.size();
    ASSERT_LT(i, 100000u);
  }
  // Nothing more goes while the socket is full.
  const std::vector<std::uint8_t> more = packet(i);
  std::vector<std::span<const std::uint8_t>> one{more};
  auto none = writer.WriteNoWait(one);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  {
    // A waiting write sends the kept tail before its own frame.
    std::thread late([&] { ASSERT_TRUE(writer.Write(more)); });
    std::vector<std::uint8_t> buf(1100);
    for (std::size_t k = 0; k <= sent.size(); ++k) {
      auto n = reader.Read(buf);
      ASSERT_TRUE(n) << k << ": " << n.error().Message();
      const auto& want = k < sent.size() ? sent[k] : more;
      ASSERT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), want) << k;
    }
    late.join();
  }
  // With room again: a refused packet after a good one, which still goes.
  const std::vector<std::uint8_t> good(40, 1), bad(19);
  std::vector<std::span<const std::uint8_t>> mixed{good, bad};
  auto refused = writer.WriteNoWait(mixed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrInvalidPacketIPCLength()));
  std::vector<std::uint8_t> buf(1100);
  auto n = reader.Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), good);
}

// Writes copies of `packet` without waiting until the socket takes no more;
// how many went (the last perhaps in part).
std::size_t FillWithoutWaiting(packetPipe& writer, const std::vector<std::uint8_t>& packet) {
  const std::vector<std::span<const std::uint8_t>> batch(16, packet);
  std::size_t queued = 0;
  for (bool room = true; room && queued < 10000;) {
    auto taken = writer.WriteNoWait(batch);
    EXPECT_TRUE(taken) << taken.error().Message();
    if (!taken) break;
    queued += *taken;
    room = *taken == batch.size();
  }
  EXPECT_LT(queued, 10000u);
  return queued;
}

// Frames written at once go whole or not at all: not into a full socket, nor
// ahead of the tail of an earlier frame, nor from a packet no frame carries
// on; the frames arrive in order.
TEST(PacketPipe, WriteAtOnceTakesWholeFramesOrNothing) {
  auto [a, b] = Pair();
  packetPipe writer(std::move(a), "w");
  packetPipe reader(std::move(b), "r");
  const std::vector<std::uint8_t> first(84, 1), second(84, 2), full(kMaxPacketIPC, 3), shortest(19);
  using Spans = std::vector<std::span<const std::uint8_t>>;
  EXPECT_EQ(writer.WriteAtOnce(Spans{first, shortest, second}), 1u);
  const std::size_t queued = FillWithoutWaiting(writer, full);
  EXPECT_EQ(writer.WriteAtOnce(Spans{second}), 0u);
  std::vector<std::uint8_t> buf(kMaxPacketIPC);
  auto frame = [&] {
    auto n = reader.Read(buf);
    EXPECT_TRUE(n) << n.error().Message();
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n ? *n : 0));
  };
  EXPECT_EQ(frame(), first);
  for (std::size_t i = 0; i + 1 < queued; ++i) ASSERT_EQ(frame(), full) << i;
  // The last full frame may wait in part for the next write.
  auto flushed = writer.WritePending();
  ASSERT_TRUE(flushed && *flushed);
  EXPECT_EQ(frame(), full);
  EXPECT_EQ(writer.WriteAtOnce(Spans{second, first}), 2u);
  EXPECT_EQ(frame(), second);
  EXPECT_EQ(frame(), first);
  // A long run goes in part, with one write that the socket takes whole.
  const std::vector<std::uint8_t> small(254, 4);
  const Spans run(64, small);
  const std::size_t part = writer.WriteAtOnce(run);
  EXPECT_GT(part, 0u);
  EXPECT_LT(part, run.size());
  for (std::size_t i = 0; i < part; ++i) ASSERT_EQ(frame(), small) << i;
}

// While the reader is behind, only the frames the socket's send buffer
// holds fit into it (the kernel counts twice the size asked for, and some
// bookkeeping besides): a new packet waits behind those only, the rest
// wait in the writer's queues.
TEST(PacketPipe, FewFramesWaitInTheSocketWhileTheReaderIsBehind) {
  auto [a, b] = Pair();
  packetPipe writer(std::move(a), "w");
  packetPipe reader(std::move(b), "r");
  const std::vector<std::uint8_t> full(kMaxPacketIPC, 0x45);
  const std::size_t queued = FillWithoutWaiting(writer, full);
  EXPECT_GE(queued, 8u);
  EXPECT_LE(queued, 3 * kPacketPipeSendBuffer / kMaxPacketIPC);
}

// The waiting and the non-waiting batch write put the same frames on the
// wire and refuse the same packets: the bounds 20 and 1100 go, 19, 1101 and
// an empty packet end the batch after the frames before them.
TEST(PacketPipe, BothBatchWritesFrameAlike) {
  const std::vector<std::uint8_t> p20(20, 2), p1100(1100, 3), p19(19), p1101(1101), p0;
  const std::vector<std::uint8_t> p40(40, 4);
  struct Case {
    std::string name;
    std::vector<const std::vector<std::uint8_t>*> batch;
    std::size_t frames;  // how many go before a refusal (or all)
    bool refused;
  } cases[] = {
      {"empty", {}, 0, false},
      {"bounds", {&p20, &p1100, &p40}, 3, false},
      {"19 first", {&p19, &p40}, 0, true},
      {"1101 after two", {&p20, &p40, &p1101, &p20}, 2, true},
      {"empty packet last", {&p1100, &p0}, 1, true},
  };
  for (const auto& c : cases) {
    std::vector<std::span<const std::uint8_t>> batch;
    for (const auto* p : c.batch) batch.emplace_back(*p);
    std::string wire[2];
    for (int kind = 0; kind < 2; ++kind) {
      auto [a, b] = Pair();
      packetPipe writer(std::move(a), "w");
      bool failed;
      if (kind == 0) {
        auto w = writer.WriteBatch(batch);
        failed = !w;
        if (failed) {
          EXPECT_TRUE(errors::Is(w.error(), ErrInvalidPacketIPCLength())) << c.name;
        }
      } else {
        auto w = writer.WriteNoWait(batch);
        failed = !w;
        if (failed) {
          EXPECT_TRUE(errors::Is(w.error(), ErrInvalidPacketIPCLength())) << c.name;
        } else {
          EXPECT_EQ(*w, c.frames) << c.name;
        }
      }
      EXPECT_EQ(failed, c.refused) << c.name << " kind " << kind;
      ASSERT_TRUE(writer.Close());
      char buf[4096];
      for (;;) {
        auto n = b.Read(std::span(buf, sizeof buf));
        if (!n) break;
        wire[kind].append(buf, *n);
      }
    }
    std::string want;
    for (std::size_t i = 0; i < c.frames; ++i) want += Frame(c.batch[i]->size(), 0) + std::string(c.batch[i]->begin(), c.batch[i]->end());
    EXPECT_EQ(wire[0], want) << c.name;
    EXPECT_EQ(wire[1], want) << c.name;
  }
}

TEST(PacketPipe, AWriteDeadlineEndsAStalledWriteAndLeavesTheReaderWaiting) {
  using namespace std::chrono_literals;
  auto [a, b] = Pair();
  packetPipe pipe(std::move(a), "w");
  // The reader of the same connection waits without a deadline.
  Result<std::size_t> read = std::size_t{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(1100);
    read = pipe.Read(buf);
  });
  // The peer reads nothing: the socket buffers fill and the write that
  // would block fails once its deadline passes.
  pipe.conn().SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
  std::vector<std::uint8_t> packet(1100, 7);
  Result<std::size_t> wrote = packet.size();
  for (int i = 0; i < 100000 && wrote; ++i) wrote = pipe.Write(packet);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(errors::Is(wrote.error(), windowsipc::ErrTimeout())) << wrote.error().Message();
  // The reader was not woken by the write's deadline; a frame reaches it.
  ASSERT_TRUE(b.Write(Frame(20, 20)));
  reader.join();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, 20u);
}

TEST(PacketPipe, OpeningRecords) {
  windowsAuthenticated hello{"", "authenticated", "tarnvex-v1-x25519mlkem768-ed25519-mldsa65", "X25519MLKEM768",
                             std::string(32, 'a'), "S-1-5-80-1-2-3-4-5"};
  // Without network access there is no policy_digest key at all.
  EXPECT_EQ(*codec::EncodeJSON(hello),
            "{\"event\":\"authenticated\",\"profile\":\"tarnvex-v1-x25519mlkem768-ed25519-mldsa65\","
            "\"curve\":\"X25519MLKEM768\",\"session_id\":\"" +
                std::string(32, 'a') + "\",\"engine_sid\":\"S-1-5-80-1-2-3-4-5\"}");
  EXPECT_EQ(deviceReadyLine("Solvenor-p1"), "{\"device\":\"Solvenor-p1\",\"event\":\"device-ready\"}");

  struct Case {
    std::string reply;  // the owner's answer line
    std::string want;
  } cases[] = {
      {deviceReadyLine("Solvenor-p1"), ""},
      {"{\"event\":\"device-ready\",\"device\":\"Solvenor-p1\"}", ""},
      {"{\"device\":\"Solvenor-p1\",\"event\":\"denied\"}", "network manager did not authorize packet device"},
      {"{\"device\":\"Solvenor-p1\",\"event\":\"device-ready\",\"extra\":1}", "unknown"},
      {"not json", "invalid manager JSON"},
  };
  for (const auto& c : cases) {
    auto [engine, owner] = Pair();
    hello.PolicyDigest = std::string(64, 'f');
    std::thread manager([&, o = std::move(owner)]() mutable {
      auto got = readAuthenticated(o);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->PolicyDigest, std::string(64, 'f'));
      EXPECT_EQ(got->Event, "authenticated");
      EXPECT_EQ(got->SessionID, std::string(32, 'a'));
      ASSERT_TRUE(windowsipc::writeMessageLine(o, c.reply));
    });
    auto pipe = openPacketPipe(std::move(engine), hello);
    manager.join();
    if (c.want.empty()) {
      ASSERT_TRUE(pipe) << pipe.error().Message();
      EXPECT_EQ((*pipe)->Name(), "Solvenor-p1");
    } else {
      ASSERT_FALSE(pipe) << c.reply;
      EXPECT_NE(pipe.error().Message().find(c.want), std::string::npos) << pipe.error().Message();
    }
  }
  // The owner refuses an opening line with undeclared keys.
  auto [engine, owner] = Pair();
  ASSERT_TRUE(windowsipc::writeMessageLine(engine, "{\"event\":\"authenticated\",\"debug\":true}"));
  EXPECT_FALSE(readAuthenticated(owner));
}

// An attempt's failure goes from the engine's text over the opening line to
// the manager's status: the status keeps at most 512 bytes of whole
// characters and survives its own JSON, whatever the engine's text was and
// whether the engine cut it or not (an engine of another build may not).
TEST(PacketPipe, AttemptFailureTextSurvivesTheStatusJSON) {
  const std::string han = "\xe4\xb8\xad", face = "\xf0\x9f\x99\x82";
  struct Case {
    std::string name, text;
    std::string kept;  // what the status shows
  } cases[] = {
      {"a character across the cut", std::string(511, 'e') + han + "tail", std::string(511, 'e')},
      {"a 4-byte character across the cut", std::string(509, 'e') + face, std::string(509, 'e')},
      {"short", "dial: " + han, "dial: " + han},
      // Each invalid byte travels as U+FFFD, three bytes.
      {"invalid bytes", "x" + std::string(200, '\xff'), [] {
         std::string t = "x";
         for (int i = 0; i < 170; ++i) t += "\xef\xbf\xbd";
         return t;
       }()},
      {"an invalid byte at the cut", std::string(510, 'e') + "\xc3tail", std::string(510, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine's report, and the same text from an engine that sent it uncut.
    for (const std::string& sent : {attemptErrorText(c.text), c.text}) {
      windowsAuthenticated report{.Event = "attempt-failed", .EngineSID = "S-1-5-80-1", .Attempt = 1, .Error = sent};
      auto line = codec::EncodeJSON(report);
      ASSERT_TRUE(line);
      windowsAuthenticated got;
      ASSERT_TRUE(codec::DecodeJSON(*line, got));
      ManagedStatus status;
      status.State = "reconnecting";
      status.LastError = attemptErrorText(got.Error);
      EXPECT_EQ(status.LastError, c.kept);
      EXPECT_TRUE(codec::ValidUTF8(status.LastError));
      ManagedStatus back;
      ASSERT_TRUE(codec::DecodeJSON(*codec::EncodeJSON(status), back));
      EXPECT_EQ(back, status);
    }
  }
}

class PacketPipeAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "pipes of several accounts need root";
    root_ = std::make_unique<platform::testing::TestRoot>();
    ASSERT_EQ(Text(windowsipc::PreparePipeNamespace()), "");
  }
  std::unique_ptr<platform::testing::TestRoot> root_;
};

TEST_F(PacketPipeAccounts, OnlyTheEngineAccountOpensThePipe) {
  const std::string name = windowsPacketSocket("office");
  EXPECT_EQ(name, "\\\\.\\pipe\\trevlon-solvenor-vpn-office-packets");
  auto listener = windowsipc::Listen(name, platform::SidForUid(1000)->String());
  ASSERT_TRUE(listener) << listener.error().Message();

  // The engine's account: the opening exchange, then one frame each way.
  pid_t engine = platform::testing::StartAs(1000, 1000, [&] {
    windowsipc::Context ctx;
    auto conn = windowsipc::Dial(&ctx, name, "S-1-5-18");
    if (!conn) return 1;
    windowsAuthenticated hello{"", "authenticated", "tarnvex-v1-x25519mlkem768-ed25519-mldsa65", "X25519MLKEM768",
                               std::string(32, '0'), platform::SidForUid(1000)->String()};
    auto pipe = openPacketPipe(std::move(*conn), hello);
    if (!pipe || (*pipe)->Name() != "Solvenor-office") return 2;
    if (!(*pipe)->Write(std::vector<std::uint8_t>(20, 0x45))) return 3;
    std::vector<std::uint8_t> buf(1100);
    auto n = (*pipe)->Read(buf);
    return (n && *n == 1100) ? 0 : 4;
  });
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto hello = readAuthenticated(*conn);
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->EngineSID, platform::SidForUid(1000)->String());
  ASSERT_TRUE(windowsipc::writeMessageLine(*conn, deviceReadyLine("Solvenor-office")));
  packetPipe owner(std::move(*conn), "Solvenor-office");
  std::vector<std::uint8_t> buf(1100);
  EXPECT_EQ(owner.Read(buf).value_or(0), 20u);
  ASSERT_TRUE(owner.Write(std::vector<std::uint8_t>(1100, 0x45)));
  EXPECT_EQ(platform::testing::Wait(engine), 0);

  // Another account is refused before anything is exchanged.
  EXPECT_EQ(platform::testing::RunAs(1001, 1001,
                                     [&] {
                                       windowsipc::Context ctx;
                                       auto c = windowsipc::Dial(&ctx, name, "S-1-5-18");
                                       return (!c && c.error().WinCode() == 5) ? 0 : 1;
                                     }),
            0);
}

}  // namespace
}  // namespace tarnvex::vpn
