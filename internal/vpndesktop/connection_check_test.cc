/*
 * Drives the connection check, the repair and the diagnostics export through the App's text calls,
 * whose failures come back as "error: " and the message. One fake manager, "office", starts out
 * unreachable, and the fake installer makes it answer, so a repair can be followed from broken to
 * healthy. Hooks inside the installer and the save dialog let a test lock the window or pause in
 * the middle of an operation. Results are compared with the install log, the App's events and the
 * exported file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "internal/codec/json.h"
#include "internal/platform/testing.h"
#include "internal/scm/fake.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/managers.h"

namespace tarnvex::vpndesktop {
namespace {

using testing::ConfirmedSettings;
using testing::ConfirmedStatus;
using testing::FakeManagers;
using testing::UnlockedApp;
using Log = std::vector<std::string>;

// The expected details are put together from this opening, the findings of the case and the
// closing text below.
constexpr std::string_view kUnreachable = "本机管理服务不可访问：dial control pipe: connection refused";
constexpr std::string_view kRepairable = "；可在保留双身份和服务端授权的前提下修复服务注册";

// An App in a platform root of its own, with a fake service manager and a
// fake elevated installer.
struct CheckTest : ::testing::Test {
  // The seams capture this fixture and its fakes, and everything they use is read at call time, so
  // tests can change the members after construction.
  CheckTest() {
    managers.Add("office", {.status = ConfirmedStatus("office"), .settings = ConfirmedSettings(), .answers = false});
    Seams seams;
    managers.Wire(seams);
    seams.services = &scm;
    seams.currentUserSID = [] { return Result<std::string>("S-1-5-21-1-2-3-1000"); };
    seams.windowsInstall = [this](std::string_view profile, std::string_view sid,
                                  std::string_view action) -> Result<void> {
      // Logged before the hook and the error, so a failed attempt is listed too. Only a successful
      // one makes the manager answer.
      installs.push_back(std::string(profile) + " " + std::string(sid) + " " + std::string(action));
      if (during_install) during_install();
      if (install_error) return errors::Fail(*install_error);
      auto m = managers.Get("office");
      m.answers = true;
      managers.Add("office", m);
      return {};
    };
    seams.interfaceCounters = [](std::string_view) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
      return std::make_pair(std::uint64_t{1}, std::uint64_t{2});
    };
    seams.saveDialog = [this](WindowContext) -> Result<std::string> {
      // Runs before the path is returned, so what it does falls within the time the dialog is
      // open.
      if (during_dialog) during_dialog();
      return dialog_path;
    };
    t = std::make_unique<UnlockedApp>(std::move(seams));
    // Has to be the folder in which the check looks for approved profiles; otherwise each of them
    // would count as missing.
    install_dir = root.Path() + "/Program Files/SolvenorVPN";
    std::filesystem::create_directories(install_dir);
  }
  // The check looks at the file's type and not at its content, so an empty object will do.
  void Approve() { testing::WritePrivate(install_dir + "/office.json", "{}"); }
  void Service(const std::string& name, scm::State state) {
    scm.Register(name, scm::Config{});
    scm.SetStatus(name, scm::Status{.state = state});
  }
  codec::JSONValue Check() {
    auto v = codec::JSONValue::Parse(t->Do("CheckConnection", R"(["office"])"));
    EXPECT_TRUE(v);
    return v ? *v : codec::JSONValue();
  }

  platform::testing::TestRoot root;
  std::string install_dir;
  FakeManagers managers;
  scm::FakeScm scm;
  std::vector<std::string> installs;
  std::optional<Error> install_error;
  std::function<void()> during_install, during_dialog;
  std::string dialog_path;
  // Declared last and so destroyed first, while the fakes its seams point to still exist.
  std::unique_ptr<UnlockedApp> t;
};

TEST_F(CheckTest, Matrix) {
  struct Case {
    std::string name;
    bool answers, approved;
    // An empty value means that the service is not registered.
    std::optional<scm::State> manager, engine;
    std::string state, detail;
  } cases[] = {
      {"answering, session down", true, false, {}, {}, "healthy", "管理服务可访问，连接可正常控制"},
      {"no approved profile", false, false, scm::State::kRunning, scm::State::kRunning, "unavailable",
       "未找到已批准的系统配置；请通过邀请安装，不能从空配置修复身份"},
      {"both services missing", false, true, {}, {}, "repairable",
       std::string(kUnreachable) + "；服务注册缺失：SolvenorVPN-office；服务注册缺失：SolvenorVPNEngine-office" +
           std::string(kRepairable)},
      {"manager stopped", false, true, scm::State::kStopped, scm::State::kStopped, "repairable",
       std::string(kUnreachable) + "；管理服务状态：1" + std::string(kRepairable)},
      {"both running", false, true, scm::State::kRunning, scm::State::kRunning, "repairable",
       std::string(kUnreachable) + std::string(kRepairable)},
      {"engine missing, manager starting", false, true, scm::State::kStartPending, {}, "repairable",
       std::string(kUnreachable) + "；管理服务状态：2；服务注册缺失：SolvenorVPNEngine-office" +
           std::string(kRepairable)},
  };
  // The cases share one fixture, so each pass first resets the manager, the profile file and both
  // registrations.
  for (const Case& c : cases) {
    auto m = managers.Get("office");
    m.answers = c.answers;
    // With answers set, this shows that a session that is down still counts as healthy.
    m.status.State = "down";
    managers.Add("office", m);
    std::filesystem::remove(install_dir + "/office.json");
    if (c.approved) Approve();
    for (const char* s : {"SolvenorVPN-office", "SolvenorVPNEngine-office"}) {
      if (scm.Exists(s)) {
        // Stopped first, because Windows merely marks a running service for deletion.
        scm.SetStatus(s, scm::Status{.state = scm::State::kStopped});
        auto mgr = scm.Connect();
        (void)(*(*mgr)->OpenService(s))->Delete();
      }
    }
    if (c.manager) Service("SolvenorVPN-office", *c.manager);
    if (c.engine) Service("SolvenorVPNEngine-office", *c.engine);
    auto check = Check();
    EXPECT_EQ(*check["state"].AsString(), c.state) << c.name;
    EXPECT_EQ(*check["detail"].AsString(), c.detail) << c.name;
    EXPECT_EQ(*check["repairable"].AsBool(), c.state == "repairable") << c.name;
  }
  // The last case left the profile approved and the manager silent, so this check gets as far as
  // connecting to the service manager.
  scm.FailNext("connect", errors::New("service manager unreachable"));
  EXPECT_EQ(*Check()["detail"].AsString(), std::string(kUnreachable) + "；无法读取 Windows 服务状态：service manager unreachable");
  // Profile names are case-sensitive: the capital letter alone makes this one invalid.
  EXPECT_EQ(t->Do("CheckConnection", R"(["Office"])"), "error: 连接配置名无效");
}

TEST_F(CheckTest, RepairRunsTheElevatedActionAndRecords) {
  // Not repairable: the check's detail is the error, and nothing elevates.
  EXPECT_EQ(t->Do("RepairConnection", R"(["office"])"),
            "error: 未找到已批准的系统配置；请通过邀请安装，不能从空配置修复身份");
  EXPECT_TRUE(installs.empty());

  Approve();
  install_error = errors::New("系统安装失败");
  EXPECT_EQ(t->Do("RepairConnection", R"(["office"])"), "error: 系统安装失败");
  install_error.reset();
  auto status = codec::JSONValue::Parse(t->Do("RepairConnection", R"(["office"])"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*(*status)["state"].AsString(), "connected");
  // One entry from the failed attempt and one from the successful one. The first call, refused for
  // want of a profile, added none.
  EXPECT_EQ(installs, (Log{"office S-1-5-21-1-2-3-1000 repair", "office S-1-5-21-1-2-3-1000 repair"}));

  // Healthy now: the current status, nothing elevated or recorded.
  EXPECT_NE(t->Do("RepairConnection", R"(["office"])").find("connected"), std::string::npos);
  EXPECT_EQ(installs.size(), 2u);
  // Two events for four calls: the refused repair and the one that found a healthy connection left
  // none.
  EXPECT_EQ(t->Events(), (Log{"connection-repair/office/failed", "connection-repair/office/restored"}));
}

TEST_F(CheckTest, ALockDuringTheRepairHidesItsResult) {
  Approve();
  // Locking from within the installer works because RepairConnection does not hold the App's mutex
  // while it runs.
  during_install = [this] { t->app().Lock(); };
  EXPECT_EQ(t->Do("RepairConnection", R"(["office"])"), "error: 登录状态已变化，请重新登录查看修复结果");
  // The repair did run; only its outcome is withheld, and the event list stays empty after the
  // next login.
  EXPECT_EQ(installs.size(), 1u);
  t->Unlock();
  EXPECT_TRUE(t->Events().empty());
}

TEST_F(CheckTest, RepairOfABusyProfile) {
  Approve();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  during_install = [&] {
    // A second set_value would throw, so this also relies on the later calls being refused before
    // they reach the installer.
    entered.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return t->Do("RepairConnection", R"(["office"])"); });
  // From here on the first repair is inside the installer and holds the busy mark.
  entered.get_future().wait();
  EXPECT_EQ(t->Do("RepairConnection", R"(["office"])"), "error: 此连接正在处理，请稍候");
  // Changing the connection respects the same mark as repairing it.
  EXPECT_EQ(t->Do("ChangeConnection", R"(["office","up"])"), "error: 此连接正在处理，请稍候");
  release.set_value();
  EXPECT_NE(first.get().find("connected"), std::string::npos);
}

TEST_F(CheckTest, DiagnosticsExport) {
  auto m = managers.Get("office");
  m.answers = true;
  // Addresses and a note are planted in the errors and in the profile, to be searched for in the
  // export.
  m.status.LastError = "handshake with 198.51.100.7 failed";
  m.status.PolicyError = "pull from https://policy.example failed";
  managers.Add("office", m);
  ASSERT_EQ(t->Do("SaveProfile",
                  R"([{"id":"office","name":"Office","endpoint":"198.51.100.7:7443","note":"home router"}])"),
            "");
  // This profile has no manager behind it, so its row carries a connection error whose text must
  // be replaced.
  ASSERT_EQ(t->Do("SaveProfile", R"([{"id":"dead","name":"Dead"}])"), "");

  // Cancelled: nothing written, nothing recorded.
  EXPECT_EQ(t->Do("ExportDiagnostics"), R"("")");
  EXPECT_TRUE(t->Events().empty() || t->Events().back() != "diagnostic-export//accepted");

  const std::string out = t->dir.Dir() + "/export.json";
  dialog_path = out;
  EXPECT_EQ(t->Do("ExportDiagnostics"), "\"" + out + "\"");
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::ReadAll(out);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"solvenor.vpn-diagnostics/v1\",\n  \"generated_at\": \"")) << text;
  // find gives npos, the largest value, for a missing key. That breaks the ascending order for
  // each key but the last, which therefore has its own test.
  const auto schema = text.find("\"schema\""), generated = text.find("\"generated_at\""),
             scope = text.find("\"scope\": \"local-window-metadata-and-manager-snapshots\""),
             connections = text.find("\"connections\""), events = text.find("\"events\"");
  EXPECT_TRUE(schema < generated && generated < scope && scope < connections && connections < events &&
              events != std::string::npos);
  for (const char* secret : {"198.51.100.7", "home router", "policy.example", "session_policy", "dial control pipe"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  for (const char* kept : {"\"last_error\": \"manager-reported-error\"", "\"policy_error\": \"policy-update-unavailable\"",
                           "\"error\": \"manager-unavailable\"", "\"name\": \"Office\""}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(t->Events().back(), "diagnostic-export//accepted");
  // The temporary file used for the replacement must be gone from the target folder.
  for (const auto& e : std::filesystem::directory_iterator(t->dir.Dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".solvenor-diagnostics-")) << e.path();
  }

  // A lock while the dialog is open: nothing at the chosen path.
  const std::string second = t->dir.Dir() + "/second.json";
  dialog_path = second;
  // The window is unlocked again when the dialog returns, so only the changed session generation
  // can stop the export.
  during_dialog = [this] {
    t->app().Lock();
    t->Unlock();
  };
  EXPECT_EQ(t->Do("ExportDiagnostics"), "error: 窗口已锁定，导出已取消");
  EXPECT_FALSE(std::filesystem::exists(second));
  int exports = 0;
  // Each comparison adds 0 or 1, which counts the matching events.
  for (const auto& e : t->Events()) exports += e == "diagnostic-export//accepted";
  EXPECT_EQ(exports, 1) << "only the first export was recorded";
}

}  // namespace
}  // namespace tarnvex::vpndesktop
