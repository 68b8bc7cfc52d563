// Engine component updates against an installed profile on the real service
// manager daemon: the desktop checks and downloads the next engine build
// from a local HTTPS server, and the installed engine, run as the protected
// updater, switches the profile's services to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/accessupdate/testing.h"
#include "internal/codec/json.h"
#include "internal/errors/testing.h"
#include "internal/netif/artifact.h"
#include "internal/platform/testing.h"
#include "internal/release/release.h"
#include "internal/profile/control_pipe.h"
#include "internal/runtimeupgrade/runtime_updater.h"
#include "internal/vpn/service_testing.h"
#include "internal/profile/testutil.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/windowssecurity/process.h"

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using errors::testing::Message;
using vpn::testing::ReadText;

const std::string kPassword = "correct horse battery";

// Replaces the content and sets mode 0644, so that services under other accounts can read the file
// whatever the umask is.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(data.data(), static_cast<std::streamsize>(data.size()));
  o.close();
  fs::permissions(path, fs::perms(0644));
}

// Gives each test one installed profile, corp, with its manager running the old engine, an HTTPS
// server that offers the next one, and an unlocked App between the two.
class RuntimeUpdateE2ETest : public vpn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the services run under their accounts";
    SetUpServices(TV_TARNVEX_BIN, "tarnvex.exe", TV_SCM_DAEMON_BIN);
    // The builds are told apart by their hashes, which is also what the service reports in its
    // status.
    old_sha_ = *release::Digest(exe_);
    next_sha_ = *release::Digest(TV_TARNVEX_NEXT_BIN);
    next_ = ReadText(TV_TARNVEX_NEXT_BIN);
    channel_ = ReadText(TV_TARNVEX_NEXT_CHANNEL);
    ASSERT_FALSE(channel_.empty());
    fs::copy_file(std::string(netif::WintunArtifactPath()), install_ + "/wintun.dll");
    fs::permissions(install_ + "/wintun.dll", fs::perms(0644));

    // The old value is saved before it is replaced. The optional keeps a variable that was unset
    // apart from one that was set to empty text.
    const char* old = ::getenv("XDG_CONFIG_HOME");
    if (old) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_->Path() + "/config").c_str(), 1);

    // The profile as activation leaves it, owned by the desktop's user.
    scm::Config engine;
    // Both services run the same executable, and --kind picks the role. The quotes keep a path
    // with spaces in one piece.
    engine.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind engine --profile corp";
    engine.StartType = scm::kStartManual;
    engine.ServiceStartName = "NT SERVICE\\SolvenorVPNEngine-corp";
    engine.SidType = scm::kSidTypeUnrestricted;
    ASSERT_EQ(Message(mgr_->CreateService("SolvenorVPNEngine-corp", engine)), "ok");
    scm::Config manager;
    manager.BinaryPathName = "\"" + exe_ + "\" _windows-service --kind manager --profile corp";
    manager.StartType = scm::kStartAutomatic;
    ASSERT_EQ(Message(mgr_->CreateService("SolvenorVPN-corp", manager)), "ok");
    // The engine's account is named after its service, so the lookup comes after that service has
    // been created.
    auto engine_sid = mgr_->LookupAccountSid("NT SERVICE\\SolvenorVPNEngine-corp");
    ASSERT_TRUE(engine_sid) << Message(engine_sid);
    auto pin = identity::EncodeBundle(vpn::testing::Server().bundle);
    WriteFile(install_ + "/corp-peer.cbor", std::string(pin->begin(), pin->end()));
    vpn::RuntimeConfig config = vpn::testing::ClientProfile();
    config.key_store = "platform";
    config.state_dir = machine_ + "/corp-state";
    config.peer_bundle = install_ + "/corp-peer.cbor";
    config.windows_engine_sid = *engine_sid;
    // The desktop hands its own user's SID to the updater as --owner-sid, so the profile is given
    // that same owner.
    config.windows_owner_sid = *windowssecurity::CurrentUserSID();
    config.run_uid = config.run_gid = 0;
    // The service command line carries just the profile name; the settings are in this file, so it
    // is written before the manager starts.
    WriteFile(install_ + "/corp.json", *codec::EncodeJSON(config));
    auto service = mgr_->OpenService("SolvenorVPN-corp");
    ASSERT_TRUE(service);
    ASSERT_EQ(Message((*service)->Start()), "ok");
    // Waits for the old hash as a baseline; without it, a later switch to the new hash would prove
    // little.
    ASSERT_TRUE(WaitStatus([&](const vpn::ManagedStatus& s) { return s.RuntimeSHA256 == old_sha_; }));

    // Answers two paths and gives 404 for the rest, so a wrong channel or artifact address fails
    // the download. The handler reads channel_ and next_ through the fixture, which is why they
    // are loaded earlier.
    server_ = std::make_unique<accessupdate::testing::Server>(root_->Path(), [this](const auto& r) {
      accessupdate::testing::Response resp;
      if (r.path == "/updates/access/runtime/windows-amd64-preview.json") {
        resp.body = channel_;
      } else if (r.path == "/updates/access/runtime/runtime-core.exe") {
        resp.body = next_;
      } else {
        resp.status = 404;
      }
      return resp;
    });
    ASSERT_TRUE(server_->Ok());

    Seams seams;
    seams.http_client = [this] { return server_->HTTPClient(); };
    // Counts the request and then really runs the updater. The count lets a test show that a
    // refusal came before elevation.
    seams.runtimeElevate = [this](const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds wait) {
      ++elevations_;
      return RunElevated(program, args, wait);
    };
    auto made = App::newApp(root_->Path() + "/config/SolvenorVPN/settings.json", std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    ASSERT_TRUE(app_->SetPassword("alice", kPassword));
    // The runtime update calls are refused while the App is locked.
    ASSERT_TRUE(app_->UnlockPassword("alice", kPassword));
  }

  void TearDown() override {
    // The App goes first because its seams reach into the server and the fixture; the services are
    // stopped after both.
    app_.reset();
    server_.reset();
    ServiceFixture::TearDown();
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Polls the manager's status until `want` holds (at most 60 s).
  bool WaitStatus(const std::function<bool(const vpn::ManagedStatus&)>& want) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      // Short limits keep one unanswered request from using up the minute. Errors are expected
      // while a service starts or is replaced, so they are just remembered for the failure
      // message.
      auto reply = vpn::ManagedControl(vpn::controlPipeName("corp"), "status", {.connect = 2s, .exchange = 5s});
      if (!reply.error && want(reply.value)) return true;
      last = reply.error ? reply.error->Message() : *codec::EncodeJSON(reply.value);
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "status never reached: " << last;
    return false;
  }

  // Checks, downloads and waits for the download's end.
  void Download() {
    // A fatal assertion leaves only this helper, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto checked = app_->CheckRuntimeUpdate("corp");
    ASSERT_TRUE(checked) << checked.error().Message();
    ASSERT_EQ(checked->state, "available");
    ASSERT_EQ(Message(app_->DownloadRuntimeUpdate("corp")), "ok");
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (app_->GetRuntimeUpdate("corp")->state == "downloading" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    const RuntimeUpdate view = *app_->GetRuntimeUpdate("corp");
    // Also catches a download that ran out of time, since its state is then still "downloading".
    ASSERT_EQ(view.state, "ready") << view.error;
    EXPECT_EQ(view.done, static_cast<std::int64_t>(next_.size()));
  }

  std::string old_sha_, next_sha_, next_, channel_;
  std::optional<std::string> old_config_;
  std::unique_ptr<accessupdate::testing::Server> server_;
  std::unique_ptr<App> app_;
  std::atomic<int> elevations_{0};
};

TEST_F(RuntimeUpdateE2ETest, NextEngineInstalledThroughTheProtectedUpdater) {
  ASSERT_NO_FATAL_FAILURE(Download());
  auto installed = app_->InstallRuntimeUpdate("corp");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(elevations_, 1);
  EXPECT_EQ(installed->state, "current");
  ASSERT_TRUE(installed->receipt);
  EXPECT_EQ(installed->receipt->State, "committed");
  // The sequence comes from the channel document of the next build and returns below in the
  // service's status and in the file name.
  EXPECT_EQ(installed->receipt->Sequence, 18u);
  EXPECT_EQ(installed->receipt->BinarySHA256, next_sha_);
  EXPECT_EQ(installed->current, installed->version);

  // The manager runs the next build from the profile's runtime folder.
  auto status = vpn::ManagedControl(vpn::controlPipeName("corp"), "status");
  ASSERT_FALSE(status.error) << status.error->Message();
  EXPECT_EQ(status.value.RuntimeSHA256, next_sha_);
  EXPECT_EQ(status.value.RuntimeSequence, 18u);
  auto registered = (*mgr_->OpenService("SolvenorVPN-corp"))->QueryConfig();
  ASSERT_TRUE(registered);
  // The new build has its own file, named after sequence 18 in the profile's runtime folder, and
  // the service registration was changed to point to it.
  EXPECT_EQ(registered->BinaryPathName,
            "\"" + install_ + "/runtime-corp/runtime-18.exe\" _windows-service --kind manager --profile corp");

  // A new check finds the running engine current.
  auto again = app_->CheckRuntimeUpdate("corp");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->state, "current");
}

TEST_F(RuntimeUpdateE2ETest, UpdaterNotOwnedByRootIsBlockedWithoutElevation) {
  ASSERT_NO_FATAL_FAILURE(Download());
  // Changed only after the download, which does not need the updater, so the refusal can come from
  // the install step alone.
  ASSERT_EQ(::chown(exe_.c_str(), 65534, 65534), 0);
  auto refused = app_->InstallRuntimeUpdate("corp");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            vpn::ErrProtectedUpdater().Message() + "：系统服务注册缺失、不可读取或与此连接不符");
  const RuntimeUpdate view = *app_->GetRuntimeUpdate("corp");
  // An error that matches ErrProtectedUpdater gives "blocked"; other failures of the install give
  // "error".
  EXPECT_EQ(view.state, "blocked");
  EXPECT_FALSE(view.receipt);
  // Resolving the updater comes before elevation, so a refusal there leaves the count at zero and
  // no runtime folder behind.
  EXPECT_EQ(elevations_, 0);
  EXPECT_FALSE(fs::exists(install_ + "/runtime-corp"));
  auto status = vpn::ManagedControl(vpn::controlPipeName("corp"), "status");
  ASSERT_FALSE(status.error) << status.error->Message();
  // The refusal does not disturb the connection: its manager still answers and runs the old
  // engine.
  EXPECT_EQ(status.value.RuntimeSHA256, old_sha_);
}

}  // namespace
}  // namespace tarnvex::vpndesktop
