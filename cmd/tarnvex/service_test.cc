// The engine program run as a registered service by the real service
// manager daemon.
#include <gtest/gtest.h>

#include "internal/errors/testing.h"
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/testing.h"
#include "internal/vpn/installed_profile.h"
#include "internal/vpn/service_testing.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;

using vpn::testing::ReadText;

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
    scm::Config c;
    c.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind " + kind + " --profile corp" + extra;
    if (virtual_account) c.ServiceStartName = "NT SERVICE\\" + name;
    c.SidType = scm::kSidTypeUnrestricted;
    auto svc = mgr_->CreateService(name, c);
    EXPECT_TRUE(svc) << Message(svc);
    if (!svc) return 99;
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
    engine_uid_ = *platform::UidForSid(*sid);
    fs::create_directories(machine_ + "/corp-state");
    ASSERT_EQ(::chown((machine_ + "/corp-state").c_str(), engine_uid_, engine_uid_), 0);
  }

  uid_t engine_uid_ = 0;
};

TEST_F(WindowsServiceTest, KindsRunUnderTheirAccountsAndLogTheirEnd) {
  EXPECT_EQ(RunToEnd("SolvenorVPN-corp", "manager", false, " --auto-up"), 1u);
  EXPECT_EQ(ReadText(machine_ + "/corp-manager.log"), "Windows VPN manager is not available in this build\n");

  EXPECT_EQ(RunToEnd("SolvenorVPNEngine-corp", "engine", true), 1u);
  const std::string log = machine_ + "/corp-state/corp-engine.log";
  EXPECT_EQ(ReadText(log), "Windows VPN engine service is not available in this build\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_NE(engine_uid_, 0u);
  EXPECT_EQ(st.st_uid, engine_uid_);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tarnvex::cmd
