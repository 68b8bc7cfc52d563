// The resource directory against a stand-in manager on the profile's
// control pipe, with catalogues signed by the test server identity.
#include "internal/desktopfiles/resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/codec/json.h"
#include "internal/identity/bundle.h"
#include "internal/platform/testing.h"
#include "internal/profile/control_pipe.h"
#include "internal/enrollment/resource_message.h"
#include "internal/enrollment/resource_pull.h"
#include "internal/profile/testutil.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/managers.h"
#include "internal/vpndesktop/testing/testutil.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using vpn::testing::Client;
using vpn::testing::Server;

// Must equal the text in resources.cc, since the tests compare complete messages.
constexpr std::string_view kIdentityChanged = "资源目录身份变化或版本回退";

// Both entries share one address, but the test policy admits port 443 and not 22, so a listing
// shows one authorized and one refused resource. A different portal_name gives other content at
// the same revision.
vpn::ResourceCatalog Catalog(std::uint64_t revision, const std::string& portal_name = "Portal") {
  vpn::ResourceCatalog c;
  c.schema = std::string(vpn::kResourceCatalogSchema);
  c.network_id = std::string(vpn::testing::kNetworkID);
  c.client_fingerprint = identity::BundleFingerprint(Client().bundle);
  c.revision = revision;
  c.issued_at = codec::Time::Now();
  c.entries = {
      {std::string(32, 'a'), portal_name, "web", "Ops", "10.20.0.10", 443, "https://10.20.0.10:443/app"},
      {std::string(32, 'b'), "Shell", "tcp", "", "10.20.0.10", 22, ""},
  };
  c.server = Server().bundle;
  EXPECT_TRUE(c.Sign(Server().bundle, Server().secrets));
  return c;
}

// Pins no identities and selects no client routes, so the first catalogue is accepted and no entry
// is excluded.
vpn::ProfileSettings Settings() {
  vpn::ProfileSettings s;
  s.network_policy = vpn::testing::Spec();
  return s;
}

// A stand-in manager: answers every request on the profile's control pipe
// from what the test set.
class FakeManager {
 public:
  // Listens before the thread starts, so the pipe exists once the constructor returns. If
  // listening fails, no thread is started.
  explicit FakeManager(const std::string& profile) {
    auto l = windowsipc::Listen(vpn::controlPipeName(profile), "S-1-5-18");
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      while (true) {
        auto conn = listener_->Accept();
        // A failed Accept is the signal to end; the destructor causes it by closing the listener.
        if (!conn) return;
        auto line = windowsipc::readMessageLine(*conn);
        // An unreadable or undecodable request drops that connection and the loop serves the next.
        if (!line) continue;
        vpn::windowsControl req;
        if (!codec::DecodeJSON(*line, req, {.allow_unknown = true})) continue;
        vpn::windowsReply reply;
        {
          // Held while the reply is filled in, not while it is written, so a slow reader does not
          // block Set.
          std::lock_guard lock(mu_);
          reply.OK = true;
          reply.Status.State = "down";
          if (req.Event == "get-config") reply.Settings = settings;
          if (req.Event == "resources") {
            ++pulls;
            reply.Status.Resources = catalog;
            if (!pull_error.empty()) {
              // The error overrides the success set above, even if a catalogue is attached.
              reply.OK = false;
              reply.Error = pull_error;
            }
          }
        }
        (void)conn->Write(*codec::EncodeJSON(reply) + "\n");
      }
    });
  }
  ~FakeManager() {
    // Closing comes before joining, otherwise the thread would stay in Accept and the join would
    // not return.
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  // Replaces all three values: an argument left out goes back to its default, so settings or an
  // error from an earlier step do not linger.
  void Set(std::optional<vpn::ResourceCatalog> c, vpn::ProfileSettings s = Settings(), std::string error = "") {
    std::lock_guard lock(mu_);
    catalog = std::move(c);
    settings = std::move(s);
    pull_error = std::move(error);
  }

  // Guards the three values below, which the test thread sets and the pipe thread reads.
  std::mutex mu_;
  std::optional<vpn::ResourceCatalog> catalog;
  vpn::ProfileSettings settings = Settings();
  std::string pull_error;
  std::atomic<int> pulls{0};

 private:
  std::unique_ptr<windowsipc::Listener> listener_;
  std::thread thread_;
};

// Runs a real App with its default seams against FakeManager, so requests travel over the actual
// pipe and the cache is an actual file in a temporary settings folder.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping ends SetUp here with the members still empty; TearDown copes with that, as
    // resetting a null pointer does nothing.
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "a LocalSystem pipe server needs root";
    root_ = std::make_unique<platform::testing::TestRoot>();
    // The pipe namespace and folder must be prepared before FakeManager listens at the end of
    // SetUp.
    ASSERT_TRUE(windowsipc::PreparePipeNamespace());
    ASSERT_TRUE(windowsipc::PreparePipeFolder(0));
    Configuration cfg;
    // The empty protocol makes "office" a native profile, while "wg-home" gives the guard a
    // profile it must refuse. The file is saved before newApp so that the App starts with both.
    cfg.profiles = {{"", "office", "Office", "", ""}, {"wireguard", "wg-home", "Home", "", ""}};
    ASSERT_TRUE(saveConfig(dir_.Settings(), cfg));
    auto made = App::newApp(dir_.Settings());
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    ASSERT_TRUE(app_->SetPassword("alice", "correct horse battery"));
    // Resource calls are refused while the window is locked, so each test starts with an unlocked
    // session.
    ASSERT_TRUE(app_->UnlockPassword("alice", "correct horse battery"));
    manager_ = std::make_unique<FakeManager>("office");
  }
  void TearDown() override { manager_.reset(); }

  // The raw bytes of the cache file, so that a test can show a refused refresh changed nothing.
  std::string Cache() { return testing::ReadAll(dir_.Dir() + "/resources-office.json"); }
  // Gives "ok" for success, so one comparison covers both outcomes.
  std::string Error(const Result<ResourceDirectory>& r) { return r ? "ok" : r.error().Message(); }

  std::unique_ptr<platform::testing::TestRoot> root_;
  testing::SettingsDir dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<FakeManager> manager_;
};

TEST_F(ResourcesTest, GuardAndEmptyCache) {
  auto empty = app_->ListResources("office", false);
  ASSERT_TRUE(empty) << empty.error().Message();
  // Without a cached catalogue the revision, time and warning members are left out, and the
  // resource list is present but empty.
  EXPECT_EQ(*codec::EncodeJSON(*empty), R"({"profile":"office","resources":[],"cached":true})");
  // The capital letter fails the name check. "wg-home" below passes it and is refused for its
  // protocol instead.
  EXPECT_EQ(Error(app_->ListResources("Office", false)), "无效的连接名称");
  EXPECT_EQ(Error(app_->ListResources("wg-home", true)), "此连接没有原生管理员资源目录；WireGuard 和 OpenVPN 连接仍可正常使用");
  // Nothing is cached, so no id is known and none can be starred.
  EXPECT_EQ(Error(app_->SetResourceFavorite("office", std::string(32, 'a'), true)), "资源已移除，请刷新目录");
  app_->Lock();
  // The lock is reported although the profile is valid, because it is checked first.
  EXPECT_EQ(Error(app_->ListResources("office", false)), "窗口已锁定，请先登录");
}

TEST_F(ResourcesTest, RefreshStoresThenRefusesIdentityChangeOrRollback) {
  manager_->Set(Catalog(7));
  auto fresh = app_->ListResources("office", true);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->cached);
  EXPECT_EQ(fresh->revision, 7u);
  ASSERT_EQ(fresh->resources->size(), 2u);
  EXPECT_TRUE(fresh->resources->at(0).authorized);   // tcp 443 to the service address
  EXPECT_FALSE(fresh->resources->at(1).authorized);  // port 22 is not in the rules
  EXPECT_FALSE(fresh->resources->at(0).local_route_excluded);
  // The cache file must also pass the private-file check after a refresh wrote it.
  EXPECT_TRUE(checkPrivate(dir_.Dir() + "/resources-office.json"));

  auto starred = app_->SetResourceFavorite("office", std::string(32, 'a'), true);
  ASSERT_TRUE(starred) << starred.error().Message();
  EXPECT_TRUE(starred->resources->at(0).favorite);
  EXPECT_TRUE(starred->cached);
  // Taken after the star was set, so the comparisons below also prove that a refused refresh keeps
  // the favourite.
  const std::string stored = Cache();

  // A lower revision, an equal revision with other bytes, another server
  // or another client: refused, the cache untouched.
  vpn::ResourceCatalog other_server = Catalog(8);
  // Only the server differs, and revision 8 is above the stored 7, so the refusal can come from
  // the identity alone. The catalogue is signed again with the new server's keys to pass
  // verification first.
  other_server.server = vpn::testing::OtherServer().bundle;
  ASSERT_TRUE(other_server.Sign(vpn::testing::OtherServer().bundle, vpn::testing::OtherServer().secrets));
  for (const auto& bad : {Catalog(6), Catalog(7, "Portal 2"), other_server}) {
    manager_->Set(bad);
    // The profile pins nothing in this test, so these refusals come from the comparison with the
    // cached catalogue.
    EXPECT_EQ(Error(app_->ListResources("office", true)), kIdentityChanged);
    EXPECT_EQ(Cache(), stored);
  }
  // A higher revision replaces it and keeps the favourite.
  manager_->Set(Catalog(9));
  auto next = app_->ListResources("office", true);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->revision, 9u);
  // Entry 'a' is still in revision 9, so its star is carried over.
  EXPECT_TRUE(next->resources->at(0).favorite);
}

TEST_F(ResourcesTest, ExpectedSessionPolicyDecidesTheFirstCatalogue) {
  // The installed profile pins the server and the client; a catalogue of
  // another server is refused even with nothing cached yet.
  vpn::ProfileSettings pinned = Settings();
  // The client matches the catalogue and the server does not, so one wrong fingerprint is enough
  // for a refusal.
  pinned.expected_session_policy = vpn::SessionPolicyEvidence{
      std::string(vpn::testing::kNetworkID), 5, std::string(64, '1'), identity::BundleFingerprint(Client().bundle),
      identity::BundleFingerprint(vpn::testing::OtherServer().bundle)};
  manager_->Set(Catalog(3), pinned);
  EXPECT_EQ(Error(app_->ListResources("office", true)), kIdentityChanged);
  // The pinned identities are checked before saving, so a refused first catalogue leaves no file
  // behind to compare later ones with.
  EXPECT_FALSE(fs::exists(dir_.Dir() + "/resources-office.json"));

  // Correcting this one field makes the same kind of catalogue acceptable.
  pinned.expected_session_policy->ServerFingerprint = identity::BundleFingerprint(Server().bundle);
  manager_->Set(Catalog(3), pinned);
  EXPECT_EQ(Error(app_->ListResources("office", true)), "ok");
}

TEST_F(ResourcesTest, FailedPullShowsTheCacheWithGuidance) {
  manager_->Set(Catalog(4));
  // Fills the cache with revision 4, which the failed pulls below fall back to.
  ASSERT_TRUE(app_->ListResources("office", true));
  // The code between the slash and the colon selects the guidance; the words after it are not
  // shown to the user.
  manager_->Set(std::nullopt, Settings(), "resource-catalog/timeout: slow");
  auto shown = app_->ListResources("office", true);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_TRUE(shown->cached);
  EXPECT_EQ(shown->revision, 4u);
  EXPECT_EQ(shown->warning, vpn::resourceCodeText("timeout"));
  // A successful reply without a catalogue is read as a manager that does not support the
  // directory, which gives a different warning from a failed pull.
  manager_->Set(std::nullopt);
  shown = app_->ListResources("office", true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->warning, "此连接的网络组件尚不支持资源目录，请在此连接的“诊断”页更新网络组件。");
  // Settings of another network: refused.
  vpn::ProfileSettings other = Settings();
  // A network mismatch is an error and not a fallback to the cache. The refused revision 5 is not
  // stored, so the next step can use that number again.
  other.network_policy->network_id = std::string(32, 'f');
  manager_->Set(Catalog(5), other);
  EXPECT_EQ(Error(app_->ListResources("office", true)), "目录与当前连接不匹配");
  // A route selection that leaves the resource out marks it.
  vpn::ProfileSettings routed = Settings();
  routed.client_routes = vpn::ClientRouteSelection{{vpn::testing::Prefix("192.168.50.0/24")}};
  manager_->Set(Catalog(5), routed);
  shown = app_->ListResources("office", true);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_TRUE(shown->resources->at(0).local_route_excluded);
}

TEST_F(ResourcesTest, DamagedCacheFiles) {
  manager_->Set(Catalog(4));
  // A valid refresh creates the file that each case then overwrites.
  ASSERT_TRUE(app_->ListResources("office", true));
  const std::string path = dir_.Dir() + "/resources-office.json";
  auto doc = *codec::JSONValue::Parse(Cache());
  const struct {
    std::string name, content, error;
  } cases[] = {
      {"too large", std::string(65537, ' '), "资源缓存无效"},
      {"repeated key", R"({"favorites":{},"favorites":{}})", "资源缓存无效"},
      {"null favourites", R"({"favorites":null})", "收藏缓存无效"},
      // The JSON pre-check stops objects of more than 128 members; for the
      // favourites that is their own fault.
      {"129 favourites", [] {
         std::string s = R"({"favorites":{)";
         // Counts from f0 to f128, which makes 129 members, one more than the limit of 128.
         for (int i = 0; i < 129; ++i) s += (i ? "," : "") + fmt::format(R"("f{}":true)", i);
         return s + "}}";
       }(),
       "收藏缓存无效"},
      {"129 members elsewhere", [] {
         // The favourites are valid here and the excess sits in another member, so the general
         // cache error is expected instead of the one for favourites.
         std::string s = R"({"favorites":{},"other":{)";
         for (int i = 0; i < 129; ++i) s += (i ? "," : "") + fmt::format(R"("f{}":true)", i);
         return s + "}}";
       }(),
       "资源缓存无效"},
  };
  for (const auto& c : cases) {
    testing::WritePrivate(path, c.content);
    // Each call reads the file again and does not pull, so the error comes from the damaged
    // content and one case does not affect the next.
    EXPECT_EQ(Error(app_->ListResources("office", false)), c.error) << c.name;
  }
}

// A known code is found even behind a prefix such as "pull: ". An unknown code gets general advice
// and is not echoed. Errors without a code are recognised by their wording or errno, and the rest
// share one fallback text.
TEST(ResourceErrorMessage, Table) {
  const struct {
    Error err;
    std::string want;
  } cases[] = {
      {errors::New("pull: resource-catalog/timeout: whatever"), std::string(vpn::resourceCodeText("timeout"))},
      {errors::New("resource-catalog/not-published"), std::string(vpn::resourceCodeText("not-published"))},
      {errors::New("resource-catalog/made-up: authenticated metadata retrieval failed"),
       "本机网络组件未提供具体失败原因。请先刷新目录；若仍失败，请管理员检查目录是否已自动同步，并更新本机网络组件。"},
      {errors::New("a refresh is already in progress"), "资源目录正在获取中，请稍候。"},
      {errors::New("policy revoked or pending verified installation"),
       std::string(vpn::resourceCodeText("authorization-unavailable"))},
      {errors::New("configuration changed meanwhile"), "连接配置刚发生变化，请稍后刷新资源目录。"},
      {errors::New("something odd"),
       "未能读取或验证资源目录，请先刷新；持续失败时，请在诊断页检查网络组件，并让管理员检查授权和目录同步状态。"},
      {errors::FromErrno(ECONNREFUSED), std::string(vpn::resourceCodeText("network-unavailable"))},
  };
  for (const auto& c : cases) EXPECT_EQ(vpn::ResourceErrorMessage(c.err), c.want) << c.err.Message();
}

TEST(ResourceInClientRoutes, Table) {
  // Returns an optional so that an empty list stays distinct from no selection at all.
  const auto sel = [](std::vector<std::string> routes) {
    vpn::ClientRouteSelection s;
    for (const auto& r : routes) s.routes.push_back(*codec::IPPrefix::Parse(r));
    return std::optional(s);
  };
  const struct {
    std::optional<vpn::ClientRouteSelection> selection;
    std::string address;
    bool want;
  } cases[] = {
      {std::nullopt, "anything", true},
      {sel({"10.20.0.0/24"}), "10.20.0.10", true},
      {sel({"10.20.0.0/24"}), "10.20.0.0/25", true},
      {sel({"10.20.0.0/25"}), "10.20.0.0/24", false},
      {sel({"10.20.1.0/24"}), "10.20.0.10", false},
      {sel({"10.20.0.0/24"}), "not an address", false},
      {sel({}), "10.20.0.10", false},
  };
  for (const auto& c : cases) {
    vpn::ResourceEntry e;
    e.address = c.address;
    EXPECT_EQ(resourceInClientRoutes(c.selection, e), c.want) << c.address;
  }
}

// ---- Opening a resource ---------------------------------------------------

// Settings and a status whose session evidence proves the test network's
// policy, with the identities the test catalogues are signed with.
vpn::SessionPolicyEvidence CatalogEvidence() {
  // The fingerprints are those Catalog uses, and the authorization hash is the value that
  // ConfirmedSettings sets, so settings, status and catalogue agree with one another.
  return {.NetworkID = std::string(vpn::testing::kNetworkID),
          .Revision = vpn::testing::Spec().revision,
          .AuthorizationSHA256 = std::string(64, 'a'),
          .ClientFingerprint = identity::BundleFingerprint(Client().bundle),
          .ServerFingerprint = identity::BundleFingerprint(Server().bundle)};
}

// Unlike Settings, this pins the identities, so catalogues in the opening tests must come from the
// test server and client.
vpn::ProfileSettings ConfirmedSettings() {
  vpn::ProfileSettings s = Settings();
  s.expected_session_policy = CatalogEvidence();
  s.authorization_sha256 = std::string(64, 'a');
  return s;
}

// Together with ConfirmedSettings this makes a confirmed session at stage "effective", which is
// what OpenResource waits for. Its evidence equals the evidence the settings expect.
vpn::ManagedStatus ConnectedStatus() {
  vpn::ManagedStatus st;
  st.State = "connected";
  st.SessionID = "session-1";
  st.Profile = std::string(kNativeSessionProfile);
  st.Curve = std::string(kNativeSessionCurve);
  st.SessionPolicy = CatalogEvidence();
  st.PolicyRevision = vpn::testing::Spec().revision;
  st.PolicyState = "current";
  st.Device = "Solvenor-office";
  return st;
}

// Matches the id of the web entry in Catalog.
const std::string kWeb(32, 'a');
// Names the entry that OpenCatalog adds, not the "Shell" entry of Catalog, whose id is made of 'b'
// and whose port 22 is not authorized.
const std::string kShell(32, 'c');
const std::string kURL = "https://10.20.0.10:443/app";

// The test catalogue with an authorized tcp resource added.
vpn::ResourceCatalog OpenCatalog(std::uint64_t revision = 7) {
  // Catalog has already signed its two entries, so the catalogue is signed again after the third
  // is added.
  vpn::ResourceCatalog c = Catalog(revision);
  c.entries.push_back({kShell, "Admin", "tcp", "", "10.20.0.10", 443, ""});
  EXPECT_TRUE(c.Sign(Server().bundle, Server().secrets));
  return c;
}

// An App over fake managers: "up" connects with a confirmed session unless
// the test's hook says otherwise; the browser records what it was given.
class OpenResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "private files need root";
    root_ = std::make_unique<platform::testing::TestRoot>();
    // Starts disconnected, so opening a web resource has to send "up" first.
    managers_.Add("office", {.status = {.State = "down"}, .settings = ConfirmedSettings()});
    SetCatalog(OpenCatalog());
  }
  // Separate from SetUp so a test can adjust the fixture before the App exists. Wire goes first,
  // and the clock, sleep and browser seams are set after it.
  void Start() {
    Seams seams;
    managers_.Wire(seams);
    seams.now = [] { return std::chrono::system_clock::now(); };
    // This clock moves only when the App sleeps, so the 35-second wait takes almost no real time
    // and its number of ticks is predictable.
    seams.monotonic = [this] {
      std::lock_guard lock(mu_);
      return mono_;
    };
    seams.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mu_);
        mono_ += d;
        ++ticks_;
      }
      // Runs after mu_ is released, so the hook may call the App or fixture methods that take the
      // same mutex.
      if (on_tick) on_tick();
    };
    // The App holds its own lock during this call, so the seam just records the address and must
    // not call back into the App.
    seams.openResourceURL = [this](WindowContext, const std::string& url) -> Result<void> {
      std::lock_guard lock(mu_);
      opened_.push_back(url);
      return {};
    };
    // The profile is given without a protocol, which the App treats as native.
    t_ = std::make_unique<testing::UnlockedApp>(std::move(seams), R"([{"id":"office","name":"Office"}])");
  }
  void SetCatalog(vpn::ResourceCatalog c) {
    // The catalogue is copied into the hook, while connects is read at each request, so a test can
    // change it later. Events the hook does not answer, such as "status", return false.
    managers_.SetHook([this, c](const std::string&, const std::string& event, testing::FakeManagers::Managed& m,
                                std::optional<Error>&) {
      if (event == "resources") {
        m.status.Resources = c;
        return true;
      }
      if (event == "up" && !connects) {
        // Accepts "up" but leaves the session unfinished, which keeps OpenResource in its wait
        // until a tick changes something.
        m.status.State = "connecting";
        return true;
      }
      if (event == "up") {
        m.status = ConnectedStatus();
        return true;
      }
      return false;
    });
  }
  // Flattens the outcome to one string: the entry as JSON, or the message behind "error: ".
  std::string Open(const std::string& id) {
    auto r = t_->app().OpenResource("office", id);
    return r ? *codec::EncodeJSON(*r) : "error: " + r.error().Message();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // Reads the manager back before adding it again, so its current status survives the change of
  // settings.
  void SetSettings(const vpn::ProfileSettings& s) {
    auto m = managers_.Get("office");
    m.settings = s;
    managers_.Add("office", m);
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  testing::FakeManagers managers_;
  std::unique_ptr<testing::UnlockedApp> t_;
  std::function<void()> on_tick;
  bool connects = true;
  std::mutex mu_;
  std::chrono::steady_clock::time_point mono_{};
  int ticks_ = 0;
  std::vector<std::string> opened_;
};

TEST_F(OpenResourceTest, WebResourceOpensOnceAfterTheSessionIsConfirmed) {
  Start();
  EXPECT_EQ(Open(kWeb), R"({"id":")" + kWeb + R"(","name":"Portal","type":"web","group":"Ops",)"
                        R"("address":"10.20.0.10","port":443,"url":"https://10.20.0.10:443/app"})");
  EXPECT_EQ(Opened(), std::vector<std::string>{kURL});
  EXPECT_EQ(managers_.Count("office", "up"), 1);
  EXPECT_EQ(t_->Events().back(), "resource-open/office/accepted");
  // Already connected: no second "up".
  ASSERT_EQ(Open(kWeb).substr(0, 6), R"({"id":)");
  // The first open left the status "connected", so the second skips "up" but still opens the
  // browser.
  EXPECT_EQ(managers_.Count("office", "up"), 1);
  EXPECT_EQ(Opened().size(), 2u);
  // Through the page's binding too.
  EXPECT_EQ(t_->Do("OpenResource", R"(["office", "nothing"])"), "error: 资源不存在、授权已到期或已撤销");
}

TEST_F(OpenResourceTest, RefusalsBeforeAnyConnection) {
  Start();
  vpn::ProfileSettings routed = ConfirmedSettings();
  routed.client_routes = vpn::ClientRouteSelection{{vpn::testing::Prefix("192.168.50.0/24")}};
  const struct {
    std::string name, id;
    std::optional<vpn::ProfileSettings> settings;
    std::string want;
  } cases[] = {
      {"not in the catalogue", "x", std::nullopt, "error: 资源不存在、授权已到期或已撤销"},
      {"not authorized", std::string(32, 'b'), std::nullopt, "error: 资源不存在、授权已到期或已撤销"},
      {"outside the route selection", kWeb, routed,
       "error: 此资源未包含在本机隧道路由中，请编辑路由或恢复使用服务端路由"},
      // Any other type is handed back as it is: no tunnel, no browser.
      {"tcp resource", kShell, std::nullopt,
       R"({"id":")" + kShell + R"(","name":"Admin","type":"tcp","address":"10.20.0.10","port":443})"},
  };
  for (const auto& c : cases) {
    // Set for each case, so the route selection of one does not carry over to the next.
    SetSettings(c.settings.value_or(ConfirmedSettings()));
    EXPECT_EQ(Open(c.id), c.want) << c.name;
  }
  EXPECT_EQ(managers_.Count("office", "up"), 0);
  // A count of zero for "status" shows that each case returned before the connection was even
  // looked at.
  EXPECT_EQ(managers_.Count("office", "status"), 0);
  EXPECT_TRUE(Opened().empty());
  // A pull that fails leaves only the cache: not enough to open from.
  managers_.Add("office", {.answers = false});
  // The earlier cases have cached a catalogue in which this resource exists, yet it is still
  // refused because the pull failed.
  EXPECT_EQ(Open(kWeb), "error: 无法核对最新资源目录，请稍后重试");
  EXPECT_EQ(t_->app().OpenResource("Office", kWeb).error().Message(), "无效的连接名称");
}

TEST_F(OpenResourceTest, WaitEndsOnLockDeadlineRevocationOrBusy) {
  // "up" now stops at "connecting", so each open below stays in the wait until its tick hook or
  // the deadline ends it.
  connects = false;
  Start();
  // A lock during the wait ends it at the next tick.
  on_tick = [&] { t_->app().Lock(); };
  // The lock falls in the first sleep, and the next round checks the session before it asks the
  // manager anything.
  EXPECT_EQ(Open(kWeb), "error: 窗口已锁定，未打开网页");
  t_->Unlock();
  // A second open of the same profile meanwhile is refused.
  std::string second;
  on_tick = [&] {
    // Runs inside the first call's sleep. The nested call is refused as busy before it could
    // sleep, so the hook does not recurse, and the empty check makes it run once.
    if (second.empty()) second = Open(kWeb);
  };
  EXPECT_EQ(Open(kWeb), "error: 连接尚未完成，未打开网页；可在连接详情查看状态");
  EXPECT_EQ(second, "error: 此连接正在处理，请稍候");
  // Integer division gives 116. The deadline needs 117 sleeps, and ticks_ also includes the one
  // from the lock case.
  EXPECT_GE(ticks_, 35000 / 300);
  // Revoked while waiting.
  on_tick = [&] {
    auto m = managers_.Get("office");
    // Revocation is seen in the round after the first tick, well before the deadline.
    m.status.PolicyState = "revoked";
    managers_.Add("office", m);
  };
  EXPECT_EQ(Open(kWeb), "error: 连接授权已撤销");
  EXPECT_TRUE(Opened().empty());
  // Giving up sends no request to take the tunnel down again.
  EXPECT_EQ(managers_.Get("office").status.State, "connecting") << "the tunnel is left as it is";
}

TEST_F(OpenResourceTest, FinalChecksRefuseWhatChangedDuringTheWait) {
  connects = false;
  Start();
  vpn::ProfileSettings routed = ConfirmedSettings();
  routed.client_routes = vpn::ClientRouteSelection{{vpn::testing::Prefix("192.168.50.0/24")}};
  const struct {
    std::string name;
    // Receives a revision above the one listed first, because changed content under the stored
    // revision would be refused as a rollback and hide the check being tested.
    std::function<void(std::uint64_t revision)> change;
    std::string want;
  } cases[] = {
      {"nothing but the revision", [&](std::uint64_t r) { SetCatalog(OpenCatalog(r)); }, "ok"},
      {"route selection", [&](std::uint64_t) { SetSettings(routed); },
       "error: 本机路由已变化，未打开网页；请检查连接的路由设置"},
      {"resource renamed", [&](std::uint64_t r) { SetCatalog(Catalog(r, "Portal 2")); },
       "error: 资源或授权已变化，请刷新"},
  };
  // Each case takes two numbers, 11 and 12 for the first, so revisions keep rising across the
  // cases, which share one cache file.
  std::uint64_t revision = 10;
  for (const auto& c : cases) {
    SetCatalog(OpenCatalog(++revision));
    SetSettings(ConfirmedSettings());
    auto down = managers_.Get("office");
    // Back to "down", so each case sends "up" and waits for at least one tick.
    down.status = {.State = "down"};
    managers_.Add("office", down);
    // The session confirms at the first tick, with the change made.
    const std::uint64_t next = ++revision;
    on_tick = [&] {
      auto m = managers_.Get("office");
      m.status = ConnectedStatus();
      managers_.Add("office", m);
      // Runs after the connected status is stored; SetSettings reads the manager back, so it keeps
      // that status.
      c.change(next);
    };
    const std::string got = Open(kWeb);
    // A successful open returns the entry as JSON, reduced here to "ok" so that one table holds
    // both outcomes.
    EXPECT_EQ(got.starts_with("error: ") ? got : "ok", c.want) << c.name;
  }
  // Just the first case reached the browser; the two refusals came before it was called.
  EXPECT_EQ(Opened().size(), 1u);
}

}  // namespace
}  // namespace tarnvex::vpndesktop
