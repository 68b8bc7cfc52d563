// The desktop against the walkthrough's counterpart (tarnvex-demo-peer, run
// as its own process in a server network namespace joined to the test's by
// a cable): the desktop joins with the counterpart's invitation, the
// operator approves, the enrollment completes and the connection comes up
// with the real service manager and engine; then the desktop's resource
// directory is the counterpart's signed catalogue, with no warning. The
// page's variant photographs the connection's resource tab into
// TV_DEMO_SCREENS_DIR (default: "screens" in the build's test/demo folder).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "internal/platform/sid.h"
#include "internal/profile/control_pipe.h"
#include "internal/vpn/service_testing.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/elevation/elevated_install.h"
#include "internal/vpndesktop/testing/page.h"
#include "internal/vpndesktop/testing/testutil.h"
#include "internal/webview/testing/session.h"
#include "internal/webview/testing/webdriver.h"
#include "internal/webview/window.h"
#include "test/demo/programs.h"

extern char** environ;

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;
using vpn::testing::ReadText;
using demo::RunProgram;
using demo::StartProgram;
using namespace std::chrono_literals;

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kCounterpart[] = "198.18.0.2";

// Polls `done` every 50 ms, at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What a web client gets from http://10.20.0.10:8080/ (from this thread's
// namespace): the whole reply, empty when there is none.
std::string FetchPage() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  ::inet_pton(AF_INET, "10.20.0.10", &a.sin_addr);
  std::string reply;
  const std::string request = "GET / HTTP/1.0\r\nHost: 10.20.0.10:8080\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

class DesktopAgainstCounterpart : public vpn::testing::ServiceFixture {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    // This thread's network namespace is the client's: the service manager,
    // the engine and the desktop run in it.
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
    auto nl = netif::Netlink::Open();
    ASSERT_TRUE(nl) << Message(nl);
    ASSERT_EQ(Message(nl->SetUp(1, true)), "ok");

    SetUpServices(TV_TARNVEX_BIN, "tarnvex.exe", TV_SCM_DAEMON_BIN);
    if (HasFatalFailure()) return;
    fs::copy_file(std::string(netif::WintunArtifactPath()), install_ + "/wintun.dll");
    fs::permissions(install_ + "/wintun.dll", fs::perms(0644));
    const std::string vaults = root_->Path() + "/Credentials";
    fs::create_directories(vaults);
    fs::permissions(vaults, fs::perms(01777));
    owner_ = std::make_unique<platform::testing::TestAccount>();
    ASSERT_TRUE(owner_->Ok()) << owner_->Error();
    owner_sid_ = platform::SidForUid(owner_->Uid())->String();

    // The counterpart's namespace at the far end of a cable.
    // With the test's mark: a killed test's namespace is deleted by the next
    // run (platform::testing::SweepLeftovers).
    server_ns_ = "tvdd-s-" + platform::testing::OwnerMark();
    log_ = root_->Path() + "/counterpart.log";
    ASSERT_EQ(RunProgram({kIp, "netns", "add", server_ns_}, log_), 0) << ReadText(log_);
    made_ns_ = true;
    ASSERT_EQ(RunProgram({kIp, "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", server_ns_}, log_), 0)
        << ReadText(log_);
    ASSERT_EQ(RunProgram({kIp, "addr", "add", "198.18.0.1/30", "dev", "vc"}, log_), 0) << ReadText(log_);
    ASSERT_EQ(RunProgram({kIp, "link", "set", "vc", "up"}, log_), 0) << ReadText(log_);
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"addr", "add", std::string(kCounterpart) + "/30", "dev", "vs"},
          {"link", "set", "vs", "up"},
          {"link", "set", "lo", "up"}}) {
      std::vector<std::string> argv = {kIp, "-n", server_ns_};
      argv.insert(argv.end(), cmd.begin(), cmd.end());
      ASSERT_EQ(RunProgram(argv, log_), 0) << ReadText(log_);
    }

    peer_dir_ = root_->Path() + "/counterpart";
    fs::create_directories(peer_dir_);
    fs::permissions(peer_dir_, fs::perms(0700));
    std::ofstream(peer_dir_ + "/payload") << "payload";
    peer_ = StartProgram({kIp, "netns", "exec", server_ns_, TV_DEMO_PEER_BIN, "serve", "--dir", peer_dir_, "--address",
                   kCounterpart, "--netns", server_ns_},
                  log_);
    ASSERT_GT(peer_, 0);
    // A counterpart that ended is reaped here, and its id forgotten: the
    // id may be another process's by the time the test ends.
    ASSERT_TRUE(WaitFor([&] {
      if (fs::exists(peer_dir_ + "/ready")) return true;
      if (::waitpid(peer_, nullptr, WNOHANG) == 0) return false;
      peer_ = -1;
      return true;
    })) << ReadText(log_);
    ASSERT_TRUE(fs::exists(peer_dir_ + "/ready")) << ReadText(log_);
    code_ = ReadText(peer_dir_ + "/invitation.txt");
    ASSERT_FALSE(code_.empty());

    // The settings with the window's account.
    app_ = Desktop(true);
    ASSERT_TRUE(app_);
  }

  void TearDown() override {
    app_.reset();
    if (peer_ > 0) {
      ::kill(peer_, SIGTERM);
      ::waitpid(peer_, nullptr, 0);
    }
    if (made_ns_) RunProgram({kIp, "netns", "delete", server_ns_});
    ServiceFixture::TearDown();
    owner_.reset();
    if (home_ns_ >= 0) {
      EXPECT_EQ(::setns(home_ns_, CLONE_NEWNET), 0);
      ::close(home_ns_);
    }
  }

  // The desktop's App on behalf of the owner, unlocked; its elevations run
  // the installer shipped beside the engine.
  std::unique_ptr<App> Desktop(bool first = false) {
    InstallLaunch launch{.desktop_dir = install_, .install_dir = install_, .elevate = RunElevated};
    Seams seams;
    seams.currentUserSID = [sid = owner_sid_] { return Result<std::string>(sid); };
    seams.windowsInstall = [launch](std::string_view profile, std::string_view sid, std::string_view action) {
      return elevatedInstall(launch, profile, sid, action);
    };
    auto made = App::newApp(dir_.Settings(), std::move(seams));
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return nullptr;
    if (first) {
      EXPECT_TRUE((*made)->SetPassword("alice", "correct horse battery"));
    }
    EXPECT_TRUE((*made)->UnlockPassword("alice", "correct horse battery"));
    return std::move(*made);
  }

  // The operator's approval, by the counterpart's own word.
  void Approve() {
    ASSERT_EQ(RunProgram({TV_DEMO_PEER_BIN, "approve", "--dir", peer_dir_, "--address", kCounterpart}, log_), 0)
        << ReadText(log_);
  }

  // The profile's manager status once `want` holds (at most 90 s); the last one.
  vpn::ManagedStatus WaitStatus(const std::string& profile, const std::function<bool(const vpn::ManagedStatus&)>& want) {
    vpn::ManagedStatus last;
    WaitFor(
        [&] {
          auto reply = vpn::ManagedControl(vpn::controlPipeName(profile), "status");
          if (reply.error) return false;
          last = reply.value;
          return want(last);
        },
        90s);
    return last;
  }

  int home_ns_ = -1;
  bool made_ns_ = false;
  std::unique_ptr<platform::testing::TestAccount> owner_;
  std::string owner_sid_, server_ns_, log_, peer_dir_, code_;
  pid_t peer_ = -1;
  testing::SettingsDir dir_;
  std::unique_ptr<App> app_;
};

std::vector<std::string> Names(const ResourceDirectory& d) {
  std::vector<std::string> out;
  if (d.resources)
    for (const auto& r : *d.resources) out.push_back(r.name + " " + r.type);
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kCatalogue = {"Demo intranet web", "Download (2 MiB) tcp", "Service host icmp"};

TEST_F(DesktopAgainstCounterpart, ConnectsUnderTheSignedPolicyAndListsItsResources) {
  App* app = app_.get();
  auto joined = app->JoinInvitedConnection("demo", "Demo office", code_);
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ(joined->stage, "pending");

  ASSERT_NO_FATAL_FAILURE(Approve());
  auto approved = app->RefreshInvitedConnection("demo");
  ASSERT_TRUE(approved) << approved.error().Message();
  EXPECT_EQ(approved->stage, "verified-needs-install");
  EXPECT_EQ(approved->local_ip, "10.9.0.2");
  auto completed = app->CompletePreparedInvitation("demo");
  ASSERT_TRUE(completed) << completed.error().Message();
  vpn::ManagedStatus s = WaitStatus(
      "demo", [](const vpn::ManagedStatus& s) { return s.State == "connected" && s.PolicyState == "active"; });
  ASSERT_EQ(s.State, "connected") << s.LastError << " " << s.PolicyError << "\n" << ReadText(log_);
  EXPECT_EQ(s.PolicyState, "active") << s.PolicyError;
  EXPECT_EQ(s.PolicyRevision, 1u);

  // The directory read afresh: the counterpart's three resources, signed
  // for this client and allowed by its allocation; nothing to warn about.
  auto fresh = app->ListResources("demo", true);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->warning, "");
  EXPECT_FALSE(fresh->cached);
  EXPECT_EQ(fresh->revision, 1u);
  EXPECT_EQ(Names(*fresh), kCatalogue);
  for (const auto& r : fresh->resources.value_or(std::vector<ResourceView>{})) {
    EXPECT_TRUE(r.authorized) << r.name;
    EXPECT_EQ(r.address, "10.20.0.10") << r.name;
  }
  // The web resource answers through the tunnel.
  const std::string page = FetchPage();
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 OK\r\n")) << page;
  EXPECT_NE(page.find("<h1>Demo intranet</h1>"), std::string::npos) << page;
  // The cache keeps it for the next start of the window.
  app_.reset();
  app_ = Desktop();
  auto cached = app_->ListResources("demo", false);
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_TRUE(cached->cached);
  EXPECT_EQ(cached->warning, "");
  EXPECT_EQ(Names(*cached), kCatalogue);
}

// The same through the page in the real web view, down to the connection's
// resource tab, which is photographed.
TEST_F(DesktopAgainstCounterpart, PageShowsTheResourceCards) {
  if (!webview::AutomationSupported()) GTEST_SKIP() << "a release build has no automation";
  if (!TV_PAGE_IS_FRONTEND) GTEST_SKIP() << "the front end is not built";
  if (::access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (std::string why = webview::testing::EnsureDesktopSession(); !why.empty()) {
    GTEST_SKIP() << "no desktop session: " << why;
  }
  namespace wvt = webview::testing;
  app_.reset();
  wvt::WebDriver driver;
  const std::string failure =
      driver.Start(TV_PAGE_HOST, {dir_.Settings(), owner_sid_, install_, root_->Path() + "/page-actions"});
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string text = vpndesktop::testing::kPageText;
  const auto wait = [&](const std::string& script, const std::string& want, int rounds = 1) {
    return vpndesktop::testing::PageWait(driver, script, want, rounds);
  };
  ASSERT_NO_FATAL_FAILURE(vpndesktop::testing::JoinThroughPage(driver, "Demo office", code_));

  // The approval: the page's own checks complete the enrollment and connect.
  ASSERT_NO_FATAL_FAILURE(Approve());
  const std::string profile = ReadText(peer_dir_ + "/invitation-id").substr(0, 12);
  const vpn::ManagedStatus s =
      WaitStatus("vpn-" + profile, [](const vpn::ManagedStatus& s) { return s.State == "connected"; });
  ASSERT_EQ(s.State, "connected") << s.LastError << "\n" << driver.Eval(text);
  ASSERT_EQ(wait("return document.querySelector('.setup-page') ? 'setup' : 'left'", "left", 2), "left")
      << driver.Eval(text);

  // The connection's resource tab: three cards of the directory read afresh
  // (not the cached one shown meanwhile), on a connected row, and no warning.
  driver.Execute("document.querySelector('.conn-entry[data-id=\"vpn-" + profile + "\"]').click();");
  ASSERT_EQ(wait("const t = document.getElementById('conn-tab-resources'); if (t) t.click(); return t ? 'yes' : 'no';",
                 "yes"),
            "yes")
      << driver.Eval(text);
  const std::string cards =
      "const app = document.getElementById('app').innerText;"
      "if (app.includes('正在获取资源目录…')) return 'loading';"
      "const w = document.querySelector('.status-line.warning'); if (w) return 'warning: ' + w.innerText;"
      "const c = [...document.querySelectorAll('.resource-card')];"
      "if (c.some((e) => e.innerText.includes('缓存目录'))) return 'cached';"
      "if (!c.every((e) => e.innerText.includes('已连接'))) return 'not connected';"
      "return String(c.length);";
  ASSERT_EQ(wait(cards, "3", 3), "3") << driver.Eval(text);
  for (const char* name : {"Demo intranet", "Download (2 MiB)", "Service host"}) {
    EXPECT_EQ(driver.Eval(std::string("return [...document.querySelectorAll('.resource-card')].some((c) => "
                                      "c.innerText.includes(") +
                          wvt::JsonString(name) + ")) ? 'yes' : 'no'"),
              "yes")
        << name;
  }

  const std::string png = driver.Screenshot();
  auto bytes = codec::Base64Decode(png);
  ASSERT_TRUE(bytes && bytes->size() > 8) << png.substr(0, 200);
  const char* env = std::getenv("TV_DEMO_SCREENS_DIR");
  const std::string dir = env && *env ? env : std::string(TV_BINARY_DIR) + "/test/demo/screens";
  fs::create_directories(dir);
  std::ofstream(dir + "/connection-resources.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

}  // namespace
}  // namespace tarnvex::vpndesktop
