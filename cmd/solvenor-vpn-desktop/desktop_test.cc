// The desktop program run for real: its modes, the window under a private
// display and session bus, the tray and the single-instance hand-over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/solvenor-vpn-desktop/assets.h"
#include "cmd/solvenor-vpn-desktop/build_info.h"
#include "internal/accessupdate/jobs.h"
#include "internal/codec/json.h"
#include "internal/platform/testing.h"
#include "internal/vpndesktop/app.h"
#include "internal/webview/testing/session.h"
#include "internal/webview/testing/tray_host.h"
#include "internal/webview/testing/webdriver.h"
#include "internal/webview/window.h"

extern char** environ;
// The leak checker's list of the toolkit's own process-long caches (test
// support of the window package).
extern "C" const char* __lsan_default_suppressions();

namespace tarnvex::desktop {
namespace {

using namespace std::chrono_literals;
namespace wvt = webview::testing;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A started copy of the program, its output going to files.
struct Program {
  pid_t pid = 0;
  std::string out, err;

  static Program Start(const std::vector<std::string>& args) {
    Program p;
    std::string dir = wvt::TempDir("tv-desktop-run-");
    p.out = dir + "/stdout";
    p.err = dir + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {TV_DESKTOP_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) p.pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return p;
  }
  // The exit status, or -1 when it did not end within `timeout`.
  int Wait(std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::string ActivityPath() { return std::string(getenv("XDG_CONFIG_HOME")) + "/SolvenorVPN/activity.json"; }

std::vector<std::string> Actions() {
  std::vector<std::string> out;
  auto doc = codec::JSONValue::Parse(ReadFile(ActivityPath()));
  if (!doc) return out;
  for (const auto& e : *(*doc)["events"].AsArray()) out.push_back(*e.AsObject()->at("action").AsString());
  return out;
}

TEST(Desktop, BuildInformationRecord) {
  Program p = Program::Start({"--corvane-access-build-info"});
  ASSERT_EQ(p.Wait(), 0);
  EXPECT_EQ(ReadFile(p.out),
            R"({"schema":"corvane.access-build/v1","version":"0.2.3-preview.13","sequence":34,)"
            R"("goos":"windows","goarch":"amd64","openvpn_supported":false})"
            "\n");
}

// The program holds the password and the keys it reads from the vault: from
// its start it is not dumpable and writes no core file, whatever its mode.
TEST(Desktop, RunsUndumpableWithoutCoreFiles) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "running as another account needs root";
  platform::testing::TestAccount alice;
  ASSERT_TRUE(alice.Ok()) << alice.Error();
  platform::testing::StalledProgram p(alice, {TV_DESKTOP_PROGRAM, "--corvane-access-build-info"});
  ASSERT_TRUE(p.Stalled());
  EXPECT_TRUE(p.Undumpable());
  EXPECT_TRUE(p.WritesNoCoreFile());
  auto [code, out] = p.Finish();
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("corvane.access-build/v1"), std::string::npos) << out;
}

TEST(Desktop, TrayIconIsAnIcoOfSixPngImages) {
  auto ico = TrayIcon();
  ASSERT_GT(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(ico[2], 1);  // an icon
  EXPECT_EQ(ico[4], 6);  // six images
  const int sizes[] = {0, 128, 64, 48, 32, 16};  // 0 stands for 256
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t* e = ico.data() + 6 + 16 * i;
    EXPECT_EQ(e[0], sizes[i]);
    std::uint32_t offset = e[12] | e[13] << 8 | e[14] << 16 | static_cast<std::uint32_t>(e[15]) << 24;
    ASSERT_LT(offset + 8, ico.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ico.data()) + offset + 1, 3), "PNG");
  }
  bool has_index = false;
  for (const auto& f : EmbeddedAssets()) has_index = has_index || f.path == "/index.html";
  EXPECT_TRUE(has_index);
}

// A settings file another account can read stops the start: no window.
TEST(Desktop, SettingsReadableByOthersStopTheStart) {
  std::string home = wvt::TempDir("tv-desktop-cfg-");
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  // The single-instance lock of this test alone.
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  std::filesystem::create_directories(home + "/SolvenorVPN");
  std::ofstream(home + "/SolvenorVPN/settings.json") << "{}";
  ASSERT_EQ(chmod((home + "/SolvenorVPN/settings.json").c_str(), 0644), 0);
  Program p = Program::Start({});
  ASSERT_EQ(p.Wait(), 1);
  std::string err = ReadFile(p.err);
  EXPECT_NE(err.find("本机设置文件 ACL 允许其他用户访问"), std::string::npos) << err;
  // The date-and-time prefix of a fatal end.
  EXPECT_EQ(err[4], '/') << err;
  std::filesystem::remove_all(home);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The update helper given a folder that is no valid job of this user writes
// nothing into it (nor where a link points); a valid job folder whose
// records are missing receives the failure as "result.json".
TEST(Desktop, UpdateHelperWritesOnlyIntoAValidJobFolder) {
  std::string home = wvt::TempDir("tv-desktop-cfg-");
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  auto job = [] { return *accessupdate::MakeJob(); };
  const std::string root = *accessupdate::RootDir();
  ASSERT_FALSE(job().empty());

  struct Case {
    std::string name;
    std::string arg;     // the folder handed to the helper
    std::string folder;  // the folder that must stay empty
    std::string error;
  };
  std::vector<Case> cases;
  const std::string outside = wvt::TempDir("tv-desktop-job-");
  cases.push_back({"outside the update root", outside, outside, "invalid update job"});
  ASSERT_EQ(mkdir((root + "/other").c_str(), 0700), 0);
  cases.push_back({"not a job folder", root + "/other", root + "/other", "invalid update job"});
  const std::string trailing = job();
  cases.push_back({"trailing separator", trailing + "/", trailing, "invalid update job"});
  const std::string open = job();
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  cases.push_back({"open to others", open, open, "broad update ACL"});
  const std::string target = job();
  std::filesystem::create_directory_symlink(target, root + "/job-link");
  cases.push_back({"a link to a job folder", root + "/job-link", target, "update stage is a link"});
  std::unique_ptr<platform::testing::TestAccount> other;
  if (platform::testing::IsRoot()) {
    other = std::make_unique<platform::testing::TestAccount>();
    ASSERT_TRUE(other->Ok()) << other->Error();
    const std::string foreign = job();
    ASSERT_EQ(chown(foreign.c_str(), other->Uid(), other->Gid()), 0);
    cases.push_back({"another account's folder", foreign, foreign, "broad update ACL"});
  }
  for (const Case& c : cases) {
    Program p = Program::Start({"--corvane-access-update-helper", c.arg});
    EXPECT_EQ(p.Wait(), 1) << c.name;
    const std::string err = ReadFile(p.err);
    EXPECT_NE(err.find("client update helper: " + c.error), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(Entries(c.folder), std::vector<std::string>{}) << c.name;
  }

  const std::string empty = job();
  Program p = Program::Start({"--corvane-access-update-helper", empty});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(Entries(empty), std::vector<std::string>{"result.json"});
  auto result = codec::JSONValue::Parse(ReadFile(empty + "/result.json"));
  ASSERT_TRUE(result) << ReadFile(empty + "/result.json");
  EXPECT_EQ(*(*result)["state"].AsString(), "error");
  EXPECT_NE(ReadFile(p.err).find(*(*result)["error"].AsString()), std::string::npos);
  std::filesystem::remove_all(home);
  std::filesystem::remove_all(outside);
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = wvt::EnsureDesktopSession();
    if (!why.empty()) GTEST_SKIP() << "no desktop session: " << why;
    ASSERT_TRUE(host.Start()) << "no tray host on the session bus";
    // Settings and activity of this test alone.
    std::string dir = wvt::TempDir("tv-desktop-cfg-");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    // The program under the sanitizer build: the toolkit's caches are not
    // its leaks.
    std::ofstream(dir + "/lsan.supp") << __lsan_default_suppressions();
    setenv("LSAN_OPTIONS", ("suppressions=" + dir + "/lsan.supp").c_str(), 1);
  }
  wvt::TrayHost host;
};

// A known flag with an argument too many is an ordinary start; the tray's
// quit entry locks and ends the program with status 0 without a word to the
// connection's manager.
TEST_F(DesktopWindow, TrayQuitEndsTheProgram) {
  // A connection entry, and a listener on its manager's control pipe in a
  // platform root of this test.
  std::string root = wvt::TempDir("tv-desktop-root-");
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/pipe").c_str(), 01777), 0);
  setenv("TVX_PLATFORM_ROOT", root.c_str(), 1);
  vpndesktop::Configuration cfg;
  cfg.profiles.emplace();
  cfg.profiles->push_back({.id = "office", .name = "Office"});
  ASSERT_TRUE(vpndesktop::saveConfig(std::string(getenv("XDG_CONFIG_HOME")) + "/SolvenorVPN/settings.json", cfg));
  int manager = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string pipe = root + "/pipe/trevlon-solvenor-vpn-office";
  ASSERT_LT(pipe.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, pipe.c_str(), pipe.size());
  ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(manager, 8), 0);

  Program p = Program::Start({"--corvane-access-build-info", "x"});
  ASSERT_FALSE(host.WaitForItem(90s).empty()) << "the tray never appeared: " << ReadFile(p.err);
  EXPECT_EQ(host.Click("退出界面（连接继续）"), "");
  EXPECT_EQ(p.Wait(), 0) << ReadFile(p.err);
  EXPECT_EQ(ReadFile(p.out), "");
  // Its own lock, the window's before-close and its shutdown: three locks,
  // and nothing else (no connection was touched).
  EXPECT_EQ(Actions(), (std::vector<std::string>{"window-lock", "window-lock", "window-lock"}));
  EXPECT_LT(accept(manager, nullptr, nullptr), 0) << "the program called the manager";
  close(manager);
  unsetenv("TVX_PLATFORM_ROOT");
  std::filesystem::remove_all(root);
}

// An update-trial window acknowledges its job (which here fails: the system
// installer completes updates, and a folder outside the update root is no
// job at all) and closes as soon as its page is ready.
TEST_F(DesktopWindow, UpdateTrialWindowEndsOnceReady) {
  Program p = Program::Start({"--corvane-access-update-trial", wvt::TempDir("tv-desktop-job-")});
  EXPECT_EQ(p.Wait(), 0);
  std::string err = ReadFile(p.err);
  EXPECT_NE(err.find("acknowledge client update: invalid update job"), std::string::npos) << err;
}

// A second launch hands over to the running window before it reads the
// settings: a settings file damaged meanwhile does not stop the hand-over.
TEST_F(DesktopWindow, SecondLaunchHandsOverWhateverTheSettings) {
  Program first = Program::Start({});
  ASSERT_FALSE(host.WaitForItem(90s).empty()) << "the tray never appeared: " << ReadFile(first.err);
  const std::string settings = std::string(getenv("XDG_CONFIG_HOME")) + "/SolvenorVPN/settings.json";
  std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
  std::ofstream(settings, std::ios::trunc) << R"({"profiles":[)";
  ASSERT_EQ(chmod(settings.c_str(), 0600), 0);

  Program second = Program::Start({});
  EXPECT_EQ(second.Wait(), 0) << ReadFile(second.err);
  EXPECT_EQ(host.Registrations(), 1) << "a second tray icon appeared";
  EXPECT_EQ(host.Click("退出界面（连接继续）"), "");
  EXPECT_EQ(first.Wait(), 0) << ReadFile(first.err);
}

TEST_F(DesktopWindow, LoginTrayLockAndSecondLaunch) {
  if (!webview::AutomationSupported()) GTEST_SKIP() << "a release build has no automation";
  if (access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";
  wvt::WebDriver driver;
  std::string failure = driver.Start(TV_DESKTOP_PROGRAM, {});
  ASSERT_TRUE(failure.empty()) << failure;

  const std::string text = "return document.body ? document.body.innerText : ''";
  auto shows = [&](const std::string& words) {
    return driver.WaitFor("return document.body && document.body.innerText.includes(" + wvt::JsonString(words) +
                              ") ? 'yes' : 'no'",
                          "yes") == "yes";
  };
  ASSERT_EQ(driver.WaitFor("return typeof App === 'object' && typeof runtime === 'object' ? 'yes' : 'no'", "yes"),
            "yes");
  driver.Execute("window.__states = 0; runtime.EventsOn('solvenor:window-state', () => { window.__states += 1; });");

  if (TV_DESKTOP_REAL_PAGE) {
    // First run: the page asks for a new local account.
    ASSERT_TRUE(shows("设置本机登录")) << driver.Eval(text);
    ASSERT_EQ(driver.Eval("return document.querySelector('#login-confirm') ? 'yes' : 'no'"), "yes");
    driver.Execute(
        "const set = (id, v) => { const e = document.getElementById(id); e.value = v; "
        "e.dispatchEvent(new Event('input', {bubbles: true})); };"
        "set('login-user', 'alice'); set('login-password', 'correct horse battery');"
        "set('login-confirm', 'correct horse battery');"
        "document.getElementById('login-user').form.requestSubmit();");
    ASSERT_EQ(driver.WaitFor("return document.querySelector('#login-user') ? 'login' : 'workspace'", "workspace"),
              "workspace")
        << driver.Eval(text);
  } else {
    ASSERT_TRUE(shows("窗口已锁定")) << driver.Eval(text);
    std::string unlocked = driver.ExecuteAsync(
        "const done = arguments[arguments.length - 1];"
        "App.SetPassword('alice', 'correct horse battery')"
        ".then(() => App.UnlockPassword('alice', 'correct horse battery'))"
        ".then(() => done('ok'), (e) => done('error ' + e.message));");
    ASSERT_EQ(wvt::JsonField(unlocked, "value"), "ok") << unlocked;
  }
  const std::string unlocked_state =
      "const done = arguments[arguments.length - 1];"
      "App.Capabilities().then((c) => done(String(c.unlocked)), (e) => done('error ' + e.message));";
  ASSERT_EQ(wvt::JsonField(driver.ExecuteAsync(unlocked_state), "value"), "true");

  // The tray's lock entry locks the window, and the page shows the login.
  ASSERT_FALSE(host.WaitForItem(60s).empty()) << "the tray never appeared";
  ASSERT_EQ(host.Click("锁定窗口"), "");
  EXPECT_EQ(driver.WaitFor("return String(window.__states)", "1"), "1");
  EXPECT_EQ(wvt::JsonField(driver.ExecuteAsync(unlocked_state), "value"), "false");
  if (TV_DESKTOP_REAL_PAGE) {
    EXPECT_TRUE(shows("登录到 Corvane")) << driver.Eval(text);
  } else {
    EXPECT_TRUE(shows("窗口已锁定")) << driver.Eval(text);
  }
  auto actions = Actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "window-lock");

  // A second launch hands over and ends; the first window comes forward and
  // the page hears of it.
  Program second = Program::Start({});
  EXPECT_EQ(second.Wait(), 0) << ReadFile(second.err);
  EXPECT_EQ(driver.WaitFor("return String(window.__states)", "2"), "2");
  EXPECT_EQ(host.Registrations(), 1) << "a second tray icon appeared";
}

}  // namespace
}  // namespace tarnvex::desktop
