/*
 * Drives the route editor through the App's named calls, with JSON arguments in and JSON or
 * "error: ..." text out. A fake manager keeps the settings and state of "office" and logs each
 * pipe call, so the tests can check the order of calls as well as the result. Hooks step into
 * single calls to play a tunnel that stays "connecting", a refused write or a policy that changes
 * midway. Waiting costs no real time, because sleeping only moves the fixture's clock.
 */
#include <gtest/gtest.h>

#include "internal/codec/json.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/managers.h"

namespace tarnvex::vpndesktop {
namespace {

using namespace std::chrono_literals;
using testing::ConfirmedSettings;
using testing::ConfirmedStatus;
using testing::FakeManagers;
using testing::UnlockedApp;

using Log = std::vector<std::string>;

// A connected native profile "office" behind a fake manager, and an App
// whose waits run on a clock that each pause moves on.
struct RouteEditor : ::testing::Test {
  RouteEditor() {
    managers.Add("office", {ConfirmedStatus("office"), ConfirmedSettings()});
    Seams seams;
    managers.Wire(seams);
    seams.monotonic = [this] {
      std::lock_guard l(mu);
      return mono;
    };
    // The pause adds its length to the clock that monotonic reads. Without that, a wait for a
    // state that never comes would not reach its 25-second limit.
    seams.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard l(mu);
      mono += d;
    };
    // "office" has no protocol set and comes from the installed list, while the WireGuard profile
    // comes from the configured one, so both lookups in routeProfile are used.
    seams.installedProfiles = [] { return std::vector<Profile>{{.id = "office", .name = "office"}}; };
    t = std::make_unique<UnlockedApp>(std::move(seams),
                                      R"([{"protocol":"wireguard","id":"wg-0123456789ab","name":"WG"}])");
  }
  std::string Save(const std::string& args) { return t->Do("SaveConnectionRoutes", args); }

  FakeManagers managers;
  std::mutex mu;
  std::chrono::steady_clock::time_point mono{std::chrono::seconds(100)};
  std::unique_ptr<UnlockedApp> t;
};

TEST_F(RouteEditor, ViewOfAConnectedProfile) {
  EXPECT_EQ(t->Do("GetConnectionRoutes", R"(["office"])"),
            R"({"id":"office","name":"office","protocol":"native","revision":"rev-1",)"
            R"("routes":["10.1.0.0/16","10.2.0.0/16"],"authorized_routes":["10.1.0.0/16","10.2.0.0/16"],)"
            R"("follow_server":true,"supported":true,"connected":true})");
  EXPECT_EQ(t->Do("GetConnectionRoutes", R"(["other"])"), "error: 请选择已有连接");
  EXPECT_EQ(t->Do("GetConnectionRoutes", R"(["wg-0123456789ab"])"), "error: 请使用 WireGuard 的路由编辑入口");
  EXPECT_EQ(Save(R"(["wg-0123456789ab","x",false,["10.1.0.0/24"]])"), "error: 连接类型不支持此路由编辑器");

  // Without a policy the view and the save both fail, but with different texts: the view has its
  // own check, while the save is refused by the validation against the current settings.
  auto legacy = managers.Get("office");
  legacy.settings.network_policy.reset();
  managers.Add("office", legacy);
  EXPECT_EQ(t->Do("GetConnectionRoutes", R"(["office"])"), "error: 此连接尚未配置服务端签名的业务路由");
  EXPECT_EQ(Save(R"(["office","rev-1",true,[]])"), "error: 此连接需要更新支持路由编辑的网络组件");
}

TEST_F(RouteEditor, SaveOnAConnectedProfileRunsDownWriteUpConfirm) {
  EXPECT_EQ(Save(R"(["office","rev-1",false,["10.1.2.0/24","10.2.0.9"]])"), "");
  // In order: read the settings, note that it was up, disconnect and see "down", read again,
  // write, connect, see "connected", and read the settings to confirm the session. One status call
  // per wait is enough because the fake changes state at once.
  EXPECT_EQ(managers.LogOf("office"),
            (Log{"get-config", "status", "down", "status", "get-config", "set-config", "up", "status", "get-config"}));
  const auto after = managers.Get("office");
  ASSERT_TRUE(after.settings.client_routes);
  EXPECT_EQ(after.settings.client_routes->routes.size(), 2u);
  EXPECT_EQ(after.status.State, "connected");
  EXPECT_EQ(t->Events(), (Log{"native-client-routes/office/saved"}));

  // The same selection again: nothing is sent, the save is still recorded.
  const std::string revision = after.settings.revision;
  const std::size_t before = managers.Log().size();
  EXPECT_EQ(Save(R"(["office",")" + revision + R"(",false,["10.1.2.0/24","10.2.0.9/32"]])"), "");
  EXPECT_EQ(managers.Log().size(), before + 1) << "only the first get-config";
  EXPECT_EQ(t->Events(), (Log{"native-client-routes/office/saved", "native-client-routes/office/saved"}));
}

TEST_F(RouteEditor, ADownProfileStaysDown) {
  auto m = managers.Get("office");
  m.status.State = "down";
  managers.Add("office", m);
  EXPECT_EQ(Save(R"(["office","rev-1",false,["10.1.2.0/24"]])"), "");
  // "down" is sent even though the profile is down already; only "up" and its confirmation are
  // left out.
  EXPECT_EQ(managers.LogOf("office"), (Log{"get-config", "status", "down", "status", "get-config", "set-config"}));
  EXPECT_EQ(managers.Get("office").status.State, "down");
}

TEST_F(RouteEditor, RefusalsBeforeAnyChange) {
  std::string many = "[";
  // Builds 129 distinct routes, one more than the limit, so it is the count that fails and not a
  // duplicate.
  for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "\"10.1." + std::to_string(i) + ".0/24\"";
  many += "]";
  // The malformed route is sent with follow_server true, which shows that the list is parsed even
  // when it would be ignored.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"(["office","rev-1",false,)" + many + "]", "error: 路由不能超过 128 条"},
      {R"(["office","rev-1",true,["not-a-route"]])", "error: 路由格式无效，请填写 IPv4 地址或 CIDR 网段"},
      {R"(["office","rev-0",false,["10.1.2.0/24"]])", "error: 配置或服务端策略已变化，请重新打开路由编辑"},
      {R"(["office","rev-1",false,["10.9.0.0/24"]])", "error: 网段 10.9.0.0/24 超出服务端授权范围，请先在服务端增加访问策略"},
      {R"(["office","rev-1",false,["10.1.0.0/24","10.1.0.0/25"]])", "error: 本机路由重复或互相包含，请合并后保存"},
      {R"(["office","rev-1",5,[]])", "error: invalid arguments for SaveConnectionRoutes"},
  };
  for (const Case& c : cases) EXPECT_EQ(Save(c.args), c.want) << c.args;
  // Some cases are refused before the manager is asked and others after reading the settings. None
  // may get as far as a status or "down" call.
  for (const std::string& l : managers.LogOf("office")) EXPECT_EQ(l, "get-config");
  EXPECT_EQ(managers.Get("office").status.State, "connected");
  EXPECT_TRUE(t->Events().empty());
}

TEST_F(RouteEditor, FailureToComeUpRestoresTheOldRoutes) {
  int ups = 0;
  managers.SetHook([&](const std::string&, const std::string& event, FakeManagers::Managed& m, auto&) {
    // Only the first "up", the one from apply, is caught; returning true keeps the fake from
    // handling it. The second comes from restore, takes the fake's normal path and connects.
    if (event == "up" && ++ups == 1) {
      m.status = ConfirmedStatus("office");
      m.status.State = "connecting";  // never comes up
      return true;
    }
    return false;
  });
  EXPECT_EQ(Save(R"(["office","rev-1",false,["10.1.2.0/24"]])"),
            "error: 路由未保存，已恢复原本机路由：连接状态尚未完成，请检查诊断");
  const auto after = managers.Get("office");
  EXPECT_FALSE(after.settings.client_routes) << "the server's routes are followed again";
  EXPECT_EQ(after.status.State, "connected");
  // One write for the new selection and one that puts the old state back.
  EXPECT_EQ(managers.Count("office", "set-config"), 2);
  EXPECT_TRUE(t->Events().empty());
}

TEST_F(RouteEditor, FailedRestoreSaysSo) {
  int writes = 0;
  managers.SetHook([&](const std::string&, const std::string& event, FakeManagers::Managed& m, auto& error) {
    if (event == "up") {
      m.status.State = "connecting";
      return true;
    }
    // The first write is the new selection and goes through. Since no "up" ever connects, restore
    // starts, and its write is the second one, refused here.
    if (event == "set-config" && ++writes == 2) {
      error = errors::New("write refused");
      return true;
    }
    return false;
  });
  const std::string got = Save(R"(["office","rev-1",false,["10.1.2.0/24"]])");
  EXPECT_TRUE(got.starts_with("error: 路由未完成保存，恢复仍需检查；服务端授权未改变：")) << got;
}

TEST_F(RouteEditor, PolicyChangeDuringTheDisconnect) {
  managers.SetHook([&](const std::string&, const std::string& event, FakeManagers::Managed& m, auto&) {
    if (event == "down") {
      m.status.State = "down";
      // The revision moves while the tunnel goes down, after the first check has passed, so only
      // the second read can notice it.
      m.settings.revision = "rev-2";
      return true;
    }
    return false;
  });
  EXPECT_EQ(Save(R"(["office","rev-1",false,["10.1.2.0/24"]])"),
            "error: 断开期间策略已更新；路由未写入，请重新打开编辑");
  // The tunnel was up before, so it is brought up again although nothing was written.
  EXPECT_EQ(managers.Count("office", "up"), 1);
  EXPECT_EQ(managers.Count("office", "set-config"), 0);
}

TEST_F(RouteEditor, SettingsMethodsAndTheComponentInstaller) {
  auto got = codec::JSONValue::Parse(t->Do("ConnectionSettings", R"(["office"])"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*(*got)["revision"].AsString(), "rev-1");
  EXPECT_EQ(t->Do("ConnectionSettings", R"(["Office"])"), "error: 配置名无效");
  // The profile is still connected here and the manager refuses the write; the same call with the
  // full settings works once "down" has been sent below.
  EXPECT_EQ(t->Do("SaveConnectionSettings", R"(["office",{"revision":"rev-1"}])"), "error: disconnect before editing");
  ASSERT_NE(t->Do("ChangeConnection", R"(["office","down"])").find("down"), std::string::npos);
  std::string settings = *(*got).Encode();
  EXPECT_NE(t->Do("SaveConnectionSettings", R"(["office",)" + settings + "]").find(R"("revision":"rev-w1")"),
            std::string::npos);
  EXPECT_EQ(t->Events(), (Log{"connection-down/office/request-accepted",
                              "profile-network-update/office/saved-disconnected"}));

  // An engine that edits routes already needs nothing installed.
  EXPECT_EQ(t->Do("EnableNativeRouteEditor", R"(["office"])"), "");
  // With support switched off the early return no longer applies, and the call stops at the check
  // for the shipped component files.
  auto m = managers.Get("office");
  m.settings.route_editor_supported = false;
  managers.Add("office", m);
  EXPECT_EQ(t->Do("EnableNativeRouteEditor", R"(["office"])"),
            "error: 此版本未包含本平台的签名路由组件，请安装完整客户端更新");
}

}  // namespace
}  // namespace tarnvex::vpndesktop
