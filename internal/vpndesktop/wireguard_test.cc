// WireGuard drafts, installation and route edits from the desktop. The
// credential vault and the state folder live in a test platform root; the
// full installation runs the real engine and service manager in a network
// namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/codec/json.h"
#include "internal/keystore/keystore.h"
#include "internal/netif/artifact.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/scm.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/vpndesktop/bind.h"
#include "internal/vpndesktop/testing/testutil.h"
#include "internal/webview/window.h"
#include "internal/wgclient/desktop.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/manager.h"
#include "internal/wgclient/text.h"
#include "internal/wgclient/testutil.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowssecurity/process.h"

extern char** environ;

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;

const std::string kPassword = "correct horse battery";

// A configuration text with `peers` peers, each with `routes` routes.
std::string ConfigText(int peers = 1, int routes = 1, const std::string& extra = "") {
  // Fresh keys are made on each call, so two texts never describe the same tunnel. The extra lines
  // land inside the Interface section, ahead of the first peer, which lets a test add an
  // unsupported directive there.
  std::string t = "[Interface]\nPrivateKey = " + wgclient::testing::NewKeyPair().private_key +
                  "\nAddress = 10.99.0.2/24\nDNS = 10.99.0.1\n" + extra;
  for (int p = 0; p < peers; ++p) {
    t += "[Peer]\nPublicKey = " + wgclient::testing::NewKeyPair().public_key +
         "\nPresharedKey = " + wgclient::testing::NewKeyPair().private_key + "\nEndpoint = 192.0.2." +
         std::to_string(p + 1) + ":51820\nAllowedIPs = ";
    for (int r = 0; r < routes; ++r) t += (r ? ", " : "") + fmt::format("10.{}.{}.0/24", p + 1, r);
    t += "\n";
  }
  return t;
}

// Runs an App against a test root and drives it through the page's binding, so arguments and
// replies take the JSON route that the page uses. A test calls Open first, usually with seams that
// replace the file dialog or the elevation.
class WireGuardDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
    // Must exist before the vault is prepared and the App is made, because both use the platform
    // folders below it.
    root_ = std::make_unique<platform::testing::TestRoot>();
    ASSERT_TRUE(keystore::PlatformStore::PrepareAccountVault(0, 0));
  }

  void Open(Seams seams = {}) {
    // Used only when the test brings no elevation of its own. A test that supplies one has to
    // count in elevations_ itself.
    if (!seams.elevate) {
      seams.elevate = [this](const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds wait) {
        ++elevations_;
        return RunElevated(program, args, wait);
      };
    }
    auto made = App::newApp(dir_.Settings(), std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    binding_ = std::make_unique<webview::Binding>();
    ASSERT_TRUE(BindApp(*app_, *binding_));
    // The account is created and then unlocked, because the WireGuard calls refuse to work while
    // the window is locked.
    ASSERT_TRUE(app_->SetPassword("alice", kPassword));
    Unlock();
  }
  void Unlock() { ASSERT_TRUE(app_->UnlockPassword("alice", kPassword)); }
  // The arguments are the text of a JSON array. Failures come back as "error: " followed by the
  // message, and a call without a result gives an empty string, so tests compare plain text.
  std::string Do(const std::string& method, const std::string& args) { return Call(*binding_, method, args); }
  // Encoding also escapes the line breaks of a configuration, which could not stand raw inside a
  // JSON string.
  static std::string Str(const std::string& s) { return *codec::JSONValue(s).Encode(); }

  // The draft made from `text`, or the error text.
  std::string Import(const std::string& text, const std::string& name = "office") {
    return Do("ImportWireGuardText", "[" + Str(text) + "," + Str(name) + "]");
  }
  // A reply without an id marks the test as failed but still returns an empty string, so the
  // caller does not read a missing value.
  std::string DraftID(const std::string& reply) {
    auto doc = codec::JSONValue::Parse(reply);
    EXPECT_TRUE(doc && (*doc)["id"].AsString()) << reply;
    return doc && (*doc)["id"].AsString() ? *(*doc)["id"].AsString() : "";
  }
  // The items in the account's vault.
  std::size_t VaultItems() {
    auto dir = keystore::PlatformStore::VaultDir();
    // A vault folder that does not exist yet counts as empty.
    if (!dir || !fs::exists(*dir)) return 0;
    std::size_t n = 0;
    // Adds one for each name that does not begin with a dot; hidden files are not counted as
    // items.
    for (const auto& e : fs::directory_iterator(*dir)) n += e.path().filename().string()[0] != '.';
    return n;
  }

  // A stand-in engine at the fixed path: the capability answer and, when
  // run for anything else, the exit code `code`.
  void FakeEngine(int code, uid_t owner = 0) {
    const std::string path = wgclient::EnginePath();
    fs::create_directories(fs::path(path).parent_path());
    // Walks from the engine's folder up to, but not including, the test root and opens each level
    // to 0755. Comparing path lengths is enough, since every step is a parent of the one before.
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > root_->Path().size(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    // The second argument decides: "capability" prints the answer that the probes expect, while
    // "install", "remove" or "routes" falls through to the chosen exit code.
    std::ofstream(path) << "#!/bin/sh\nif [ \"$2\" = capability ]; then printf '%s' "
                           "'{\"schema\":\"corvane.wireguard-helper/v1\",\"supported\":true,\"route_edit\":true,"
                           "\"route_edit_api\":2}'; exit 0; fi\nexit "
                        << code << "\n";
    fs::permissions(path, fs::perms(0755));
    // A test passes another owner to get an engine that answers properly but does not belong to
    // root.
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }

  // Members are destroyed in reverse order: the binding goes before the App it calls, and the App
  // before the folders it uses.
  std::unique_ptr<platform::testing::TestRoot> root_;
  testing::SettingsDir dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<webview::Binding> binding_;
  std::atomic<int> elevations_{0};
};

TEST_F(WireGuardDesktop, DraftShowsNoKeyAndLockRemovesIt) {
  Open();
  const std::string text = ConfigText();
  const std::string reply = Import(text);
  const std::string id = DraftID(reply);
  ASSERT_TRUE(wgclient::ValidID(id)) << reply;
  // The page's view carries no key text; the vault holds the full profile.
  auto config = wgclient::Parse(text);
  ASSERT_TRUE(config);
  // Searches for the actual key values, so a key would be noticed under any field name; the check
  // for "private_key" below covers the field itself.
  EXPECT_EQ(reply.find(config->private_key), std::string::npos) << reply;
  EXPECT_EQ(reply.find(config->peers[0].preshared_key), std::string::npos) << reply;
  EXPECT_EQ(reply.find("private_key"), std::string::npos);
  EXPECT_NE(reply.find("\"name\":\"office\""), std::string::npos);
  EXPECT_EQ(VaultItems(), 1u);
  auto secret = wgSecrets().Get(id);
  ASSERT_TRUE(secret);
  // The secret must be byte for byte the JSON of the parsed configuration, keys included, because
  // installation later decodes exactly this text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret->data()), secret->size()), *codec::EncodeJSON(*config));

  app_->Lock();
  // Locking removes the waiting draft together with its secret, and unlocking does not bring it
  // back.
  EXPECT_EQ(VaultItems(), 0u);
  Unlock();
  EXPECT_EQ(Do("CancelWireGuardImport", "[" + Str(id) + "]"), "");  // nothing left to cancel
  EXPECT_EQ(Do("InstallWireGuard", "[" + Str(id) + ",\"office\",true]"), "error: 请先导入配置并确认保留系统 DNS");
  // The refusals above must come from the missing draft, before any system change is attempted.
  EXPECT_EQ(elevations_, 0);

  // Cancel removes a waiting draft and its secret.
  const std::string again = DraftID(Import(ConfigText()));
  EXPECT_EQ(VaultItems(), 1u);
  // An empty reply is success here as well; the vault count that follows shows that something was
  // really removed.
  EXPECT_EQ(Do("CancelWireGuardImport", "[" + Str(again) + "]"), "");
  EXPECT_EQ(VaultItems(), 0u);
}

TEST_F(WireGuardDesktop, RefusedImportsLeaveNoDraft) {
  Open();
  // Sixteen peers with eight routes each: valid, but over the vault's limit.
  EXPECT_EQ(Import(ConfigText(16, 8)), "error: invalid secret size");
  // One byte more than 64 KiB, which is 65536 bytes. The size is checked before parsing, so the
  // content does not matter.
  EXPECT_EQ(Import(std::string(65537, '#')), "error: WireGuard 配置超过 64 KiB");
  // Empty text passes the upper bound and is refused by the parser instead.
  EXPECT_EQ(Import(""), "error: WireGuard configuration size is invalid");
  EXPECT_EQ(Import(ConfigText(1, 1, "PostUp = touch /tmp/x\n")), "error: unsupported Interface directive: postup");
  // The refusals above come from different stages: the vault, the size check and the parser. None
  // of them may leave an item behind.
  EXPECT_EQ(VaultItems(), 0u);

  // Names: trimmed, and "WireGuard" when empty or over 100 bytes.
  EXPECT_NE(Import(ConfigText(), "  home  ").find("\"name\":\"home\""), std::string::npos);
  // The import still succeeds at 101 bytes; only the name is replaced. InstallWireGuard, by
  // contrast, refuses a name of that length.
  EXPECT_NE(Import(ConfigText(), std::string(101, 'n')).find("\"name\":\"WireGuard\""), std::string::npos);
  EXPECT_NE(Import(ConfigText(), " ").find("\"name\":\"WireGuard\""), std::string::npos);
  // The fourth accepted draft, after the three name cases. It fills the draft limit, so the next
  // import is refused though its text is valid.
  EXPECT_NE(Import(ConfigText()).find("\"id\""), std::string::npos);
  EXPECT_EQ(Import(ConfigText()), "error: 请先完成或取消已有 WireGuard 导入");
  // Still four items: the refused fifth import did not reach the vault.
  EXPECT_EQ(VaultItems(), 4u);

  app_->Lock();
  EXPECT_EQ(Import(ConfigText()), "error: 窗口已锁定，请先登录");
}

TEST_F(WireGuardDesktop, FileImportUsesTheChosenFile) {
  std::string chosen;
  Seams seams;
  // The variable is captured by reference, so each step below picks another file by assigning to
  // it.
  seams.open_file = [&](WindowContext, const webview::DialogOptions& options) -> Result<std::string> {
    EXPECT_EQ(options.title, "导入 WireGuard 配置（兼容协议）");
    EXPECT_EQ(options.filters.at(0).pattern, "*.conf");
    return chosen;
  };
  Open(std::move(seams));
  // Nothing has been chosen yet, and an empty path from the dialog means that the user cancelled.
  EXPECT_EQ(Do("ImportWireGuard", "[]"), "error: 已取消导入");
  chosen = dir_.Dir() + "/big.conf";
  // One byte over the limit, so the bounded read fails and the message names the file size, not a
  // parse error.
  std::ofstream(chosen) << std::string(65537, '#');
  EXPECT_EQ(Do("ImportWireGuard", "[]"), "error: 配置文件超过 64 KiB");
  chosen = dir_.Dir() + "/office.conf";
  std::ofstream(chosen) << ConfigText();
  // The draft takes its name from the file name without the extension: office.conf becomes
  // "office".
  EXPECT_NE(Do("ImportWireGuard", "[]").find("\"name\":\"office\""), std::string::npos);
}

// Goes through the refusals in the order in which the code meets them: the DNS confirmation, the
// name, then the engine. The same draft serves for all of them, so each refusal must leave it
// usable.
TEST_F(WireGuardDesktop, InstallRefusalsBeforeAnyElevation) {
  Open();
  const std::string id = DraftID(Import(ConfigText()));
  const std::string args = "[" + Str(id) + ",";
  EXPECT_EQ(Do("InstallWireGuard", args + "\"office\",false]"), "error: 请先导入配置并确认保留系统 DNS");
  EXPECT_EQ(Do("InstallWireGuard", args + Str(std::string(101, 'n')) + ",true]"), "error: 显示名称无效");
  EXPECT_EQ(Do("InstallWireGuard", args + "\"\",true]"), "error: 显示名称无效");
  // No engine at the fixed path, then one that root does not own.
  EXPECT_EQ(Do("InstallWireGuard", args + "\"office\",true]"),
            "error: 需先由管理员安装支持 WireGuard 的受保护组件；不会提升下载目录中的程序");
  // This engine answers the capability request, but uid 4242 owns it, so the probe refuses it with
  // the same text as a missing one. Getting that text a second time also shows that the busy mark
  // was cleared after the first failure.
  FakeEngine(0, 4242);
  EXPECT_EQ(Do("InstallWireGuard", args + "\"office\",true]"),
            "error: 需先由管理员安装支持 WireGuard 的受保护组件；不会提升下载目录中的程序");
  EXPECT_EQ(elevations_, 0);
  EXPECT_TRUE(wgSecrets().Get(id));
  // Nothing was written to the settings.
  auto cfg = readConfig(dir_.Settings());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->profiles->empty());
}

// Two attempts on one draft, first with the elevation declined and then with an engine that starts
// and exits with 1. Each gives its own message and keeps the draft for another try.
TEST_F(WireGuardDesktop, DeclinedOrFailedElevation) {
  // The seam reads both variables by reference, so the test switches the outcome between calls.
  int code = 0;
  bool start = false;
  Seams seams;
  seams.elevate = [&](const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds) -> Result<int> {
    ++elevations_;
    EXPECT_EQ(program, wgclient::EnginePath());
    // The five are "wireguard", "install", the id, the input file and its digest.
    EXPECT_EQ(args.size(), 5u);
    if (!start) return errors::Fail(ErrElevationDeclined());
    return code;
  };
  Open(std::move(seams));
  FakeEngine(0);
  const std::string id = DraftID(Import(ConfigText()));
  const std::string install = "[" + Str(id) + ",\"office\",true]";
  EXPECT_EQ(Do("InstallWireGuard", install), "error: WireGuard 系统授权未完成");
  // The draft stays; the work file is gone.
  EXPECT_TRUE(wgSecrets().Get(id));
  // The input file held the keys, so it must be gone after a declined run too; the folder of the
  // connection may stay.
  EXPECT_FALSE(fs::exists(dir_.Dir() + "/wireguard-install/" + id + "/input.json"));
  EXPECT_TRUE(fs::is_directory(dir_.Dir() + "/wireguard-install/" + id));
  // The second attempt is accepted at all only because the first one released the busy mark.
  start = true;
  code = 1;
  EXPECT_EQ(Do("InstallWireGuard", install), "error: WireGuard 系统操作失败；原生连接保持不变，请检查连接状态");
  // One elevation for each attempt: neither the refusal nor the failed run is retried by itself.
  EXPECT_EQ(elevations_, 2);
  EXPECT_TRUE(wgSecrets().Get(id));
}

TEST(WireGuardInstallConfirmation, ServiceAnswerDecides) {
  const wgclient::Config config = wgclient::testing::Profile("10.99.0.2/24", "192.0.2.1:51820", {"10.77.0.0/24"});
  wgclient::Config other = config;
  // Differs from the wanted configuration in a single route, the smallest change that must still
  // count as a mismatch.
  other.peers[0].allowed_ips = {wgclient::testing::P("10.78.0.0/24")};
  const std::string id = "wg-0123456789ab";
  struct Case {
    std::string name;
    int answer_after;  // status queries before the service answers; -1 never
    std::optional<wgclient::Config> answers_with;
    bool listed;
    Result<void> install;
    std::string error;  // empty: accepted
    // Expected number of installer runs. Zero matters as much as one, since a service that already
    // answers or an id that is already listed must not be installed again.
    int installs;
  };
  const Error declined = errors::New("WireGuard 系统授权未完成");
  const Error failed = errors::New("WireGuard 系统操作失败；原生连接保持不变，请检查连接状态");
  // Read "installed now" as: the first query fails, the installer runs once, the second query
  // answers with the wanted configuration. In the failed run the same answer outweighs the
  // installer's error, so the result is success.
  const std::vector<Case> cases = {
      {"already answering", 0, config, false, {}, "", 0},
      {"installed now", 1, config, false, {}, "", 1},
      {"failed run but the service answers", 1, config, false, errors::Fail(failed), "", 1},
      {"listed but silent", -1, config, true, {}, "组件已安装但管理服务暂不可访问；请检查诊断，勿重复安装", 0},
      {"declined", -1, config, false, errors::Fail(declined), "WireGuard 系统授权未完成", 1},
      {"one route differs", 1, other, false, {}, "已安装组件与本次配置不一致；未替换现有连接，请检查诊断", 1},
      {"answers without configuration", 0, std::nullopt, false, {}, "已安装组件与本次配置不一致；未替换现有连接，请检查诊断", 0},
  };
  for (const auto& c : cases) {
    int queries = 0, installs = 0;
    auto status = [&](std::chrono::steady_clock::time_point) -> Result<wgclient::Status> {
      // With answer_after 1 the first call compares 0 < 1 and fails, the second compares 1 < 1 and
      // answers. A negative value fails before the counter is touched.
      if (c.answer_after < 0 || queries++ < c.answer_after) return errors::Fail(errors::New("no service"));
      wgclient::Status st;
      st.protocol = "wireguard";
      // Without a value the status keeps its protocol but has no configuration, which must be
      // reported as a mismatch rather than as a silent service.
      if (c.answers_with) st.configuration = wgclient::Public(*c.answers_with);
      return st;
    };
    std::stop_source stop;
    auto r = ensureWireGuardInstalled(
        stop.get_token(), id,
        [&] {
          ++installs;
          return c.install;
        },
        status, [](const wgclient::Config&) -> Result<void> { return {}; },
        [&] { return c.listed ? std::vector<std::string>{id} : std::vector<std::string>{}; }, config);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // Must stop the test here, because the next line reads the error, which exists only in a
      // failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
    // Checked for accepted and refused rows alike, so a correct answer reached through a needless
    // installation still fails.
    EXPECT_EQ(installs, c.installs) << c.name;
  }
}

TEST(WireGuardAddressConflict, OnlyForATunnelThatIsNotUp) {
  wgclient::Status st;
  st.address = "10.99.0.2/24";
  // The second interface holds the tunnel's address with length 32 while the status says 24, so
  // the match has to be on the address and not on the whole prefix.
  const std::map<std::string, std::vector<codec::IPPrefix>> interfaces = {
      {"eth0", {wgclient::testing::P("192.168.1.5/24")}},
      {"Solvenor-other", {wgclient::testing::P("10.99.0.2/32")}},
  };
  EXPECT_EQ(wireGuardConflictFromAddresses(interfaces, st),
            "本机地址 10.99.0.2 已被其他隧道或网络接口 Solvenor-other 使用。此连接尚未启用；请先断开使用相同地址的"
            "其他隧道。仍可编辑并保存路由，连接时会重新检查冲突。");
  // With a device set, the tunnel itself is up and may be the holder of the address, so the same
  // match gives no warning.
  st.device = "tvex1";
  EXPECT_EQ(wireGuardConflictFromAddresses(interfaces, st), "");
  // The device is cleared again so that the cases below depend on the address alone.
  st.device.clear();
  st.address = "10.99.0.3/24";
  EXPECT_EQ(wireGuardConflictFromAddresses(interfaces, st), "");
  // Text that is no address gives an empty warning, not an error.
  st.address = "garbage";
  EXPECT_EQ(wireGuardConflictFromAddresses(interfaces, st), "");
}

// Pins the exact JSON for a tunnel that is up, then checks the fields that differ for one that is
// down.
TEST(WireGuardManagedStatus, NativeShape) {
  wgclient::Status up;
  up.protocol = "wireguard";
  up.state = "connected";
  up.device = "tvex7";
  up.address = "10.99.0.2/24";
  // The byte count and the handshake time are set on purpose: neither appears in the expected JSON
  // below.
  up.rx = 5;
  up.last_handshake = 99;
  up.configuration.emplace();
  EXPECT_EQ(*codec::EncodeJSON(wireGuardManagedStatus(up)),
            R"({"state":"connected","profile":"wireguard","device":"tvex7","local_ip":"10.99.0.2",)"
            R"("peer_ip":"","attempts":0,"renewals":0,"engine_ready":true})");
  wgclient::Status down;
  down.state = "down";
  down.address = "10.99.0.2";  // no length: taken whole
  down.last_error = "handshake failed";
  const vpn::ManagedStatus m = wireGuardManagedStatus(down);
  EXPECT_EQ(m.LocalIP, "10.99.0.2");
  // No device was set, so the engine does not count as ready.
  EXPECT_FALSE(m.EngineReady);
  EXPECT_EQ(m.LastError, "handshake failed");
}

TEST_F(WireGuardDesktop, InstalledProfilesListWireGuardIds) {
  // The state folder has not been created yet; that must give an empty list, not a failure.
  EXPECT_TRUE(installedProfiles().empty());
  fs::create_directories(wgclient::StateDir());
  // Written out of order, so the expected rows also show that the result is sorted. The name
  // ending in .json.intent is no profile file and must not appear.
  for (const char* name : {"wg-00000000000b.json", "wg-00000000000a.json", "wg-00000000000c.json.intent"})
    std::ofstream(wgclient::StateDir() + "/" + name) << "{}";
  std::vector<std::string> rows;
  for (const Profile& p : installedProfiles()) rows.push_back(p.protocol + " " + p.id + " " + p.name);
  // The id serves as the name as well, so it stands twice in each row.
  EXPECT_EQ(rows, (std::vector<std::string>{"wireguard wg-00000000000a wg-00000000000a",
                                            "wireguard wg-00000000000b wg-00000000000b"}));
}

// A WireGuard manager behind the profile's real pipe: each request is
// answered by `reply` and its action logged.
class WireGuardPipe {
 public:
  using Reply = std::function<wgclient::response(const std::string& action)>;
  // Starts listening before the constructor returns, so a test can query the pipe straight away.
  // If listening fails, no thread is started and the destructor has nothing to join.
  WireGuardPipe(const std::string& id, Reply reply) : reply_(std::move(reply)) {
    auto sid = windowssecurity::CurrentUserSID();
    auto listener = windowsipc::Listen(wgclient::PipeName(id), sid ? *sid : "");
    EXPECT_TRUE(listener) << listener.error().Message();
    if (!listener) return;
    listener_ = std::move(*listener);
    // Serves one connection at a time, with one request and one reply for each. The loop ends when
    // Accept fails, which the destructor brings about by closing the listener.
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        if (!conn) return;
        auto request = wgclient::readRequest(*conn);
        // A request that cannot be read gets no reply and does not show up in the log.
        if (!request) continue;
        {
          std::lock_guard lock(mu_);
          // Logged before the reply is sent, so a caller that has its answer is sure to find the
          // action in Actions().
          actions_.push_back(request->action);
        }
        (void)conn->Write(*codec::EncodeJSON(reply_(request->action)) + "\n");
      }
    });
  }
  ~WireGuardPipe() {
    // Closing has to come before the join: the thread would otherwise stay in Accept and the join
    // would not return.
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mu_);
    // Returned as a copy made under the lock, because the serving thread may still add to the
    // list.
    return actions_;
  }

 private:
  Reply reply_;
  std::unique_ptr<windowsipc::Listener> listener_;
  std::thread thread_;
  // Guards the list below, which the serving thread writes and the test reads. Both members are
  // ready before the thread runs, as it is started in the constructor's body.
  std::mutex mu_;
  std::vector<std::string> actions_;
};

wgclient::response WireGuardStatus(std::string state, std::string address, std::string device = "") {
  wgclient::response r;
  r.status.protocol = "wireguard";
  r.status.state = std::move(state);
  r.status.address = std::move(address);
  r.status.device = std::move(device);
  // A fixed count for the row test to look for, showing that the service's figures get through.
  r.status.rx = 7;
  return r;
}

// Adds settings that already list WireGuard connections, so the tests for rows, connecting and
// removal need no installation. A connection without a WireGuardPipe stands for one whose service
// is not running.
class WireGuardConnections : public WireGuardDesktop {
 protected:
  void OpenWith(const std::vector<std::string>& ids, Seams seams = {}) {
    std::string list;
    for (const auto& id : ids) {
      list += std::string(list.empty() ? "" : ",") + R"({"id":")" + id + R"(","name":")" + id +
              R"(","protocol":"wireguard"})";
    }
    // Written before Open, because the App is created from this settings file. Each entry uses its
    // id as its name.
    testing::WritePrivate(dir_.Settings(), R"({"version":1,"profiles":[)" + list + R"(],"theme":"system"})");
    // By default nothing is reported as installed, so the rows come from the settings alone and
    // not from the machine that runs the test.
    if (!seams.installedProfiles) seams.installedProfiles = [] { return std::vector<Profile>{}; };
    Open(std::move(seams));
  }
  // After a failed call the test is marked as failed and gets an empty list, so callers check the
  // size before they use the rows.
  std::vector<Connection> Rows() {
    auto rows = app_->Connections();
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<Connection>{};
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    auto h = app_->GetActivityHistory();
    if (h && h->events) {
      // Walks the history from its end to its start and writes each entry as
      // action/profile/result.
      for (auto it = h->events->rbegin(); it != h->events->rend(); ++it)
        out.push_back(it->action + "/" + it->profile + "/" + it->result);
    }
    return out;
  }
  bool Recorded(const std::string& event) {
    auto e = Events();
    // Looks for the event anywhere in the history, so entries before or after it do not matter.
    return std::find(e.begin(), e.end(), event) != e.end();
  }
};

TEST_F(WireGuardConnections, RowsFromTheManagersStatus) {
  const std::string down = wgclient::testing::UniqueID();
  const std::string up = wgclient::testing::UniqueID();
  const std::string gone = wgclient::testing::UniqueID();
  // The loopback interface holds 127.0.0.1: a tunnel that is not up with
  // that address is in conflict; one with a device never is.
  WireGuardPipe down_pipe(down, [](const std::string&) { return WireGuardStatus("down", "127.0.0.1/32"); });
  // Reports the same loopback address as the first tunnel, so the device name alone is what keeps
  // it free of a conflict.
  WireGuardPipe up_pipe(up, [](const std::string&) {
    return WireGuardStatus("connected", "127.0.0.1/32", "Corvane-WG-0123456789ab");
  });
  // Nothing listens for the third id, which therefore stands for a service that is not running.
  OpenWith({down, up, gone});
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const Connection& row : rows) {
    ASSERT_TRUE(row.wireguard) << row.profile.id;
    EXPECT_EQ(row.status.Profile, "wireguard");
    if (row.profile.id == down) {
      EXPECT_TRUE(row.available);
      EXPECT_EQ(row.status.State, "down");
      EXPECT_EQ(row.status.LocalIP, "127.0.0.1");
      EXPECT_FALSE(row.status.EngineReady);
      EXPECT_EQ(row.wireguard->address_conflict,
                "本机地址 127.0.0.1 已被其他隧道或网络接口 lo 使用。此连接尚未启用；请先断开使用相同地址的其他隧道。"
                "仍可编辑并保存路由，连接时会重新检查冲突。");
      EXPECT_EQ(row.traffic, Traffic{});
    } else if (row.profile.id == up) {
      EXPECT_TRUE(row.available);
      EXPECT_EQ(row.status.State, "connected");
      EXPECT_EQ(row.status.Device, "Corvane-WG-0123456789ab");
      EXPECT_TRUE(row.status.EngineReady);
      EXPECT_EQ(row.wireguard->address_conflict, "");
      // The 7 set by WireGuardStatus, taken from the service and not from the interface counters,
      // which find no adapter here.
      EXPECT_EQ(row.wireguard->rx, 7u);
      // Its adapter matches neither traffic pattern.
      EXPECT_EQ(row.traffic, Traffic{.reason = "virtual-interface-unavailable"});
    } else {
      EXPECT_FALSE(row.available);
      EXPECT_EQ(row.error, "WireGuard 管理服务不可用");
      EXPECT_EQ(row.status.State, "unavailable");
      // Compared as JSON with an untouched status: an unreachable service leaves no partial values
      // in the row.
      EXPECT_EQ(*codec::EncodeJSON(*row.wireguard), *codec::EncodeJSON(wgclient::Status{}));
    }
  }
}

TEST_F(WireGuardConnections, ConnectChecksTheAddressFirst) {
  const std::string blocked = wgclient::testing::UniqueID();
  const std::string free = wgclient::testing::UniqueID();
  const std::string gone = wgclient::testing::UniqueID();
  WireGuardPipe blocked_pipe(blocked, [](const std::string&) { return WireGuardStatus("down", "127.0.0.1/32"); });
  WireGuardPipe free_pipe(free, [](const std::string& action) {
    // Only the reply to "up" names a device; the other replies describe a tunnel that is still
    // down, so the address check before connecting really takes place.
    if (action == "up") return WireGuardStatus("connecting", "10.231.0.2/32", "Corvane-WG-0123456789ab");
    return WireGuardStatus("down", "10.231.0.2/32");
  });
  OpenWith({blocked, free, gone});

  // Refused with the conflict text: nothing but the status was asked.
  auto refused = app_->ChangeConnection(blocked, "up");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("本机地址 127.0.0.1 已被其他隧道或网络接口 lo 使用。"))
      << refused.error().Message();
  // The list ends with "status", so no "up" was sent to the service after the conflict was found.
  EXPECT_EQ(blocked_pipe.Actions(), std::vector<std::string>{"status"});
  EXPECT_TRUE(Recorded("connection-up/" + blocked + "/failed"));

  auto connecting = app_->ChangeConnection(free, "up");
  ASSERT_TRUE(connecting) << connecting.error().Message();
  EXPECT_EQ(connecting->Profile, "wireguard");
  EXPECT_EQ(connecting->State, "connecting");
  EXPECT_EQ(connecting->LocalIP, "10.231.0.2");
  EXPECT_TRUE(connecting->EngineReady);
  auto disconnected = app_->ChangeConnection(free, "down");
  ASSERT_TRUE(disconnected) << disconnected.error().Message();
  EXPECT_EQ(disconnected->State, "down");
  // "down" goes straight to the manager.
  EXPECT_EQ(free_pipe.Actions(), (std::vector<std::string>{"status", "up", "down"}));
  EXPECT_TRUE(Recorded("connection-up/" + free + "/request-accepted"));
  EXPECT_TRUE(Recorded("connection-down/" + free + "/request-accepted"));

  // A manager that does not answer: the request's error.
  auto failed = app_->ChangeConnection(gone, "down");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Recorded("connection-down/" + gone + "/failed"));
}

// Whether an elevation is needed depends on the installed list, not on the settings: both ids are
// saved there, but only one is reported as installed.
TEST_F(WireGuardConnections, RemoveUninstallsOnlyWhatIsInstalled) {
  const std::string local = wgclient::testing::UniqueID();
  const std::string installed = wgclient::testing::UniqueID();
  Seams seams;
  seams.installedProfiles = [&] {
    return std::vector<Profile>{{.protocol = "wireguard", .id = installed, .name = installed}};
  };
  seams.elevate = [this, installed](const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds) -> Result<int> {
    ++elevations_;
    EXPECT_EQ(program, wgclient::EnginePath());
    // Removal passes neither a file nor a digest, so the engine gets three arguments instead of
    // five.
    EXPECT_EQ(args, (std::vector<std::string>{"wireguard", "remove", installed}));
    // A nonzero exit, so this test covers how a failed removal leaves the entry in place.
    return 1;
  };
  OpenWith({local, installed}, std::move(seams));
  // The file has to exist because the engine is probed before the elevation is called. Its own
  // exit code plays no part, since the seam above stands in for the run.
  FakeEngine(0);

  // An entry that was never installed goes without any elevation.
  ASSERT_TRUE(app_->RemoveProfile(local));
  EXPECT_EQ(elevations_, 0);
  EXPECT_TRUE(Recorded("profile-local-remove/" + local + "/accepted"));
  // An installed one is removed elevated; its failure keeps the entry.
  auto failed = app_->RemoveProfile(installed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "WireGuard 系统操作失败；原生连接保持不变，请检查连接状态");
  EXPECT_EQ(elevations_, 1);
  EXPECT_TRUE(Recorded("profile-uninstall/" + installed + "/failed"));
  // Read from disk, so the entry is known to have stayed in the saved settings.
  EXPECT_NE(testing::ReadAll(dir_.Settings()).find(installed), std::string::npos);
}

}  // namespace
}  // namespace tarnvex::vpndesktop
