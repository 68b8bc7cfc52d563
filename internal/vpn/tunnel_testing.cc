/*
 * Builds a whole tunnel on one machine and gives tests the handles to drive it. Two network
 * namespaces joined by a virtual cable stand for client and server: a service daemon in the first
 * runs the manager and engine services, and a TunnelServer answers in the second. SetUpTunnel must
 * run first and to its end, since the other methods use the paths, service connection and server
 * it leaves in the fixture. Tests then run the installed program, poll status, logs and audit
 * records until a condition holds, or stop and restart the server. TearDown takes down whatever
 * part of this was built.
 */
#include "internal/vpn/tunnel_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/codec/json.h"
#include "internal/errors/testing.h"
#include "internal/netif/artifact.h"
#include "internal/netif/netlink.h"
#include "internal/netif/testing.h"
#include "internal/netif/tun.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/scm/testing.h"
#include "internal/securechannel/config.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/service_handler.h"
#include "internal/profile/testutil.h"
#include "internal/vpn/tunnel_server.h"

extern char** environ;

namespace tarnvex::vpn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using errors::testing::Message;
using netif::testing::InNetns;
using netif::testing::Quiet;
using netif::testing::Spawn;
using netif::testing::WaitExit;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kClientCable = "198.18.0.1/30";
constexpr const char* kServerCable = "198.18.0.2/30";
constexpr const char* kServerAddress = "198.18.0.2";

// A file that can't be opened reads as an empty string, so logs may be polled before their writer
// has created them.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Blank lines are dropped. A last line without its newline is still returned, so a log read during
// a write can end in a partial line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// A failed ASSERT leaves this helper but not its caller. The mode is set explicitly at the end, so
// the process's umask has no say in it.
void WriteFile(const std::string& path, std::string_view data, fs::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
  out.close();
  fs::permissions(path, mode);
}

sockaddr_in Sock(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

TunnelFixture::TunnelFixture() = default;
TunnelFixture::~TunnelFixture() = default;

// A skip or a failed ASSERT returns from here only, so a caller checks IsSkipped() before going
// on. The steps build on each other: network, folders, daemon, client identity, profile and
// server, and the manager last.
void TunnelFixture::SetUpTunnel(const TunnelOptions& options) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "the tunnel's services need root";
  for (const char* p : {kIp, "/dev/net/tun"})
    if (::access(p, F_OK) != 0) GTEST_SKIP() << p << " is not available";
  // The namespaces carry the test's mark: a killed test's are deleted by the
  // next run (platform::testing::SweepLeftovers).
  ns_client_ = "tvtun-c-" + platform::testing::OwnerMark();
  ns_server_ = "tvtun-s-" + platform::testing::OwnerMark();
  // Failing to create the first namespace means the machine doesn't offer them, which skips the
  // test. Once one exists, failing to create the second is an error.
  if (!Quiet({kIp, "netns", "add", ns_client_})) GTEST_SKIP() << "no network namespaces here";
  ASSERT_TRUE(Quiet({kIp, "netns", "add", ns_server_}));
  ASSERT_TRUE(
      Quiet({kIp, "-n", ns_client_, "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", ns_server_}));
  ASSERT_TRUE(Quiet({kIp, "-n", ns_client_, "addr", "add", kClientCable, "dev", "vc"}));
  ASSERT_TRUE(Quiet({kIp, "-n", ns_server_, "addr", "add", kServerCable, "dev", "vs"}));
  // A new namespace starts with even its loopback device down, so both ends of the cable and both
  // loopbacks are brought up.
  for (const auto& [ns, dev] : {std::pair{ns_client_, "vc"}, {ns_server_, "vs"}, {ns_client_, "lo"}, {ns_server_, "lo"}})
    ASSERT_TRUE(Quiet({kIp, "-n", ns, "link", "set", dev, "up"}));

  // The platform root: the engine program and the adapter library in the
  // installation folder, the machine state folder and the vault root.
  root_ = std::make_unique<platform::testing::TestRoot>();
  work_ = root_->Path() + "/work";
  install_ = *windowsInstallationDirectory();
  machine_ = *WindowsProfileDirectory();
  state_ = machine_ + "/" + kProfile + "-state";
  for (const auto& d : {work_, install_, machine_}) fs::create_directories(d);
  // The engine runs under an account other than root and has to pass through these folders, so
  // their mode is set whatever the umask made of it.
  for (const std::string& d : {platform::ProgramFiles(), install_, platform::ProgramData(), machine_})
    fs::permissions(d, fs::perms(0755));
  const std::string vaults = root_->Path() + "/Credentials";
  fs::create_directories(vaults);
  // Any account may create its own entry here, while the sticky bit keeps accounts from removing
  // each other's.
  fs::permissions(vaults, fs::perms(01777));
  exe_ = install_ + "/tarnvex.exe";
  fs::copy_file(options.tarnvex_bin, exe_);
  fs::permissions(exe_, fs::perms(0755));
  const std::string wintun = install_ + "/" + std::string(netif::kWintunArtifactName);
  fs::copy_file(std::string(netif::WintunArtifactPath()), wintun);
  fs::permissions(wintun, fs::perms(0644));

  // Started inside the client namespace, the daemon passes that namespace on to the services it
  // launches. "ip netns exec" replaces itself with the command, so the SIGTERM in TearDown reaches
  // the daemon itself.
  daemon_ = Spawn({kIp, "netns", "exec", ns_client_, options.scm_bin, "--root", root_->Path(),
                   "--shutdown-timeout-ms", "20000"},
                  "/dev/null", work_ + "/daemon.err");
  // A successful connection is the sign that the daemon is ready. These trial connections are
  // dropped, and the one the fixture keeps is made afterwards.
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(scm::DaemonConnector(root_->Path()).Connect()); }, 30s))
      << Slurp(work_ + "/daemon.err");
  auto m = scm::DaemonConnector(root_->Path()).Connect();
  ASSERT_TRUE(m) << Message(m);
  scm_ = std::move(*m);

  // The engine's account makes its identity with the bootstrap kind; then
  // the same service becomes the engine.
  manager_service_ = serviceNameFor(kProfile, "manager");
  engine_service_ = serviceNameFor(kProfile, "engine");
  scm::Config engine;
  engine.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind bootstrap --profile " + kProfile;
  engine.ServiceStartName = "NT SERVICE\\" + engine_service_;
  engine.SidType = scm::kSidTypeUnrestricted;
  auto esvc = scm_->CreateService(engine_service_, engine);
  ASSERT_TRUE(esvc) << Message(esvc);
  auto sid = platform::LookupAccountName("NT SERVICE\\" + engine_service_);
  ASSERT_TRUE(sid) << Message(sid);
  engine_uid_ = *platform::UidForSid(*sid);
  // The state folder must belong to the engine's account before its first start, because the
  // bootstrap run leaves its log and request.json there. With mode 0700 the test can still read
  // them as root.
  fs::create_directories(state_);
  ASSERT_EQ(::chown(state_.c_str(), engine_uid_, engine_uid_), 0);
  fs::permissions(state_, fs::perms(0700));
  ASSERT_EQ(Message((*esvc)->Start()), "ok");
  // The bootstrap run ends by itself, so stopped with exit code 0 is its success. Only then is
  // request.json read.
  auto boot = scm::testing::WaitState(**esvc, scm::State::kStopped, 60s);
  ASSERT_TRUE(boot && boot->win32_exit_code == 0) << Slurp(state_ + "/" + kProfile + "-bootstrap.log");
  EnrollmentRequest request;
  ASSERT_EQ(Message(codec::DecodeJSON(Slurp(state_ + "/request.json"), request)), "ok");
  client_ = request.client;
  // Only the command line changes. The account stays the one that made the identity, so the engine
  // runs as the owner of the state folder.
  engine.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind engine --profile " + kProfile;
  ASSERT_EQ(Message((*esvc)->ChangeConfig(engine)), "ok");
  (void)(*esvc)->Close();

  // The installed profile: the allocation for that identity, the server's
  // pin, the server's address at the far end of the cable.
  NetworkAccess access = UnsignedAccess();
  // The grant has to name this client before it is signed, so the fingerprint goes in first.
  access.client_fingerprint = identity::BundleFingerprint(client_);
  ASSERT_EQ(Message(access.Sign(Server().bundle, Server().secrets)), "ok");
  profile_ = ClientProfile();
  profile_.key_store = "platform";
  profile_.state_dir = state_;
  profile_.peer_bundle = install_ + "/" + kProfile + "-peer.cbor";
  profile_.windows_engine_sid = sid->String();
  profile_.windows_owner_sid = platform::MachineDomainSid().String() + "-1000";
  profile_.run_uid = profile_.run_gid = 0;
  profile_.local_identity = identity::BundleFingerprint(client_);
  profile_.network_access = access;
  profile_.session_seconds = options.session_seconds;

  auto tls = securechannel::VPNServerConfig({client_}, Server().bundle, Server().secrets);
  ASSERT_TRUE(tls) << Message(tls);
  // The server holds the client's policy seen from the far side. It is derived after
  // network_access is set, so that both ends work from the same grant.
  SessionConfig scfg{Server().bundle, Server().secrets, client_, reversed(profile_.Policy())};
  server_ = std::make_unique<TunnelServer>(ns_server_, std::move(scfg), std::move(*tls));
  // The device comes before the listener, since a session's receiving thread writes to it without
  // checking that it exists.
  server_->SetUpDevice();
  // Port 0 lets the kernel choose a free port. The address read back goes into the profile, and
  // StartServer later listens at that same address.
  server_->Listen(std::string(kServerAddress) + ":0");
  ASSERT_FALSE(server_->Address().empty());
  profile_.address = server_->Address();

  if (options.edit_profile) {
    options.edit_profile(profile_);
    // An ASSERT that fails inside the callback ends only the callback, so the failure is looked
    // for here. The server then gets the edited profile's policy before any client can connect.
    if (HasFatalFailure()) return;
    SetServerProfile(profile_);
  }
  auto pin = identity::EncodeBundle(Server().bundle);
  ASSERT_TRUE(pin);
  WriteFile(profile_.peer_bundle, std::string(pin->begin(), pin->end()), fs::perms(0644));
  config_path_ = *windowsConfigPath(kProfile);
  // The profile and the pin it refers to are on disk before the manager that runs from them is
  // started.
  WriteFile(config_path_, *codec::EncodeJSON(profile_), fs::perms(0644));

  scm::Config manager;
  manager.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind manager --profile " + kProfile +
                           (options.auto_up ? " --auto-up" : "");
  auto msvc = scm_->CreateService(manager_service_, manager);
  ASSERT_TRUE(msvc) << Message(msvc);
  ASSERT_EQ(Message((*msvc)->Start()), "ok");
  auto running = scm::testing::WaitState(**msvc, scm::State::kRunning, 60s);
  ASSERT_TRUE(running && running->state == scm::State::kRunning) << Slurp(machine_ + "/corp-manager.log");
  (void)(*msvc)->Close();
  // A running service may not answer on its control pipe yet. Status() has an empty State until a
  // reply arrives, so a non-empty one shows that the manager can be controlled.
  ASSERT_FALSE(WaitStatus([](const ManagedStatus& s) { return !s.State.empty(); }, 60s).State.empty())
      << Slurp(machine_ + "/corp-manager.log");
}

// Each step checks that its object exists, because setup may have ended early. The order matters:
// failures are reported while the daemon still runs, services stop before the daemon that controls
// them, and the namespaces go after their users.
void TunnelFixture::TearDown() {
  if (root_ && daemon_ > 0) scm::testing::ReportFailure(root_->Path(), daemon_);
  if (scm_) {
    // The manager's stop also stops the engine and removes the adapter.
    for (const auto& name : {manager_service_, engine_service_}) {
      auto svc = scm_->OpenService(name);
      if (!svc) continue;
      (void)scm::testing::StopAndWait(**svc, 60s);
      (void)(*svc)->Close();
    }
    scm_.reset();
  }
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    // Waiting for the daemon to exit keeps it from using the root folder or the client namespace
    // while they are removed.
    WaitExit(daemon_);
    daemon_ = -1;
  }
  server_.reset();
  if (root_) scm::testing::KeepRoot(root_->Path());
  root_.reset();
  if (!ns_server_.empty()) Quiet({kIp, "netns", "delete", ns_server_});
  if (!ns_client_.empty()) Quiet({kIp, "netns", "delete", ns_client_});
}

// Runs the installed program in the client namespace and returns once it has exited, with its exit
// status and both outputs read back from files.
TunnelFixture::Exit TunnelFixture::Tarnvex(const std::vector<std::string>& args) {
  std::vector<std::string> full = {kIp, "netns", "exec", ns_client_, exe_};
  full.insert(full.end(), args.begin(), args.end());
  // Each call gets its own pair of files, such as cli-0.out and cli-0.err, then cli-1, so outputs
  // from earlier calls remain in the work folder.
  static std::atomic<int> serial{0};
  const std::string base = work_ + "/cli-" + std::to_string(serial++);
  Exit e;
  e.status = WaitExit(Spawn(full, base + ".out", base + ".err"));
  e.out = Slurp(base + ".out");
  e.err = Slurp(base + ".err");
  return e;
}

// Returns while the program still runs; the caller ends it and collects it with WaitTarnvex. The
// output names are fixed, so a second start in the same test uses the same files.
pid_t TunnelFixture::StartTarnvex(const std::vector<std::string>& args) {
  std::vector<std::string> full = {kIp, "netns", "exec", ns_client_, exe_};
  full.insert(full.end(), args.begin(), args.end());
  return Spawn(full, work_ + "/started.out", work_ + "/started.err");
}

int TunnelFixture::WaitTarnvex(pid_t pid) { return WaitExit(pid); }

// Any failure to get a reply gives a default status with an empty State, so pollers treat an
// absent manager as "not yet".
ManagedStatus TunnelFixture::Status() {
  auto reply = ManagedControl(controlPipeName(kProfile), "status", {.connect = 2s, .exchange = 20s});
  if (reply.error) return {};
  return reply.value;
}

// Returns the last status seen, also when the time ran out, so callers check the field they waited
// for again.
ManagedStatus TunnelFixture::WaitStatus(const std::function<bool(const ManagedStatus&)>& want,
                                        std::chrono::seconds limit) {
  ManagedStatus last;
  WaitFor(
      [&] {
        last = Status();
        return want(last);
      },
      limit);
  return last;
}

// The condition is tested before the clock, so it runs at least once and once more after the final
// sleep. The limit is not checked during a call: a status query, allowed 2 s to connect and 20 s
// to exchange, can overrun it.
bool TunnelFixture::WaitFor(const std::function<bool()>& want, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (want()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void TunnelFixture::InClient(const std::function<void()>& fn) const { InNetns(ns_client_, fn); }
void TunnelFixture::InServer(const std::function<void()>& fn) const { InNetns(ns_server_, fn); }

bool TunnelFixture::Ping(const std::string& dst, std::chrono::milliseconds wait) const {
  return netif::testing::PingFrom(ns_client_, dst, wait);
}

// Returns how many leading bytes came back unchanged: `bytes` on full success, 0 when no
// connection was made.
std::size_t TunnelFixture::TcpEcho(std::size_t bytes, std::uint16_t port) const {
  int listener = -1;
  InServer([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Sock(kServiceIP, port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
  });
  if (listener < 0) return 0;
  // A socket stays in the namespace it was created in, so this thread can accept on the listener
  // without entering the server's. The 60 s limits on waiting for a client and for data keep the
  // join below from hanging.
  std::thread echo([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval tv{60, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
      if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    ::close(c);
  });
  std::size_t intact = 0;
  InClient([&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = Sock(kServiceIP, port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return;
    }
    // Writes and reads in turns of one chunk, so neither side's buffers fill.
    std::vector<char> chunk(16384), back(16384);
    for (std::size_t sent = 0; sent < bytes;) {
      std::size_t len = std::min(chunk.size(), bytes - sent);
      // Each byte depends on its place in the stream: offsets 0, 1 and 2 give 3, 10 and 17, and
      // offset 37 gives 262, kept as 6. A lost or doubled byte shifts the rest and fails the
      // comparison.
      for (std::size_t i = 0; i < len; ++i) chunk[i] = static_cast<char>((sent + i) * 7 + 3);
      if (::send(s, chunk.data(), len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) break;
      std::size_t got = 0;
      // TCP may return the echo in pieces, so reading goes on until the chunk is whole. For 20000
      // bytes the chunks are 16384 and then 3616.
      while (got < len) {
        ssize_t n = ::recv(s, back.data() + got, len - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got != len || std::memcmp(chunk.data(), back.data(), len) != 0) break;
      sent += len;
      // Moves only after the comparison, so a broken transfer reports just the part that was
      // verified.
      intact = sent;
    }
    ::close(s);
  });
  // Closing the client's socket ends the echo loop. The thread uses the listener by reference, so
  // it is joined before the listener is closed.
  echo.join();
  ::close(listener);
  return intact;
}

void TunnelFixture::StopServer() { server_->Stop(); }

// The same TunnelServer listens again, so its session list and counters carry on from before the
// stop. The address must not change, because the installed profile still names it.
void TunnelFixture::StartServer() {
  server_->Listen(profile_.address);
  ASSERT_EQ(server_->Address(), profile_.address);
}

// Sessions accepted from now on use the new policy; the acceptor copies the configuration as each
// client arrives, so running sessions keep theirs.
void TunnelFixture::SetServerProfile(const RuntimeConfig& profile) { server_->SetPolicy(reversed(profile.Policy())); }

std::vector<std::string> TunnelFixture::ServerSessions() const { return server_->Sessions(); }
::testing::AssertionResult TunnelFixture::WaitServerSessions(std::size_t count, const std::string& newest) const {
  // The count is a minimum, and an empty `newest` accepts any last session. The failure text reads
  // the list afresh, so it can show a session that arrived after the last check.
  if (WaitFor([&] {
        const auto ids = ServerSessions();
        return ids.size() >= count && (newest.empty() || ids.back() == newest);
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want " << count << " sessions, the newest " << newest << "; the server has "
                                       << fmt::format("{}", fmt::join(ServerSessions(), " "));
}
// Adds the totals of ended sessions to those of live ones, so a test can compare values from
// before and after a reconnect.
SessionStats TunnelFixture::ServerStats() const { return server_->Stats(); }
std::optional<quic::TransportStats> TunnelFixture::ServerTransport() const { return server_->Transport(); }

std::vector<std::string> TunnelFixture::EngineLog() const {
  return Lines(Slurp(state_ + "/" + kProfile + "-engine.log"));
}
std::vector<std::string> TunnelFixture::ManagerLog() const {
  return Lines(Slurp(machine_ + "/" + kProfile + "-manager.log"));
}

std::vector<audit::Entry> TunnelFixture::AuditEntries() const {
  std::vector<audit::Entry> out;
  for (const auto& line : Lines(Slurp(state_ + "/audit.jsonl"))) {
    audit::Entry e;
    // A line that doesn't decode marks the test as failed but doesn't stop the reading, and its
    // entry is still added.
    EXPECT_EQ(Message(codec::DecodeJSON(line, e)), "ok") << line;
    out.push_back(e);
  }
  return out;
}

// A service that can't be opened or queried gives a default Status, so a caller that must tell
// this apart checks a field such as the process id.
scm::Status TunnelFixture::ServiceStatus(const std::string& service) const {
  auto svc = scm_->OpenService(service);
  if (!svc) return {};
  auto st = (*svc)->QueryStatus();
  (void)(*svc)->Close();
  return st ? *st : scm::Status{};
}

pid_t TunnelFixture::ServicePid(const std::string& service) const {
  return static_cast<pid_t>(ServiceStatus(service).process_id);
}

}  // namespace tarnvex::vpn::testing
