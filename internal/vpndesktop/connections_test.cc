/*
 * These tests call the app by method name with JSON arguments through UnlockedApp and compare the
 * JSON reply, the error text, the recorded events or the settings file on disk. The outside world
 * is replaced through Seams: FakeManagers answers the control pipes, and lambdas supply clocks,
 * counters and installed profiles. The seams are filled in before they are moved into the app, so
 * later steps steer them through variables captured by reference. Where a helper needs the app's
 * lock or returns a plain struct, the test calls it directly on t.app().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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

// A parse failure is recorded with the offending text, and a default value is returned in its
// place, so the failure is reported at this point and not by dereferencing an empty result.
codec::JSONValue Parse(const std::string& text) {
  auto v = codec::JSONValue::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : codec::JSONValue();
}

// The marker text makes a wrong type show up as an ordinary mismatch in EXPECT_EQ instead of a
// dereference of an empty value.
std::string Str(const codec::JSONValue& v) { return v.AsString() ? *v.AsString() : "<not a string>"; }

// A monotonic clock moved by hand.
struct Mono {
  std::mutex mu;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::chrono::steady_clock::time_point Now() {
    // Now and Advance share this lock because the app reads the clock through a seam and need not
    // do so on the test's own thread.
    std::lock_guard l(mu);
    return now;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    now += d;
  }
};

TEST(Connections, MergesSortsAndQueriesEachRow) {
  FakeManagers managers;
  FakeManagers::Managed office{ConfirmedStatus("office"), ConfirmedSettings()};
  // A manager that answers but is down is what leads to the "installed-disconnected" stage and the
  // zero traffic checked below.
  office.status.State = "down";
  managers.Add("office", office);
  managers.Add("zeta", {});  // installed, its pipe answers with a zero status
  // This manager does not answer, and installedProfiles leaves it out as well, so its row can come
  // only from the saved entry.
  managers.Add("dead", {.answers = false});
  Seams seams;
  managers.Wire(seams);
  // The list is given in the order zeta, office, so the order of the final rows cannot simply be
  // inherited from it.
  seams.installedProfiles = [] {
    return std::vector<Profile>{{.id = "zeta", .name = "zeta"}, {.id = "office", .name = "office"}};
  };
  UnlockedApp t(std::move(seams));

  // Byte order: upper case before lower case; equal names keep their order.
  ASSERT_EQ(t.Do("SaveProfile", R"([{"id":"office","name":"b office"}])"), "");
  ASSERT_EQ(t.Do("SaveProfile", R"([{"id":"dead","name":"Dead"}])"), "");
  // This entry has the same display name as office and is saved after it, which makes the pair a
  // test of stable sorting.
  ASSERT_EQ(t.Do("SaveProfile", R"([{"id":"dup","name":"b office"}])"), "");
  const std::string raw = t.Do("Connections");
  auto rows = Parse(raw);
  ASSERT_EQ(rows.AsArray()->size(), 4u);
  std::vector<std::string> ids;
  for (auto r : *rows.AsArray()) ids.push_back(Str(r["profile"]["id"]));
  // "Dead" comes first because 'D' is 0x44 and 'b' is 0x62. The two "b office" rows keep their
  // order, and zeta sorts by its id, having no saved name.
  EXPECT_EQ(ids, (std::vector<std::string>{"dead", "office", "dup", "zeta"}));

  auto row = [&](std::size_t i) { return (*rows.AsArray())[i]; };
  // The dead pipe: unavailable with the request's error, the rest complete.
  EXPECT_EQ(Str(row(0)["status"]["state"]), "unavailable");
  EXPECT_EQ(Str(row(0)["error"]), "dial control pipe: connection refused");
  EXPECT_EQ(*row(0)["available"].AsBool(), false);
  EXPECT_EQ(*row(0)["installed"].AsBool(), false);
  // A disconnected native row: policy stage, allocation and no traffic.
  EXPECT_EQ(*row(1)["available"].AsBool(), true);
  EXPECT_EQ(*row(1)["installed"].AsBool(), true);
  EXPECT_EQ(Str(row(1)["policy_status"]["stage"]), "installed-disconnected");
  EXPECT_TRUE(row(1)["network_policy"].AsObject());
  // The search runs on the raw reply, not on parsed values, so it also pins the field order, the
  // zero time format and the presence of fields that are zero.
  EXPECT_NE(raw.find(R"("traffic":{"available":false,"measured_at":"0001-01-01T00:00:00Z","rx_bytes":0,)"
                     R"("tx_bytes":0,"rx_bytes_per_second":0,"tx_bytes_per_second":0,"rate_ready":false})"),
            std::string::npos);
  // An installed profile without entry: its id as name, empty protocol.
  EXPECT_NE(raw.find(R"({"profile":{"id":"zeta","name":"zeta"},)"), std::string::npos);
  EXPECT_EQ(*row(3)["installed"].AsBool(), true);
}

TEST(Connections, TrafficRatesNeedTwoSamplesWithinThirtySeconds) {
  FakeManagers managers;
  managers.Add("office", {ConfirmedStatus("office"), ConfirmedSettings()});
  Mono mono;
  // The counters lambda reads these at each sample, so changing them between two requests sets how
  // many bytes the next sample appears to have moved.
  std::atomic<std::uint64_t> rx{1000}, tx{500};
  Seams seams;
  managers.Wire(seams);
  // The lambda holds a reference to mono. Being declared before the app, mono is destroyed after
  // it and stays valid for as long as the app can call it.
  seams.monotonic = [&] { return mono.Now(); };
  seams.interfaceCounters = [&](std::string_view adapter) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
    EXPECT_EQ(adapter, "Solvenor-office");
    return std::make_pair(rx.load(), tx.load());
  };
  UnlockedApp t(std::move(seams));
  ASSERT_EQ(t.Do("SaveProfile", R"([{"id":"office","name":"Office"}])"), "");
  // Each call sends a new Connections request and so takes a new sample. Clock and counters must
  // therefore be changed before the call that is meant to see them.
  auto traffic = [&] { return (*Parse(t.Do("Connections")).AsArray())[0]["traffic"]; };

  // The first sample has nothing to be compared with, so the totals are available while the rate
  // is not.
  auto first = traffic();
  EXPECT_EQ(*first["available"].AsBool(), true);
  EXPECT_EQ(Str(first["source"]), "local-virtual-interface");
  EXPECT_EQ(*first["rate_ready"].AsBool(), false);

  // Over 3 s, rx grows by 3000 bytes and tx by 600, which gives the 1000 and 200 bytes per second
  // expected below.
  mono.Advance(3000ms);
  rx += 3000;
  tx += 600;
  auto second = traffic();
  EXPECT_EQ(*second["rate_ready"].AsBool(), true);
  EXPECT_EQ(*second["rx_bytes_per_second"].AsNumberText(), "1000");
  EXPECT_EQ(*second["tx_bytes_per_second"].AsNumberText(), "200");

  // The sample after the long gap gives no rate but still becomes the new baseline, which is why
  // the next one, 3 s later, has a rate again.
  mono.Advance(31s);
  EXPECT_EQ(*traffic()["rate_ready"].AsBool(), false) << "a gap over 30 s";
  mono.Advance(3s);
  EXPECT_EQ(*traffic()["rate_ready"].AsBool(), true);

  // The 3 s step after unlocking is within the limit, as the check just above showed, so the lock
  // alone explains the absent rate.
  t.Do("Lock");
  t.Unlock();
  mono.Advance(3s);
  EXPECT_EQ(*traffic()["rate_ready"].AsBool(), false) << "a lock drops the samples";

  // A counter reset gives no rate either.
  mono.Advance(3s);
  // rx stood at 4000 after the earlier increase, so 10 is lower than the previous sample and the
  // difference would not be a real transfer.
  rx = 10;
  EXPECT_EQ(*traffic()["rate_ready"].AsBool(), false);

  // A device outside both patterns is not sampled.
  EXPECT_EQ(t.app().sampleTraffic("office", 0, "Corvane-WG-abc").reason, "virtual-interface-unavailable");
}

TEST(Connections, RecordTrafficRefusesAfterALock) {
  UnlockedApp t;
  EXPECT_EQ(t.Do("Connections"), "[]") << "nothing configured or installed: an empty list";
  std::uint64_t generation;
  {
    // generationLocked is called with the app's mutex held; the inner block ends that lock before
    // recordTraffic is called.
    std::lock_guard lock(t.app().Mutex());
    generation = t.app().generationLocked();
  }
  // 1,800,000,000 s after the Unix epoch is 2027-01-15 08:00 UTC. The monotonic value of 5 s is
  // unrelated to it, so measured_at can come only from the wall clock.
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const auto mono = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
  EXPECT_EQ(t.app().recordTraffic("office", generation, "Solvenor-office", 1, 2, wall, mono).measured_at,
            "2027-01-15T08:00:00Z");
  // A generation other than the current one stands for a sample begun in another login. The
  // refusal arrives as a reason inside the returned record.
  EXPECT_EQ(t.app().recordTraffic("office", generation + 1, "Solvenor-office", 1, 2, wall, mono).reason,
            "window-locked");
}

// Each case starts from the same confirmed session and changes only what its name says. Stage and
// confirmation are checked apart because they can differ: a confirmed session with a policy error
// reports "update-unavailable" and still counts as confirmed.
TEST(Connections, PolicyStages) {
  const auto settings = ConfirmedSettings();
  struct Case {
    std::string name;
    std::function<void(std::optional<vpn::ProfileSettings>&, vpn::ManagedStatus&)> change;
    std::string stage;
    bool confirmed;
  } cases[] = {
      {"confirmed session", [](auto&, auto&) {}, "effective", true},
      {"no settings", [](auto& s, auto&) { s.reset(); }, "configuration-unavailable", false},
      {"revoked while connected", [](auto&, auto& st) { st.PolicyState = "revoked"; }, "revocation-pending", false},
      {"revoked and down",
       [](auto& s, auto& st) {
         // With the settings gone as well, the result is still "revoked" and not
         // "configuration-unavailable", so revocation takes precedence over absent settings.
         s.reset();
         st.PolicyState = "revoked";
         st.State = "down";
       },
       "revoked", false},
      {"no allocation", [](auto& s, auto&) { s->network_policy.reset(); }, "legacy", false},
      {"newer policy at the manager", [](auto&, auto& st) { st.PolicyRevision = 4; }, "snapshot-changed", false},
      {"down", [](auto&, auto& st) { st.State = "down"; }, "installed-disconnected", false},
      {"evidence of another revision",
       [](auto& s, auto& st) {
         // Both sides are set to 2, so they agree with each other but not with revision 3, which a
         // confirmed session reports. Agreement alone is not enough.
         st.SessionPolicy->Revision = 2;
         s->expected_session_policy->Revision = 2;
       },
       "session-unverified", false},
      {"another revision and a policy error",
       [](auto& s, auto& st) {
         st.SessionPolicy->Revision = 2;
         s->expected_session_policy->Revision = 2;
         // The policy error replaces "session-unverified" as the stage, while confirmation stays
         // false.
         st.PolicyError = "pull failed";
       },
       "update-unavailable", false},
      {"confirmed with a policy error", [](auto&, auto& st) { st.PolicyError = "pull failed"; }, "update-unavailable",
       true},
      {"wrong curve", [](auto&, auto& st) { st.Curve = "X25519"; }, "session-unverified", false},
      {"no session id", [](auto&, auto& st) { st.SessionID.clear(); }, "session-unverified", false},
      {"no authorization digest", [](auto& s, auto&) { s->authorization_sha256.clear(); }, "session-unverified",
       false},
  };
  for (const Case& c : cases) {
    // Settings and status are fresh copies for each case, so a change such as s.reset() cannot
    // leak into the next one.
    std::optional<vpn::ProfileSettings> s = settings;
    vpn::ManagedStatus st = ConfirmedStatus("office");
    c.change(s, st);
    const PolicyStatus p = connectionPolicyStatus(s, st);
    EXPECT_EQ(p.stage, c.stage) << c.name;
    EXPECT_EQ(p.session_confirmed, c.confirmed) << c.name;
    // An unconfirmed session reports revision 0 even in the cases where its evidence names
    // revision 2.
    EXPECT_EQ(p.session_revision, c.confirmed ? 3u : 0u) << c.name;
  }
}

TEST(Connections, ChangeConnectionRefusalsAndBusy) {
  FakeManagers managers;
  FakeManagers::Managed office{ConfirmedStatus("office"), ConfirmedSettings()};
  office.status.State = "down";
  managers.Add("office", office);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> hold{true};
  managers.SetHook([&](const std::string&, const std::string& event, auto&, auto&) {
    // exchange lets only the first "up" block here. A second one would call set_value again, which
    // throws on a promise that is already satisfied.
    if (event == "up" && hold.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return false;
  });
  Seams seams;
  managers.Wire(seams);
  UnlockedApp t(std::move(seams));
  // These cover an action in the wrong case, an unknown action, an id with a capital letter and an
  // empty id.
  for (const char* args : {R"(["office","UP"])", R"(["office","restart"])", R"(["Office","up"])", R"(["","down"])"}) {
    EXPECT_EQ(t.Do("ChangeConnection", args), "error: 连接名称或操作无效") << args;
  }

  auto first = std::async(std::launch::async, [&] { return t.Do("ChangeConnection", R"(["office","up"])"); });
  // Waiting until the manager has received the first "up" guarantees that the next two calls meet
  // an operation in progress.
  entered.get_future().wait();
  EXPECT_EQ(t.Do("ChangeConnection", R"(["office","up"])"), "error: 此连接正在处理，请稍候");
  EXPECT_EQ(t.Do("RemoveProfile", R"(["office"])"), "error: 连接正在处理，不能删除");
  // This must come before first.get(), which would otherwise wait forever. The checks above are
  // EXPECT and not ASSERT for a similar reason: an early return would destroy the std::async
  // future, whose destructor waits for the blocked call.
  release.set_value();
  auto status = Parse(first.get());
  EXPECT_EQ(Str(status["state"]), "connected");
  // A count of one shows that the refused second request did not reach the manager.
  EXPECT_EQ(managers.Count("office", "up"), 1);

  EXPECT_EQ(t.Do("ChangeConnection", R"(["gone","down"])"), "error: dial control pipe: connection refused");
  EXPECT_EQ(t.Events(), (std::vector<std::string>{"connection-up/office/request-accepted",
                                                  "connection-down/gone/failed"}));
}

TEST(Connections, RemoveProfile) {
  std::vector<Profile> installed = {{.id = "office", .name = "office"}};
  std::mutex mu;
  int uninstalls = 0;
  bool leave_installed = true;
  Seams seams;
  seams.installedProfiles = [&] {
    std::lock_guard l(mu);
    return installed;
  };
  seams.uninstallNetwork = [&](std::string_view id) -> Result<void> {
    std::lock_guard l(mu);
    ++uninstalls;
    EXPECT_EQ(id, "office");
    if (!leave_installed) installed.clear();
    return {};
  };
  UnlockedApp t(std::move(seams));
  // A malformed id and a well-formed but unknown id, as in the next line, give different errors.
  EXPECT_EQ(t.Do("RemoveProfile", R"(["Office"])"), "error: 连接名称无效");
  EXPECT_EQ(t.Do("RemoveProfile", R"(["nowhere"])"), "error: 未找到本机连接记录");

  // An entry that is not installed goes without any elevation.
  ASSERT_EQ(t.Do("SaveProfile", R"([{"id":"home","name":"Home"}])"), "");
  EXPECT_EQ(t.Do("RemoveProfile", R"(["home"])"), "");
  EXPECT_EQ(uninstalls, 0);

  // An uninstall that leaves the profile registered keeps the entry.
  ASSERT_EQ(t.Do("SaveProfile", R"([{"id":"office","name":"Office"}])"), "");
  // The uninstall seam reports success here, so the refusal comes from looking at the installed
  // profiles again afterwards.
  EXPECT_EQ(t.Do("RemoveProfile", R"(["office"])"), "error: 系统连接仍已注册，未删除本机记录；请检查系统卸载结果");
  EXPECT_NE(testing::ReadAll(t.dir.Settings()).find(R"("office")"), std::string::npos);
  leave_installed = false;
  EXPECT_EQ(t.Do("RemoveProfile", R"(["office"])"), "");
  // The first, unsuccessful removal also ran the uninstaller, hence two calls. It adds no event to
  // the list below.
  EXPECT_EQ(uninstalls, 2);
  EXPECT_EQ(testing::ReadAll(t.dir.Settings()).find(R"("office")"), std::string::npos);
  EXPECT_EQ(t.Events(), (std::vector<std::string>{"profile-display-update/home/accepted",
                                                  "profile-local-remove/home/accepted",
                                                  "profile-display-update/office/accepted",
                                                  "profile-local-remove/office/accepted"}));
}

// An unfinished enrollment (prepared, not installed) has its services
// removed by the elevated removal first; its failure keeps the entry.
TEST(Connections, RemoveProfileOfAnUnfinishedEnrollment) {
  std::vector<std::string> actions;
  Result<void> outcome = errors::Fail(errors::New("系统卸载失败"));
  Seams seams;
  seams.installedProfiles = [] { return std::vector<Profile>{}; };
  seams.currentUserSID = [] { return Result<std::string>("S-1-5-21-1-2-3-1001"); };
  seams.windowsInstall = [&](std::string_view id, std::string_view sid, std::string_view action) -> Result<void> {
    actions.push_back(std::string(id) + "/" + std::string(sid) + "/" + std::string(action));
    return outcome;
  };
  UnlockedApp t(std::move(seams));
  ASSERT_EQ(t.Do("SaveProfile", R"([{"id":"joined","name":"Joined"}])"), "");
  // The enrollment folder sits beside the settings file. With no installed profiles, the request
  // file in it is what sets this entry apart from a plain saved one.
  const auto folder = std::filesystem::path(t.dir.Settings()).parent_path() / "enrollment" / "joined";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "client-request.json") << "{}";

  EXPECT_EQ(t.Do("RemoveProfile", R"(["joined"])"), "error: 系统卸载失败");
  EXPECT_NE(testing::ReadAll(t.dir.Settings()).find(R"("joined")"), std::string::npos);
  outcome = {};
  EXPECT_EQ(t.Do("RemoveProfile", R"(["joined"])"), "");
  EXPECT_EQ(testing::ReadAll(t.dir.Settings()).find(R"("joined")"), std::string::npos);
  // The retry runs the same elevated action with the same user SID, so the list holds two equal
  // entries.
  EXPECT_EQ(actions, (std::vector<std::string>{"joined/S-1-5-21-1-2-3-1001/remove",
                                               "joined/S-1-5-21-1-2-3-1001/remove"}));
  EXPECT_EQ(t.Events(), (std::vector<std::string>{"profile-display-update/joined/accepted",
                                                  "profile-uninstall/joined/failed",
                                                  "profile-local-remove/joined/accepted"}));
}

TEST(Connections, OpenVPNEntriesRefuse) {
  UnlockedApp t({}, R"([{"protocol":"openvpn","id":"ovpn-0123456789ab","name":"VPN"}])");
  EXPECT_EQ(t.Do("ImportOpenVPN"), "error: 此预览的 OpenVPN 系统组件先支持 macOS；Windows 版本仍待实机验收");
  EXPECT_EQ(t.Do("InstallOpenVPN", R"(["ovpn-0123456789ab","Office",true])"),
            "error: 请先导入 OpenVPN 配置并填写连接名称");
  EXPECT_EQ(t.Do("CancelOpenVPNImport", R"(["ovpn-0123456789ab"])"), "");
  {
    // isOpenVPNLocked expects the caller to hold the app's mutex.
    std::lock_guard lock(t.app().Mutex());
    EXPECT_TRUE(t.app().isOpenVPNLocked("ovpn-0123456789ab"));
    EXPECT_FALSE(t.app().isOpenVPNLocked("office"));
  }
  auto rows = Parse(t.Do("Connections"));
  EXPECT_EQ(Str((*rows.AsArray())[0]["error"]), "OpenVPN 管理服务不可用；请检查系统组件是否安装并运行");
  EXPECT_NE(t.Do("Connections").find(R"("status":{"state":"unavailable","profile":"openvpn","local_ip":"",)"),
            std::string::npos);
  EXPECT_EQ(t.Do("RepairConnection", R"(["ovpn-0123456789ab"])"),
            "error: OpenVPN 使用独立系统组件；此入口不能修复或替换它的证书与授权");
  EXPECT_EQ(t.Do("ConnectionSettings", R"(["ovpn-0123456789ab"])"),
            "error: OpenVPN 网络参数来自导入的 .ovpn 文件；不能使用原生连接参数编辑器");
  // The same call gave the platform message earlier, so this shows that the lock check runs before
  // it.
  t.Do("Lock");
  EXPECT_EQ(t.Do("ImportOpenVPN"), "error: 窗口已锁定，请先登录");
}

}  // namespace
}  // namespace tarnvex::vpndesktop
