// A WireGuard connection installed and edited from the desktop with the
// real engine: the service manager daemon runs in a network namespace of the
// test's own, and the desktop's calls that touch the system run there too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/codec/json.h"
#include "internal/keystore/keystore.h"
#include "internal/netif/artifact.h"
#include "internal/netif/testing.h"
#include "internal/platform/testing.h"
#include "internal/scm/scm.h"
#include "internal/scm/testing.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/vpndesktop/testing/testutil.h"
#include "internal/wgclient/desktop.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/testutil.h"

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netif::testing::InNetns;
using netif::testing::Quiet;
using netif::testing::WaitExit;

constexpr const char* kIp = "/usr/sbin/ip";


// A file that cannot be opened gives an empty string, so this can be used in failure messages
// before the daemon has written anything.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// SetUp builds in order: namespace, root, engine files, daemon, App. A skip or failed assertion
// can end it at any of these steps and TearDown still runs, which is why TearDown tests each piece
// before releasing it.
class WireGuardFromDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
    for (const char* p : {kIp, "/usr/bin/wireguard-go"}) {
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
    }
    // With the test's mark: a killed test's namespace is deleted by the next
    // run (platform::testing::SweepLeftovers).
    ns_ = "tvdw-" + platform::testing::OwnerMark();
    if (!Quiet({kIp, "netns", "add", ns_})) GTEST_SKIP() << "no network namespaces here";
    // A new network namespace starts with its loopback interface down.
    ASSERT_TRUE(Quiet({kIp, "-n", ns_, "link", "set", "lo", "up"}));
    root_ = std::make_unique<platform::testing::TestRoot>();
    ASSERT_TRUE(keystore::PlatformStore::PrepareAccountVault(0, 0));

    // The protected engine and the adapter library beside it.
    const std::string engine = wgclient::EnginePath();
    fs::create_directories(fs::path(engine).parent_path());
    fs::copy_file(TV_TARNVEX_BIN, engine);
    // copy_file carries over the source's mode, so the mode is set explicitly here and for the
    // library below.
    fs::permissions(engine, fs::perms(0755));
    fs::copy_file(std::string(netif::WintunArtifactPath()), wgclient::ShippedWintunPath());
    fs::permissions(wgclient::ShippedWintunPath(), fs::perms(0644));
    // Opens each folder from the engine's up to, but not including, the root, whatever the umask
    // made of them. A parent path is always shorter, so comparing lengths ends the walk: with root
    // /t/r and folder /t/r/a/b, it changes b and a and stops at r.
    for (fs::path p = fs::path(engine).parent_path(); p.string().size() > root_->Path().size(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755));

    daemon_err_ = root_->Path() + "/daemon.err";
    daemon_ = netif::testing::Spawn(
        {kIp, "netns", "exec", ns_, TV_SCM_DAEMON_BIN, "--root", root_->Path(), "--shutdown-timeout-ms", "5000"},
        "/dev/null", daemon_err_);
    // Up to 1000 tries with 10 ms between them, so at least 10 s before giving up. The assertion
    // below connects once more to tell a ready daemon from an exhausted loop, and shows its error
    // output.
    for (int i = 0; i < 1000 && !scm::DaemonConnector(root_->Path()).Connect(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(scm::DaemonConnector(root_->Path()).Connect()) << Slurp(daemon_err_);

    Seams seams;
    // Still performs the real elevation. The count lets the test show that a refused edit never
    // got this far.
    seams.elevate = [this](const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds wait) {
      ++elevations_;
      return RunElevated(program, args, wait);
    };
    auto made = App::newApp(dir_.Settings(), std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    ASSERT_TRUE(app_->SetPassword("alice", "correct horse battery"));
    ASSERT_TRUE(app_->UnlockPassword("alice", "correct horse battery"));
  }

  void TearDown() override {
    // Runs in the namespace and before the daemon is stopped. The result is ignored because the
    // test may have failed before anything was installed.
    if (app_ && !id_.empty()) InNetns(ns_, [&] { (void)app_->elevateWireGuard("remove", id_); });
    if (root_ && daemon_ > 0) scm::testing::ReportFailure(root_->Path(), daemon_);
    // The check matters beyond tidiness: daemon_ starts as -1, and kill with -1 signals every
    // process the caller may signal, which as root is nearly all of them.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      WaitExit(daemon_);
    }
    // Has to come before the reset, which destroys the TestRoot.
    if (root_) scm::testing::KeepRoot(root_->Path());
    root_.reset();
    // Deleted last, once the daemon that ran inside it has exited. The name is set before the
    // namespace is created, so this may also run when creation failed, and the result is ignored.
    if (!ns_.empty()) Quiet({kIp, "netns", "delete", ns_});
  }

  std::string ns_, daemon_err_, id_;
  pid_t daemon_ = -1;
  std::unique_ptr<platform::testing::TestRoot> root_;
  testing::SettingsDir dir_;
  std::unique_ptr<App> app_;
  std::atomic<int> elevations_{0};
};

TEST_F(WireGuardFromDesktop, InstallThenEditRoutes) {
  // The two keys come from separate pairs, as the interface's own private key and another
  // machine's public key would. The test runs no peer at the endpoint; it checks installation and
  // editing, not traffic.
  const std::string text = "[Interface]\nPrivateKey = " + wgclient::testing::NewKeyPair().private_key +
                           "\nAddress = 10.99.0.2/24\n[Peer]\nPublicKey = " +
                           wgclient::testing::NewKeyPair().public_key +
                           "\nEndpoint = 192.168.200.2:51820\nAllowedIPs = 10.77.0.0/24\n";
  auto draft = app_->ImportWireGuardText(text, "office");
  ASSERT_TRUE(draft) << draft.error().Message();
  // Kept as soon as it is known, so TearDown removes the connection even if a later step fails.
  id_ = draft->id;

  Result<void> installed;
  // The result is carried out of the lambda and asserted afterwards, since an ASSERT inside would
  // return from the lambda alone and let the test go on.
  InNetns(ns_, [&] { installed = app_->InstallWireGuard(id_, "Office VPN", true); });
  ASSERT_TRUE(installed) << installed.error().Message() << Slurp(daemon_err_);
  EXPECT_EQ(elevations_, 1);

  // The settings hold the connection; the draft, its secret and the work
  // file are gone.
  auto cfg = readConfig(dir_.Settings());
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->profiles->size(), 1u);
  // The name is the one given to InstallWireGuard; the "office" passed to the import does not
  // appear. The address is the peer's Endpoint.
  EXPECT_EQ(cfg->profiles->at(0), (Profile{"wireguard", id_, "Office VPN", "192.168.200.2:51820", ""}));
  EXPECT_FALSE(wgSecrets().Get(id_));
  EXPECT_FALSE(fs::exists(dir_.Dir() + "/wireguard-install/" + id_ + "/input.json"));
  // The same arguments worked a moment ago. Installing used up the draft, so the id can no longer
  // be installed from it.
  EXPECT_EQ(app_->InstallWireGuard(id_, "Office VPN", true).error().Message(), "请先导入配置并确认保留系统 DNS");
  EXPECT_NE(Slurp(dir_.Activity()).find("\"wireguard-install\""), std::string::npos);

  auto routes = app_->GetWireGuardRoutes(id_);
  ASSERT_TRUE(routes) << routes.error().Message();
  EXPECT_EQ(routes->name, "Office VPN");
  EXPECT_EQ(routes->routes, std::vector<std::string>{"10.77.0.0/24"});

  // A revision from before another edit is refused before any elevation.
  auto stale = app_->SaveWireGuardRoutes(id_, std::string(64, '0'), {"10.78.0.0/24"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "连接配置已变化，请重新打开路由编辑");
  EXPECT_EQ(elevations_, 1);

  Result<void> saved;
  InNetns(ns_, [&] { saved = app_->SaveWireGuardRoutes(id_, routes->revision, {"10.78.0.0/24", "10.79.0.1"}); });
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(elevations_, 2);
  auto after = app_->GetWireGuardRoutes(id_);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->routes, (std::vector<std::string>{"10.78.0.0/24", "10.79.0.1/32"}));
  // A save changes the revision, so an editor still holding the earlier one no longer matches.
  EXPECT_NE(after->revision, routes->revision);
  // The connection's work folder stays, but the edit leaves no file in it.
  EXPECT_TRUE(fs::is_empty(dir_.Dir() + "/wireguard-install/" + id_));
}

}  // namespace
}  // namespace tarnvex::vpndesktop
