// A real tunnel end to end: `tarnvex up` brings the installed profile up
// through the manager and engine services run by the real service manager,
// and packets cross the TUN adapter, the packet pipe and the session to a
// server in a second network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/codec/json.h"
#include "internal/netif/netlink.h"
#include "internal/profile/session_evidence.h"
#include "internal/vpn/service_handler.h"
#include "internal/profile/testutil.h"
#include "internal/vpn/tunnel_testing.h"
#include "internal/tunnel/wintun.h"
#include "internal/windowsipc/message.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Message;

// What `tarnvex up|down|status PROFILE` prints.
struct ControlOutput {
  std::string action;
  bool ok = false;
  std::string schema;
  ManagedStatus status;
  static codec::FieldList Fields() {
    return {codec::Field<&ControlOutput::action>("action"), codec::Field<&ControlOutput::ok>("ok"),
            codec::Field<&ControlOutput::schema>("schema"), codec::Field<&ControlOutput::status>("status")};
  }
};

// The real and effective user ids of a process ("" when it is gone).
std::string Uids(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Uid:")) return line.substr(4);
  return "";
}

// A UDP socket bound in the calling thread's namespace; -1 on failure.
int Udp(const char* ip, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void SendUdp(int s, const char* ip, std::uint16_t port, std::string_view payload) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The next datagram on `s` within `wait` ("" when none).
std::string RecvUdp(int s, std::chrono::milliseconds wait) {
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  char buf[2048];
  ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether a datagram waits on `s` right now.
bool Pending(int s) {
  char c;
  return ::recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

class TunnelTest : public testing::TunnelFixture {
 protected:
  void SetUpWith(std::int64_t session_seconds) {
    SetUpTunnel({.tarnvex_bin = TV_TARNVEX_BIN, .scm_bin = SCM_DAEMON_BIN, .session_seconds = session_seconds});
  }

  ControlOutput Control(const std::string& word) {
    Exit e = Tarnvex({word, kProfile});
    EXPECT_EQ(e.status, 0) << e.err;
    ControlOutput out;
    EXPECT_EQ(Message(codec::DecodeJSON(std::string_view(e.out).substr(0, e.out.find('\n')), out)), "ok") << e.out;
    EXPECT_EQ(out.action, word);
    EXPECT_EQ(out.schema, "tarnvex.control/v1");
    return out;
  }

  ManagedStatus WaitConnected(const std::string& not_session = "") {
    ManagedStatus s = WaitStatus([&](const ManagedStatus& s) {
      return s.State == "connected" && !s.SessionID.empty() && s.SessionID != not_session;
    });
    EXPECT_EQ(s.State, "connected") << s.LastError << "\n" << fmt::format("{}", fmt::join(EngineLog(), "\n"));
    return s;
  }

  // The adapter, its address and its routes in the client namespace.
  struct Adapter {
    bool link = false;
    bool address = false;
    std::set<std::string> routes;
  };
  Adapter ClientAdapter() {
    Adapter a;
    InClient([&] {
      auto nl = netif::Netlink::Open();
      ASSERT_TRUE(nl);
      auto link = nl->FindLink(AdapterName(kProfile));
      ASSERT_TRUE(link);
      if (!*link) return;
      a.link = true;
      auto addresses = nl->Addresses((*link)->index);
      ASSERT_TRUE(addresses);
      for (const auto& addr : *addresses)
        if (addr.local.addr.String() == kClientIP) a.address = true;
      auto routes = nl->Routes((*link)->index);
      ASSERT_TRUE(routes);
      for (const auto& r : *routes) a.routes.insert(r.dst.String());
    });
    return a;
  }

  // The engine's log lines of one event.
  struct LogEvent {
    std::string error;
    std::int64_t attempt = 0;
    bool fresh = false;
  };
  std::vector<LogEvent> EngineEvents(std::string_view event) {
    std::vector<LogEvent> out;
    for (const auto& line : EngineLog()) {
      auto v = codec::JSONValue::Parse(line);
      const auto* o = v ? v->AsObject() : nullptr;
      if (!o || !o->contains("event") || *o->at("event").AsString() != event) continue;
      LogEvent e;
      if (o->contains("error") && o->at("error").AsString()) e.error = *o->at("error").AsString();
      if (o->contains("attempt") && o->at("attempt").AsNumberText())
        e.attempt = std::stoll(*o->at("attempt").AsNumberText());
      if (o->contains("fresh_handshake_required") && o->at("fresh_handshake_required").AsBool())
        e.fresh = *o->at("fresh_handshake_required").AsBool();
      out.push_back(e);
    }
    return out;
  }
};

TEST_F(TunnelTest, UpCarriesTrafficFiltersBothWaysReconnectsAndDownClears) {
  SetUpWith(0);
  if (IsSkipped()) return;

  ControlOutput up = Control("up");
  EXPECT_TRUE(up.ok);
  EXPECT_TRUE(up.status.RequestedUp);
  ManagedStatus s = WaitConnected();

  // Status evidence: the session the server accepted, the allocation it
  // runs under, the adapter.
  ControlOutput status = Control("status");
  EXPECT_EQ(status.status.State, "connected");
  EXPECT_TRUE(WaitServerSessions(1, status.status.SessionID));
  EXPECT_EQ(status.status.Curve, "X25519MLKEM768");
  EXPECT_EQ(status.status.Profile, "tarnvex-v1-x25519mlkem768-ed25519-mldsa65");
  EXPECT_EQ(status.status.Device, AdapterName(kProfile));
  EXPECT_TRUE(status.status.EngineReady);
  EXPECT_EQ(status.status.LocalIP, kClientIP);
  EXPECT_EQ(status.status.PeerIP, "172.16.0.1");
  ASSERT_TRUE(status.status.SessionPolicy);
  EXPECT_EQ(*status.status.SessionPolicy, *SessionPolicyFor(profile_.network_access));
  EXPECT_EQ(status.status.SessionPolicy->ClientFingerprint, identity::BundleFingerprint(client_));
  Adapter adapter = ClientAdapter();
  EXPECT_TRUE(adapter.link && adapter.address);
  EXPECT_TRUE(adapter.routes.contains("10.20.0.0/24") && adapter.routes.contains("192.168.50.0/24"));

  Exit verified = Tarnvex({"verify-runtime", "--path", config_path_});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "{\"event\":\"vpn-profile-valid\",\"network_changed\":false}\n");

  // The engine runs under its own account; the manager as LocalSystem.
  const pid_t engine = ServicePid(engine_service_);
  ASSERT_GT(engine, 0);
  const std::string euid = std::to_string(engine_uid_);
  EXPECT_NE(engine_uid_, 0u);
  EXPECT_EQ(Uids(engine), "\t" + euid + "\t" + euid + "\t" + euid + "\t" + euid);
  EXPECT_EQ(Uids(ServicePid(manager_service_)), "\t0\t0\t0\t0");

  // Ping and a TCP transfer through the adapter reach the server and back.
  EXPECT_TRUE(WaitFor([&] { return Ping(kServiceIP); }, 30s));
  EXPECT_EQ(TcpEcho(1 << 20), std::size_t{1} << 20);

  // Outside the allocation (udp only to port 53): a datagram to port 9 is
  // dropped on the client's side, the one to port 53 sent after it arrives.
  int srv53 = -1, srv9 = -1, cli = -1;
  InServer([&] {
    srv53 = Udp(kServiceIP, 53);
    srv9 = Udp(kServiceIP, 9);
  });
  InClient([&] { cli = Udp(kClientIP, 40053); });
  ASSERT_TRUE(srv53 >= 0 && srv9 >= 0 && cli >= 0);
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    SendUdp(cli, kServiceIP, 9, "outside");
    SendUdp(cli, kServiceIP, 53, "inside");
    got = RecvUdp(srv53, 200ms);
  }
  EXPECT_EQ(got, "inside");
  EXPECT_FALSE(Pending(srv9));
  // And back: the server's datagram from port 9 is dropped and counted at
  // its end of the session, the one from port 53 after it reaches the client.
  const std::uint64_t droppedBefore = ServerStats().dropped;
  got.clear();
  for (int i = 0; i < 50 && got != "inside-back"; ++i) {
    SendUdp(srv9, kClientIP, 40053, "outside-back");
    SendUdp(srv53, kClientIP, 40053, "inside-back");
    got = RecvUdp(cli, 200ms);
  }
  EXPECT_EQ(got, "inside-back");
  EXPECT_GT(ServerStats().dropped, droppedBefore);
  for (int fd : {srv53, srv9, cli}) ::close(fd);

  // The server goes away: the manager waits in "reconnecting" and the engine
  // keeps trying; once the server is back the tunnel carries traffic again.
  const std::string first = s.SessionID;
  StopServer();
  EXPECT_EQ(WaitStatus([](const ManagedStatus& s) { return s.State == "reconnecting"; }).State, "reconnecting");
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& e : EngineEvents("vpn-reconnecting"))
      if (e.error != "<nil>" && e.attempt >= 2) return true;
    return false;
  })) << fmt::format("{}", fmt::join(EngineLog(), "\n"));
  // Meanwhile the status counts the engine's failed attempts and says why
  // the last one failed.
  ManagedStatus trying = WaitStatus([&](const ManagedStatus& st) {
    return st.State == "reconnecting" && st.Attempts >= s.Attempts + 2 && !st.LastError.empty();
  });
  EXPECT_GE(trying.Attempts, s.Attempts + 2) << fmt::format("{}", fmt::join(EngineLog(), "\n"));
  EXPECT_FALSE(trying.LastError.empty());
  EXPECT_EQ(trying.Renewals, s.Renewals);
  StartServer();
  ManagedStatus again = WaitConnected(first);
  EXPECT_TRUE(again.LastError.empty()) << again.LastError;
  EXPECT_EQ(again.Renewals, s.Renewals + 1);
  EXPECT_GE(again.Renewals, 1);
  EXPECT_TRUE(WaitServerSessions(1, again.SessionID));
  EXPECT_TRUE(WaitFor([&] { return Ping(kServiceIP); }, 30s));

  // Down removes the adapter with its address and routes and stops the
  // engine.
  ControlOutput down = Control("down");
  EXPECT_TRUE(down.ok);
  EXPECT_EQ(down.status.State, "down");
  EXPECT_FALSE(down.status.RequestedUp);
  adapter = ClientAdapter();
  EXPECT_FALSE(adapter.link || adapter.address || !adapter.routes.empty());
  EXPECT_EQ(ServiceStatus(engine_service_).state, scm::State::kStopped);
  InClient([&] {
    auto nl = netif::Netlink::Open();
    ASSERT_TRUE(nl);
    auto routes = nl->Routes();
    ASSERT_TRUE(routes);
    for (const auto& r : *routes) EXPECT_NE(r.dst.String(), "10.20.0.0/24");
  });

  // Every session has its start and end record, in order.
  std::map<std::string, std::vector<std::string>> results;
  for (const auto& e : AuditEntries()) {
    EXPECT_EQ(e.Type, "vpn-session");
    results[e.SessionID].push_back(e.Result + (e.ReasonCode.empty() ? "" : "/" + e.ReasonCode));
  }
  ASSERT_TRUE(results.contains(first) && results.contains(again.SessionID));
  EXPECT_EQ(results[first].front(), "started");
  EXPECT_EQ(results[first].size(), 2u);
  // "down" closes the engine's connection before it stops the engine: the
  // session ends as completed, or as a local stop when the stop came first.
  const auto& last = results[again.SessionID];
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], "started");
  EXPECT_TRUE(last[1] == "completed" || last[1] == "canceled/local-stop") << last[1];
}

TEST_F(TunnelTest, ShortLifetimeRenewsTheLimitsHoldAndAnEditEndsTheManager) {
  SetUpWith(2);
  if (IsSkipped()) return;
  EXPECT_TRUE(Control("up").ok);
  WaitConnected();

  // Each session ends after its 2 s with a fresh handshake: renewals count
  // up, every ended session has a "completed" pair, and each new session is
  // one the server accepted anew.
  ManagedStatus s = WaitStatus([](const ManagedStatus& s) { return s.Renewals >= 2 && s.State == "connected"; });
  EXPECT_GE(s.Renewals, 2) << s.State << " " << s.LastError;
  std::map<std::string, std::vector<std::string>> pairs;
  for (const auto& e : AuditEntries()) pairs[e.SessionID].push_back(e.Result);
  int completed = 0;
  for (const auto& [id, results] : pairs) {
    EXPECT_EQ(results.front(), "started") << id;
    if (results == std::vector<std::string>{"started", "completed"}) ++completed;
  }
  EXPECT_GE(completed, 2);
  EXPECT_TRUE(WaitServerSessions(3));
  const auto accepted = ServerSessions();
  EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()).size(), accepted.size());
  bool fresh = false;
  for (const auto& e : EngineEvents("vpn-reconnecting"))
    fresh |= e.error == "a fresh hybrid handshake is required" && e.fresh;
  EXPECT_TRUE(fresh) << fmt::format("{}", fmt::join(EngineLog(), "\n"));

  // Eight idle control connections hold every slot: a ninth is closed
  // without a reply while the eight are then served.
  std::vector<windowsipc::Conn> idle;
  for (int i = 0; i < 8; ++i) {
    windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 20s};
    auto c = windowsipc::Dial(&ctx, controlPipeName(kProfile), "S-1-5-18");
    ASSERT_TRUE(c) << Message(c);
    idle.push_back(std::move(*c));
  }
  bool refused = false;
  for (int tries = 0; tries < 100 && !refused; ++tries) {
    windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 20s};
    auto ninth = windowsipc::Dial(&ctx, controlPipeName(kProfile), "S-1-5-18");
    ASSERT_TRUE(ninth);
    (void)windowsipc::writeMessageLine(*ninth, R"({"event":"status"})");
    refused = !windowsipc::readMessageLine(*ninth);
  }
  EXPECT_TRUE(refused);
  for (auto& c : idle) {
    ASSERT_TRUE(windowsipc::writeMessageLine(c, R"({"event":"status"})"));
    windowsReply reply;
    EXPECT_EQ(Message(windowsipc::windowsMessage(c, reply)), "ok");
    EXPECT_TRUE(reply.OK);
    EXPECT_FALSE(reply.Status.State.empty());
  }
  idle.clear();

  // Editing the installed profile while connected ends the manager (exit
  // code 1), which stops the engine and removes the adapter first.
  RuntimeConfig edited = profile_;
  edited.session_seconds = 3;
  {
    std::ofstream out(config_path_, std::ios::trunc);
    out << *codec::EncodeJSON(edited);
  }
  EXPECT_TRUE(WaitFor([&] { return ServiceStatus(manager_service_).state == scm::State::kStopped; }));
  EXPECT_EQ(ServiceStatus(manager_service_).win32_exit_code, 1u);
  EXPECT_EQ(ServiceStatus(engine_service_).state, scm::State::kStopped);
  EXPECT_FALSE(ClientAdapter().link);

  // The manager word runs the same manager from the command line until it
  // is interrupted; its end takes the tunnel down as the service's does.
  const pid_t manager = StartTarnvex({"manager", "--config", config_path_, "--socket", controlPipeName(kProfile)});
  ASSERT_GT(manager, 0);
  ASSERT_EQ(WaitStatus([](const ManagedStatus& s) { return s.State == "down"; }).State, "down");
  EXPECT_TRUE(Control("up").ok);
  WaitConnected();
  EXPECT_TRUE(WaitFor([&] { return Ping(kServiceIP); }, 30s));
  ASSERT_EQ(::kill(manager, SIGTERM), 0);
  EXPECT_EQ(WaitTarnvex(manager), 0);
  EXPECT_FALSE(ClientAdapter().link);
  EXPECT_EQ(ServiceStatus(engine_service_).state, scm::State::kStopped);
}

}  // namespace
}  // namespace tarnvex::vpn
