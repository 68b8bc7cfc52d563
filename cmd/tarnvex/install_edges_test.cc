// What the installation, preparation, repair and removal steps refuse, and
// what they leave in place when they do: each case on the real service
// manager daemon through the engine program's own words.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/tarnvex/install_testing.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;
using vpn::testing::ReadText;
using namespace std::chrono_literals;

class InstallEdgeTest : public InstallTest {
 protected:
  std::vector<std::string> Step(const std::string& word) {
    return {word, "--profile", "corp", "--owner-sid", Owner(), "--server-fingerprint",
            identity::BundleFingerprint(vpn::testing::Server().bundle)};
  }
  std::vector<std::string> Job(const std::string& action, const std::string& owner = "") {
    return {"_windows-install", "--action", action, "--profile", "corp", "--owner-sid",
            owner.empty() ? Owner() : owner};
  }
  // The error an installation job left for `action`.
  std::string JobError(const std::string& action) {
    return ReadText(install_ + "/install-logs/corp-" + action + ".service.err.log");
  }

  void Bootstrap() {
    auto r = Tarnvex(Step("_windows-bootstrap"));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // An activated profile: bootstrap, the approved offer, activation.
  void Installed() {
    Bootstrap();
    WriteOffer(StateRequest());
    auto offer = Tarnvex(Step("_windows-import-offer"));
    ASSERT_EQ(offer.status, 0) << offer.err;
    auto activate = Tarnvex(Step("_windows-activate"));
    ASSERT_EQ(activate.status, 0) << activate.err;
    ASSERT_EQ(WaitManagerState("down"), "down");
  }

  void ChangeConfig(const std::string& name, const std::function<void(scm::Config&)>& change) {
    auto svc = mgr_->OpenService(name);
    ASSERT_TRUE(svc) << Message(svc);
    auto c = (*svc)->QueryConfig();
    ASSERT_TRUE(c);
    change(*c);
    ASSERT_EQ(Message((*svc)->ChangeConfig(*c)), "ok");
  }

  void StopService(const std::string& name) {
    auto svc = mgr_->OpenService(name);
    ASSERT_TRUE(svc) << Message(svc);
    ASSERT_EQ(scm::testing::StopAndWait(**svc)->state, scm::State::kStopped);
  }

  void DeleteService(const std::string& name) {
    StopService(name);
    {
      auto svc = mgr_->OpenService(name);
      ASSERT_TRUE(svc);
      ASSERT_EQ(Message((*svc)->Delete()), "ok");
    }
    auto until = std::chrono::steady_clock::now() + 20s;
    while (mgr_->OpenService(name) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }

  std::string ManagerLine() const { return "\"" + exe_ + "\" _windows-service --kind manager --profile corp"; }
  std::string EnrollmentLine() const {
    return "\"" + exe_ + "\" _windows-service --kind enrollment --profile corp --owner-sid " + Owner();
  }
};

TEST_F(InstallEdgeTest, BootstrapRefusesToReplaceAnIdentity) {
  Bootstrap();
  // A rerun is refused rather than making a second identity.
  EXPECT_EQ(Tarnvex(Step("_windows-bootstrap")).err,
            "tarnvex: engine service already exists; inspect and resume without replacing identity\n");
  // With the service gone and the state kept, the service is registered
  // again and the state refused.
  DeleteService("SolvenorVPNEngine-corp");
  EXPECT_EQ(Tarnvex(Step("_windows-bootstrap")).err,
            "tarnvex: VPN identity state already exists; refusing initialization\n");
  EXPECT_EQ(EngineConfig().BinaryPathName, "\"" + exe_ + "\" _windows-service --kind bootstrap --profile corp");
}

TEST_F(InstallEdgeTest, AFailedBootstrapPointsToItsLogAndKeepsItsRegistration) {
  // No credential vault can be made for the engine account: the bootstrap
  // service cannot keep an identity and ends with an error.
  const std::string vaults = root_->Path() + "/Credentials";
  fs::remove_all(vaults);
  std::ofstream(vaults) << "";
  auto boot = Tarnvex(Step("_windows-bootstrap"));
  EXPECT_EQ(boot.status, 1);
  EXPECT_EQ(boot.err, "tarnvex: identity bootstrap failed; inspect isolated service log\n");
  EXPECT_FALSE(ReadText(machine_ + "/corp-state/corp-bootstrap.log").empty());
  EXPECT_FALSE(fs::exists(machine_ + "/corp-state/request.json"));
  // The registration stays for the operator, and a rerun replaces nothing.
  EXPECT_EQ(EngineConfig().BinaryPathName, "\"" + exe_ + "\" _windows-service --kind bootstrap --profile corp");
  EXPECT_EQ(Tarnvex(Step("_windows-bootstrap")).err,
            "tarnvex: engine service already exists; inspect and resume without replacing identity\n");
}

TEST_F(InstallEdgeTest, PrepareAndResumeRefusals) {
  // Resume never creates the engine service.
  auto resume = Tarnvex(Job("resume"));
  EXPECT_EQ(resume.status, 1);
  EXPECT_EQ(JobError("resume"), "入网申请服务注册不可用；恢复不会重新生成身份，请检查安装日志和原服务注册\n");
  EXPECT_WIN(mgr_->OpenService("SolvenorVPNEngine-corp"), scm::kErrServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(machine_ + "/corp-state"));

  Bootstrap();
  EXPECT_EQ(Tarnvex(Job("resume")).status, 1);
  EXPECT_EQ(JobError("resume"), "enrollment service already bound differently\n");

  // A missing request is never made again.
  const std::string request = machine_ + "/corp-state/request.json";
  const std::string kept = ReadText(request);
  fs::rename(request, request + ".aside");
  EXPECT_EQ(Tarnvex(Step("_windows-prepare")).err, "tarnvex: 原入网申请文件不可读取；不会重新生成身份\n");
  EXPECT_FALSE(fs::exists(request));
  fs::rename(request + ".aside", request);

  // Another owner than the one the enrollment service is bound to.
  ChangeConfig("SolvenorVPNEngine-corp", [&](scm::Config& c) {
    c.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind enrollment --profile corp --owner-sid S-1-5-21-1-2-3-4";
  });
  EXPECT_EQ(Tarnvex(Step("_windows-prepare")).err, "tarnvex: enrollment service already bound differently\n");
  EXPECT_EQ(ReadText(request), kept);
}

// A profile that nobody prepared has no owner to keep its error file for:
// each account's failed job keeps its failure in a file of its own, and the
// first account still reads its own.
TEST_F(InstallEdgeTest, EachAccountKeepsItsOwnFailureOfAProfileNobodyPrepared) {
  const std::string refused = "入网申请服务注册不可用；恢复不会重新生成身份，请检查安装日志和原服务注册\n";
  auto mine = Tarnvex(Job("resume"));
  EXPECT_EQ(mine.status, 1);
  const std::string log = install_ + "/install-logs/corp-resume.service.err.log";
  EXPECT_NE(mine.err.find("inspect " + log), std::string::npos) << mine.err;

  platform::testing::TestAccount other;
  ASSERT_TRUE(other.Ok()) << other.Error();
  const std::string other_sid = platform::SidForUid(other.Uid())->String();
  auto theirs = Tarnvex(Job("resume", other_sid));
  EXPECT_EQ(theirs.status, 1);
  const std::string other_log = install_ + "/install-logs/corp-resume." + other_sid + ".service.err.log";
  EXPECT_NE(theirs.err.find("inspect " + other_log), std::string::npos) << theirs.err;

  auto reads = [](const platform::testing::TestAccount& account, const std::string& path) {
    return account.Run([&] {
      std::string text(4096, '\0');
      platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.Valid()) return 2;
      const ssize_t n = ::read(fd.Get(), text.data(), text.size());
      return n > 0 ? 0 : 1;
    });
  };
  EXPECT_EQ(ReadText(log), refused);
  EXPECT_EQ(reads(*owner_, log), 0);
  EXPECT_NE(reads(other, log), 0);
  EXPECT_EQ(ReadText(other_log), refused);
  EXPECT_EQ(reads(other, other_log), 0);
  EXPECT_NE(reads(*owner_, other_log), 0);
}

TEST_F(InstallEdgeTest, InstalledProfileRefusals) {
  Installed();
  EXPECT_EQ(Tarnvex(Step("_windows-prepare")).err, "tarnvex: profile is already installed\n");

  // Activation needs the engine stopped and the manager exactly as registered.
  auto engine = mgr_->OpenService("SolvenorVPNEngine-corp");
  ASSERT_TRUE(engine);
  ASSERT_EQ(Message((*engine)->Start()), "ok");
  EXPECT_EQ(Tarnvex(Step("_windows-activate")).err, "tarnvex: bootstrap engine must be stopped before activation\n");
  StopService("SolvenorVPNEngine-corp");
  ChangeConfig("SolvenorVPN-corp", [&](scm::Config& c) { c.BinaryPathName = ManagerLine() + " --auto-up"; });
  EXPECT_EQ(Tarnvex(Step("_windows-activate")).err, "tarnvex: prepared manager binding differs\n");

  // The approved step accepts that manager and connects again; a pin with a
  // line end is no pin.
  auto approved = Tarnvex(Step("_windows-approved"));
  EXPECT_EQ(approved.status, 0) << approved.err;
  const std::string pin = machine_ + "/corp-state/server-fingerprint.txt";
  std::ofstream(pin) << identity::BundleFingerprint(vpn::testing::Server().bundle) << "\n";
  EXPECT_EQ(Tarnvex(Step("_windows-approved")).err, "tarnvex: approved server pin missing\n");
  ChangeConfig("SolvenorVPN-corp", [&](scm::Config& c) { c.BinaryPathName = ManagerLine() + " --other"; });
  std::ofstream(pin) << identity::BundleFingerprint(vpn::testing::Server().bundle);
  EXPECT_EQ(Tarnvex(Step("_windows-approved")).err, "tarnvex: unexpected installed manager service\n");
}

TEST_F(InstallEdgeTest, RepairRefusesWhatItCannotVouchFor) {
  Installed();
  const std::string services = root_->Path() + "/registry/HKLM/SYSTEM/CurrentControlSet/Services";
  // An engine still in its enrollment kind.
  StopService("SolvenorVPNEngine-corp");
  const scm::Config before = EngineConfig();
  ChangeConfig("SolvenorVPNEngine-corp", [&](scm::Config& c) {
    c.BinaryPathName = EnrollmentLine();
    c.StartType = scm::kStartAutomatic;
  });
  EXPECT_EQ(Tarnvex(Job("repair")).status, 1);
  EXPECT_EQ(JobError("repair"), "unexpected VPN engine registration; refusing automatic repair\n");
  EXPECT_EQ(EngineConfig().BinaryPathName, EnrollmentLine());
  ChangeConfig("SolvenorVPNEngine-corp", [&](scm::Config& c) { c = before; });

  // A manager the service manager still lists without its registry key.
  fs::rename(services + "/SolvenorVPN-corp.json", root_->Path() + "/manager-key");
  EXPECT_EQ(Tarnvex(Job("repair")).status, 1);
  EXPECT_EQ(JobError("repair"),
            "Windows 服务注册表已丢失但 SCM 仍缓存旧服务；请重启 Windows 后再次修复，不要重建身份\n");
  fs::rename(root_->Path() + "/manager-key", services + "/SolvenorVPN-corp.json");

  // With the engine gone and the manager pointing at an untrusted program,
  // the engine registered by the repair is taken back.
  DeleteService("SolvenorVPNEngine-corp");
  ChangeConfig("SolvenorVPN-corp", [&](scm::Config& c) {
    c.BinaryPathName = "\"" + root_->Path() + "/elsewhere/tarnvex.exe\" _windows-service --kind manager --profile corp";
  });
  EXPECT_EQ(Tarnvex(Job("repair")).status, 1);
  EXPECT_EQ(JobError("repair"), "unexpected VPN manager registration; refusing automatic repair\n");
  auto gone = mgr_->OpenService("SolvenorVPNEngine-corp");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().WinCode() == scm::kErrServiceDoesNotExist ||
              gone.error().WinCode() == scm::kErrServiceMarkedForDelete);
}

TEST_F(InstallEdgeTest, RemovalChecksFirstAndRetainsTheProfileUntilTheServicesAreGone) {
  Installed();
  platform::testing::TestAccount other;
  ASSERT_TRUE(other.Ok()) << other.Error();
  const std::string other_sid = platform::SidForUid(other.Uid())->String();
  EXPECT_EQ(Tarnvex(Job("remove", other_sid)).status, 1);
  EXPECT_EQ(JobError("remove"), "installed profile does not match this Owner and fixed service identity\n");

  // An engine registered for another profile stops the removal before
  // anything is stopped.
  const scm::Config engine = EngineConfig();
  ChangeConfig("SolvenorVPNEngine-corp", [&](scm::Config& c) {
    c.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind engine --profile other";
  });
  EXPECT_EQ(Tarnvex(Job("remove")).status, 1);
  EXPECT_EQ(JobError("remove"), "unexpected VPN service command\n");
  EXPECT_EQ(WaitManagerState("down"), "down");
  // Another owner's removal, refused again, leaves the owner their error file.
  EXPECT_EQ(Tarnvex(Job("remove", other_sid)).status, 1);
  EXPECT_EQ(JobError("remove"), "unexpected VPN service command\n");
  const std::string log = install_ + "/install-logs/corp-remove.service.err.log";
  EXPECT_EQ(owner_->Run([&] { return platform::UniqueFd(::open(log.c_str(), O_RDONLY | O_CLOEXEC)).Valid() ? 0 : 1; }), 0);
  EXPECT_NE(other.Run([&] { return platform::UniqueFd(::open(log.c_str(), O_RDONLY | O_CLOEXEC)).Valid() ? 0 : 1; }), 0);
  ChangeConfig("SolvenorVPNEngine-corp", [&](scm::Config& c) { c = engine; });

  // A handle held elsewhere keeps the engine marked for deletion: the
  // profile file stays until a later run finds both services gone.
  auto held = mgr_->OpenService("SolvenorVPNEngine-corp");
  ASSERT_TRUE(held);
  EXPECT_EQ(Tarnvex(Job("remove")).status, 1);
  EXPECT_EQ(JobError("remove"),
            "service deletion is pending; configuration retained, close service inspection tools and retry\n");
  EXPECT_TRUE(fs::exists(install_ + "/corp.json"));
  held->reset();
  auto removed = Tarnvex(Job("remove"));
  EXPECT_EQ(removed.status, 0) << JobError("remove");
  EXPECT_FALSE(fs::exists(install_ + "/corp.json"));
  EXPECT_TRUE(fs::exists(install_ + "/corp-peer.cbor"));
  EXPECT_TRUE(fs::exists(machine_ + "/corp-state/state.json"));
}

}  // namespace
}  // namespace tarnvex::cmd
