// The manager service body in a network namespace and platform root of the
// test: its pipe protocol, the intent file, a real device brought up and
// down, and the tunnel's system pieces against the real kernel.
#include "internal/wgclient/manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/errors/testing.h"
#include "internal/netif/testing.h"
#include "internal/platform/testing.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/testutil.h"
#include "internal/wgclient/tunnel.h"

namespace tarnvex::wgclient {
namespace {

using namespace std::chrono_literals;
using errors::testing::Message;
using testing::P;
using testing::Profile;

netif::IPv4Prefix N(std::string_view text) { return *netif::IPv4Prefix::Parse(text); }

TEST(Stats, SumsPeersAndTakesLatestHandshake) {
  DeviceStats s = ParseStats(
      "private_key=ab\npublic_key=01\nrx_bytes=100\ntx_bytes=7\nlast_handshake_time_sec=0\n"
      "public_key=02\nrx_bytes=200\ntx_bytes=bad\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\n");
  EXPECT_EQ(s.rx, 300u);
  EXPECT_EQ(s.tx, 7u);
  EXPECT_EQ(s.last_handshake, 1700000000);
}

TEST(Preflight, RowsInTableOrder) {
  const Config c = Profile("10.8.0.2/24", "198.51.100.7:51820", {"10.20.0.0/16", "172.16.5.0/24"});
  auto row = [](std::string_view dst, std::optional<std::string_view> gw = std::nullopt) {
    netif::Route r;
    r.dst = N(dst);
    if (gw) r.gateway = *netif::IPv4Addr::Parse(*gw);
    return r;
  };
  struct Case {
    std::vector<netif::Route> rows;
    std::string want;
  } cases[] = {
      {{row("10.8.0.0/16")}, "WireGuard route conflict: 10.8.0.2/24 overlaps existing 10.8.0.0/16"},
      {{row("0.0.0.0/0", "192.168.1.1"), row("192.168.1.0/24")}, "ok"},
      {{row("10.20.0.0/16", "198.18.0.1")}, "ok"},
      {{row("10.20.3.0/24", "198.20.0.1")}, "WireGuard route conflict: 10.20.0.0/16 overlaps existing 10.20.3.0/24"},
      {{row("172.0.0.0/8"), row("10.8.0.9/32")}, "WireGuard route conflict: 172.16.5.0/24 overlaps existing 172.0.0.0/8"},
  };
  for (const auto& c2 : cases) EXPECT_EQ(Message(preflightRows(c, c2.rows)), c2.want);
}

TEST(ResolveEndpoints, LiteralsAndNames) {
  auto with = [](std::string endpoint) {
    return resolveEndpoints(Profile("10.8.0.2/24", endpoint, {"10.20.0.0/16"}));
  };
  auto r = with("localhost:51820");
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(r->peers[0].endpoint, "127.0.0.1:51820");
  EXPECT_EQ(with("198.51.100.7:4500")->peers[0].endpoint, "198.51.100.7:4500");
  EXPECT_EQ(Message(with("[2001:db8::1]:51820")), "initial WireGuard adapter requires an IPv4 endpoint");
  EXPECT_EQ(Message(with("[::ffff:198.51.100.7]:51820")), "initial WireGuard adapter requires an IPv4 endpoint");
  auto inside = resolveEndpoints(Profile("10.8.0.2/24", "localhost:1", {"127.1.0.0/16", "127.0.0.0/31"}));
  EXPECT_EQ(Message(inside), "WireGuard endpoint conflicts with tunnel route");
}

class TunnelTest : public netif::testing::NamespaceTest {};

TEST_F(TunnelTest, FailingThirdRouteLeavesNothing) {
  auto adapter = CreateAdapter(AdapterName(testing::UniqueID()), 1400);
  ASSERT_TRUE(adapter) << Message(adapter);
  const int index = (*adapter)->Index();
  ASSERT_TRUE(nl_->SetUp(index, true));
  // A route of the same destination and metric through another interface
  // makes the kernel refuse the third route.
  ASSERT_TRUE(nl_->SetUp(1, true));
  ASSERT_TRUE(nl_->AddRoute(1, N("10.3.0.0/16"), 0));
  const Config c = Profile("10.8.0.2/24", "198.51.100.7:51820", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"});
  auto r = configure(index, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EEXIST) << r.error().Message();
  EXPECT_TRUE(nl_->Routes(index)->empty());
  EXPECT_TRUE(nl_->Addresses(index)->empty());
  EXPECT_EQ((*nl_->LinkByIndex(index)).mtu, 1400u);

  // Without the obstacle everything is set, and the cleanup removes it.
  ASSERT_TRUE(nl_->DeleteRoute(1, N("10.3.0.0/16")));
  auto ok = configure(index, c);
  ASSERT_TRUE(ok) << Message(ok);
  EXPECT_EQ(nl_->Routes(index)->size(), 4u);  // three routes and the address's own
  (*ok)();
  EXPECT_TRUE(nl_->Routes(index)->empty());
  EXPECT_TRUE(nl_->Addresses(index)->empty());
  EXPECT_EQ(Message(configure(0, c)), "official Windows TUN unavailable");
}

// Run in the test's namespace and platform root, with its record stored.
class ManagerTest : public netif::testing::NamespaceTest {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the manager needs root";
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    root_ = std::make_unique<platform::testing::TestRoot>();
    id_ = testing::UniqueID();
    rec_ = testing::Record(id_, Profile("10.8.0.2/24", "192.0.2.1:51820", {"10.20.0.0/16"}));
    ASSERT_TRUE(testing::StoreRecord(rec_));
  }
  void TearDown() override {
    StopRun();
    root_.reset();
    NamespaceTest::TearDown();
  }

  void WriteIntent(std::string_view text) {
    ASSERT_TRUE(platform::WriteFileAtomic(IntentPath(id_), text));
  }

  // Starts the body and waits until its pipe answers.
  void StartRun() {
    run_done_ = false;
    body_ = std::jthread([this](std::stop_token stop) {
      run_result_ = wgclient::Run(stop, id_);
      run_done_ = true;
    });
    for (int i = 0; i < 2000 && !run_done_; ++i) {
      if (Status("status")) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the manager did not answer: " << (run_done_ ? Message(run_result_) : "no reply");
  }
  // Stops the body; its result.
  std::string StopRun() {
    if (!body_.joinable()) return "not running";
    body_.request_stop();
    body_.join();
    return Message(run_result_);
  }
  // Runs the body to its end (it must fail by itself).
  std::string RunFails() {
    std::stop_source never;
    return Message(wgclient::Run(never.get_token(), id_));
  }

  Result<wgclient::Status> Status(std::string_view action, wgclient::Status* out = nullptr) {
    std::stop_source never;
    return Control(never.get_token(), id_, action, out);
  }

  // Sends raw bytes on the pipe and returns everything the manager answers.
  std::string Raw(std::string_view bytes, bool close_write = true) {
    std::stop_source never;
    windowsipc::Context ctx{never.get_token(), std::nullopt};
    auto conn = windowsipc::Dial(&ctx, PipeName(id_), platform::kLocalSystemSid);
    if (!conn) return "dial: " + conn.error().Message();
    (void)conn->Write(bytes);
    if (close_write) ::shutdown(conn->Fd(), SHUT_WR);
    conn->SetDeadline(std::chrono::steady_clock::now() + 25s);
    std::string reply;
    char buf[4096];
    while (auto n = conn->Read(std::span<char>(buf, sizeof buf))) reply.append(buf, *n);
    return reply;
  }

  std::optional<netif::Link> Adapter() { return nl_->FindLink(AdapterName(id_)).value_or(std::nullopt); }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string id_;
  Installed rec_;
  std::jthread body_;
  std::atomic<bool> run_done_{false};
  Result<void> run_result_;
};

TEST_F(ManagerTest, PipeProtocol) {
  WriteIntent("down\n");
  StartRun();
  wgclient::Status st;
  auto r = Status("status", &st);
  ASSERT_TRUE(r) << Message(r);
  EXPECT_EQ(st.protocol, "wireguard");
  EXPECT_EQ(st.state, "down");
  EXPECT_EQ(st.address, "10.8.0.2/24");
  ASSERT_TRUE(st.configuration);
  EXPECT_EQ(RouteRevision(*st.configuration), RouteRevision(Public(rec_.config)));

  // Undecodable requests are dropped without a reply.
  EXPECT_EQ(Raw(std::string(1100, ' ') + R"({"action":"status"})"), "");
  EXPECT_EQ(Raw("not json"), "");
  EXPECT_EQ(Raw(R"({"action":7})"), "");
  // Unknown and missing actions get the status and an error; undeclared keys
  // and what follows the value are ignored.
  for (std::string req : {R"({"action":"restart"})", "{}", R"({"action":null})"}) {
    auto reply = DecodeResponse(Raw(req));
    ASSERT_TRUE(reply) << req;
    EXPECT_EQ(reply->error, "unknown WireGuard operation") << req;
    EXPECT_EQ(reply->status.state, "down");
  }
  auto reply = DecodeResponse(Raw(R"({"Action":"status","extra":[1]} trailing)", false));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "");

  EXPECT_EQ(Message(Status("restart")), "invalid WireGuard operation");
  std::stop_source never;
  EXPECT_EQ(Message(Control(never.get_token(), "wg-0123456789AB", "status")), "invalid WireGuard profile");
  EXPECT_EQ(StopRun(), "ok");
  EXPECT_NE(Message(Status("status")).find("no such file"), std::string::npos);  // pipe gone
}

TEST_F(ManagerTest, IntentAtStart) {
  // Only an absent file or exactly "up\n" wants the tunnel up.
  for (std::string_view text : {"up", "UP\n", "down\n"}) {
    WriteIntent(text);
    StartRun();
    wgclient::Status st;
    ASSERT_TRUE(Status("status", &st));
    EXPECT_EQ(st.state, "down") << text;
    EXPECT_FALSE(Adapter()) << text;
    EXPECT_EQ(StopRun(), "ok");
  }
  WriteIntent(std::string(17, 'u'));
  EXPECT_EQ(RunFails(), "invalid WireGuard input file");
  ASSERT_EQ(::unlink(IntentPath(id_).c_str()), 0);
  ASSERT_EQ(::mkdir(IntentPath(id_).c_str(), 0700), 0);
  EXPECT_EQ(RunFails(), "WireGuard input must be regular");
}

TEST_F(ManagerTest, TunnelUpDownAndFailure) {
  if (::access(kDeviceProgram, X_OK) != 0) GTEST_SKIP() << kDeviceProgram << " is not installed";
  StartRun();  // no intent file: wanted up
  wgclient::Status st;
  ASSERT_TRUE(Status("status", &st));
  EXPECT_EQ(st.state, "connecting") << st.last_error;
  EXPECT_EQ(st.device, AdapterName(id_));
  EXPECT_EQ(st.last_handshake, 0);
  auto link = Adapter();
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->Up());
  EXPECT_EQ(link->mtu, 1400u);
  EXPECT_EQ(nl_->Addresses(link->index)->at(0).local, N("10.8.0.2/24"));

  // "up" while running changes nothing but the intent.
  ASSERT_TRUE(Status("up", &st));
  EXPECT_EQ(Adapter()->index, link->index);
  EXPECT_EQ(platform::ReadFileBounded(IntentPath(id_), 16).value_or(""), "up\n");

  ASSERT_TRUE(Status("down", &st));
  EXPECT_EQ(st.state, "down");
  EXPECT_EQ(st.device, "");
  EXPECT_EQ(st.rx + st.tx, 0u);
  EXPECT_FALSE(Adapter());
  EXPECT_EQ(platform::ReadFileBounded(IntentPath(id_), 16).value_or(""), "down\n");

  // A bring-up failure is kept in the status and returned to "up"; "down"
  // keeps it.
  ASSERT_TRUE(nl_->SetUp(1, true));
  ASSERT_TRUE(nl_->AddRoute(1, N("10.8.0.0/16"), 0));
  const std::string conflict = "WireGuard route conflict: 10.8.0.2/24 overlaps existing 10.8.0.0/16";
  EXPECT_EQ(Message(Status("up", &st)), conflict);
  EXPECT_EQ(st.last_error, conflict);
  EXPECT_EQ(st.state, "down");
  ASSERT_TRUE(Status("down", &st));
  EXPECT_EQ(st.last_error, conflict);

  ASSERT_TRUE(nl_->DeleteRoute(1, N("10.8.0.0/16")));
  ASSERT_TRUE(Status("up", &st));
  EXPECT_EQ(st.last_error, "");
  EXPECT_TRUE(Adapter());
  // Stopping the service takes the tunnel down.
  EXPECT_EQ(StopRun(), "ok");
  EXPECT_FALSE(Adapter());
}

}  // namespace
}  // namespace tarnvex::wgclient
