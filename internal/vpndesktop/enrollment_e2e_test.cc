// An enrollment made from the desktop with the real engine: the service
// manager daemon, the profile's enrollment service and waiting manager, the
// fixed installer for the elevated actions, a test invitation server and the
// VPN server of the approved offer, all in a network namespace of the test's
// own. The desktop runs as root on behalf of a test account (the owner).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/errors/testing.h"
#include "internal/netif/artifact.h"
#include "internal/netif/netlink.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/scm/testing.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/enrollment/enroll_testing.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/vpn/service_testing.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/elevation/elevated_install.h"
#include "internal/vpndesktop/testing/page.h"
#include "internal/vpndesktop/testing/testutil.h"
#include "internal/webview/testing/session.h"
#include "internal/webview/testing/webdriver.h"
#include "internal/webview/window.h"

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;
using vpn::testing::ReadText;
using vpn::testing::Server;
using namespace std::chrono_literals;

constexpr char kInvitationID[] = "0123456789abcdef0123456789abcdef";
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class EnrollFromDesktop : public vpn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    auto nl = netif::Netlink::Open();
    ASSERT_TRUE(nl) << Message(nl);
    ASSERT_EQ(Message(nl->SetUp(1, true)), "ok");

    SetUpServices(TV_TARNVEX_BIN, "tarnvex.exe", TV_SCM_DAEMON_BIN);
    if (HasFatalFailure()) return;
    fs::copy_file(std::string(netif::WintunArtifactPath()), install_ + "/wintun.dll");
    fs::permissions(install_ + "/wintun.dll", fs::perms(0644));
    // The machine's credential vault root, in which each account keeps its own vault.
    const std::string vaults = root_->Path() + "/Credentials";
    fs::create_directories(vaults);
    fs::permissions(vaults, fs::perms(01777));
    owner_ = std::make_unique<platform::testing::TestAccount>();
    ASSERT_TRUE(owner_->Ok()) << owner_->Error();
    owner_sid_ = platform::SidForUid(owner_->Uid())->String();

    // The administrator's invitation, issued by the server on loopback.
    server_dir_ = root_->Path() + "/server";
    vpn::testing::InstallIdentity(server_dir_, Server());
    server_ = std::make_unique<vpn::testing::RunningServer>(server_dir_);
    invitation_.schema = std::string(vpn::kInvitationSchema);
    invitation_.id = kInvitationID;
    invitation_.token = kToken;
    invitation_.address = server_->listener->Address();
    invitation_.server_fingerprint = vpn::BundleFingerprint(Server().bundle);
    invitation_.certificate = Server().bundle.certificate_der;
    invitation_.expires_at = codec::Time::Now().Add(1h);
    invitation_.server = Server().bundle;
    WriteRecord(vpn::InvitationRecord{invitation_, "issued", {}, {}, codec::Time::Now()});

    // The desktop as shipped beside the engine; every elevation is counted.
    InstallLaunch launch{.desktop_dir = install_, .install_dir = install_, .elevate = RunElevated};
    Seams seams;
    seams.currentUserSID = [sid = owner_sid_] { return Result<std::string>(sid); };
    seams.windowsInstall = [this, launch](std::string_view profile, std::string_view sid,
                                          std::string_view action) -> Result<void> {
      {
        std::lock_guard lock(mu_);
        actions_.push_back(std::string(action));
      }
      return elevatedInstall(launch, profile, sid, action);
    };
    auto made = App::newApp(dir_.Settings(), std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    ASSERT_TRUE(app_->SetPassword("alice", "correct horse battery"));
    ASSERT_TRUE(app_->UnlockPassword("alice", "correct horse battery"));
  }

  void TearDown() override {
    app_.reset();
    server_.reset();
    ServiceFixture::TearDown();
    owner_.reset();
    if (home_ns_ >= 0) {
      EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
      ::close(home_ns_);
    }
  }

  void WriteRecord(const vpn::InvitationRecord& record) {
    ASSERT_EQ(Message(platform::WriteFileAtomic(*server_->service->path(record.invitation.id),
                                                *codec::EncodeJSON(record))),
              "ok");
  }

  std::vector<std::string> Actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }

  // The request the engine's bootstrap keeps in the profile's state folder.
  vpn::EnrollmentRequest StateRequest(const std::string& profile = "corp") {
    vpn::EnrollmentRequest request;
    EXPECT_EQ(Message(codec::DecodeJSON(ReadText(machine_ + "/" + profile + "-state/request.json"), request)), "ok");
    return request;
  }

  // Asks the profile's manager for its status until it reports `want` (at
  // most 30 s); the last state seen.
  std::string WaitManagerState(const std::string& want, const std::string& profile = "corp") {
    std::string last;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto reply = vpn::ManagedControl(vpn::controlPipeName(profile), "status");
      last = reply.error ? reply.error->Message() : reply.value.State;
      if (!reply.error && last == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  int home_ns_ = -1;
  std::unique_ptr<platform::testing::TestAccount> owner_;
  std::string owner_sid_, server_dir_;
  std::unique_ptr<vpn::testing::RunningServer> server_;
  vpn::Invitation invitation_;
  testing::SettingsDir dir_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  std::vector<std::string> actions_;
};

TEST_F(EnrollFromDesktop, JoinResumeApproveAndConnect) {
  // Join: one elevation prepares the profile; the first check finds the
  // claim pending at the server.
  auto joined = app_->JoinInvitedConnection("corp", "Office", " " + invitation_.Code() + "\n");
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->stage, "pending");
  EXPECT_TRUE(joined->prepared);
  EXPECT_TRUE(joined->auto_connect);
  EXPECT_EQ(Actions(), std::vector<std::string>{"prepare"});
  const vpn::EnrollmentRequest request = StateRequest();
  const std::string fingerprint = vpn::BundleFingerprint(request.client);
  EXPECT_EQ(joined->client_fingerprint, fingerprint);
  const std::string folder = dir_.Dir() + "/enrollment/corp";
  const std::string saved_request = ReadText(folder + "/client-request.json");
  EXPECT_EQ(saved_request, *codec::EncodeJSON(request));

  // The enrollment service dies: the check tells the user to resume, and
  // the resume brings back the same identity and request.
  auto engine = mgr_->OpenService("SolvenorVPNEngine-corp");
  ASSERT_TRUE(engine) << Message(engine);
  ASSERT_TRUE(scm::testing::SignalServiceProcess(**engine, SIGKILL)) << "the enrollment service runs no process";
  ASSERT_EQ(scm::testing::WaitState(**engine, scm::State::kStopped)->state, scm::State::kStopped);
  auto lost = app_->RefreshInvitedConnection("corp");
  ASSERT_TRUE(lost) << lost.error().Message();
  EXPECT_EQ(lost->stage, "local-service-unavailable");
  EXPECT_EQ(lost->service_error, vpn::ErrWindowsEnrollmentNotRunning().Message());
  auto resumed = app_->ResumeInvitedConnection("corp");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->stage, "pending");
  EXPECT_EQ(resumed->client_fingerprint, fingerprint);
  EXPECT_EQ(StateRequest().nonce, request.nonce);
  EXPECT_EQ(ReadText(folder + "/client-request.json"), saved_request);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prepare", "resume"}));

  // The operator approves: the check verifies and keeps the offer, and the
  // waiting manager completes the enrollment without a further elevation.
  auto offer = vpn::IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2", request, "10.9.0.1");
  ASSERT_TRUE(offer) << Message(offer);
  WriteRecord(vpn::InvitationRecord{invitation_, "approved", request, *offer, codec::Time::Now()});
  vpn::testing::VpnServer vpn_server(request.client);
  auto approved = app_->RefreshInvitedConnection("corp");
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->stage, "verified-needs-install");
  EXPECT_EQ(approved->address, "203.0.113.10:51820");
  EXPECT_EQ(approved->local_ip, "10.9.0.2");
  EXPECT_EQ(approved->peer_ip, "10.9.0.1");
  EXPECT_TRUE(fs::exists(folder + "/connection.solvenor.json"));

  auto completed = app_->CompletePreparedInvitation("corp");
  ASSERT_TRUE(completed) << completed.error().Message();
  EXPECT_EQ(completed->stage, "installed");
  EXPECT_EQ(WaitManagerState("connected"), "connected");
  // Asked again, the installed profile reports its manager's state.
  auto again = app_->InstallInvitedConnection("corp");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->stage, "connected");
  EXPECT_EQ(Actions().size(), 2u);

  const std::string activity = ReadText(dir_.Activity());
  EXPECT_NE(activity.find("resumed-existing-identity"), std::string::npos);
  EXPECT_NE(activity.find("prepared-auto-connect"), std::string::npos);
}

// An unfinished enrollment removed from the desktop: the elevated removal
// deletes the enrollment service and the waiting manager and keeps the
// identity; joining again prepares the same identity.
TEST_F(EnrollFromDesktop, RemovingAnUnfinishedEnrollmentKeepsItsIdentity) {
  auto joined = app_->JoinInvitedConnection("corp", "Office", invitation_.Code());
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->stage, "pending");
  const std::string fingerprint = joined->client_fingerprint;
  const std::string request_text = ReadText(machine_ + "/corp-state/request.json");

  ASSERT_TRUE(app_->RemoveProfile("corp")) << "removal";
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prepare", "remove"}));
  for (const std::string name : {"SolvenorVPN-corp", "SolvenorVPNEngine-corp"}) {
    auto gone = mgr_->OpenService(name);
    ASSERT_FALSE(gone) << name;
    EXPECT_EQ(gone.error().WinCode(), static_cast<std::uint32_t>(scm::kErrServiceDoesNotExist)) << name;
  }
  EXPECT_EQ(ReadText(machine_ + "/corp-state/request.json"), request_text);
  const std::string activity = ReadText(dir_.Activity());
  EXPECT_NE(activity.find("profile-local-remove"), std::string::npos);

  auto again = app_->JoinInvitedConnection("corp", "Office", invitation_.Code());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->client_fingerprint, fingerprint);
  EXPECT_EQ(again->stage, "pending");
  EXPECT_EQ(Actions(), (std::vector<std::string>{"prepare", "remove", "prepare"}));
  EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");
}

// The same enrollment driven through the page in the real web view: the
// user joins with the invitation, one elevation prepares the profile, the
// page shows the pending request, and once the operator approves, the
// page's own checks complete the enrollment and the connection comes up.
TEST_F(EnrollFromDesktop, PageJoinsAndConnects) {
  if (!webview::AutomationSupported()) GTEST_SKIP() << "a release build has no automation";
  if (!TV_PAGE_IS_FRONTEND) GTEST_SKIP() << "the front end is not built";
  if (::access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (std::string why = webview::testing::EnsureDesktopSession(); !why.empty()) {
    GTEST_SKIP() << "no desktop session: " << why;
  }
  namespace wvt = webview::testing;
  // The page's App: the settings (with the account) of the fixture, its
  // elevations noted in a file.
  app_.reset();
  const std::string actions_file = root_->Path() + "/page-actions";
  const auto page_actions = [&] {
    std::vector<std::string> out;
    std::istringstream in(ReadText(actions_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  wvt::WebDriver driver;
  const std::string failure = driver.Start(TV_PAGE_HOST, {dir_.Settings(), owner_sid_, install_, actions_file});
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string text = testing::kPageText;
  const auto wait = [&](const std::string& script, const std::string& want, int rounds = 1) {
    return testing::PageWait(driver, script, want, rounds);
  };

  // Log in, New connection -> administrator's invitation -> the code: one
  // elevation prepares the profile; the request waits for approval.
  ASSERT_NO_FATAL_FAILURE(testing::JoinThroughPage(driver, "Office", invitation_.Code()));
  const std::string profile = std::string("vpn-") + std::string(kInvitationID).substr(0, 12);
  EXPECT_EQ(page_actions(), std::vector<std::string>{"prepare"});
  const vpn::EnrollmentRequest request = StateRequest(profile);
  const std::string fingerprint = vpn::BundleFingerprint(request.client);
  EXPECT_EQ(wait("return document.body.innerText.includes(" + wvt::JsonString(fingerprint) + ") ? 'yes' : 'no'",
                 "yes"),
            "yes")
      << driver.Eval(text);

  // The operator approves: the page's next check completes the enrollment
  // without a further elevation, and the connection comes up.
  auto offer = vpn::IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2", request, "10.9.0.1");
  ASSERT_TRUE(offer) << Message(offer);
  WriteRecord(vpn::InvitationRecord{invitation_, "approved", request, *offer, codec::Time::Now()});
  vpn::testing::VpnServer vpn_server(request.client);
  EXPECT_EQ(WaitManagerState("connected", profile), "connected") << driver.Eval(text);
  EXPECT_EQ(wait("return document.querySelector('.setup-page') ? 'setup' : 'left'", "left", 2), "left")
      << driver.Eval(text);
  // The connection's page offers to disconnect the running connection.
  EXPECT_EQ(wait("return document.querySelector('[data-act=\"change-connection\"][data-action=\"down\"]') ? "
                 "'yes' : 'no'",
                 "yes", 2),
            "yes")
      << driver.Eval(text);
  EXPECT_EQ(page_actions(), std::vector<std::string>{"prepare"});
  EXPECT_TRUE(fs::exists(dir_.Dir() + "/enrollment/" + profile + "/connection.solvenor.json"));
}

// The elevation prompt that cannot show (no authentication agent), one that
// is dismissed, and one that is answered, through a stand-in that answers
// as pkexec does: the page tells the first two apart, and the third joins.
// The page's message of the first two is photographed into
// TV_DEMO_SCREENS_DIR (default: "screens" in the build's test folder).
TEST_F(EnrollFromDesktop, PageTellsNoAgentFromADeclinedPrompt) {
  if (!webview::AutomationSupported()) GTEST_SKIP() << "a release build has no automation";
  if (!TV_PAGE_IS_FRONTEND) GTEST_SKIP() << "the front end is not built";
  if (::access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (std::string why = webview::testing::EnsureDesktopSession(); !why.empty()) {
    GTEST_SKIP() << "no desktop session: " << why;
  }
  namespace wvt = webview::testing;
  app_.reset();
  const std::string cue = root_->Path() + "/cue", asker = root_->Path() + "/asker";
  std::ofstream(asker) << "#!/bin/sh\n"
                          "case \"$(cat '" << cue << "')\" in\n"
                          "  no-agent) echo 'Error executing command as another user: No authentication agent found.' >&2"
                          "; exit 127 ;;\n"
                          "  dismiss) echo 'Error executing command as another user: Request dismissed' >&2; exit 126 ;;\n"
                          "esac\n"
                          "exec \"$@\"\n";
  fs::permissions(asker, fs::perms(0755));
  const auto answer = [&](const char* how) { std::ofstream(cue, std::ios::trunc) << how << "\n"; };
  answer("no-agent");
  wvt::WebDriver driver;
  const std::string failure =
      driver.Start(TV_PAGE_HOST, {dir_.Settings(), owner_sid_, install_, root_->Path() + "/page-actions", asker});
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string text = testing::kPageText;
  const auto wait = [&](const std::string& script, const std::string& want, int rounds = 1) {
    return testing::PageWait(driver, script, want, rounds);
  };
  const char* env = std::getenv("TV_DEMO_SCREENS_DIR");
  const std::string screens = env && *env ? env : std::string(TV_BINARY_DIR) + "/test/screens";
  const auto photograph = [&](const std::string& name) {
    auto bytes = codec::Base64Decode(driver.Screenshot());
    ASSERT_TRUE(bytes && bytes->size() > 8);
    fs::create_directories(screens);
    std::ofstream(screens + "/" + name + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  };
  const std::string error_bar =
      "const e = document.querySelector('.setup-page .form-error'); return e ? e.innerText : '';";
  const std::string retry = "document.getElementById('setup-code').form.requestSubmit();";

  ASSERT_NO_FATAL_FAILURE(testing::AskToJoinThroughPage(driver, "Office", invitation_.Code()));
  const std::string no_agent = "系统安装授权未能开始：没有可用的身份验证代理，管理员确认没有显示；请先启动身份验证代理再重试，";
  EXPECT_EQ(wait("const t = " + std::string("(() => { ") + error_bar + " })(); return t.startsWith(" +
                     wvt::JsonString(no_agent) + ") ? 'no agent' : t;",
                 "no agent", 2),
            "no agent")
      << driver.Eval(text);
  ASSERT_NO_FATAL_FAILURE(photograph("join-no-agent"));

  answer("dismiss");
  driver.Execute(retry);
  const std::string declined = "系统安装授权未完成；若取消了管理员确认，请在准备好后重试，";
  EXPECT_EQ(wait("const t = " + std::string("(() => { ") + error_bar + " })(); return t.startsWith(" +
                     wvt::JsonString(declined) + ") ? 'declined' : t;",
                 "declined", 2),
            "declined")
      << driver.Eval(text);
  ASSERT_NO_FATAL_FAILURE(photograph("join-declined"));

  answer("accept");
  driver.Execute(retry);
  EXPECT_EQ(wait("return document.body.innerText.includes('等待管理员批准') ? 'pending' : 'no'", "pending", 4), "pending")
      << driver.Eval(text);
}

}  // namespace
}  // namespace tarnvex::vpndesktop
