// The engine program run as a registered service by the real service
// manager daemon.
#include <gtest/gtest.h>

#include "internal/errors/testing.h"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/codec/json.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/testing.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/service_testing.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;

using vpn::testing::ReadText;

// Each test registers the installed program with the service manager daemon, lets it run until it
// stops by itself, then judges it by its exit code and the files it left under machine_.
class WindowsServiceTest : public vpn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the service manager's end-to-end tests need root";
    SetUpServices(TV_TARNVEX_BIN, "tarnvex.exe", SCM_DAEMON_BIN);
  }

  // Registers the service of `kind` for profile corp, runs it to its end and
  // returns its exit code.
  std::uint32_t RunToEnd(const std::string& name, const std::string& kind, bool virtual_account,
                         const std::string& extra = "") {
    // The command line is the quoted program path plus arguments, and extra is appended as is, so
    // it must bring its own leading space, as " --auto-up" does.
    scm::Config c;
    c.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind " + kind + " --profile corp" + extra;
    if (virtual_account) c.ServiceStartName = "NT SERVICE\\" + name;
    c.SidType = scm::kSidTypeUnrestricted;
    auto svc = mgr_->CreateService(name, c);
    EXPECT_TRUE(svc) << Message(svc);
    // 99 stands for a run that gave no exit code, apart from the 0 and 1 that the tests expect.
    if (!svc) return 99;
    // This comes before Start because the engine account's log and request are written in this
    // folder.
    if (virtual_account) PrepareStateFolder(name);
    auto started = (*svc)->Start();
    EXPECT_TRUE(started) << Message(started);
    auto st = scm::testing::WaitState(**svc, scm::State::kStopped);
    EXPECT_TRUE(st && st->state == scm::State::kStopped);
    return st ? st->win32_exit_code : 99;
  }

  // The profile's state folder, owned by the engine account.
  void PrepareStateFolder(const std::string& name) {
    auto sid = platform::LookupAccountName("NT SERVICE\\" + name);
    ASSERT_TRUE(sid) << Message(sid);
    // The uid is kept so that tests can compare file owners with it and run code as that account.
    engine_uid_ = *platform::UidForSid(*sid);
    fs::create_directories(machine_ + "/corp-state");
    ASSERT_EQ(::chown((machine_ + "/corp-state").c_str(), engine_uid_, engine_uid_), 0);
  }

  // Stays 0, root's uid, until PrepareStateFolder sets it.
  uid_t engine_uid_ = 0;
};

// Neither run has an installed profile for corp, so both kinds end with 1 and log the same line.
// The manager logs directly in machine_, the engine in its own state folder.
TEST_F(WindowsServiceTest, KindsRunUnderTheirAccountsAndLogTheirEnd) {
  EXPECT_EQ(RunToEnd("SolvenorVPN-corp", "manager", false, " --auto-up"), 1u);
  EXPECT_EQ(ReadText(machine_ + "/corp-manager.log"), "installed path missing or linked\n");

  EXPECT_EQ(RunToEnd("SolvenorVPNEngine-corp", "engine", true), 1u);
  const std::string log = machine_ + "/corp-state/corp-engine.log";
  EXPECT_EQ(ReadText(log), "installed path missing or linked\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Without this check, a uid left at 0 would let a log owned by root pass the next one.
  EXPECT_NE(engine_uid_, 0u);
  EXPECT_EQ(st.st_uid, engine_uid_);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(WindowsServiceTest, BootstrapWritesTheEnrollmentRequestOnce) {
  const std::string name = "SolvenorVPNEngine-corp";
  // The machine's credential vault root, in which each account keeps its own vault.
  const std::string vaults = root_->Path() + "/Credentials";
  fs::create_directories(vaults);
  // Any account may create entries here, but the sticky bit stops it from removing another's.
  // Setting the mode separately keeps the umask from narrowing it.
  fs::permissions(vaults, fs::perms(01777));
  EXPECT_EQ(RunToEnd(name, "bootstrap", true), 0u);
  const std::string state = machine_ + "/corp-state";
  const std::string path = state + "/request.json";
  const std::string request = ReadText(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, engine_uid_);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(request.starts_with("{\n  \"schema\": ")) << request;
  EXPECT_FALSE(request.ends_with("\n"));
  // A request signed by the identity the engine account now keeps there.
  vpn::EnrollmentRequest decoded;
  ASSERT_EQ(Message(codec::DecodeJSON(request, decoded)), "ok");
  const std::string fingerprint = identity::BundleFingerprint(decoded.client);
  EXPECT_EQ(Message(vpn::ParseEnrollmentRequest(request, fingerprint)), "ok");
  // The bundle is read under the engine's uid, since the vault belongs to that account; 0 reports
  // a matching fingerprint.
  EXPECT_EQ(platform::testing::RunAs(engine_uid_, engine_uid_, [&] {
              auto bundle = vpn::PublicLocalBundle(state);
              return bundle && identity::BundleFingerprint(*bundle) == fingerprint ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ReadText(state + "/corp-bootstrap.log"), "");

  // A second run finds the request and leaves it as it was.
  auto svc = mgr_->OpenService(name);
  ASSERT_TRUE(svc);
  // The existing registration is started again, because RunToEnd would try to create the same name
  // twice.
  ASSERT_EQ(Message((*svc)->Start()), "ok");
  auto again = scm::testing::WaitState(**svc, scm::State::kStopped);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->win32_exit_code, 1u);
  // Comparing the whole text shows that the failed run did not replace the request.
  EXPECT_EQ(ReadText(path), request);
  EXPECT_NE(ReadText(state + "/corp-bootstrap.log").find("file exists"), std::string::npos)
      << ReadText(state + "/corp-bootstrap.log");
}

}  // namespace
}  // namespace tarnvex::cmd
