/*
 * Exercises the desktop app's engine update flow without a real service, elevation prompt or
 * remote server. A fixture serves a signed channel and engine from a local HTTP server, and its
 * seams fake the service status, the updater lookup and the elevated run. The app must be opened
 * and unlocked first; an update then goes through check, download and install, and the fake
 * elevation edits the reported status to play the part of the updater. A derived fixture swaps the
 * download for a component lying in a resources folder next to the program.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/accessupdate/jobs.h"
#include "internal/accessupdate/testing.h"
#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/platform/testing.h"
#include "internal/runtimeupgrade/runtime_updater.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/vpndesktop/testing/testutil.h"

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using accessupdate::testing::Request;
using accessupdate::testing::Response;

const std::string kPassword = "correct horse battery";

// Polls up to 6000 times with 5 ms sleeps, so it gives up after roughly 30 seconds. The last call
// decides the result once the loop has run out.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Produces the hex form used both for the channel's `sha256` and for the digest the fake service
// reports, so the two can be compared as strings.
std::string Sha(std::string_view data) { return codec::HexEncode(crypto::Sha256(codec::AsBytes(data))); }

// The engine component channel of `engine` at `sequence`, and the engine.
struct EngineRelease {
  std::string engine;
  accessupdate::Channel channel;
  std::string feed;
};

// Builds a release whose digest and size come from the engine bytes, so feed and engine agree.
// Signing comes last because the feed must cover the finished channel. Sequence 18 gives version
// "1.0.18" and a URL ending in "core-18.exe".
EngineRelease MakeEngine(std::uint64_t sequence, std::string engine) {
  EngineRelease r;
  r.engine = std::move(engine);
  auto& c = r.channel;
  c.schema = std::string(accessupdate::kRuntimeSchema);
  c.version = "1.0." + std::to_string(sequence);
  c.sequence = sequence;
  c.goos = "windows";
  c.goarch = "amd64";
  c.kind = "runtime-binary";
  c.url = accessupdate::Origin() + "/updates/access/runtime/core-" + std::to_string(sequence) + ".exe";
  c.sha256 = Sha(r.engine);
  c.size = static_cast<std::int64_t>(r.engine.size());
  r.feed = accessupdate::testing::SignedChannel(c, accessupdate::kRuntimeComponent);
  return r;
}

// Owns the server, the fake service status and the app. Tests change `running_`, `release_` and
// `elevation_` between calls to steer what the app sees.
class RuntimeUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before `setenv`, because the pointer from `getenv` may not survive a
    // change of the environment.
    const char* old = ::getenv("XDG_CONFIG_HOME");
    if (old) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_.Path() + "/config").c_str(), 1);
    // Answers from `release_` at the time of the request, so a test can publish another release
    // while the server runs. The engine is served only at the URL its own channel names; other
    // paths get 404.
    server_ = std::make_unique<accessupdate::testing::Server>(root_.Path(), [this](const Request& r) {
      std::lock_guard lock(mu_);
      Response resp;
      if (r.path == "/updates/access/runtime/windows-amd64-preview.json") {
        resp.body = release_.feed;
      } else if (accessupdate::Origin() + r.path == release_.channel.url) {
        resp.body = release_.engine;
      } else {
        resp.status = 404;
      }
      return resp;
    });
    ASSERT_TRUE(server_->Ok());
    // The baseline is engine 17. Its version "1.17" deliberately differs in form from the "1.0.N"
    // of `MakeEngine`, which shows whether a displayed version came from the service or from the
    // channel.
    running_.State = "connected";
    running_.RuntimeUpdaterAPI = 1;
    running_.RuntimeSequence = 17;
    running_.RuntimeVersion = "1.17";
    running_.RuntimeSHA256 = Sha("engine 17");
    running_.SessionID = "session-17";
  }
  void TearDown() override {
    // The app goes first because its HTTP client seam reaches into `server_`.
    app_.reset();
    server_.reset();
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Creates the app with its seams and signs in, since update calls are refused while the window
  // is locked. It needs the server that `SetUp` started.
  void Open() {
    Seams seams;
    seams.http_client = [this] { return server_->HTTPClient(); };
    // Records each query as "pipe event" and returns a copy of `running_`, so later edits to that
    // member show up only in the next query.
    seams.control = [this](std::string_view pipe, std::string_view event) {
      std::lock_guard lock(mu_);
      pipes_.push_back(std::string(pipe) + " " + std::string(event));
      vpn::WithError<vpn::ManagedStatus> out;
      if (manager_down_) {
        out.error = errors::New("open pipe: no such file or directory");
      } else {
        out.value = running_;
      }
      return out;
    };
    // Judges by the status passed in, not by `running_`, and so needs no lock. A refusal here ends
    // the install before elevation.
    seams.runtime_updater = [this](std::string_view, const vpn::ManagedStatus& status) -> Result<std::string> {
      if (status.RuntimeUpdaterAPI != 1) {
        return errors::Fail(errors::WrapText(vpn::ErrProtectedUpdater().Message() + "：当前组件不支持受保护升级入口",
                                             vpn::ErrProtectedUpdater()));
      }
      return std::string("/protected/tarnvex.exe");
    };
    // Notes the program and arguments before running the scripted outcome, so they can be checked
    // after a failure too. `mu_` stays held while `elevation_` runs: a script may edit `running_`
    // directly but must not lock `mu_` itself.
    seams.runtimeElevate = [this](const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds wait) -> Result<int> {
      std::lock_guard lock(mu_);
      elevations_.push_back(program);
      elevated_args_ = args;
      EXPECT_EQ(wait, 180s);
      if (elevation_) return elevation_(args);
      return 0;
    };
    auto made = App::newApp(settings_.Settings(), std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    ASSERT_TRUE(app_->SetPassword("alice", kPassword));
    ASSERT_TRUE(app_->UnlockPassword("alice", kPassword));
  }
  void Publish(EngineRelease r) {
    std::lock_guard lock(mu_);
    release_ = std::move(r);
  }
  // Dereferences the result unchecked, so the app must be unlocked and the profile id valid.
  std::string State(const std::string& profile = "corp") { return app_->GetRuntimeUpdate(profile)->state; }
  // Check, download and wait for "ready".
  void Ready() {
    auto checked = app_->CheckRuntimeUpdate("corp");
    ASSERT_TRUE(checked) << checked.error().Message();
    ASSERT_EQ(checked->state, "available");
    ASSERT_TRUE(app_->DownloadRuntimeUpdate("corp"));
    // Waits for the state to leave "downloading" rather than to become "ready", so a failed
    // download ends the wait at once and the next assertion prints its error.
    ASSERT_TRUE(Eventually([&] { return State() != "downloading"; }));
    ASSERT_EQ(State(), "ready") << app_->GetRuntimeUpdate("corp")->error;
  }

  platform::testing::TestRoot root_;
  testing::SettingsDir settings_;
  std::optional<std::string> old_config_;
  // Taken by the server handler, `Publish` and the control and elevation seams around the state
  // they share.
  std::mutex mu_;
  EngineRelease release_;
  vpn::ManagedStatus running_;
  bool manager_down_ = false;
  std::vector<std::string> pipes_;
  std::vector<std::string> elevations_;
  std::vector<std::string> elevated_args_;
  // When empty, the elevation seam reports exit code 0.
  std::function<Result<int>(const std::vector<std::string>&)> elevation_;
  std::unique_ptr<accessupdate::testing::Server> server_;
  std::unique_ptr<App> app_;
};

// Walks the refusals in flow order: a download needs an earlier check, and an install needs an
// earlier download. A profile that was not checked yet still yields an "idle" job with a
// placeholder version.
TEST_F(RuntimeUpdateTest, RefusalsAndFreshJobs) {
  Open();
  auto fresh = app_->GetRuntimeUpdate("corp");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state, "idle");
  EXPECT_EQ(fresh->current, "旧组件 / 版本待核对");
  EXPECT_EQ(fresh->origin, accessupdate::Origin());
  EXPECT_EQ(app_->GetRuntimeUpdate("Bad").error().Message(), "invalid connection");
  EXPECT_EQ(app_->CheckRuntimeUpdate("Bad").error().Message(), "此平台不支持网络组件在线升级");
  EXPECT_EQ(app_->DownloadRuntimeUpdate("corp").error().Message(), "请先检查此连接的网络组件更新");
  EXPECT_EQ(app_->InstallRuntimeUpdate("corp").error().Message(), "请先下载并核验网络组件");

  // A WireGuard id fits the name pattern; its check fails at the pipe.
  manager_down_ = true;
  Publish(MakeEngine(18, "engine 18"));
  auto wg = app_->CheckRuntimeUpdate("wg-0123456789ab");
  ASSERT_FALSE(wg);
  EXPECT_EQ(State("wg-0123456789ab"), "error");
  // The seam joined pipe name and event with a space; the profile id forms the end of the pipe
  // name.
  EXPECT_EQ(pipes_.back(), "\\\\.\\pipe\\trevlon-solvenor-vpn-wg-0123456789ab status");

  app_->Lock();
  EXPECT_EQ(app_->GetRuntimeUpdate("corp").error().Message(), "窗口已锁定，请先登录");
}

// The lowest accepted sequence is the one that is running, 17. Release 17 with the same digest is
// "current", and release 16 is refused.
TEST_F(RuntimeUpdateTest, CheckAgainstTheRunningEngine) {
  Open();
  // The running release itself: "current".
  EngineRelease same = MakeEngine(17, "engine 17");
  Publish(same);
  auto current = app_->CheckRuntimeUpdate("corp");
  ASSERT_TRUE(current) << current.error().Message();
  EXPECT_EQ(current->state, "current");
  // This is the version from the service status; the channel's would read "1.0.17".
  EXPECT_EQ(current->current, "1.17");
  // An older release fails the floor.
  Publish(MakeEngine(16, "engine 16"));
  auto older = app_->CheckRuntimeUpdate("corp");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Message(), "release sequence 16 is below required minimum 17");
  EXPECT_EQ(State(), "error");
  // Without a running sequence the floor is 1.
  running_.RuntimeSequence = 0;
  // Release 16 is still published. It now clears the floor of 1 and its digest differs from the
  // running one, so it is offered.
  EXPECT_EQ(app_->CheckRuntimeUpdate("corp")->state, "available");
}

// Follows a full install and then inspects what was handed to the elevated program.
TEST_F(RuntimeUpdateTest, InstallThroughTheProtectedUpdater) {
  Open();
  const EngineRelease next = MakeEngine(18, std::string(150000, 'e'));
  Publish(next);
  Ready();
  // Stands in for a service restarted on the new engine. Only digest and session change, while
  // sequence 17 and version "1.17" stay.
  elevation_ = [&](const std::vector<std::string>&) -> Result<int> {
    running_.RuntimeSHA256 = next.channel.sha256;
    running_.SessionID = "session-18";
    return 0;
  };
  auto installed = app_->InstallRuntimeUpdate("corp");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->state, "current");
  // As the fake status still says "1.17" and 17, this version and the receipt's sequence 18 must
  // come from the channel. The receipt's session comes from the new status.
  EXPECT_EQ(installed->current, "1.0.18");
  ASSERT_TRUE(installed->receipt);
  EXPECT_EQ(installed->receipt->State, "committed");
  EXPECT_EQ(installed->receipt->BinarySHA256, next.channel.sha256);
  EXPECT_EQ(installed->receipt->Session, "session-18");
  EXPECT_EQ(installed->receipt->Sequence, 18u);
  ASSERT_EQ(elevations_, std::vector<std::string>{"/protected/tarnvex.exe"});
  // The positions matter to the updater's command line. Arguments 6 and 8 name files in one
  // folder, and both are still on disk after this install.
  ASSERT_EQ(elevated_args_.size(), 9u);
  EXPECT_EQ(elevated_args_[0], "runtime-stage");
  EXPECT_EQ(elevated_args_[2], "corp");
  const std::string folder = fs::path(elevated_args_[6]).parent_path().string();
  EXPECT_EQ(elevated_args_[8], folder + "/runtime-core.exe");
  EXPECT_TRUE(accessupdate::VerifyArtifact(elevated_args_[8], next.channel));
  EXPECT_TRUE(accessupdate::Private(elevated_args_[6]));
}

// Reuses one app for every case, so each failed install must also leave the job fit for a new
// check and download.
TEST_F(RuntimeUpdateTest, FailedInstalls) {
  Open();
  Publish(MakeEngine(18, "engine 18"));
  // A null script fits the first case because the updater lookup refuses before elevation. In the
  // last case the exit code is 0 but the status still carries the digest of engine 17, so success
  // is not reported on the exit code alone.
  const struct {
    std::string name;
    std::function<Result<int>(const std::vector<std::string>&)> elevation;
    bool old_engine;
    std::string state, error;
  } cases[] = {
      {"no updater interface", nullptr, true, "blocked",
       vpn::ErrProtectedUpdater().Message() + "：当前组件不支持受保护升级入口"},
      {"declined", [](const auto&) -> Result<int> { return errors::Fail(ErrElevationDeclined()); }, false, "error",
       "系统升级授权未完成: " + ErrElevationDeclined().Message()},
      {"still running", [](const auto&) -> Result<int> { return errors::Fail(ErrElevationTimeout()); }, false,
       "error", "网络升级仍在运行；不要重放，请核对服务"},
      {"not committed", [](const auto&) -> Result<int> { return 1; }, false, "error",
       "受保护更新器未提交；请检查连接与回滚记录"},
      {"old digest afterwards", [](const auto&) -> Result<int> { return 0; }, false, "error", "系统服务尚未运行签名组件"},
  };
  for (const auto& c : cases) {
    running_.RuntimeUpdaterAPI = 1;
    elevations_.clear();
    Ready();
    // Changed after `Ready`, so the check and download succeed and the refusal arises from the
    // status seen at install time.
    running_.RuntimeUpdaterAPI = c.old_engine ? 0 : 1;
    elevation_ = c.elevation;
    auto r = app_->InstallRuntimeUpdate("corp");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_EQ(State(), c.state) << c.name;
    EXPECT_FALSE(app_->GetRuntimeUpdate("corp")->receipt) << c.name;
    EXPECT_EQ(elevations_.size(), c.old_engine ? 0u : 1u) << c.name;
    // The busy mark is gone: a new check may start.
    EXPECT_TRUE(app_->CheckRuntimeUpdate("corp")) << c.name;
  }
}

}  // namespace
}  // namespace tarnvex::vpndesktop

namespace tarnvex::vpndesktop {
namespace {

// The signed route component shipped beside the desktop program.
class RouteComponentTest : public RuntimeUpdateTest {
 protected:
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the app reads them. The copy in `shipped_` lets the elevation seam verify what was staged.
  void Ship(std::uint64_t sequence, const std::string& engine) {
    const EngineRelease r = MakeEngine(sequence, engine);
    fs::create_directories(resources_);
    std::ofstream(resources_ + "/native-route-runtime.json") << r.feed;
    std::ofstream(resources_ + "/native-route-runtime") << r.engine;
    shipped_ = r;
  }
  // Unlike `Open`, sets no HTTP client, because the component comes from disk.
  void OpenWithSettings() {
    Seams seams;
    // `resources_` is the sibling "Resources" of this "bin" folder, so the component is found
    // relative to the program.
    seams.executable = root_.Path() + "/app/bin/solvenor-vpn-desktop";
    seams.control = [this](std::string_view, std::string_view) {
      std::lock_guard lock(mu_);
      vpn::WithError<vpn::ManagedStatus> out;
      out.value = running_;
      return out;
    };
    seams.networkSettings = [this](std::string_view, const std::optional<vpn::ProfileSettings>&) {
      std::lock_guard lock(mu_);
      vpn::WithError<vpn::ProfileSettings> out;
      out.value.route_editor_supported = supported_;
      return out;
    };
    seams.installedProfiles = [] { return std::vector<Profile>{Profile{.protocol = "native", .id = "corp", .name = "Corp"}}; };
    seams.runtime_updater = [](std::string_view, const vpn::ManagedStatus&) -> Result<std::string> {
      return std::string("/protected/tarnvex.exe");
    };
    // The staged files must be verified inside this call, since the app removes them afterwards;
    // `staged_ok_` carries the answer out. Updating the digest lets the app's later status check
    // pass.
    seams.runtimeElevate = [this](const std::string&, const std::vector<std::string>& args,
                                  std::chrono::milliseconds) -> Result<int> {
      std::lock_guard lock(mu_);
      elevated_args_ = args;
      staged_ok_ = accessupdate::VerifyArtifact(args[8], shipped_.channel).has_value() &&
                   fs::exists(args[6]);
      running_.RuntimeSHA256 = shipped_.channel.sha256;
      return 0;
    };
    auto made = App::newApp(settings_.Settings(), std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    ASSERT_TRUE(app_->SetPassword("alice", kPassword));
    ASSERT_TRUE(app_->UnlockPassword("alice", kPassword));
  }
  std::string resources_ = root_.Path() + "/app/Resources";
  EngineRelease shipped_;
  bool supported_ = false;
  bool staged_ok_ = false;
};

TEST_F(RouteComponentTest, InstallsTheShippedComponentThroughTheUpdater) {
  OpenWithSettings();
  EXPECT_EQ(app_->EnableNativeRouteEditor("corp").error().Message(),
            "此版本未包含本平台的签名路由组件，请安装完整客户端更新");
  // The shipped component must be newer than the running engine.
  Ship(17, "engine 17");
  // The minimum is the running sequence plus one, 17 + 1 = 18. This is stricter than the online
  // check, which accepts 17 itself.
  EXPECT_EQ(app_->EnableNativeRouteEditor("corp").error().Message(),
            "release sequence 17 is below required minimum 18");
  Ship(18, "engine 18 with routes");
  // `supported_` is still false here, so success rests on the install and not on the settings
  // reporting route support.
  auto enabled = app_->EnableNativeRouteEditor("corp");
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_TRUE(staged_ok_);
  EXPECT_EQ(elevated_args_[0], "runtime-stage");
  // The staging folder lived only for the call.
  EXPECT_FALSE(fs::exists(elevated_args_[6]));
  EXPECT_TRUE(fs::is_empty(fs::path(settings_.Settings()).parent_path() / "route-runtime-updates"));
  // An engine that edits routes already reads nothing.
  supported_ = true;
  // With the folder gone, an attempt to install would fail as in the first expectation, so success
  // proves that the component was not needed.
  fs::remove_all(resources_);
  EXPECT_TRUE(app_->EnableNativeRouteEditor("corp"));
}

}  // namespace
}  // namespace tarnvex::vpndesktop
