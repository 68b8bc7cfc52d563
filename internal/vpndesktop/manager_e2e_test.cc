// The connection operations against a real profile manager: the manager of an
// installed profile served in-process in a private platform root, reached
// over its real control pipe through the App's default seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/codec/json.h"
#include "internal/identity/bundle.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/fake.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/profile/testutil.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/managers.h"

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  fs::permissions(path, fs::perms(0644));
}

class ManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the manager runs as LocalSystem";
    root_ = std::make_unique<platform::testing::TestRoot>();
    const std::string install = *vpn::windowsInstallationDirectory();
    fs::create_directories(install);
    fs::create_directories(*vpn::WindowsProfileDirectory());
    for (const std::string& d : {platform::ProgramFiles(), install}) fs::permissions(d, fs::perms(0755));
    auto account = platform::AllocateVirtualAccount("SolvenorVPNEngine-corp");
    ASSERT_TRUE(account) << account.error().Message();
    path_ = install + "/corp.json";
    auto pin = identity::EncodeBundle(vpn::testing::Server().bundle);
    ASSERT_TRUE(pin);
    WriteFile(install + "/corp-peer.cbor", std::string(pin->begin(), pin->end()));
    vpn::RuntimeConfig config = vpn::testing::ClientProfile();
    config.key_store = "platform";
    config.state_dir = *vpn::WindowsProfileDirectory() + "/corp-state";
    config.peer_bundle = install + "/corp-peer.cbor";
    config.windows_engine_sid = account->sid.String();
    config.windows_owner_sid = platform::MachineDomainSid().String() + "-1000";
    config.run_uid = config.run_gid = 0;
    WriteFile(path_, *codec::EncodeJSON(config));
    served_ = std::async(std::launch::async, [this] {
      return vpn::ManagedServe(stop_.get_token(), path_, vpn::controlPipeName("corp"), false, nullptr);
    });
    Seams seams;
    seams.services = &scm_;
    // The real control pipe and settings requests (the defaults), and the
    // real listing of the installation folder.
    seams.installedProfiles = installedProfiles;
    t_ = std::make_unique<testing::UnlockedApp>(std::move(seams));
  }

  void TearDown() override { Stop(); }

  void Stop() {
    if (!served_.valid()) return;
    stop_.request_stop();
    served_.wait();
    served_ = {};
  }

  // The one row, once the manager answers.
  codec::JSONValue Row() {
    for (int tries = 0; tries < 400; ++tries) {
      auto list = codec::JSONValue::Parse(t_->Do("Connections"));
      if (list && list->AsArray() && list->AsArray()->size() == 1) {
        auto row = (*list->AsArray())[0];
        if (*row["available"].AsBool()) return row;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the manager never answered";
    return {};
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string path_;
  std::stop_source stop_;
  std::future<Result<void>> served_;
  scm::FakeScm scm_;
  std::unique_ptr<testing::UnlockedApp> t_;
};

TEST_F(ManagerE2E, ListConnectAndCheck) {
  // The installed profile is listed from the installation folder and asked
  // over its pipe.
  auto row = Row();
  EXPECT_EQ(*row["profile"]["id"].AsString(), "corp");
  EXPECT_EQ(*row["installed"].AsBool(), true);
  EXPECT_EQ(*row["status"]["state"].AsString(), "down");
  EXPECT_EQ(*row["status"]["peer_ip"].AsString(), "172.16.0.1");
  EXPECT_TRUE(row["policy_status"].AsObject());
  // get-config answered: the installed allocation and its stage.
  EXPECT_EQ(*row["policy_status"]["stage"].AsString(), "installed-disconnected");
  EXPECT_EQ(*row["network_policy"]["revision"].AsNumberText(), "5");

  // Without an engine service the manager refuses "up" with its reason: the
  // App passes it on and records the failed request.
  const std::string up = t_->Do("ChangeConnection", R"(["corp","up"])");
  EXPECT_TRUE(up.starts_with("error: ")) << up;
  auto events = t_->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "connection-up/corp/failed"), events.end());

  EXPECT_NE(t_->Do("CheckConnection", R"(["corp"])").find(R"("state":"healthy")"), std::string::npos);
  // The manager gone: the approved profile is there, its services are not.
  Stop();
  const std::string check = t_->Do("CheckConnection", R"(["corp"])");
  EXPECT_NE(check.find(R"("state":"repairable")"), std::string::npos) << check;
  EXPECT_NE(check.find("；服务注册缺失：SolvenorVPN-corp；服务注册缺失：SolvenorVPNEngine-corp"), std::string::npos)
      << check;
}

}  // namespace
}  // namespace tarnvex::vpndesktop
