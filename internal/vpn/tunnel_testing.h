// Test support for a real tunnel: two network namespaces joined by a virtual
// cable. The client namespace runs the real service manager daemon with the
// profile's manager and engine services (the engine program installed in a
// private platform root); the server namespace runs a VPN server endpoint
// in-process: a session listener at 198.18.0.2 and a TUN device that owns the
// network's service address 10.20.0.10, so that the kernel there answers
// pings and TCP for the far side of the tunnel.
//
//   class MyTest : public vpn::testing::TunnelFixture {
//     void SetUp() override { SetUpTunnel({.tarnvex_bin = TV_TARNVEX_BIN, .scm_bin = SCM_DAEMON_BIN}); }
//   };
//   TEST_F(MyTest, Up) {
//     ASSERT_EQ(Tarnvex({"up", "corp"}).status, 0);
//     WaitStatus([](const ManagedStatus& s) { return s.State == "connected"; });
//     EXPECT_TRUE(Ping("10.20.0.10"));
//   }
//
// The profile "corp" is installed with a network allocation (10.9.0.2 in the
// pool 10.9.0.0/29, routes 10.20.0.0/24 and 192.168.50.0/24; tcp 10.20.0.10
// ports 443 and 8000-8080, udp 10.20.0.0/24 port 53, icmp 10.20.0.0/24)
// signed by testing::Server() for the identity the engine's own account made
// with the bootstrap service. Everything is removed again by TearDown.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/identity/bundle.h"
#include "internal/platform/testing.h"
#include "internal/quic/transport.h"
#include "internal/scm/scm.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/runtime_config.h"
#include "internal/tunnel/session.h"

namespace tarnvex::vpn::testing {

struct TunnelOptions {
  std::string tarnvex_bin;  // the engine program, installed as "tarnvex.exe"
  std::string scm_bin;      // the service manager daemon
  std::int64_t session_seconds = 0;  // the profile's session lifetime (0: the protocol's)
  bool auto_up = false;              // the manager service's auto-up flag
  // Changes the profile before it is installed; called once the namespaces,
  // the platform root and the server endpoint exist.
  std::function<void(RuntimeConfig&)> edit_profile;
};

// The in-process server endpoint of the server namespace. Sessions are
// accepted one after another; each one's packets go to and come from the
// one TUN device.
class TunnelServer;

class TunnelFixture : public ::testing::Test {
 public:
  static constexpr const char* kProfile = "corp";
  static constexpr const char* kServiceIP = "10.20.0.10";  // served in the server namespace
  static constexpr const char* kClientIP = "10.9.0.2";     // the tunnel address of the client

  struct Exit {
    int status = -1;
    std::string out, err;
  };

 protected:
  TunnelFixture();
  ~TunnelFixture() override;

  // Skips the test where it cannot run (not root, no namespaces, no TUN).
  void SetUpTunnel(const TunnelOptions& options);
  void TearDown() override;

  // The engine program's command line, run in the client namespace.
  Exit Tarnvex(const std::vector<std::string>& args);
  // The same, started without waiting; WaitTarnvex collects its exit status.
  pid_t StartTarnvex(const std::vector<std::string>& args);
  static int WaitTarnvex(pid_t pid);
  // The manager's status over its control pipe (State empty when it does not
  // answer).
  ManagedStatus Status();
  // Polls the status until `want` holds, at most `limit`; the last status.
  ManagedStatus WaitStatus(const std::function<bool(const ManagedStatus&)>& want,
                           std::chrono::seconds limit = std::chrono::seconds(90));
  // Polls `want` every 50 ms, at most `limit`; its last value.
  static bool WaitFor(const std::function<bool()>& want, std::chrono::seconds limit = std::chrono::seconds(90));

  // Runs `fn` on a thread inside the client or server namespace.
  void InClient(const std::function<void()>& fn) const;
  void InServer(const std::function<void()>& fn) const;

  // One ICMP echo from the client namespace, answered within `wait`.
  bool Ping(const std::string& dst, std::chrono::milliseconds wait = std::chrono::seconds(2)) const;
  // Sends `bytes` over TCP from the client namespace to a server at
  // kServiceIP:`port` that echoes them; the count that came back intact.
  std::size_t TcpEcho(std::size_t bytes, std::uint16_t port = 443) const;

  // The server endpoint: stopping it closes its listener and its session;
  // starting it listens again on the same address.
  void StopServer();
  void StartServer();
  // The server's sessions accepted from now on expect the policy of
  // `profile` (an allocation the client installed later).
  void SetServerProfile(const RuntimeConfig& profile);
  // The ids of the sessions the server accepted, oldest first.
  std::vector<std::string> ServerSessions() const;
  // Waits until the server has accepted at least `count` sessions, the newest
  // being `newest` unless that is empty. The server records a session when
  // its own end of the handshake is done, which may come after the client's.
  // A failure lists the sessions the server has.
  ::testing::AssertionResult WaitServerSessions(std::size_t count, const std::string& newest = "") const;
  // The counters of every session the server ran, summed.
  SessionStats ServerStats() const;
  // The transport counters of the server's current session (none without
  // one).
  std::optional<quic::TransportStats> ServerTransport() const;

  // The lines of the engine's and the manager's service logs.
  std::vector<std::string> EngineLog() const;
  std::vector<std::string> ManagerLog() const;
  // The entries of the engine's audit log.
  std::vector<audit::Entry> AuditEntries() const;
  // The process of a running service (0 when it has none).
  pid_t ServicePid(const std::string& service) const;
  // The service's current state and exit code.
  scm::Status ServiceStatus(const std::string& service) const;

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string ns_client_, ns_server_;
  std::string install_, machine_, state_, exe_, config_path_, work_;
  std::string manager_service_, engine_service_;
  RuntimeConfig profile_;
  identity::Bundle client_;  // the engine's own identity
  uid_t engine_uid_ = 0;
  std::unique_ptr<scm::Manager> scm_;
  std::unique_ptr<TunnelServer> server_;

 private:
  pid_t daemon_ = -1;
};

}  // namespace tarnvex::vpn::testing
