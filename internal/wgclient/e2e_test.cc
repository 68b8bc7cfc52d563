// The whole life of a WireGuard profile with the real programs: the service
// manager daemon and the engine's command line in one network namespace, a
// peer device in a second one, joined by a virtual cable. Installation,
// traffic through the tunnel, status from the device, route edits (commit,
// lock, a kernel refusal rolled back), a device crash, removal.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/netif/artifact.h"
#include "internal/netif/name.h"
#include "internal/netif/netlink.h"
#include "internal/netif/testing.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/scm.h"
#include "internal/scm/testing.h"
#include "test/killfollow/sweep.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/manager.h"
#include "internal/wgclient/routes.h"
#include "internal/wgclient/testutil.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsipc/testing.h"

namespace tarnvex::wgclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netif::testing::InNetns;
using netif::testing::Quiet;
using netif::testing::Spawn;
using netif::testing::WaitExit;

constexpr const char* kIp = "/usr/sbin/ip";

struct Exit {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// Sends `bytes` over TCP from namespace `from` to a listener at dst:port in
// namespace `to`; returns the count the listener received.
std::size_t TcpTransfer(const std::string& from, const std::string& to, const char* dst, std::size_t bytes) {
  std::size_t received = 0;
  int listener = -1;
  std::uint16_t port = 0;
  InNetns(to, [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, dst, &a.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  });
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[65536];
    ssize_t n;
    timeval tv{15, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) received += static_cast<std::size_t>(n);
    ::close(c);
  });
  InNetns(from, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, dst, &a.sin_addr);
    timeval tv{15, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string chunk(65536, 'w');
      for (std::size_t sent = 0; sent < bytes;) {
        ssize_t n = ::send(s, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(s);
  });
  server.join();
  ::close(listener);
  return received;
}

// Whether the command line of `pid` holds `needle`.
bool CommandLineHolds(pid_t pid, const std::string& needle) {
  std::string cmd = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  return cmd.find(needle) != std::string::npos;
}

// The pids of processes whose command line holds `needle`.
std::vector<pid_t> FindProcesses(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (CommandLineHolds(std::stoi(name), needle)) out.push_back(std::stoi(name));
  }
  return out;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Runs `args` as `account` and returns its exit status and output.
Exit RunAsAccount(const platform::testing::TestAccount& account, const std::vector<std::string>& args) {
  Exit e;
  std::tie(e.status, e.out) = account.Output(args);
  return e;
}

class WireGuardLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
    // The kill sweep follows the service manager and the programs it starts.
    if (std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name()) == "KillSweep")
      platform::testing::NoLeakCheckInFollowedPrograms();
    for (const char* p : {kIp, kDeviceProgram}) {
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
    }
    tag_ = fmt::format("{:x}", ::getpid() & 0xfffff);
    // The namespaces carry the test's mark: a killed test's are deleted by
    // the next run (platform::testing::SweepLeftovers).
    ns_a_ = "tvwg-a-" + platform::testing::OwnerMark();
    ns_b_ = "tvwg-b-" + platform::testing::OwnerMark();
    if (!Quiet({kIp, "netns", "add", ns_a_})) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(Quiet({kIp, "netns", "add", ns_b_}));
    ASSERT_TRUE(Quiet({kIp, "-n", ns_a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", ns_b_}));
    ASSERT_TRUE(Quiet({kIp, "-n", ns_a_, "addr", "add", "192.168.200.1/24", "dev", "va"}));
    ASSERT_TRUE(Quiet({kIp, "-n", ns_b_, "addr", "add", "192.168.200.2/24", "dev", "vb"}));
    for (const auto& [ns, dev] : {std::pair{ns_a_, "va"}, {ns_b_, "vb"}, {ns_a_, "lo"}, {ns_b_, "lo"}})
      ASSERT_TRUE(Quiet({kIp, "-n", ns, "link", "set", dev, "up"}));

    root_ = std::make_unique<platform::testing::TestRoot>();
    work_ = root_->Path() + "/work";
    fs::create_directories(work_);
    // The engine in a protected place, and the adapter library the desktop
    // ships.
    engine_ = platform::ProgramFiles() + "/SolvenorVPN/engine/tarnvex.exe";
    fs::create_directories(fs::path(engine_).parent_path());
    fs::copy_file(TV_TARNVEX_BIN, engine_);
    fs::permissions(engine_, fs::perms(0755));
    const std::string wintun = ShippedWintunPath();
    fs::create_directories(fs::path(wintun).parent_path());
    fs::copy_file(std::string(netif::WintunArtifactPath()), wintun);
    fs::permissions(wintun, fs::perms(0644));
    for (fs::path p = fs::path(engine_).parent_path(); p.string().size() > root_->Path().size(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    fs::permissions(fs::path(wintun).parent_path(), fs::perms(0755));

    daemon_ = Spawn({kIp, "netns", "exec", ns_a_, TV_SCM_DAEMON_BIN, "--root", root_->Path(), "--shutdown-timeout-ms",
                     "5000"},
                    "/dev/null", work_ + "/daemon.err");
    for (int i = 0; i < 1000 && !scm::DaemonConnector(root_->Path()).Connect(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(scm::DaemonConnector(root_->Path()).Connect()) << Slurp(work_ + "/daemon.err");

    StartPeer();
  }

  void TearDown() override {
    if (root_ && daemon_ > 0) scm::testing::ReportFailure(root_->Path(), daemon_);
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      WaitExit(daemon_);
    }
    if (peer_ > 0) {
      ::kill(peer_, SIGTERM);
      WaitExit(peer_);
    }
    if (root_) scm::testing::KeepRoot(root_->Path());
    root_.reset();
    if (!ns_b_.empty()) Quiet({kIp, "netns", "delete", ns_b_});
    if (!ns_a_.empty()) Quiet({kIp, "netns", "delete", ns_a_});
  }

  // The peer: a device of its own in the second namespace, at 10.77.0.1,
  // that admits the client's key for 10.99.0.2.
  void StartPeer() {
    peer_if_ = "tvp" + tag_;
    peer_ = Spawn({kIp, "netns", "exec", ns_b_, kDeviceProgram, "-f", peer_if_}, "/dev/null", "/dev/null",
                  {"LOG_LEVEL=silent", "WG_PROCESS_FOREGROUND=1"});
    const std::string sock = std::string(kDeviceSocketDir) + "/" + peer_if_ + ".sock";
    std::string reply;
    for (int i = 0; i < 500 && reply.empty(); ++i) {
      reply = PeerRequest(sock, "set=1\nprivate_key=" + *key(peer_keys_.private_key) +
                                    "\nlisten_port=51820\npublic_key=" + *key(client_keys_.public_key) +
                                    "\nallowed_ip=10.99.0.2/32\n\n");
      if (reply.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reply, "errno=0\n\n");
    ASSERT_TRUE(Quiet({kIp, "-n", ns_b_, "addr", "add", "10.77.0.1/24", "dev", peer_if_}));
    ASSERT_TRUE(Quiet({kIp, "-n", ns_b_, "link", "set", peer_if_, "up"}));
    ASSERT_TRUE(Quiet({kIp, "-n", ns_b_, "route", "add", "10.99.0.2/32", "dev", peer_if_}));
  }

  static std::string PeerRequest(const std::string& path, const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while (reply.find("\n\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
  }

  // The engine's command line inside the first namespace.
  Exit Engine(std::vector<std::string> args) {
    std::vector<std::string> full = {kIp, "netns", "exec", ns_a_, engine_};
    full.insert(full.end(), args.begin(), args.end());
    Exit e;
    e.status = WaitExit(Spawn(full, work_ + "/out", work_ + "/err"));
    e.out = Slurp(work_ + "/out");
    e.err = Slurp(work_ + "/err");
    return e;
  }

  // A data file for the engine and its digest.
  std::pair<std::string, std::string> DataFile(const std::string& name, const std::string& data) {
    const std::string path = work_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return {path, Sha256Hex(data)};
  }

  static std::string InstallRecord(const std::string& action, const std::string& id, const std::string& error = "") {
    codec::JSONValue::Object rec{{"action", action}, {"ok", error.empty()}, {"profile", id},
                                 {"schema", "corvane.wireguard-install/v1"}};
    if (!error.empty()) rec["error"] = error;
    return *codec::JSONValue(std::move(rec)).Encode() + "\n";
  }

  Status GetStatus() {
    Exit e = Engine({"wireguard", "status", id_});
    EXPECT_EQ(e.status, 0) << e.err;
    Status st;
    EXPECT_TRUE(codec::DecodeJSON(e.out, st)) << e.out;
    return st;
  }

  // Polls the status until `pred` holds (at most `limit`).
  Status AwaitStatus(const std::function<bool(const Status&)>& pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Status st;
    std::stop_source never;
    while (std::chrono::steady_clock::now() < end) {
      Status got;
      if (Control(never.get_token(), id_, "status", &got) && pred(got)) return got;
      st = got;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status never matched; last: " << codec::EncodeJSON(st).value_or("");
    return st;
  }

  std::optional<netif::Link> AdapterInA() {
    std::optional<netif::Link> link;
    InNetns(ns_a_, [&] { link = netif::Netlink::Open()->FindLink(AdapterName(id_)).value_or(std::nullopt); });
    return link;
  }

  std::vector<std::string> RoutesInA() {
    std::vector<std::string> out;
    InNetns(ns_a_, [&] {
      auto nl = netif::Netlink::Open();
      auto link = nl->FindLink(AdapterName(id_)).value_or(std::nullopt);
      if (!link) return;
      auto routes = nl->Routes(link->index);
      if (!routes) return;
      for (const auto& r : *routes)
        if (r.protocol != 2) out.push_back(r.dst.String());  // leave out the address's own route
    });
    return out;
  }

  std::string RouteRequest(const std::vector<std::string>& routes) {
    Status st = GetStatus();
    RouteUpdate u;
    u.revision = st.configuration ? RouteRevision(*st.configuration) : "";
    u.owner = rec_.owner;
    u.peers = {{peer_keys_.public_key, routes}};
    return *codec::EncodeJSON(u);
  }

  std::string tag_, ns_a_, ns_b_, work_, engine_, peer_if_;
  std::unique_ptr<platform::testing::TestRoot> root_;
  pid_t daemon_ = -1, peer_ = -1;
  testing::KeyPair client_keys_ = testing::NewKeyPair(), peer_keys_ = testing::NewKeyPair();
  std::string id_ = testing::UniqueID();
  Installed rec_;
};

TEST_F(WireGuardLifecycle, InstallTrafficRoutesCrashRemove) {
  rec_ = testing::Record(id_, testing::Profile("10.99.0.2/24", "192.168.200.2:51820", {"10.77.0.0/24"}, client_keys_,
                                               peer_keys_.public_key));
  codec::JSONValue input = *codec::JSONValue::Parse(*codec::EncodeJSON(rec_));
  input["note"] = "kept verbatim";  // undeclared keys are ignored and kept
  auto [input_path, digest] = DataFile("install.json", *input.Encode());

  // Installation: the service runs under the service manager and answers.
  Exit installed = Engine({"wireguard", "install", id_, input_path, digest});
  ASSERT_EQ(installed.status, 0) << installed.err << Slurp(work_ + "/daemon.err");
  EXPECT_EQ(installed.out, InstallRecord("install", id_));
  EXPECT_EQ(Slurp(RecordPath(id_)), *input.Encode());
  {
    auto mgr = scm::DaemonConnector(root_->Path()).Connect();
    ASSERT_TRUE(mgr);
    auto svc = (*mgr)->OpenService(ServiceName(id_));
    ASSERT_TRUE(svc);
    auto cfg = (*svc)->QueryConfig();
    EXPECT_EQ(cfg->StartType, scm::kStartAutomatic);
    EXPECT_EQ(cfg->BinaryPathName, "\"" + ProgramDir(id_) + "/core.exe\" wireguard serve " + id_);
    EXPECT_EQ((*svc)->QueryStatus()->state, scm::State::kRunning);
  }

  // Traffic both ways through the tunnel, then the device's counters.
  EXPECT_TRUE(netif::testing::PingFrom(ns_a_, "10.77.0.1", 10s));
  EXPECT_EQ(TcpTransfer(ns_a_, ns_b_, "10.77.0.1", 1 << 20), std::size_t{1} << 20);
  Status st = GetStatus();
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.device, AdapterName(id_));
  EXPECT_EQ(st.address, "10.99.0.2/24");
  EXPECT_GT(st.last_handshake, 0);
  EXPECT_GT(st.tx, std::uint64_t{1} << 20);
  EXPECT_GT(st.rx, 0u);
  EXPECT_EQ(st.last_error, "");

  // Down and up through the pipe, remembered in the intent file.
  EXPECT_EQ(Engine({"wireguard", "down", id_}).status, 0);
  EXPECT_FALSE(AdapterInA());
  EXPECT_EQ(Slurp(IntentPath(id_)), "down\n");
  // With the tunnel down its routes do not conflict, and the existing record
  // refuses a second installation.
  Exit again = Engine({"wireguard", "install", id_, input_path, digest});
  EXPECT_EQ(again.out, InstallRecord("install", id_, "WireGuard profile already exists; no replacement performed"));
  Exit up = Engine({"wireguard", "up", id_});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(AdapterInA());
  EXPECT_EQ(Slurp(IntentPath(id_)), "up\n");

  // A route edit is committed: the service restarts with the new record.
  {
    auto [path, sum] = DataFile("routes1.json", RouteRequest({"10.77.0.0/24", "10.78.0.9"}));
    Exit e = Engine({"wireguard", "routes", id_, path, sum});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, InstallRecord("routes", id_));
    EXPECT_EQ(RoutesInA(), (std::vector<std::string>{"10.77.0.0/24", "10.78.0.9/32"}));
    EXPECT_EQ(ReadInstalled(id_)->config.peers[0].allowed_ips.size(), 2u);
    EXPECT_TRUE(netif::testing::PingFrom(ns_a_, "10.77.0.1", 10s));
  }
  // A second edit while one holds the lock is refused at once.
  {
    auto [path, sum] = DataFile("routes2.json", RouteRequest({"10.77.0.0/24"}));
    auto held = lockRouteUpdate(id_);
    ASSERT_TRUE(held);
    Exit e = Engine({"wireguard", "routes", id_, path, sum});
    (*held)();
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, InstallRecord("routes", id_, "此连接正在修改路由，请稍后重试"));
  }
  // A route the kernel refuses (a route table check does not see it: its
  // next hop is in 198.18.0.0/15) rolls the edit back.
  {
    ASSERT_TRUE(Quiet({kIp, "-n", ns_a_, "addr", "add", "198.18.0.2/15", "dev", "va"}));
    ASSERT_TRUE(Quiet({kIp, "-n", ns_a_, "route", "add", "10.3.0.0/16", "via", "198.18.0.1", "metric", "0"}));
    const std::string before = Slurp(RecordPath(id_));
    auto [path, sum] = DataFile("routes3.json", RouteRequest({"10.77.0.0/24", "10.78.0.9", "10.3.0.0/16"}));
    Exit e = Engine({"wireguard", "routes", id_, path, sum});
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(e.err.starts_with("tarnvex: 路由未保存，已恢复原配置：")) << e.err;
    EXPECT_NE(e.err.find("exists"), std::string::npos) << e.err;
    EXPECT_EQ(Slurp(RecordPath(id_)), before);
    EXPECT_EQ(RoutesInA(), (std::vector<std::string>{"10.77.0.0/24", "10.78.0.9/32"}));
    EXPECT_EQ(GetStatus().last_error, "");
  }

  // A crash of the device is seen and reported, then the tunnel comes back.
  {
    const std::string kernel = netif::KernelName(AdapterName(id_));
    const std::string device = std::string(kDeviceProgram) + " -f " + kernel;
    auto pids = FindProcesses(device);
    ASSERT_EQ(pids.size(), 1u);
    // Held while its command line still names the device, so that the kill
    // cannot reach a later holder of the id.
    const auto held =
        platform::testing::HeldProcess::Hold(pids[0], [&](pid_t pid) { return CommandLineHolds(pid, device); });
    ASSERT_TRUE(held) << "the device ended before it was killed";
    ASSERT_TRUE(held.Signal(SIGKILL));
    Status crashed = AwaitStatus([](const Status& s) { return s.state == "down" && !s.last_error.empty(); }, 10s);
    EXPECT_EQ(crashed.last_error, "WireGuard device stopped unexpectedly: killed by signal 9");
    EXPECT_FALSE(AdapterInA());
    Status back = AwaitStatus([](const Status& s) { return s.state != "down"; }, 15s);
    EXPECT_EQ(back.last_error, "");
    EXPECT_TRUE(netif::testing::PingFrom(ns_a_, "10.77.0.1", 10s));
  }

  // Removal: service, device, routes, address and pipe go; the retired
  // record, the copies, the intent and lock files stay.
  Exit removed = Engine({"wireguard", "remove", id_});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, InstallRecord("remove", id_));
  auto mgr = scm::DaemonConnector(root_->Path()).Connect();
  ASSERT_TRUE(mgr);
  auto gone = (*mgr)->OpenService(ServiceName(id_));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().WinCode(), scm::kErrServiceDoesNotExist);
  EXPECT_FALSE(AdapterInA());
  EXPECT_FALSE(fs::exists(windowsipc::PipeSocketPath(PipeName(id_), 0)));
  EXPECT_EQ(Listing(StateDir()), (std::set<std::string>{id_ + ".json.retired", id_ + ".json.intent",
                                                         id_ + ".json.routes.lock"}));
  EXPECT_EQ(Listing(ProgramDir(id_)), (std::set<std::string>{"core.exe", "wintun.dll"}));
  EXPECT_EQ(Engine({"wireguard", "status", id_}).status, 1);
  // The id cannot be installed again: its program copy is still there.
  Exit reinstall = Engine({"wireguard", "install", id_, input_path, digest});
  EXPECT_EQ(reinstall.status, 1);
  EXPECT_NE(reinstall.out.find("core.exe"), std::string::npos) << reinstall.out;
}

// The kill sweep of a WireGuard profile (scripts/kill-sweep.sh runs every
// step with TVX_KILL_SWEEP=all, otherwise every 6th and the
// first, middle and last): its installation, a
// route edit and its removal are each run once under the ptrace follower
// (test/killfollow) to count the changes they make under the platform root;
// then, for each K, on a new profile, the process making the K-th change is
// killed (SIGKILL, before the change) and the action is run again, up to
// three times. A rerun completes (a removal removes) and no temporary is
// left.
TEST_F(WireGuardLifecycle, KillSweep) {
#if defined(__SANITIZE_ADDRESS__)
  const long stride = 18;  // the sanitizer build's runs cost more
#else
  const long stride = 6;
#endif
  struct Followed {
    int status = -1;
    long steps = -1;
    bool killed = false;
    std::string log;
    std::string err;  // the follower's and the program's
  };
  int runs = 0;
  // The followed runs' outputs, outside the platform root so that their
  // writes are not counted.
  platform::testing::TempFolder outputs_folder("tv-follow-");
  const std::string& outputs = outputs_folder.Path();
  ASSERT_FALSE(outputs.empty());
  // The engine's command line under the follower, which kills the process
  // making the k-th change (0: counts them only).
  auto followed = [&](const std::vector<std::string>& args, long k) {
    const std::string dir = outputs + "/follow-" + std::to_string(runs++);
    fs::create_directories(dir);
    std::vector<std::string> full = {TV_KILL_FOLLOW_BIN, "--root", root_->Path(), "--attach", std::to_string(daemon_),
                                     "--kill-at", std::to_string(k), "--skip", ".log", "--skip", ".jsonl",
                                     "--steps", dir + "/steps", "--log", dir + "/log", "--",
                                     kIp, "netns", "exec", ns_a_, engine_};
    full.insert(full.end(), args.begin(), args.end());
    Followed f;
    f.status = WaitExit(Spawn(full, dir + "/out", dir + "/err"));
    std::istringstream steps(Slurp(dir + "/steps"));
    std::string word;
    steps >> f.steps >> word;
    f.killed = word == "killed";
    f.log = Slurp(dir + "/log");
    f.err = Slurp(dir + "/err");
    return f;
  };
  auto new_profile = [&] {
    id_ = testing::UniqueID();
    rec_ = testing::Record(id_, testing::Profile("10.99.0.2/24", "192.168.200.2:51820", {"10.77.0.0/24"},
                                                 client_keys_, peer_keys_.public_key));
    return DataFile("install-" + id_ + ".json", *codec::EncodeJSON(rec_));
  };
  // The action's words; a route edit is made against the installed record.
  auto words = [&](const std::string& action, const std::pair<std::string, std::string>& input) {
    if (action == "install") return std::vector<std::string>{"wireguard", "install", id_, input.first, input.second};
    if (action == "remove") return std::vector<std::string>{"wireguard", "remove", id_};
    RouteUpdate u;
    auto installed = ReadInstalled(id_);
    u.revision = installed ? RouteRevision(Public(installed->config)) : "";
    u.owner = rec_.owner;
    u.peers = {{peer_keys_.public_key, {"10.77.0.0/24", "10.78.0.9"}}};
    auto [path, sum] = DataFile("routes-" + std::to_string(runs++) + ".json", *codec::EncodeJSON(u));
    return std::vector<std::string>{"wireguard", "routes", id_, path, sum};
  };
  auto registered = [&]() -> std::optional<scm::Status> {
    auto mgr = scm::DaemonConnector(root_->Path()).Connect();
    if (!mgr) return std::nullopt;
    auto svc = (*mgr)->OpenService(ServiceName(id_));
    if (!svc) return std::nullopt;
    auto st = (*svc)->QueryStatus();
    return st ? std::optional<scm::Status>(*st) : std::nullopt;
  };
  // What is wrong with the profile after `action` completed (empty: nothing).
  auto check = [&](const std::string& action, const std::string& input) {
    std::string why;
    if (action == "remove") {
      if (registered()) why += " | the service is still registered";
      if (fs::exists(RecordPath(id_)) || !fs::exists(RetiredPath(id_))) why += " | the record was not retired";
    } else {
      auto st = registered();
      if (!st || st->state != scm::State::kRunning) why += " | the service is not running";
      std::stop_source never;
      Status got;
      if (!Control(never.get_token(), id_, "status", &got, std::chrono::steady_clock::now() + 20s))
        why += " | the service does not answer";
      auto installed = ReadInstalled(id_);
      if (!installed) {
        why += " | " + installed.error().Message();
      } else if (action == "install" && Slurp(RecordPath(id_)) != input) {
        why += " | the record differs";
      } else if (action == "routes" && installed->config.peers[0].allowed_ips.size() != 2) {
        why += " | the routes were not saved";
      }
    }
    for (const std::string& dir : {StateDir(), ProgramDir(id_)}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename();
        if (name.find(".tmp-") != std::string::npos || name.starts_with(".routes-") || name.starts_with(".intent-"))
          why += " | left " + e.path().string();
      }
    }
    return why;
  };

  for (const std::string action : {"install", "routes", "remove"}) {
    auto input = new_profile();
    if (action != "install") {
      ASSERT_EQ(Engine(words("install", input)).status, 0);
    }
    const Followed counted = followed(words(action, input), 0);
    ASSERT_EQ(counted.status, 0) << action << ": " << counted.err;
    (void)Engine({"wireguard", "remove", id_});
    int tried = 0, recovered = 0;
    for (long k = 1; k <= counted.steps; ++k) {
      if (!killfollow::SweepKillsAt(k, counted.steps, stride)) continue;
      input = new_profile();
      if (action != "install") {
      ASSERT_EQ(Engine(words("install", input)).status, 0);
    }
      const Followed cut = followed(words(action, input), k);
      if (cut.killed) {
        ++tried;
        std::string why;
        int status = -1;
        for (int i = 0; i < 3 && status != 0; ++i) {
          Exit rerun = Engine(words(action, input));
          status = rerun.status;
          if (status != 0) why += " | rerun: " + rerun.out + rerun.err;
        }
        if (status == 0) {
          why = check(action, Slurp(input.first));
        } else if (action == "remove" && check(action, "").empty()) {
          why.clear();  // cut short after it had retired the record: removed
        }
        if (why.empty()) {
          ++recovered;
        } else {
          std::istringstream lines(cut.log);
          std::string step;
          for (std::string line; std::getline(lines, line);) step = line;
          ADD_FAILURE() << "wireguard " << action << " killed at step " << k << " (" << step << "):" << why;
        }
      }
      (void)Engine({"wireguard", "remove", id_});
    }
    std::cout << "kill-sweep: wireguard " << action << ": " << counted.steps << " steps, " << recovered << " of "
              << tried << " killed runs recovered" << std::endl;
    EXPECT_GT(tried, 0) << "wireguard " << action << ": the sweep killed at none of its " << counted.steps << " steps";
  }
}

TEST_F(WireGuardLifecycle, InstallRefusals) {
  rec_ = testing::Record(id_, testing::Profile("10.99.0.2/24", "192.168.200.2:51820", {"10.77.0.0/24"}, client_keys_,
                                               peer_keys_.public_key));
  const std::string good = *codec::EncodeJSON(rec_);
  auto variant = [&](const std::function<void(Installed&)>& change) {
    Installed r = rec_;
    change(r);
    return *codec::EncodeJSON(r);
  };
  auto [good_path, good_sum] = DataFile("good.json", good);
  std::string upper = good_sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string link = work_ + "/link.json";
  fs::create_symlink(good_path, link);
  auto [big_path, big_sum] = DataFile("big.json", std::string(65537, ' '));
  auto [no_dns, no_dns_sum] = DataFile("nodns.json", variant([](Installed& r) { r.use_system_dns = false; }));
  auto [other_id, other_sum] = DataFile("other.json", variant([](Installed& r) { r.id = "wg-0000000000ff"; }));
  auto [owner, owner_sum] = DataFile("owner.json", variant([](Installed& r) { r.owner[0] = 's'; }));
  auto [bad, bad_sum] = DataFile("bad.json", "{\"id\":1}");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"install", id_, good_path, upper}, "WireGuard installation digest mismatch"},
      {{"install", id_, link, good_sum}, "WireGuard input must be regular"},
      {{"install", id_, work_, good_sum}, "WireGuard input must be regular"},
      {{"install", id_, big_path, big_sum}, "invalid WireGuard input file"},
      {{"install", id_, no_dns, no_dns_sum}, "explicit system DNS consent required"},
      {{"install", id_, other_id, other_sum}, "explicit system DNS consent required"},
      {{"install", id_, owner, owner_sum}, "invalid WireGuard owner SID"},
      {{"install", id_, bad, bad_sum}, "invalid WireGuard installation data"},
      {{"remove", id_}, "installed path missing or linked"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"wireguard"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Exit e = Engine(args);
    EXPECT_EQ(e.status, 1) << c.error;
    EXPECT_EQ(e.out, InstallRecord(c.args[0], id_, c.error));
  }
  EXPECT_FALSE(fs::exists(ProgramDir(id_)));

  // An altered adapter library: the engine copy written before the check
  // goes again, the folders stay, no service is made.
  {
    std::ofstream(ShippedWintunPath(), std::ios::app) << "altered";
  }
  Exit e = Engine({"wireguard", "install", id_, good_path, good_sum});
  EXPECT_EQ(e.out, InstallRecord("install", id_, "official Wintun digest mismatch"));
  EXPECT_TRUE(fs::is_directory(ProgramDir(id_)));
  EXPECT_TRUE(fs::is_empty(ProgramDir(id_)));
  EXPECT_FALSE(fs::exists(RecordPath(id_)));
  auto mgr = scm::DaemonConnector(root_->Path()).Connect();
  ASSERT_TRUE(mgr);
  EXPECT_FALSE((*mgr)->OpenService(ServiceName(id_)));
}

// The profile's owner, an ordinary account, cannot stop the service or take
// its tunnel down by crowding its pipe: with its descriptors limited to 1024
// the service outlives 1100 silent connections and answers root meanwhile;
// requests that can never decode are dropped at once.
TEST_F(WireGuardLifecycle, OwnerFloodingThePipeLeavesTheServiceRunning) {
  platform::testing::TestAccount owner;
  ASSERT_TRUE(owner.Ok()) << owner.Error();
  rec_ = testing::Record(id_, testing::Profile("10.99.0.2/24", "192.168.200.2:51820", {"10.77.0.0/24"}, client_keys_,
                                               peer_keys_.public_key),
                         owner.Uid());
  auto [input_path, digest] = DataFile("install.json", *codec::EncodeJSON(rec_));
  Exit installed = Engine({"wireguard", "install", id_, input_path, digest});
  ASSERT_EQ(installed.status, 0) << installed.err << Slurp(work_ + "/daemon.err");
  EXPECT_TRUE(netif::testing::PingFrom(ns_a_, "10.77.0.1", 10s));
  auto service_pid = [&] {
    auto pids = FindProcesses("wireguard serve " + id_);
    return pids.size() == 1 ? pids[0] : 0;
  };
  const pid_t service = service_pid();
  ASSERT_GT(service, 0);
  const rlimit limit{1024, 1024};
  ASSERT_EQ(::prlimit(service, RLIMIT_NOFILE, &limit, nullptr), 0);

  // Requests that cannot become one are closed without a reply long before
  // the exchange's 20 s are up.
  for (std::string request : {"xyz\n", "{\"action\":5}", "{\"action\":[\"up\"]}\n"}) {
    int code = owner.Run([&]() -> int {
      std::stop_source never;
      windowsipc::Context ctx{never.get_token(), std::chrono::steady_clock::now() + 30s};
      auto conn = windowsipc::Dial(&ctx, PipeName(id_), platform::kLocalSystemSid);
      if (!conn) return 10;
      if (!conn->Write(request)) return 11;
      conn->SetDeadline(std::chrono::steady_clock::now() + 12s);
      char c;
      auto n = conn->Read(std::span<char>(&c, 1));
      if (n) return 12;  // a reply
      return errors::Is(n.error(), windowsipc::ErrEOF()) ? 0 : 13;  // 13: still open at the bound
    });
    EXPECT_EQ(code, 0) << request;
  }

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t flood = windowsipc::testing::StartSilentFlood(owner, PipeName(id_), 1100, false, ready[1]);
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  // While the connections stand, the service runs and answers root, and the
  // tunnel carries traffic.
  {
    auto mgr = scm::DaemonConnector(root_->Path()).Connect();
    ASSERT_TRUE(mgr);
    auto svc = (*mgr)->OpenService(ServiceName(id_));
    ASSERT_TRUE(svc);
    EXPECT_EQ((*svc)->QueryStatus()->state, scm::State::kRunning);
  }
  EXPECT_EQ(service_pid(), service);
  std::stop_source never;
  auto during = Control(never.get_token(), id_, "status");
  ASSERT_TRUE(during) << during.error().Message();
  EXPECT_EQ(during->state, "connected");
  EXPECT_TRUE(netif::testing::PingFrom(ns_a_, "10.77.0.1", 10s));
  ::kill(flood, SIGKILL);
  platform::testing::Wait(flood);

  // Once the flood ends, the owner's own status answers again.
  Exit status;
  for (int i = 0; i < 300; ++i) {
    status = RunAsAccount(owner, {engine_, "wireguard", "status", id_});
    if (status.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status.status, 0) << status.out;
  Status st;
  ASSERT_TRUE(codec::DecodeJSON(status.out, st)) << status.out;
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(service_pid(), service);
  EXPECT_TRUE(netif::testing::PingFrom(ns_a_, "10.77.0.1", 10s));
}

}  // namespace
}  // namespace tarnvex::wgclient
