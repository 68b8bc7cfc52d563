// Engine upgrades of an installed profile on the real service manager
// daemon: the installed engine stages the next build, the next build
// switches both services to itself, and a blocked image or a killed
// upgrade process leaves the state the upgrade record tells.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "cmd/tarnvex/install_testing.h"
#include "internal/codec/json.h"
#include "internal/errors/testing.h"
#include "internal/netif/artifact.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/release/release.h"
#include "internal/scm/cmdline.h"
#include "internal/scm/testing.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/profile/control_pipe.h"
#include "internal/vpn/install_repair.h"
#include "internal/profile/installed_profile.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"
#include "internal/profile/testutil.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using errors::testing::Message;
using vpn::testing::ReadText;

struct Ran {
  int rc = -1;
  std::string out, err;
};

// Runs a program to its end with its two output streams kept.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& scratch) {
  const std::string out = scratch + "/stdout", err = scratch + "/stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadText(out), ReadText(err)};
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(data.data(), static_cast<std::streamsize>(data.size()));
  o.close();
  fs::permissions(path, fs::perms(0644));
}

// A profile installed the way an owner's installation does it: the
// bootstrap makes the engine's identity, a version-2 offer carrying the
// signed allocation for that identity is imported, and the activation
// registers the engine and the manager and starts the manager.
class RuntimeUpgradeE2ETest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    next_ = TV_TARNVEX_NEXT_BIN;
    channel_ = TV_TARNVEX_NEXT_CHANNEL;
    old_sha_ = *release::Digest(exe_);
    next_sha_ = *release::Digest(next_);
    scratch_ = root_->Path() + "/scratch";
    fs::create_directories(scratch_);
    fs::copy_file(std::string(netif::WintunArtifactPath()), install_ + "/wintun.dll");
    fs::permissions(install_ + "/wintun.dll", fs::perms(0644));
    owner_sid_ = Owner();

    const ProgramExit boot = Tarnvex({"_windows-bootstrap", "--profile", "corp", "--owner-sid", owner_sid_});
    ASSERT_EQ(boot.status, 0) << boot.err;
    const vpn::EnrollmentRequest request = StateRequest();
    vpn::ConnectionOffer offer = Offer(request);
    offer.schema = std::string(vpn::kOfferSchemaV2);
    vpn::NetworkAccess access = vpn::testing::UnsignedAccess();
    access.client_fingerprint = identity::BundleFingerprint(request.client);
    ASSERT_EQ(Message(access.Sign(vpn::testing::Server().bundle, vpn::testing::Server().secrets)), "ok");
    offer.network_access = access;
    ASSERT_EQ(Message(identity::SignRecord(offer, vpn::kOfferDomainV2, vpn::testing::Server().bundle,
                                           vpn::testing::Server().secrets)),
              "ok");
    const std::string state = machine_ + "/corp-state";
    ASSERT_EQ(Message(platform::WriteFileAtomic(state + "/connection.solvenor.json", *codec::EncodeJSON(offer))),
              "ok");
    const std::string server_fp = identity::BundleFingerprint(vpn::testing::Server().bundle);
    const ProgramExit imported = Tarnvex(
        {"_windows-import-offer", "--profile", "corp", "--owner-sid", owner_sid_, "--server-fingerprint", server_fp});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const ProgramExit activated = Tarnvex({"_windows-activate", "--profile", "corp"});
    ASSERT_EQ(activated.status, 0) << activated.err;
    ASSERT_TRUE(WaitStatus([&](const vpn::ManagedStatus& s) { return s.RuntimeSHA256 == old_sha_; }));
    before_ = Registrations();
  }

  // Polls the manager's status until `want` holds (at most 60 s).
  bool WaitStatus(const std::function<bool(const vpn::ManagedStatus&)>& want) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      auto reply = vpn::ManagedControl(vpn::controlPipeName("corp"), "status", {.connect = 2s, .exchange = 5s});
      if (!reply.error && want(reply.value)) return true;
      last = reply.error ? reply.error->Message() : *codec::EncodeJSON(reply.value);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status never reached: " << last;
    return false;
  }

  std::map<std::string, scm::Config> Registrations() {
    std::map<std::string, scm::Config> out;
    for (const char* name : {"SolvenorVPN-corp", "SolvenorVPNEngine-corp"}) {
      auto svc = mgr_->OpenService(name);
      EXPECT_TRUE(svc) << Message(svc);
      if (!svc) continue;
      auto c = (*svc)->QueryConfig();
      EXPECT_TRUE(c) << Message(c);
      if (c) out[name] = *c;
    }
    return out;
  }

  // Every registration names an executable that exists.
  void ExpectRegisteredExecutablesExist() {
    for (const auto& [name, c] : Registrations()) {
      auto args = scm::SplitCommandLine(c.BinaryPathName);
      ASSERT_TRUE(args && !args->empty()) << c.BinaryPathName;
      EXPECT_TRUE(fs::is_regular_file((*args)[0])) << name << ": " << c.BinaryPathName;
    }
  }

  std::string RuntimeDir() const { return install_ + "/runtime-corp"; }

  vpn::RuntimeUpgradeReceipt Receipt(const std::string& line) {
    vpn::RuntimeUpgradeReceipt r;
    EXPECT_EQ(Message(codec::DecodeJSON(line, r)), "ok") << line;
    EXPECT_TRUE(line.ends_with("\n") && line.find('\n') == line.size() - 1) << line;
    return r;
  }

  std::vector<std::string> UpgradeArgs(const std::string& program, const std::string& word) const {
    return {program, word, "--profile", "corp", "--owner-sid", owner_sid_, "--release", channel_, "--binary", next_};
  }

  Ran Stage() { return RunProgram(UpgradeArgs(exe_, "runtime-stage"), scratch_); }
  // The administrator's direct run of the candidate.
  Ran Upgrade() { return RunProgram(UpgradeArgs(next_, "runtime-upgrade"), scratch_); }

  std::string next_, channel_, old_sha_, next_sha_, scratch_, owner_sid_;
  std::map<std::string, scm::Config> before_;
};

TEST_F(RuntimeUpgradeE2ETest, StagedNextBuildIsCommittedOnBothServices) {
  const Ran ran = Stage();
  ASSERT_EQ(ran.rc, 0) << ran.err << ran.out;
  const vpn::RuntimeUpgradeReceipt r = Receipt(ran.out);
  EXPECT_EQ(r.State, "committed");
  EXPECT_EQ(r.Sequence, 18u);
  EXPECT_EQ(r.BinarySHA256, next_sha_);
  EXPECT_FALSE(r.WasConnected);

  const std::string target = RuntimeDir() + "/runtime-18.exe";
  auto now = Registrations();
  EXPECT_EQ(now["SolvenorVPN-corp"].BinaryPathName,
            "\"" + target + "\" _windows-service --kind manager --profile corp");
  EXPECT_EQ(now["SolvenorVPNEngine-corp"].BinaryPathName,
            "\"" + target + "\" _windows-service --kind engine --profile corp");
  // Only the command lines changed.
  for (auto& [name, c] : now) {
    c.BinaryPathName = before_[name].BinaryPathName;
    EXPECT_EQ(c, before_[name]) << name;
  }
  EXPECT_TRUE(WaitStatus([&](const vpn::ManagedStatus& s) {
    return s.RuntimeSHA256 == next_sha_ && s.RuntimeSequence == 18 && s.State == "down";
  }));
  EXPECT_EQ(*release::Digest(target), next_sha_);
  EXPECT_EQ(*release::Digest(RuntimeDir() + "/wintun.dll"), netif::WintunArtifactDigest());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(RuntimeDir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"registration-backup.json", "runtime-18.exe", "upgrade.json",
                                            "wintun.dll"}));
  EXPECT_EQ(ReadText(RuntimeDir() + "/upgrade.json"), ran.out);
  // The engine's account may run the new executable; nobody else may change it.
  EXPECT_EQ(Message(windowssecurity::TrustedSystemPath(target)), "ok");

  // The same release again is a replay.
  const Ran again = Upgrade();
  EXPECT_EQ(again.rc, 1);
  EXPECT_NE(again.err.find("tarnvex: runtime release rollback or replay refused"), std::string::npos) << again.err;
  EXPECT_EQ(Receipt(again.out).State, "");
}

TEST_F(RuntimeUpgradeE2ETest, BlockedImageRollsBackToTheSavedRegistrations) {
  fs::create_directories(root_->Path() + "/policy");
  WriteFile(root_->Path() + "/policy/blocked-sha256", next_sha_ + "\n");
  const Ran ran = Stage();
  EXPECT_EQ(ran.rc, 1);
  EXPECT_NE(ran.err.find("tarnvex: protected runtime update failed: exit status 1: "), std::string::npos) << ran.err;
  const vpn::RuntimeUpgradeReceipt r = Receipt(ran.out);
  EXPECT_EQ(r.State, "rolled-back");
  EXPECT_EQ(r.BinarySHA256, next_sha_);
  EXPECT_EQ(Registrations(), before_);
  EXPECT_TRUE(WaitStatus([&](const vpn::ManagedStatus& s) { return s.RuntimeSHA256 == old_sha_; }));
  vpn::RuntimeUpgradeReceipt record;
  ASSERT_EQ(Message(codec::DecodeJSON(ReadText(RuntimeDir() + "/upgrade.json"), record)), "ok");
  EXPECT_EQ(record.State, "rolled-back");
  EXPECT_FALSE(record.Error.empty());
  ExpectRegisteredExecutablesExist();

  // Once the image is allowed, the same signed release may be tried again.
  fs::remove(root_->Path() + "/policy/blocked-sha256");
  const Ran retry = Stage();
  EXPECT_EQ(retry.rc, 0) << retry.err;
  EXPECT_EQ(Receipt(retry.out).State, "committed");
}

TEST_F(RuntimeUpgradeE2ETest, RefusalsLeaveServicesAndRecordAlone) {
  // A copy of the installed engine elsewhere is not the protected updater.
  const std::string copy = scratch_ + "/tarnvex.exe";
  fs::copy_file(exe_, copy);
  Ran ran = RunProgram(UpgradeArgs(copy, "runtime-stage"), scratch_);
  EXPECT_EQ(ran.rc, 1);
  EXPECT_NE(ran.err.find("tarnvex: staging must use the installed protected updater"), std::string::npos) << ran.err;
  EXPECT_EQ(Receipt(ran.out).State, "");
  // The installed engine is not the signed candidate.
  ran = RunProgram(UpgradeArgs(exe_, "runtime-upgrade"), scratch_);
  EXPECT_NE(ran.err.find("tarnvex: elevated updater does not match signed runtime"), std::string::npos) << ran.err;
  // Another owner.
  std::vector<std::string> args = UpgradeArgs(exe_, "runtime-stage");
  args[5] = platform::MachineDomainSid().String() + "-999999";
  ran = RunProgram(args, scratch_);
  EXPECT_NE(ran.err.find("tarnvex: runtime upgrade Owner differs from installed profile"), std::string::npos)
      << ran.err;
  // Missing flags: no receipt at all.
  ran = RunProgram({exe_, "runtime-stage", "--profile", "corp", "--binary", next_}, scratch_);
  EXPECT_EQ(ran.rc, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("tarnvex: runtime-upgrade requires profile, release and binary"), std::string::npos);

  EXPECT_EQ(Registrations(), before_);
  EXPECT_FALSE(fs::exists(RuntimeDir() + "/upgrade.json"));
}

// What the upgrade acts on: the installed registrations only.
TEST_F(RuntimeUpgradeE2ETest, PlatformRefusesRegistrationsItDidNotInstall) {
  const vpn::RuntimeUpgradeOptions options{.Profile = "corp", .OwnerSID = owner_sid_};
  auto installed = vpn::runtimePlatform(options);
  ASSERT_TRUE(installed) << Message(installed);
  EXPECT_EQ(installed->updater, exe_);
  EXPECT_EQ(installed->dir, RuntimeDir());

  const std::string engine = "SolvenorVPNEngine-corp", manager = "SolvenorVPN-corp";
  const std::string quoted = "\"" + exe_ + "\" _windows-service --kind ";
  const std::string open = scratch_ + "/open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  fs::copy_file(exe_, open + "/tarnvex.exe");
  const std::string untrusted = Message(windowssecurity::TrustedSystemPath(open + "/tarnvex.exe"));
  ASSERT_NE(untrusted, "ok");
  struct Case {
    const char* name;
    std::string service;
    std::function<void(scm::Config&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"engine left in the bootstrap kind", engine,
       [&](scm::Config& c) { c.BinaryPathName = quoted + "bootstrap --profile corp"; }, "unexpected VPN service command"},
      {"engine left in the enrollment kind", engine,
       [&](scm::Config& c) { c.BinaryPathName = quoted + "enrollment --profile corp"; },
       "unexpected VPN service command"},
      {"engine carrying auto-up", engine,
       [&](scm::Config& c) { c.BinaryPathName = quoted + "engine --profile corp --auto-up"; },
       "unexpected VPN service command"},
      {"engine without an executable", engine,
       [](scm::Config& c) { c.BinaryPathName = "\" _windows-service --kind engine --profile corp"; },
       "unexpected VPN service command"},
      {"engine started automatically", engine, [](scm::Config& c) { c.StartType = scm::kStartAutomatic; },
       "unexpected engine account/start type"},
      {"engine as LocalSystem", engine, [](scm::Config& c) { c.ServiceStartName = "LocalSystem"; },
       "unexpected engine account/start type"},
      {"manager under its own virtual account", manager,
       [&](scm::Config& c) { c.ServiceStartName = "NT SERVICE\\" + manager; }, "unexpected manager account"},
      {"manager with words after auto-up", manager,
       [&](scm::Config& c) { c.BinaryPathName = quoted + "manager --profile corp --auto-up --verbose"; },
       "unexpected VPN service command"},
      {"manager of another profile", manager,
       [&](scm::Config& c) { c.BinaryPathName = quoted + "manager --profile corp2"; }, "unexpected VPN service command"},
      {"manager unquoted", manager,
       [&](scm::Config& c) { c.BinaryPathName = exe_ + " _windows-service --kind manager --profile corp"; },
       "unexpected VPN service command"},
      {"manager run from a folder anyone may change", manager,
       [&](scm::Config& c) {
         c.BinaryPathName = "\"" + open + "/tarnvex.exe\" _windows-service --kind manager --profile corp";
       },
       untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = mgr_->OpenService(c.service);
    ASSERT_TRUE(svc) << Message(svc);
    scm::Config changed = before_[c.service];
    c.change(changed);
    ASSERT_EQ(Message((*svc)->ChangeConfig(changed)), "ok");
    EXPECT_EQ(Message(vpn::runtimePlatform(options)), c.want);
    ASSERT_EQ(Message((*svc)->ChangeConfig(before_[c.service])), "ok");
  }
  EXPECT_EQ(Registrations(), before_);
}

// The first snapshot copies the adapter library, a later one only checks
// its copy; a restore for a profile that stays down drops the manager's
// " --auto-up".
TEST_F(RuntimeUpgradeE2ETest, SnapshotAndRestoreOnTheInstalledServices) {
  const std::string manager = "SolvenorVPN-corp";
  scm::Config auto_up = before_[manager];
  auto_up.BinaryPathName += " --auto-up";
  {
    auto svc = mgr_->OpenService(manager);
    ASSERT_TRUE(svc) << Message(svc);
    ASSERT_EQ(Message((*svc)->ChangeConfig(auto_up)), "ok");
  }
  auto p = vpn::runtimePlatform({.Profile = "corp", .OwnerSID = owner_sid_});
  ASSERT_TRUE(p) << Message(p);
  ASSERT_EQ(Message(p->snapshot("")), "ok");
  const std::string copy = RuntimeDir() + "/wintun.dll";
  EXPECT_EQ(*release::Digest(copy), netif::WintunArtifactDigest());
  const std::string backup = ReadText(RuntimeDir() + "/registration-backup.json");
  EXPECT_TRUE(backup.starts_with("{\"SolvenorVPN-corp\":{\"ServiceType\":")) << backup;
  EXPECT_NE(backup.find(",\"SolvenorVPNEngine-corp\":{"), std::string::npos) << backup;
  EXPECT_NE(backup.find(" --profile corp --auto-up\""), std::string::npos) << backup;
  EXPECT_TRUE(backup.ends_with("}}\n")) << backup;

  WriteFile(copy, "another library");
  EXPECT_EQ(Message(p->snapshot("")), "existing runtime Wintun digest mismatch");
  EXPECT_EQ(ReadText(copy), "another library");

  ASSERT_EQ(Message(p->stop()), "ok");
  for (const auto& [name, c] : Registrations()) {
    auto svc = mgr_->OpenService(name);
    EXPECT_EQ((*svc)->QueryStatus()->state, scm::State::kStopped) << name;
  }
  ASSERT_EQ(Message(p->restore(false)), "ok");
  EXPECT_EQ(Registrations(), before_);
  EXPECT_TRUE(WaitStatus([&](const vpn::ManagedStatus& s) { return s.RuntimeSHA256 == old_sha_ && s.State == "down"; }));
}

// ---- kill -9 of the upgrade process at each step ----------------------------

struct KillStep {
  const char* name;
  const char* op;    // the platform operation the process is killed at
  bool after;        // killed after the operation instead of before it
  bool blocked;      // the candidate's image is blocked (the rollback path)
  const char* left;  // the record's state afterwards ("" when none was written)
};

class RuntimeUpgradeKillTest : public RuntimeUpgradeE2ETest, public ::testing::WithParamInterface<KillStep> {};

TEST_P(RuntimeUpgradeKillTest, KilledUpgradeLeavesTheRecordedState) {
  const KillStep step = GetParam();
  if (step.blocked) {
    fs::create_directories(root_->Path() + "/policy");
    WriteFile(root_->Path() + "/policy/blocked-sha256", next_sha_ + "\n");
  }
  // The upgrade process: the transaction on the real services, stopping
  // itself at the chosen step.
  const vpn::RuntimeUpgradeOptions options{
      .Profile = "corp", .OwnerSID = owner_sid_, .Release = channel_, .Binary = next_};
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto platform_of = [&](const vpn::RuntimeUpgradeOptions& o) -> Result<vpn::runtimeUpgradePlatform> {
      vpn::runtimeUpgradePlatform p = TV_TRY(vpn::runtimePlatform(o));
      auto pause = [&](const char* op, bool after) {
        if (std::string_view(op) == step.op && after == step.after) ::raise(SIGSTOP);
      };
      auto wrap = [&](auto& fn, const char* op) {
        fn = [fn, op, pause](auto&&... a) {
          pause(op, false);
          auto r = fn(a...);
          pause(op, true);
          return r;
        };
      };
      wrap(p.snapshot, "snapshot");
      wrap(p.stop, "stop");
      wrap(p.activate, "activate");
      wrap(p.restore, "restore");
      return p;
    };
    Result<void> result;
    vpn::upgradeRuntimeWith({}, options, platform_of, next_, &result);
    ::_exit(3);  // never reached: the test kills the process at its step
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the upgrade ended before its step: " << status;
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  ExpectRegisteredExecutablesExist();
  vpn::RuntimeUpgradeReceipt record;
  if (std::string_view(step.left).empty()) {
    EXPECT_FALSE(fs::exists(RuntimeDir() + "/upgrade.json"));
  } else {
    ASSERT_EQ(Message(codec::DecodeJSON(ReadText(RuntimeDir() + "/upgrade.json"), record)), "ok");
    EXPECT_EQ(record.State, step.left);
  }

  // The dead process's lock blocks the next run until an administrator
  // removes it; the record is not touched meanwhile.
  const std::string record_text = ReadText(RuntimeDir() + "/upgrade.json");
  Ran next = Upgrade();
  EXPECT_EQ(next.rc, 1);
  EXPECT_NE(next.err.find("tarnvex: runtime upgrade locked; inspect previous transaction before replay"),
            std::string::npos)
      << next.err;
  EXPECT_EQ(ReadText(RuntimeDir() + "/upgrade.json"), record_text);
  ASSERT_TRUE(fs::remove(RuntimeDir() + "/upgrade.lock"));

  if (step.blocked) fs::remove(root_->Path() + "/policy/blocked-sha256");
  if (std::string_view(step.left).empty()) {
    next = Upgrade();
    // Nothing had changed: the next run completes the upgrade.
    EXPECT_EQ(next.rc, 0) << next.err;
    EXPECT_EQ(Receipt(next.out).State, "committed");
  } else {
    for (const bool review : {false, true}) {
      std::vector<std::string> args = UpgradeArgs(next_, "runtime-upgrade");
      if (review) args.push_back("--review-restored");
      next = RunProgram(args, scratch_);
      EXPECT_EQ(next.rc, 1);
      EXPECT_NE(next.err.find("tarnvex: previous runtime upgrade requires recovery review"), std::string::npos)
          << next.err;
    }
    EXPECT_EQ(ReadText(RuntimeDir() + "/upgrade.json"), record_text);
  }
  ExpectRegisteredExecutablesExist();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RuntimeUpgradeKillTest,
    ::testing::Values(KillStep{"BeforeSnapshot", "snapshot", false, false, ""},
                      KillStep{"AfterSnapshot", "snapshot", true, false, ""},
                      KillStep{"BeforeStop", "stop", false, false, "prepared"},
                      KillStep{"AfterStop", "stop", true, false, "prepared"},
                      KillStep{"BeforeActivate", "activate", false, false, "activating"},
                      KillStep{"AfterActivate", "activate", true, false, "activating"},
                      KillStep{"BeforeRestore", "restore", false, true, "activating"},
                      KillStep{"AfterRestore", "restore", true, true, "activating"}),
    [](const ::testing::TestParamInfo<KillStep>& info) { return std::string(info.param.name); });

// ---- The kill sweep of the upgrade -------------------------------------------

// The upgrade run as the product runs it (the installed engine's
// runtime-stage, which starts the staged candidate) under the ptrace
// follower, which kills the process making the K-th change under the
// platform root: the staging process, the candidate, or a service the
// candidate starts. A dead upgrade's lock and a record it left in
// "prepared" or "activating" block later upgrades until an administrator
// has looked at the services and removed them; that is the recovery
// expected here. After the kill at K:
//   - the profile stays usable: both registrations pass the installation's
//     own service checks and name a complete engine (the installed one or
//     the signed new one), the manager runs or can be started and answers
//     in the state it had (down);
//   - the next upgrade commits, or is refused with exactly one of the two
//     texts that ask for the administrator, who then removes the lock or
//     the record; the upgrade after that commits;
//   - no staging folder, temporary or lock is left beside the upgrade's own
//     files, nor a temporary in the accounts' pipe folders and vaults,
//     and the profile's removal removes it.
// TVX_KILL_SWEEP=all (scripts/kill-sweep.sh) tries every K; otherwise every
// `stride`-th and the first, middle and last.
class RuntimeUpgradeKillSweepTest : public RuntimeUpgradeE2ETest {
 protected:
  void SetUp() override {
    platform::testing::NoLeakCheckInFollowedPrograms();
    RuntimeUpgradeE2ETest::SetUp();
  }

  void Restart() {
    RuntimeUpgradeE2ETest::TearDown();
    RuntimeUpgradeE2ETest::SetUp();
  }

  std::vector<std::string> StageArgs() const {
    return {"runtime-stage", "--profile", "corp", "--owner-sid", owner_sid_, "--release", channel_, "--binary", next_};
  }

  // The executable a registration names.
  static std::string ExecutableOf(const scm::Config& c) {
    auto args = scm::SplitCommandLine(c.BinaryPathName);
    return args && !args->empty() ? (*args)[0] : std::string();
  }

  // Waits (at most 3 minutes: a candidate's acceptance wait and its
  // rollback) until no staged candidate runs any more; a candidate whose
  // staging process was killed goes on alone.
  std::string WaitNoCandidate() {
    const std::string staged = RuntimeDir() + "/" + std::string(vpn::kStagingPrefix);
    const auto until = std::chrono::steady_clock::now() + 180s;
    for (;;) {
      std::string running;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code lec;
        const std::string exe = fs::read_symlink(e.path() / "exe", lec).string();
        if (!lec && exe.starts_with(staged)) running = pid + " " + exe;
      }
      if (running.empty()) return "";
      if (std::chrono::steady_clock::now() >= until) return "a staged candidate still runs: " + running;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Whether the profile is usable as the kill left it; empty when it is.
  std::string Usable() {
    std::string why;
    for (const char* name : {"SolvenorVPN-corp", "SolvenorVPNEngine-corp"}) {
      auto svc = mgr_->OpenService(name);
      if (!svc) return std::string(" | ") + name + ": " + Message(svc);
      auto c = (*svc)->QueryConfig();
      if (!c) return std::string(" | ") + name + ": " + Message(c);
      const std::string kind = std::string_view(name) == "SolvenorVPN-corp" ? "manager" : "engine";
      if (auto ok = vpn::validateRepairServiceCommand(c->BinaryPathName, "corp", kind); !ok)
        why += " | " + kind + " registration refused: " + Message(ok);
      auto digest = release::Digest(ExecutableOf(*c));
      if (!digest || (*digest != old_sha_ && *digest != next_sha_))
        why += " | " + kind + " runs an incomplete engine: " + c->BinaryPathName;
    }
    if (!why.empty()) return why;
    auto manager = mgr_->OpenService("SolvenorVPN-corp");
    auto st = (*manager)->QueryStatus();
    if (st && st->state == scm::State::kStopped) {
      if (auto started = (*manager)->Start(); !started) return " | the manager does not start: " + Message(started);
    }
    const std::string sha = *release::Digest(ExecutableOf(*(*manager)->QueryConfig()));
    std::string last;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto reply = vpn::ManagedControl(vpn::controlPipeName("corp"), "status", {.connect = 2s, .exchange = 5s});
      if (!reply.error && reply.value.RuntimeSHA256 == sha && reply.value.State == "down") return "";
      last = reply.error ? reply.error->Message() : *codec::EncodeJSON(reply.value);
      std::this_thread::sleep_for(50ms);
    }
    return " | the manager does not answer as it did: " + last;
  }

  // Reruns the upgrade until it commits, doing what its refusals ask of
  // the administrator; empty when it committed.
  std::string RerunToCommit() {
    const std::string lock = RuntimeDir() + "/upgrade.lock", record = RuntimeDir() + "/upgrade.json";
    const std::string locked = "runtime upgrade locked; inspect previous transaction before replay";
    const std::string review = "previous runtime upgrade requires recovery review";
    auto committed = [&](const std::string& text) {
      vpn::RuntimeUpgradeReceipt r;
      return codec::DecodeJSON(text, r, {.allow_unknown = true}) && r.State == "committed" &&
             r.BinarySHA256 == next_sha_;
    };
    std::string why;
    for (int i = 0; i < 4; ++i) {
      // The product's updater stages from the manager's registered
      // executable. When the killed run had already switched the services
      // to the candidate, that refuses the release the manager runs; the
      // administrator then runs the candidate itself.
      const std::string updater = ExecutableOf(Registrations()["SolvenorVPN-corp"]);
      Ran ran = RunProgram(UpgradeArgs(updater, "runtime-stage"), scratch_);
      if (ran.rc == 0 && committed(ran.out)) return "";
      if (updater != exe_ && ran.err.find(locked) == std::string::npos &&
          ran.err.find(review) == std::string::npos) {
        ran = RunProgram(UpgradeArgs(next_, "runtime-upgrade"), scratch_);
        if (ran.rc == 0 && committed(ran.out)) return "";
      }
      // A run killed after its commit: the same release is a replay.
      if (committed(ReadText(record)) &&
          ran.err.find("runtime release rollback or replay refused") != std::string::npos)
        return "";
      const bool is_locked = ran.err.find(locked) != std::string::npos;
      const bool is_review = ran.err.find(review) != std::string::npos;
      why += " | rerun " + std::to_string(i + 1) + ": " + ran.err;
      if (is_locked == is_review) return why;
      if (!fs::remove(is_locked ? lock : record)) return why + " | nothing to remove";
    }
    return why;
  }

  // What a committed upgrade leaves, then the profile's removal.
  std::string CommittedAndRemovable() {
    std::string why;
    const std::string target = RuntimeDir() + "/runtime-18.exe";
    auto now = Registrations();
    if (ExecutableOf(now["SolvenorVPN-corp"]) != target || ExecutableOf(now["SolvenorVPNEngine-corp"]) != target)
      why += " | not switched: " + now["SolvenorVPN-corp"].BinaryPathName;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(RuntimeDir())) {
      const std::string name = e.path().filename().string();
      if (name != "registration-backup.json" && name != "runtime-18.exe" && name != "upgrade.json" &&
          name != "wintun.dll")
        why += " | left " + name;
    }
    for (const auto& left : AccountLeftovers()) why += " | left " + left;
    const ProgramExit removed =
        Tarnvex({"_windows-install", "--action", "remove", "--profile", "corp", "--owner-sid", owner_sid_});
    if (removed.status != 0)
      why += " | removal failed: " + removed.err + ReadText(install_ + "/install-logs/corp-remove.service.err.log");
    for (const char* name : {"SolvenorVPN-corp", "SolvenorVPNEngine-corp"})
      if (mgr_->OpenService(name)) why += std::string(" | ") + name + " still registered";
    if (fs::exists(install_ + "/corp.json")) why += " | corp.json still installed";
    return why;
  }

};

TEST_F(RuntimeUpgradeKillSweepTest, Upgrade) {
  auto counted = RunFollowed(StageArgs(), 0);
  ASSERT_EQ(counted.status, 0) << "the upgrade failed while followed";
  const long steps = counted.steps;
  int tried = 0, recovered = 0;
  for (long k = 1; k <= steps; ++k) {
    if (!SweepKillsAt(k, steps, SweepStride(9))) continue;
    Restart();
    if (HasFatalFailure()) return;
    auto killed = RunFollowed(StageArgs(), k);
    if (!killed.killed) {
      std::cout << "kill-sweep: upgrade step " << k << " not reached this time\n";
      continue;
    }
    std::istringstream log(ReadText(last_follow_log_));
    std::string step;
    for (std::string line; std::getline(log, line);) step = line;
    ++tried;
    std::string why = WaitNoCandidate();
    if (why.empty()) why = Usable();
    if (why.empty()) why = RerunToCommit();
    if (why.empty()) why = CommittedAndRemovable();
    if (why.empty()) {
      ++recovered;
    } else {
      ADD_FAILURE() << "upgrade killed at step " << k << " (" << step << "):" << why;
    }
  }
  std::cout << "kill-sweep: upgrade: " << steps << " steps, " << recovered << " of " << tried
            << " killed runs recovered" << std::endl;
  EXPECT_GT(tried, 0) << "upgrade: the sweep killed at none of its " << steps << " steps";
}

}  // namespace
}  // namespace tarnvex::cmd
