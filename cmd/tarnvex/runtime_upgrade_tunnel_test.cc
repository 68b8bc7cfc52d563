// Engine upgrades of a connected profile over a real tunnel: the installed
// engine stages the next build while traffic flows, and the server sees the
// fresh session that the new build opens, or the old engine's when the new
// image is blocked and the upgrade rolls back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/codec/json.h"
#include "internal/errors/testing.h"
#include "internal/platform/accounts.h"
#include "internal/platform/testing.h"
#include "internal/release/release.h"
#include "internal/scm/scm.h"
#include "internal/vpn/manager.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"
#include "internal/profile/session_evidence.h"
#include "internal/vpn/tunnel_testing.h"
#include "internal/windowsipc/testing.h"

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
    SetUpTunnel({.tarnvex_bin = TV_TARNVEX_BIN, .scm_bin = SCM_DAEMON_BIN, .edit_profile = edit_profile_});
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
  std::function<void(vpn::RuntimeConfig&)> edit_profile_;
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
  EXPECT_TRUE(WaitServerSessions(1, r.Session));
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
  EXPECT_TRUE(WaitServerSessions(1, s.SessionID));
  EXPECT_TRUE(Ping(kServiceIP));
}

// A profile whose owner is a real ordinary account, which tries to crowd
// root out of the manager's control pipe.
class OwnerFloodTest : public RuntimeUpgradeTunnelTest {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the tunnel's services need root";
    owner_ = std::make_unique<platform::testing::TestAccount>();
    ASSERT_TRUE(owner_->Ok()) << owner_->Error();
    // The SID names the account within the platform root made meanwhile.
    edit_profile_ = [uid = owner_->Uid()](vpn::RuntimeConfig& p) {
      p.windows_owner_sid = platform::SidForUid(uid)->String();
    };
    RuntimeUpgradeTunnelTest::SetUp();
  }
  void TearDown() override {
    for (pid_t pid : floods_) {
      ::kill(pid, SIGKILL);
      platform::testing::Wait(pid);
    }
    RuntimeUpgradeTunnelTest::TearDown();
    owner_.reset();
  }

  // Two processes of the owner, each keeping 64 silent connections to the
  // control pipe and making a new one whenever the manager drops one.
  void StartFlood() {
    for (int i = 0; i < 2; ++i) {
      int ready[2];
      ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
      floods_.push_back(
          windowsipc::testing::StartSilentFlood(*owner_, vpn::controlPipeName(kProfile), 64, true, ready[1]));
      ::close(ready[1]);
      char r;
      ASSERT_EQ(::read(ready[0], &r, 1), 1);
      ::close(ready[0]);
    }
  }
  void StopFlood() {
    for (pid_t pid : floods_) {
      ::kill(pid, SIGKILL);
      platform::testing::Wait(pid);
    }
    floods_.clear();
  }

  // The engine program run as the owner, with its standard output.
  Exit AsOwner(const std::vector<std::string>& args) {
    std::vector<std::string> full = {exe_};
    full.insert(full.end(), args.begin(), args.end());
    Exit e;
    std::tie(e.status, e.out) = owner_->Output(std::move(full));
    return e;
  }

  std::unique_ptr<platform::testing::TestAccount> owner_;
  std::vector<pid_t> floods_;
};

// While the owner floods the control pipe, root's calls still get their
// answers: repair's status check answers and the upgrade of the connected
// profile commits. Once the flood ends the owner's own calls work again.
TEST_F(OwnerFloodTest, RootsCallsAnswerAndTheUpgradeCommits) {
  // The engine holds keys: its process, under its own account, is not
  // dumpable, so its private /proc entries belong to root.
  {
    const std::string proc = "/proc/" + std::to_string(ServicePid(engine_service_));
    EXPECT_NE(Slurp(proc + "/status").find("Uid:\t" + std::to_string(engine_uid_) + "\t"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }

  StartFlood();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 3; ++i) {
    auto status = vpn::ManagedControl(vpn::controlPipeName(kProfile), "status");
    ASSERT_FALSE(status.error) << status.error->Message();
    EXPECT_EQ(status.value.State, "connected");
  }
  const Exit ran = Stage();
  ASSERT_EQ(ran.status, 0) << ran.err << ran.out;
  const vpn::RuntimeUpgradeReceipt r = Receipt(ran.out);
  EXPECT_EQ(r.State, "committed") << r.Error;
  EXPECT_EQ(r.BinarySHA256, next_sha_);
  auto after = vpn::ManagedControl(vpn::controlPipeName(kProfile), "status");
  ASSERT_FALSE(after.error) << after.error->Message();
  EXPECT_EQ(after.value.RuntimeSHA256, next_sha_);
  StopFlood();

  Exit own;
  for (int i = 0; i < 300; ++i) {
    own = AsOwner({"status", kProfile});
    if (own.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(own.status, 0) << own.out;
  EXPECT_NE(own.out.find("\"state\":\"connected\""), std::string::npos) << own.out;
  EXPECT_TRUE(Ping(kServiceIP));
}


}  // namespace
}  // namespace tarnvex::cmd
