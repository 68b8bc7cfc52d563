// Engine upgrades of a connected profile over a real tunnel: the installed
// engine stages the next build while traffic flows, and the server sees the
// fresh session that the new build opens, or the old engine's when the new
// image is blocked and the upgrade rolls back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/codec/json.h"
#include "internal/errors/testing.h"
#include "internal/release/release.h"
#include "internal/scm/scm.h"
#include "internal/vpn/manager.h"
#include "internal/vpn/runtime_upgrade.h"
#include "internal/vpn/session_evidence.h"
#include "internal/vpn/tunnel_testing.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using errors::testing::Message;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RuntimeUpgradeTunnelTest : public vpn::testing::TunnelFixture {
 protected:
  void SetUp() override {
    SetUpTunnel({.tarnvex_bin = TV_TARNVEX_BIN, .scm_bin = SCM_DAEMON_BIN});
    if (IsSkipped() || HasFatalFailure()) return;
    next_ = TV_TARNVEX_NEXT_BIN;
    old_sha_ = *release::Digest(exe_);
    next_sha_ = *release::Digest(next_);
    runtime_ = install_ + "/runtime-corp";

    // The connection intent that an enrolled profile keeps: "up" turns it
    // on, and a restarted manager follows it.
    ASSERT_EQ(Message(vpn::writeWindowsConnectionIntent(kProfile, false)), "ok");
    const Exit up = Tarnvex({"up", kProfile});
    ASSERT_EQ(up.status, 0) << up.err;
    connected_ = WaitStatus([](const vpn::ManagedStatus& s) { return s.State == "connected" && s.EngineReady; });
    ASSERT_EQ(connected_.State, "connected");
    ASSERT_EQ(connected_.RuntimeSHA256, old_sha_);
    ASSERT_TRUE(Ping(kServiceIP));
    before_ = Registrations();
  }

  std::map<std::string, scm::Config> Registrations() const {
    std::map<std::string, scm::Config> out;
    for (const std::string& name : {manager_service_, engine_service_}) {
      auto svc = scm_->OpenService(name);
      EXPECT_TRUE(svc) << Message(svc);
      if (!svc) continue;
      auto c = (*svc)->QueryConfig();
      EXPECT_TRUE(c) << Message(c);
      if (c) out[name] = *c;
      (void)(*svc)->Close();
    }
    return out;
  }

  // The program a running service's process executes.
  std::string ServiceProgram(const std::string& service) const {
    const pid_t pid = ServicePid(service);
    if (pid <= 0) return "";
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  Exit Stage() {
    return Tarnvex({"runtime-stage", "--profile", kProfile, "--owner-sid", profile_.windows_owner_sid, "--release",
                    TV_TARNVEX_NEXT_CHANNEL, "--binary", next_});
  }

  vpn::RuntimeUpgradeReceipt Receipt(const std::string& line) {
    vpn::RuntimeUpgradeReceipt r;
    EXPECT_EQ(Message(codec::DecodeJSON(line, r)), "ok") << line;
    return r;
  }

  std::vector<std::string> RuntimeEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(runtime_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string next_, old_sha_, next_sha_, runtime_;
  vpn::ManagedStatus connected_;
  std::map<std::string, scm::Config> before_;
};

TEST_F(RuntimeUpgradeTunnelTest, ConnectedProfileMovesToTheNextBuildWithAFreshSession) {
  const Exit ran = Stage();
  ASSERT_EQ(ran.status, 0) << ran.err << ran.out;
  const vpn::RuntimeUpgradeReceipt r = Receipt(ran.out);
  EXPECT_EQ(r.State, "committed");
  EXPECT_EQ(r.Sequence, 18u);
  EXPECT_EQ(r.BinarySHA256, next_sha_);
  EXPECT_TRUE(r.WasConnected);
  EXPECT_EQ(r.PreviousSession, connected_.SessionID);
  EXPECT_FALSE(r.Session.empty());
  EXPECT_NE(r.Session, connected_.SessionID);
  ASSERT_TRUE(r.SessionPolicy);
  EXPECT_TRUE(r.SessionPolicy->Matches(profile_.network_access));
  EXPECT_EQ(Slurp(runtime_ + "/upgrade.json"), ran.out);

  // Both services are switched to the permanent copy; a connected manager
  // comes back up on its own after a restart of the machine.
  const std::string target = runtime_ + "/runtime-18.exe";
  auto now = Registrations();
  EXPECT_EQ(now[manager_service_].BinaryPathName,
            "\"" + target + "\" _windows-service --kind manager --profile corp --auto-up");
  EXPECT_EQ(now[engine_service_].BinaryPathName, "\"" + target + "\" _windows-service --kind engine --profile corp");
  for (auto& [name, c] : now) {
    c.BinaryPathName = before_[name].BinaryPathName;
    EXPECT_EQ(c, before_[name]) << name;
  }
  EXPECT_EQ(RuntimeEntries(), (std::vector<std::string>{"registration-backup.json", "runtime-18.exe", "upgrade.json",
                                                        "wintun.dll"}));

  const vpn::ManagedStatus s = Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.RuntimeSHA256, next_sha_);
  EXPECT_EQ(s.RuntimeSequence, 18u);
  EXPECT_EQ(s.SessionID, r.Session);
  EXPECT_EQ(ServiceProgram(manager_service_), target);
  EXPECT_EQ(ServiceProgram(engine_service_), target);

  // The server saw the new build's session, and traffic flows through it.
  const std::vector<std::string> sessions = ServerSessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back(), r.Session);
  EXPECT_TRUE(Ping(kServiceIP));
  EXPECT_EQ(TcpEcho(64 * 1024), 64u * 1024);
}

TEST_F(RuntimeUpgradeTunnelTest, BlockedImageRollsBackAndTheOldEngineReconnects) {
  fs::create_directories(root_->Path() + "/policy");
  std::ofstream(root_->Path() + "/policy/blocked-sha256") << next_sha_ << "\n";
  const Exit ran = Stage();
  EXPECT_EQ(ran.status, 1) << ran.out;
  EXPECT_NE(ran.err.find("tarnvex: protected runtime update failed: exit status 1: "), std::string::npos) << ran.err;
  const vpn::RuntimeUpgradeReceipt r = Receipt(ran.out);
  EXPECT_EQ(r.State, "rolled-back") << ran.err;
  EXPECT_TRUE(r.WasConnected);
  EXPECT_EQ(r.Error, scm::WinError(scm::kErrVirusInfected).Message());
  EXPECT_EQ(Slurp(runtime_ + "/upgrade.json"), ran.out);
  EXPECT_EQ(Registrations(), before_);
  for (const auto& entry : RuntimeEntries()) EXPECT_FALSE(entry.starts_with("verified-")) << entry;

  // The rollback waited for the old engine's fresh session.
  const vpn::ManagedStatus s = Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.RuntimeSHA256, old_sha_);
  EXPECT_NE(s.SessionID, connected_.SessionID);
  EXPECT_EQ(ServiceProgram(manager_service_), exe_);
  EXPECT_EQ(ServiceProgram(engine_service_), exe_);
  const std::vector<std::string> sessions = ServerSessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back(), s.SessionID);
  EXPECT_TRUE(Ping(kServiceIP));
}

}  // namespace
}  // namespace tarnvex::cmd
