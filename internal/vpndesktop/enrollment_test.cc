// Joining with an invitation, the enrollment folder and the file-based
// request and offer path, over fake services, elevation and dialogs.
#include "internal/vpndesktop/enrollment.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "internal/codec/json.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/profile/testutil.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/managers.h"
#include "internal/webview/window.h"
#include "internal/platform/testing.h"

namespace tarnvex::vpndesktop {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::UnlockedApp;
using testing::WritePrivate;

constexpr char kID[] = "0123456789abcdef0123456789abcdef";
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

vpn::Invitation MakeInvitation(std::string token = kToken) {
  vpn::Invitation inv;
  inv.schema = std::string(vpn::kInvitationSchema);
  inv.id = kID;
  inv.token = std::move(token);
  inv.address = "127.0.0.1:4433";
  inv.server_fingerprint = vpn::BundleFingerprint(vpn::testing::Server().bundle);
  inv.certificate = vpn::testing::Server().bundle.certificate_der;
  return inv;
}
const std::string kOtherToken(64, 'a');

bool Exists(const std::string& p) { return std::filesystem::exists(p); }
mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
std::string Msg(const Error& e) { return e.Message(); }

// The profile's engine services as the desktop sees them: the enrollment
// service appears after `prepare`, the manager answers with `manager_state`.
struct Services {
  std::mutex mu;
  vpn::EnrollmentRequest request;
  bool enrollment_up = false;
  bool manager_up = false;
  std::string manager_state = "enrollment";
  std::optional<Error> decline;  // the elevated action's failure
  bool installed = false;        // the profile is installed
  std::string after_activate = "connecting";  // the manager's state once activated
  std::optional<vpn::EnrollmentRequest> resumed_request;  // what a resumed service holds
  std::optional<Error> manager_error;  // a status failure other than a missing pipe
  std::vector<std::string> events;     // control-pipe events
  bool resume_keeps_down = false;      // "resume" does not bring the service back
  int silent_after_prepare = 0;  // status calls that still fail after prepare
  std::vector<std::string> actions;
  std::vector<std::string> binds;
  std::optional<Error> bind_refusal;
  std::string server_state = "pending";
  std::optional<vpn::ConnectionOffer> offer;
  std::function<void()> during_join;
  std::function<void()> during_status;
  int status_calls = 0;
  int joins = 0;
  std::chrono::steady_clock::time_point mono{std::chrono::seconds(100)};

  void Wire(Seams& s) {
    s.currentUserSID = [] { return Result<std::string>("S-1-5-21-1-2-3-1001"); };
    s.windowsInstall = [this](std::string_view profile, std::string_view sid,
                              std::string_view action) -> Result<void> {
      std::lock_guard l(mu);
      actions.push_back(std::string(action) + ":" + std::string(profile) + ":" + std::string(sid));
      if (decline) return errors::Fail(*decline);
      if (action == "approved") {
        installed = manager_up = true;
        manager_state = "connected";
      } else if (action == "resume") {
        enrollment_up = !resume_keeps_down;
        if (resumed_request) request = *resumed_request;
      } else {
        enrollment_up = manager_up = true;
      }
      return {};
    };
    s.enrollmentStatus = [this](std::stop_token, std::string_view) -> Result<vpn::EnrollmentRequest> {
      std::function<void()> hook;
      {
        std::lock_guard l(mu);
        hook = during_status;
      }
      if (hook) hook();
      std::lock_guard l(mu);
      ++status_calls;
      if (!enrollment_up) return errors::Fail(ErrEnrollmentServiceUnavailable());
      if (silent_after_prepare > 0) {
        --silent_after_prepare;
        return errors::Fail(errors::New("enrollment pipe busy"));
      }
      return request;
    };
    s.enrollmentJoin = [this](std::stop_token, std::string_view, std::string_view code)
        -> Result<vpn::WindowsEnrollmentView> {
      std::function<void()> hook;
      {
        std::lock_guard l(mu);
        hook = during_join;
      }
      if (hook) hook();
      std::lock_guard l(mu);
      ++joins;
      if (!enrollment_up) return errors::Fail(errors::Wrap("dial enrollment pipe", ErrEnrollmentServiceUnavailable()));
      auto inv = vpn::ParseInvitation(code);
      vpn::WindowsEnrollmentView r{.request = request, .result = {}, .server_fingerprint = inv->server_fingerprint};
      r.result.state = server_state;
      r.result.offer = offer;
      return r;
    };
    s.bindPrepared = [this](std::string_view p, std::string_view server, std::string_view inv) -> Result<void> {
      std::lock_guard l(mu);
      binds.push_back(std::string(p) + ":" + std::string(server).substr(0, 8) + ":" + std::string(inv));
      if (bind_refusal) return errors::Fail(*bind_refusal);
      return {};
    };
    s.control = [this](std::string_view, std::string_view event) {
      std::lock_guard l(mu);
      events.push_back(std::string(event));
      vpn::WithError<vpn::ManagedStatus> r;
      if (manager_error) {
        r.error = *manager_error;
      } else if (!manager_up) {
        r.error = errors::New("dial control pipe: no such pipe").WithWinCode(2);
      } else if (event == "activate") {
        r.value.State = "activating";
        manager_state = after_activate;
        installed = true;
      } else {
        r.value.State = manager_state;
      }
      return r;
    };
    s.installedProfiles = [this] {
      std::lock_guard l(mu);
      return installed ? std::vector<Profile>{{.id = "office", .name = "Office"}} : std::vector<Profile>{};
    };
    s.monotonic = [this] {
      std::lock_guard l(mu);
      return mono;
    };
    s.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard l(mu);
      mono += d;
    };
  }
};

class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = platform::testing::MakeTempDir("tv-vpndesktop-enroll-");
    ASSERT_FALSE(state_.empty());
    auto request = vpn::NewEnrollmentRequest(state_, "file", "office");
    ASSERT_TRUE(request) << Msg(request.error());
    services_.request = *request;
  }
  void TearDown() override { std::filesystem::remove_all(state_); }

  UnlockedApp& Start() {
    Seams seams;
    services_.Wire(seams);
    seams.fileDialog = [this](WindowContext, const webview::DialogOptions& o, bool save) -> Result<std::string> {
      dialogs_.push_back((save ? "save:" : "open:") + o.title + "|" + o.default_filename + "|" +
                         o.filters.at(0).name + "|" + o.filters.at(0).pattern);
      if (during_dialog_) during_dialog_();
      return dialog_answer_;
    };
    app_ = std::make_unique<UnlockedApp>(std::move(seams));
    return *app_;
  }
  std::string Dir(const std::string& profile) { return app_->dir.Dir() + "/enrollment/" + profile; }

  std::string state_;
  Services services_;
  std::unique_ptr<UnlockedApp> app_;
  std::vector<std::string> dialogs_;
  std::string dialog_answer_;
  std::function<void()> during_dialog_;
};

TEST_F(Enrollment, JoinPreparesOnceSavesRequestBindingAndEntry) {
  auto& t = Start();
  const std::string code = MakeInvitation().Code();
  auto view = t.app().JoinInvitedConnection("", "   ", " \n" + code + "\t ");
  ASSERT_TRUE(view) << Msg(view.error());
  EXPECT_EQ(view->id, "vpn-0123456789ab");
  // The join ends with the first check: the prepared manager is bound to the
  // invitation, the server holds the claim.
  EXPECT_EQ(view->stage, "pending");
  EXPECT_TRUE(view->prepared);
  EXPECT_TRUE(view->auto_connect);
  EXPECT_EQ(view->server_fingerprint, MakeInvitation().server_fingerprint);
  EXPECT_EQ(view->address, "127.0.0.1:4433");
  EXPECT_EQ(services_.binds, (std::vector<std::string>{"vpn-0123456789ab:" +
                                                       MakeInvitation().server_fingerprint.substr(0, 8) + ":" + kID}));
  EXPECT_EQ(view->client_fingerprint, vpn::BundleFingerprint(services_.request.client));
  // One elevation, owned by the current user; the request follows it.
  EXPECT_EQ(services_.actions, (std::vector<std::string>{"prepare:vpn-0123456789ab:S-1-5-21-1-2-3-1001"}));

  const std::string dir = Dir("vpn-0123456789ab");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/client-request.json"), 0600u);
  EXPECT_EQ(Mode(dir + "/invitation.json"), 0600u);
  EXPECT_EQ(ReadAll(dir + "/client-request.json"), *codec::EncodeJSON(services_.request));
  invitationLocal binding;
  ASSERT_TRUE(codec::DecodeJSON(ReadAll(dir + "/invitation.json"), binding));
  EXPECT_EQ(binding.code, code);
  EXPECT_EQ(binding.name, "安全连接");
  EXPECT_TRUE(binding.auto_connect);
  EXPECT_NE(ReadAll(t.dir.Settings()).find(R"("id": "vpn-0123456789ab")"), std::string::npos);

  // The view as the page receives it: request_path present and empty, no
  // install command.
  const std::string json = *codec::EncodeJSON(*view);
  EXPECT_NE(json.find(R"("request_path":"")"), std::string::npos);
  EXPECT_EQ(json.find("install_command"), std::string::npos);

  // The saved enrollment rebuilt from the folder alone.
  auto saved = t.app().savedEnrollment("vpn-0123456789ab");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->stage, "saved-request");
  EXPECT_EQ(saved->client_fingerprint, view->client_fingerprint);
  EXPECT_EQ(saved->server_fingerprint, MakeInvitation().server_fingerprint);
  EXPECT_EQ(saved->address, "127.0.0.1:4433");
  EXPECT_TRUE(saved->auto_connect);
  EXPECT_FALSE(saved->prepared);

  // The connection list shows the unfinished enrollment without asking its
  // manager.
  const std::size_t asked = services_.events.size();
  auto rows = t.app().Connections();
  ASSERT_TRUE(rows) << Msg(rows.error());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).status.State, "enrollment");
  ASSERT_TRUE(rows->at(0).enrollment);
  EXPECT_EQ(rows->at(0).enrollment->stage, "saved-request");
  EXPECT_FALSE(rows->at(0).available);
  EXPECT_FALSE(rows->at(0).installed);
  EXPECT_EQ(services_.events.size(), asked);
}

TEST_F(Enrollment, BindingAcceptsTheSameInvitationOnlyAndKeepsTheFirst) {
  auto& t = Start();
  const std::string code = MakeInvitation().Code();
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", code));
  const std::string binding = Dir("office") + "/invitation.json";

  // The same invitation again, with a name that keeps its spaces: rewritten.
  auto again = t.app().JoinInvitedConnection("office", "  Head office ", code);
  ASSERT_TRUE(again) << Msg(again.error());
  EXPECT_NE(ReadAll(binding).find(R"("name":"  Head office ")"), std::string::npos);
  const std::string before = ReadAll(binding);

  // Another invitation: refused before anything is asked or prepared, also
  // once the profile's services are gone (as after a removal): a prepare
  // would leave services behind for a join that cannot go on.
  services_.enrollment_up = services_.manager_up = false;
  const int calls = services_.status_calls;
  auto other = t.app().JoinInvitedConnection("office", "Office", MakeInvitation(kOtherToken).Code());
  ASSERT_FALSE(other);
  EXPECT_EQ(Msg(other.error()), "该配置已绑定另一份邀请，请使用新的配置名");
  EXPECT_EQ(services_.status_calls, calls);
  EXPECT_EQ(ReadAll(binding), before);

  // A stored binding that is not JSON, and one whose code no longer parses.
  WritePrivate(binding, "{not json");
  EXPECT_EQ(Msg(t.app().JoinInvitedConnection("office", "Office", code).error()), "本机邀请状态损坏");
  WritePrivate(binding, R"({"code":"solvenor://invite?id=zz","name":"x"})");
  EXPECT_EQ(Msg(t.app().JoinInvitedConnection("office", "Office", code).error()),
            "该配置已绑定另一份邀请，请使用新的配置名");
  // Only one elevation over all of it: the first join's.
  EXPECT_EQ(services_.actions.size(), 1u);
}

TEST_F(Enrollment, RequestCreationRefusals) {
  {
    // A declined elevation: the installer's text and no folder.
    services_.decline = errors::New("用户取消了管理员授权");
    auto& t = Start();
    auto r = t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code());
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "用户取消了管理员授权");
    EXPECT_FALSE(Exists(t.dir.Dir() + "/enrollment"));
    EXPECT_FALSE(Exists(Dir("office")));
  }
  services_.decline.reset();
  services_.actions.clear();
  {
    // The engine service exists, its manager does not: prepare at the manager
    // step; a manager in any other state than approval mode is refused.
    services_.enrollment_up = true;
    services_.manager_state = "down";
    auto& t = Start();
    auto r = t.app().CreateConnectionRequest("office", "Office");
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "本机网络组件尚未准备完成；请核对安全软件隔离记录，原身份和申请已保留");
    EXPECT_EQ(services_.actions.size(), 1u);
    EXPECT_FALSE(Exists(Dir("office")));
  }
  services_.manager_state = "enrollment";
  {
    // Silent for 15 s after preparation: the last pipe error, after retries
    // 200 ms apart.
    services_.enrollment_up = services_.manager_up = false;
    services_.silent_after_prepare = 1000;
    services_.status_calls = 0;
    auto& t = Start();
    auto r = t.app().CreateConnectionRequest("office", "Office");
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "enrollment pipe busy");
    EXPECT_EQ(services_.status_calls, 1 + 76);
    // A pipe error other than a missing service is returned at once; once
    // the service answers within the wait, the request is saved.
    EXPECT_EQ(Msg(t.app().CreateConnectionRequest("office", "Office").error()), "enrollment pipe busy");
    services_.enrollment_up = false;
    services_.silent_after_prepare = 3;
    EXPECT_TRUE(t.app().CreateConnectionRequest("office", "Office"));
  }
  {
    auto& t = Start();
    struct Case {
      std::string id, name, want;
    } cases[] = {
        {"Office", "x", "连接名称无效"},
        {"office", "", "连接名称无效"},
        {"office", std::string(101, 'n'), "连接名称无效"},
    };
    for (const auto& c : cases) {
      auto r = t.app().CreateConnectionRequest(c.id, c.name);
      EXPECT_EQ(r ? "ok" : Msg(r.error()), c.want) << c.id;
    }
    // A bad invitation keeps the parser's text.
    auto bad = t.app().JoinInvitedConnection("", "", "solvenor://invite?id=1");
    EXPECT_FALSE(bad);
  }
  {
    Seams seams;
    services_.Wire(seams);
    seams.installedProfiles = [] { return std::vector<Profile>{{.id = "office", .name = "office"}}; };
    UnlockedApp t(std::move(seams));
    EXPECT_EQ(Msg(t.app().CreateConnectionRequest("office", "Office").error()), "该配置已经安装");
  }
}

TEST_F(Enrollment, BusyProfileAndLockDuringTheSlowSteps) {
  Seams seams;
  services_.Wire(seams);
  services_.enrollment_up = services_.manager_up = true;
  UnlockedApp* app = nullptr;
  bool relock = false;
  auto status = seams.enrollmentStatus;
  seams.enrollmentStatus = [&](std::stop_token st, std::string_view p) {
    // A second request for the same profile while this one runs.
    auto nested = app->app().CreateConnectionRequest(std::string(p), "Office");
    EXPECT_EQ(nested ? "ok" : Msg(nested.error()), "此连接正在处理");
    if (relock) {
      app->app().Lock();
      app->Unlock();
    }
    return status(st, p);
  };
  UnlockedApp t(std::move(seams));
  app = &t;
  ASSERT_TRUE(t.app().CreateConnectionRequest("office", "Office"));
  relock = true;
  auto r = t.app().CreateConnectionRequest("other", "Other");
  ASSERT_FALSE(r);
  EXPECT_EQ(Msg(r.error()), "登录状态已变化");
  EXPECT_FALSE(Exists(t.dir.Dir() + "/enrollment/other"));
}

TEST_F(Enrollment, ReadBoundedLimit) {
  const std::string dir = state_ + "/files";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  WritePrivate(dir + "/exact", std::string(65536, 'x'));
  WritePrivate(dir + "/over", std::string(65537, 'x'));
  EXPECT_EQ(readBounded(dir + "/exact")->size(), 65536u);
  EXPECT_EQ(Msg(readBounded(dir + "/over").error()), "配置文件超过 64 KiB");
  EXPECT_EQ(readBounded(dir + "/missing").error().Errno(), ENOENT);
  EXPECT_EQ(Msg(enrollmentDir("/x/settings.json", "Bad").error()),
            "配置名只能使用小写字母、数字与连字符，最长 32 字符");
}

// A write of the enrollment folder that stops half-way (here: the file size
// limit) leaves the earlier content whole, and no temporary behind.
TEST_F(Enrollment, FolderFileWriteThatStopsKeepsTheOldContent) {
  const std::string dir = state_ + "/files";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/" + std::string(kBindingFile);
  ASSERT_TRUE(writeInPlace(path, R"({"code":"old"})"));
  EXPECT_EQ(Mode(path), 0600u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(writeInPlace(path, std::string(4096, 'n')) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stopped write reported success";
  EXPECT_EQ(ReadAll(path), R"({"code":"old"})");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{std::string(kBindingFile)});
}

TEST_F(Enrollment, ImportInvitationFromAFile) {
  auto& t = Start();
  const std::string file = state_ + "/invite.solvenor";
  WritePrivate(file, MakeInvitation().Code() + "\n");
  dialog_answer_ = "";
  EXPECT_EQ(Msg(t.app().ImportInvitation("", "").error()), "已取消导入");
  dialog_answer_ = file;
  auto r = t.app().ImportInvitation("", "Lab");
  ASSERT_TRUE(r) << Msg(r.error());
  EXPECT_EQ(r->id, "vpn-0123456789ab");
  EXPECT_EQ(dialogs_.back(), "open:选择管理员的 Corvane Access 邀请||Corvane Access 邀请|*.json;*.solvenor");

  WritePrivate(file, std::string(65537, ' '));
  EXPECT_EQ(Msg(t.app().ImportInvitation("", "").error()), "配置文件超过 64 KiB");
  // Locked and unlocked while the dialog was open.
  WritePrivate(file, MakeInvitation().Code());
  during_dialog_ = [&] {
    t.app().Lock();
    t.Unlock();
  };
  EXPECT_EQ(Msg(t.app().ImportInvitation("", "").error()), "登录状态已变化");
}

TEST_F(Enrollment, SavedEnrollmentNeedsACompleteValidFolder) {
  auto& t = Start();
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));
  const std::string request = Dir("office") + "/client-request.json";
  const std::string good = ReadAll(request);
  ASSERT_TRUE(t.app().savedEnrollment("office"));

  std::string corrupted = good;
  corrupted[corrupted.find("\"nonce\":\"") + 9] ^= 1;
  for (const std::string& bytes : {std::string("{}"), corrupted, std::string("[")}) {
    WritePrivate(request, bytes);
    EXPECT_FALSE(t.app().savedEnrollment("office")) << bytes;
  }
  std::filesystem::remove(request);
  EXPECT_FALSE(t.app().savedEnrollment("office"));
  EXPECT_FALSE(t.app().savedEnrollment("Bad"));
  EXPECT_FALSE(t.app().savedEnrollment("nobody"));
}

TEST_F(Enrollment, FileBasedOfferAndRequestAreRefusedHere) {
  auto& t = Start();
  const std::string refusal = "Windows 请使用管理员邀请接入；公开配置导入不会替代服务账户申请";
  const std::string offer = state_ + "/offer.json";
  WritePrivate(offer, "{}");

  dialog_answer_ = "";
  EXPECT_EQ(Msg(t.app().ImportConnectionOffer("office", "ab").error()), "已取消导入");
  dialog_answer_ = offer;
  for (auto [profile, fingerprint] : {std::pair{"office", " ab "}, {"Bad Name", ""}}) {
    EXPECT_EQ(Msg(t.app().ImportConnectionOffer(profile, fingerprint).error()), refusal);
  }
  EXPECT_EQ(dialogs_.back(), "open:选择服务端签发的 Corvane Access 连接配置||Corvane Access 连接配置|*.json");
  // The file is read before the refusal.
  WritePrivate(offer, std::string(65537, '{'));
  EXPECT_EQ(Msg(t.app().ImportConnectionOffer("office", "ab").error()), "配置文件超过 64 KiB");
  dialog_answer_ = state_ + "/missing.json";
  EXPECT_EQ(t.app().ImportConnectionOffer("office", "ab").error().Errno(), ENOENT);

  // Export: cancelled gives an empty path; a joined profile has its request
  // but no identity, so the export fails after the dialog and writes nothing.
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));
  dialog_answer_ = "";
  auto cancelled = t.app().ExportConnectionRequest("office");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  const std::string target = state_ + "/export.json";
  dialog_answer_ = target;
  auto exported = t.app().ExportConnectionRequest("office");
  ASSERT_FALSE(exported);
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(dialogs_.back(), "save:导出公开的客户端接入申请|office-client-request.json|Corvane Access 公开申请|*.json");
  EXPECT_EQ(Msg(t.app().ExportConnectionRequest("Bad").error()),
            "配置名只能使用小写字母、数字与连字符，最长 32 字符");
  // Through the binding, as the page would call it.
  dialog_answer_ = offer;
  EXPECT_EQ(t.Do("ImportConnectionOffer", R"(["office","ab"])"), "error: 配置文件超过 64 KiB");
}

TEST_F(Enrollment, GuardRefusesWhileLocked) {
  auto& t = Start();
  t.app().Lock();
  EXPECT_FALSE(t.app().CreateConnectionRequest("office", "Office"));
  EXPECT_FALSE(t.app().ImportInvitation("", ""));
  EXPECT_FALSE(t.app().ExportConnectionRequest("office"));
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_TRUE(services_.actions.empty());
}

vpn::ConnectionOffer ApprovedOffer() {
  vpn::ConnectionOffer offer;
  offer.address = "203.0.113.10:51820";
  offer.client_ip = "10.9.0.2";
  offer.server_ip = "10.9.0.1";
  return offer;
}

TEST_F(Enrollment, ApprovalCheckBindsThenJoinsAndStoresTheOffer) {
  auto& t = Start();
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));

  // A manager refusing the bind ends the check with its text; no join is sent.
  services_.bind_refusal = errors::New("原申请已绑定其他服务器或邀请，已停止");
  const int joins = services_.joins;
  EXPECT_EQ(Msg(t.app().RefreshInvitedConnection("office").error()), "原申请已绑定其他服务器或邀请，已停止");
  EXPECT_EQ(services_.joins, joins);
  services_.bind_refusal.reset();

  // A manager that answers outside approval mode gets no bind; the join runs.
  services_.manager_state = "down";
  const std::size_t binds = services_.binds.size();
  auto unbound = t.app().RefreshInvitedConnection("office");
  ASSERT_TRUE(unbound) << Msg(unbound.error());
  EXPECT_EQ(unbound->stage, "pending");
  EXPECT_FALSE(unbound->prepared);
  EXPECT_EQ(services_.binds.size(), binds);
  services_.manager_state = "enrollment";

  // Approved: the offer is kept and its addresses shown.
  services_.server_state = "approved";
  services_.offer = ApprovedOffer();
  auto approved = t.app().RefreshInvitedConnection("office");
  ASSERT_TRUE(approved) << Msg(approved.error());
  EXPECT_EQ(approved->stage, "verified-needs-install");
  EXPECT_EQ(approved->address, "203.0.113.10:51820");
  EXPECT_EQ(approved->local_ip, "10.9.0.2");
  EXPECT_EQ(approved->peer_ip, "10.9.0.1");
  EXPECT_TRUE(approved->prepared);
  EXPECT_EQ(Mode(Dir("office") + "/connection.solvenor.json"), 0600u);
  // The same check with the manager gone: the offer stays written, automatic
  // completion is paused.
  services_.manager_up = false;
  auto paused = t.app().RefreshInvitedConnection("office");
  ASSERT_TRUE(paused) << Msg(paused.error());
  EXPECT_EQ(paused->stage, "local-service-unavailable");
  EXPECT_EQ(paused->local_ip, "10.9.0.2");
  EXPECT_TRUE(paused->service_error.starts_with("本机网络准备服务不可用")) << paused->service_error;

  // Installed: only the id and "installed"; a silent manager's error.
  services_.installed = services_.manager_up = true;
  auto installed = t.app().RefreshInvitedConnection("office");
  ASSERT_TRUE(installed) << Msg(installed.error());
  EXPECT_EQ(*codec::EncodeJSON(*installed), R"({"id":"office","request_path":"","client_fingerprint":"","stage":"installed"})");
  services_.manager_error = errors::New("manager busy");
  EXPECT_EQ(Msg(t.app().RefreshInvitedConnection("office").error()), "manager busy");
  // A profile that was never joined: the file system's error.
  EXPECT_EQ(t.app().RefreshInvitedConnection("nobody").error().Errno(), ENOENT);
}

TEST_F(Enrollment, CancelAndLockEndARunningCheck) {
  auto& t = Start();
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));
  EXPECT_TRUE(t.app().CancelInvitationCheck("office"));  // nothing runs: no effect
  EXPECT_EQ(Msg(t.app().CancelInvitationCheck("Office").error()), "连接名称无效");

  struct Case {
    std::string name;
    std::function<void()> during;
    std::string want;
  } cases[] = {
      {"cancelled after the server answered", [&] { ASSERT_TRUE(t.app().CancelInvitationCheck("office")); },
       "context canceled"},
      {"locked", [&] { t.app().Lock(); }, "窗口已锁定，请先登录"},
      {"locked and unlocked again",
       [&] {
         t.app().Lock();
         t.Unlock();
       },
       "登录状态已变化"},
  };
  for (const auto& c : cases) {
    services_.during_join = [&] {
      EXPECT_EQ(t.app().runningInvitationChecks(), 1u);
      EXPECT_EQ(Msg(t.app().RefreshInvitedConnection("office").error()), "此连接正在处理，请稍候");
      c.during();
    };
    auto r = t.app().RefreshInvitedConnection("office");
    EXPECT_EQ(r ? "ok" : Msg(r.error()), c.want) << c.name;
    EXPECT_EQ(t.app().runningInvitationChecks(), 0u) << c.name;
    t.Unlock();
  }
  services_.during_join = nullptr;
  EXPECT_TRUE(t.app().RefreshInvitedConnection("office"));
}

TEST_F(Enrollment, CompletionThroughThePreparedManager) {
  auto& t = Start();
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));
  EXPECT_EQ(Msg(t.app().CompletePreparedInvitation("office").error()), "管理员尚未批准此客户端");

  services_.server_state = "approved";
  services_.offer = ApprovedOffer();
  services_.events.clear();
  auto done = t.app().CompletePreparedInvitation("office");
  ASSERT_TRUE(done) << Msg(done.error());
  EXPECT_EQ(done->stage, "installed");
  EXPECT_EQ(done->local_ip, "10.9.0.2");
  // Activation, then the status at once: no pause before the first answer.
  const std::vector<std::string> tail(services_.events.end() - 3, services_.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"status", "activate", "status"}));
  EXPECT_EQ(services_.actions.size(), 1u);  // only the join's "prepare"
  EXPECT_EQ(t.Events().back(), "invitation-install/office/prepared-auto-connect");

  // Asked again once installed: the manager's state, nothing installed again.
  auto again = t.app().InstallInvitedConnection("office");
  ASSERT_TRUE(again) << Msg(again.error());
  EXPECT_EQ(again->stage, "connecting");
  EXPECT_EQ(services_.actions.size(), 1u);
}

TEST_F(Enrollment, CompletionWithoutAWaitingManager) {
  auto& t = Start();
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));
  services_.server_state = "approved";
  services_.offer = ApprovedOffer();

  // Automatic completion never elevates.
  services_.manager_up = false;
  EXPECT_EQ(Msg(t.app().CompletePreparedInvitation("office").error()),
            "本机已准备的网络服务暂不可用；已暂停自动接入，请检查安全软件隔离记录，不会重复提权或重建身份");
  services_.manager_up = true;
  services_.manager_state = "down";
  EXPECT_FALSE(t.app().CompletePreparedInvitation("office"));
  EXPECT_EQ(services_.actions.size(), 1u);

  // A manager that stays in activation: 15 s of waiting, then the text.
  services_.manager_state = "enrollment";
  services_.after_activate = "activating";
  EXPECT_EQ(Msg(t.app().CompletePreparedInvitation("office").error()),
            "授权已核验，正在等待网络管理服务回应；保留原连接，请稍后刷新");
  services_.installed = false;

  // Manual with the manager missing: the elevated "approved", although the
  // check reports the paused automatic completion.
  services_.manager_up = false;
  services_.decline = errors::New("系统安装授权未完成");
  EXPECT_EQ(Msg(t.app().InstallInvitedConnection("office").error()), "系统安装授权未完成");
  services_.decline.reset();
  auto installed = t.app().InstallInvitedConnection("office");
  ASSERT_TRUE(installed) << Msg(installed.error());
  EXPECT_EQ(installed->stage, "connected");
  EXPECT_EQ(services_.actions.back(), "approved:office:S-1-5-21-1-2-3-1001");
  EXPECT_EQ(t.Events().back(), "invitation-install/office/installed-auto-connect");

  // Any other status failure is returned without elevation; a binding that
  // does not allow automatic completion is refused first.
  services_.installed = false;
  services_.manager_error = errors::New("access denied").WithWinCode(5);
  const std::size_t actions = services_.actions.size();
  EXPECT_EQ(Msg(t.app().InstallInvitedConnection("office").error()), "access denied");
  EXPECT_EQ(services_.actions.size(), actions);
  WritePrivate(Dir("office") + "/invitation.json", R"({"code":")" + MakeInvitation().Code() + R"(","name":"x"})");
  EXPECT_EQ(Msg(t.app().CompletePreparedInvitation("office").error()),
            "此申请尚未授权自动接入，请先完成本机组件准备");
}

TEST_F(Enrollment, ResumeKeepsTheIdentityAndRequest) {
  auto& t = Start();
  EXPECT_EQ(Msg(t.app().ResumeInvitedConnection("office").error()), "未找到完整的原入网申请；不会创建新身份");
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));

  // The enrollment service is gone: the check says to resume.
  services_.enrollment_up = false;
  auto lost = t.app().RefreshInvitedConnection("office");
  ASSERT_TRUE(lost) << Msg(lost.error());
  EXPECT_EQ(lost->stage, "local-service-unavailable");
  EXPECT_EQ(lost->service_error, vpn::ErrWindowsEnrollmentNotRunning().Message());

  auto resumed = t.app().ResumeInvitedConnection("office");
  ASSERT_TRUE(resumed) << Msg(resumed.error());
  EXPECT_EQ(resumed->stage, "pending");
  EXPECT_EQ(services_.actions.back(), "resume:office:S-1-5-21-1-2-3-1001");
  EXPECT_EQ(t.Events().back(), "enrollment-service/office/resumed-existing-identity");

  // A service that comes back with another identity is refused; one that
  // never comes back gives up after 20 s.
  const std::string saved = ReadAll(Dir("office") + "/client-request.json");
  services_.enrollment_up = false;
  services_.resumed_request = *vpn::NewEnrollmentRequest(state_, "file", "office");
  EXPECT_EQ(Msg(t.app().ResumeInvitedConnection("office").error()),
            "恢复后的申请身份或请求编号与原记录不一致，已停止");
  EXPECT_EQ(ReadAll(Dir("office") + "/client-request.json"), saved);
  services_.resumed_request.reset();
  services_.resume_keeps_down = true;
  const int calls = services_.status_calls;
  EXPECT_EQ(Msg(t.app().ResumeInvitedConnection("office").error()),
            "本机申请服务仍未就绪，请检查安全软件隔离记录和安装日志；原身份未重建");
  EXPECT_EQ(services_.status_calls - calls, 101);  // every 200 ms for 20 s
  // A stored request that no longer decodes: nothing to resume.
  WritePrivate(Dir("office") + "/client-request.json", "{\"nonce\":");
  EXPECT_EQ(Msg(t.app().ResumeInvitedConnection("office").error()), "未找到完整的原入网申请；不会创建新身份");

  // An installed profile: no elevation, the check's "installed".
  services_.installed = services_.manager_up = true;
  const std::size_t actions = services_.actions.size();
  auto installed = t.app().ResumeInvitedConnection("office");
  ASSERT_TRUE(installed) << Msg(installed.error());
  EXPECT_EQ(installed->stage, "installed");
  EXPECT_EQ(services_.actions.size(), actions);
}

// Locking the window ends the wait for a resumed enrollment service at the
// next status answer, also when the window is unlocked again at once.
TEST_F(Enrollment, LockEndsTheResumeWait) {
  auto& t = Start();
  ASSERT_TRUE(t.app().JoinInvitedConnection("office", "Office", MakeInvitation().Code()));
  services_.enrollment_up = false;
  services_.resume_keeps_down = true;
  for (bool unlock_again : {false, true}) {
    const int calls = services_.status_calls;
    services_.during_status = [&, calls] {
      if (services_.status_calls - calls != 2) return;
      t.app().Lock();
      if (unlock_again) t.Unlock();
    };
    EXPECT_EQ(Msg(t.app().ResumeInvitedConnection("office").error()),
              "本机申请服务仍未就绪，请检查安全软件隔离记录和安装日志；原身份未重建");
    EXPECT_EQ(services_.status_calls - calls, 3) << "the wait went on after the lock";
    services_.during_status = nullptr;
    t.Unlock();
  }
}

}  // namespace
}  // namespace tarnvex::vpndesktop
