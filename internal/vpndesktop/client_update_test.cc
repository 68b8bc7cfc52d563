/*
 * Runs the client's self-update through check, download, lock, install and trial against an
 * in-process release server. Tests publish a signed release, and the fixture's handler answers
 * from it while sharing one mutex and condition variable with the test body, so a test can count
 * requests or hold a response back. Each test starts with Open, and a further Open builds a new
 * App over the same settings and update folder, which stands in for a restart. What the App
 * reports is then compared with the record and job files on disk. The install test forks, because
 * a successful install ends the client process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/accessupdate/jobs.h"
#include "internal/accessupdate/testing.h"
#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/platform/testing.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/testutil.h"

namespace tarnvex::vpndesktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using accessupdate::testing::Request;
using accessupdate::testing::Response;

const std::string kPassword = "correct horse battery";

// Waits for a condition the code under test makes true on another thread.
template <class F>
bool Eventually(F f) {
  // 6000 rounds of 5 ms give the other thread at least 30 seconds before the wait gives up.
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the last sleep, so a condition that came true during that sleep still
  // counts.
  return f();
}

// One signed release of the client: the feed document and its setup program.
struct Release {
  // The three fields have to agree: channel carries the hash and size of these bytes, and feed is
  // the signed form of channel.
  std::string setup;
  accessupdate::Channel channel;
  std::string feed;
};

// Builds a release whose name parts all follow from the sequence: 35 gives version 0.2.35 and a
// URL ending in setup-35.exe.
Release MakeRelease(std::uint64_t sequence, std::string setup) {
  Release r;
  r.setup = std::move(setup);
  auto& c = r.channel;
  c.schema = std::string(accessupdate::kClientSchema);
  c.version = "0.2." + std::to_string(sequence);
  c.sequence = sequence;
  c.goos = "windows";
  c.goarch = "amd64";
  c.kind = "windows-setup";
  c.url = accessupdate::Origin() + "/updates/access/files/setup-" + std::to_string(sequence) + ".exe";
  // Hash and size come from r.setup, because the parameter was moved from above.
  c.sha256 = codec::HexEncode(crypto::Sha256(codec::AsBytes(r.setup)));
  c.size = static_cast<std::int64_t>(r.setup.size());
  // Signing comes last: a channel field changed after this point would no longer match the feed.
  r.feed = accessupdate::testing::SignedChannel(c, accessupdate::kClientComponent);
  return r;
}

// Owns the server, the App and the state they share. The response flags may be changed between
// requests, but Serve reads them on another thread than the one that waits for the answer.
class ClientUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("XDG_CONFIG_HOME");
    // An optional keeps "was unset" apart from "was empty", so TearDown can restore either.
    if (old) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_.Path() + "/config").c_str(), 1);
    server_ = std::make_unique<accessupdate::testing::Server>(root_.Path(), [this](const Request& r) {
      return Serve(r);
    });
    ASSERT_TRUE(server_->Ok());
  }
  // The order matters. Held responses are released first, since their handlers would otherwise
  // wait forever; then the App goes, because its HTTP client comes from server_; the server goes
  // last.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    app_.reset();
    server_.reset();
    if (old_config_) {
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  // Answers one request with mu_ held, except while it waits. The count goes up before any hold,
  // so a test can wait until a request has arrived and is being held.
  Response Serve(const Request& r) {
    std::unique_lock lock(mu_);
    ++requests_;
    cv_.notify_all();
    Response resp;
    if (r.path == "/updates/access/windows-amd64-preview.json") {
      if (hold_feed_) cv_.wait(lock, [this] { return released_; });
      // Read after the wait, so a held request gets the feed that is current when it is released.
      resp.body = release_.feed;
      return resp;
    }
    // Taking the origin off the signed URL leaves the path to match, for example
    // /updates/access/files/setup-35.exe. Any other path ends in the 404 below.
    if (r.path == fs::path(release_.channel.url.substr(accessupdate::Origin().size())).string()) {
      resp.content_length = release_.channel.size;
      // A copy, because the stream callback runs after Serve has returned and given up mu_, when
      // Publish may already have replaced release_.
      const std::string body = release_.setup;
      if (hold_artifact_) {
        // Sends the first half and then stalls, while content_length still announces the full
        // size. The client sees progress but cannot finish: of 300000 bytes it gets 150000. The
        // callback takes mu_ itself, which works because Serve no longer holds it.
        resp.stream = [this, body](const std::function<bool(std::string_view)>& write) {
          write(std::string_view(body).substr(0, body.size() / 2));
          std::unique_lock l(mu_);
          cv_.wait(l, [this] { return released_; });
        };
      } else {
        resp.body = body;
      }
      return resp;
    }
    resp.status = 404;
    return resp;
  }

  // Starts the App, or restarts it. The old one is dropped first, so two never work on the same
  // files. A missing settings file marks the first start, which has to set the password; later
  // starts just unlock with it.
  void Open(std::string executable = "") {
    app_.reset();
    Seams seams;
    seams.http_client = [this] { return server_->HTTPClient(); };
    seams.executable = std::move(executable);
    auto made = App::newApp(settings_.Settings(), std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app_ = std::move(*made);
    if (!fs::exists(settings_.Settings())) {
      ASSERT_TRUE(app_->SetPassword("alice", kPassword));
    }
    ASSERT_TRUE(app_->UnlockPassword("alice", kPassword));
  }
  void Publish(Release r) {
    std::lock_guard lock(mu_);
    release_ = std::move(r);
  }
  std::string State() { return app_->GetClientUpdate().state; }
  // Reads the record on disk and not the App, so it shows the floor that a restart would find.
  std::uint64_t Floor() { return readClientUpdateRecord()->minimum; }
  std::string UpdateRoot() { return *accessupdate::RootDir(); }

  platform::testing::TestRoot root_;
  testing::SettingsDir settings_;
  std::optional<std::string> old_config_;
  std::mutex mu_;
  std::condition_variable cv_;
  Release release_;
  bool hold_feed_ = false;
  bool hold_artifact_ = false;
  // The gate for held responses. Waiting handlers look at this flag alone, so clearing hold_feed_
  // or hold_artifact_ affects new requests and does not free one that already waits.
  bool released_ = false;
  int requests_ = 0;
  std::unique_ptr<accessupdate::testing::Server> server_;
  std::unique_ptr<App> app_;
};

TEST_F(ClientUpdateTest, ChecksRaiseTheAntiRollbackFloor) {
  Open();
  EXPECT_EQ(State(), "idle");
  const ClientUpdate first = app_->GetClientUpdate();
  EXPECT_EQ(first.current, std::string(kClientVersion));
  EXPECT_EQ(first.sequence, 34u);
  EXPECT_EQ(first.origin, "https://" + std::string(accessupdate::UpdateHost()));

  // The build's own sequence is 34. An equal sequence is accepted as "current", so the floor is
  // inclusive.
  Publish(MakeRelease(34, "setup"));
  auto same = app_->CheckClientUpdate();
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->state, "current");
  EXPECT_EQ(same->checked_at.size(), 20u);  // seconds and "Z"

  Publish(MakeRelease(36, "setup"));
  auto newer = app_->CheckClientUpdate();
  ASSERT_TRUE(newer) << newer.error().Message();
  EXPECT_EQ(newer->state, "available");
  EXPECT_EQ(newer->version, "0.2.36");
  // The check alone raised the floor from 34 to 36; nothing was downloaded.
  EXPECT_EQ(Floor(), 36u);

  // An older signed feed after the newer check is refused, also after a restart.
  Publish(MakeRelease(35, "setup"));
  Open();
  auto older = app_->CheckClientUpdate();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Message(), "release sequence 35 is below required minimum 36");
  EXPECT_EQ(State(), "error");
  EXPECT_EQ(app_->GetClientUpdate().error, older.error().Message());
  EXPECT_EQ(Floor(), 36u);

  // Without the record the floor is the build's own sequence again.
  fs::remove(UpdateRoot() + "/state.json");
  // Release 35 is still published. With the floor back at 34 it counts as newer again.
  EXPECT_EQ(app_->CheckClientUpdate()->state, "available");
  app_->Lock();
  EXPECT_EQ(app_->CheckClientUpdate().error().Message(), "窗口已锁定，请先登录");
}

TEST_F(ClientUpdateTest, DownloadThenRestoreAfterRestart) {
  Open();
  const Release r = MakeRelease(35, std::string(200000, 's'));
  Publish(r);
  // Publishing is not enough: a download takes the release that a check found, and no check has
  // run yet.
  EXPECT_EQ(app_->DownloadClientUpdate().error().Message(), "请先检查可用的新版本");
  ASSERT_EQ(app_->CheckClientUpdate()->state, "available");
  ASSERT_TRUE(app_->DownloadClientUpdate());
  EXPECT_EQ(app_->CheckClientUpdate().error().Message(), "更新操作正在进行");
  ASSERT_TRUE(Eventually([&] { return State() == "ready"; })) << State();
  const ClientUpdate ready = app_->GetClientUpdate();
  EXPECT_EQ(ready.done, r.channel.size);
  EXPECT_EQ(ready.total, r.channel.size);
  // A finished download is "ready" and no longer "available", so it cannot be started a second
  // time.
  EXPECT_EQ(app_->DownloadClientUpdate().error().Message(), "请先检查可用的新版本");

  const auto record = readClientUpdateRecord();
  ASSERT_TRUE(record) << record.error().Message();
  ASSERT_FALSE(record->job.empty());
  EXPECT_TRUE(accessupdate::VerifyArtifact(record->job + "/setup.exe", r.channel));
  EXPECT_TRUE(accessupdate::Private(record->job + "/channel.json"));

  // A restart finds the verified download again.
  Open();
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(app_->GetClientUpdate().version, "0.2.35");
  // A transaction file in the job folder takes precedence over the verified download, so the
  // restore reports the installer's progress and not "ready".
  accessupdate::Transaction t;
  t.state = "installer-started";
  ASSERT_TRUE(accessupdate::WriteJSON(record->job + "/transaction.json", t));
  Open();
  EXPECT_EQ(State(), "installer-started");
  // A helper whose elevation did not run recorded its failure: the restore
  // says so, not that the download waits to be installed.
  fs::remove(record->job + "/transaction.json");
  const std::string failed = "客户端安装授权未完成，客户端未更改: elevation declined";
  ASSERT_TRUE(accessupdate::WriteJSON(record->job + "/result.json", accessupdate::HelperResult{failed, "error"}));
  Open();
  EXPECT_EQ(State(), "error");
  EXPECT_EQ(app_->GetClientUpdate().error, failed);
  // The failure does not block updating: a new check leads from "error" back to "available".
  ASSERT_EQ(app_->CheckClientUpdate()->state, "available");
  // Puts the job back as it was when it restored as "installer-started", so the changed setup
  // program is the one difference in the next restart.
  fs::remove(record->job + "/result.json");
  ASSERT_TRUE(accessupdate::WriteJSON(record->job + "/transaction.json", t));
  // A changed setup program is not offered again.
  std::ofstream(record->job + "/setup.exe") << "changed";
  // The channel describes 200000 bytes and their hash, while the file now holds the 7 bytes of
  // "changed". The failed verification outweighs the transaction, hence "idle".
  Open();
  EXPECT_EQ(State(), "idle");

  // Installing from anywhere but the fixed installation fails and says so.
  Open();
  ASSERT_EQ(app_->CheckClientUpdate()->state, "available");
  ASSERT_TRUE(app_->DownloadClientUpdate());
  ASSERT_TRUE(Eventually([&] { return State() == "ready"; }));
  EXPECT_EQ(app_->InstallClientUpdate().error().Message(), "请先下载并核验更新");  // no quit function yet
  // An empty job means no update trial, so this just supplies the quit function.
  app_->SetUpdateLifecycle([] {}, "");
  EXPECT_EQ(app_->InstallClientUpdate().error().Message(), "请先下载并核验更新");  // the refusal set "error"
  EXPECT_EQ(State(), "error");
}

TEST_F(ClientUpdateTest, LockAbandonsCheckAndDownload) {
  Open();
  Publish(MakeRelease(35, std::string(300000, 'd')));
  hold_feed_ = true;
  // Filled on the other thread and read after join, so it needs no lock.
  std::optional<Result<ClientUpdate>> checked;
  std::thread t([&] { checked = app_->CheckClientUpdate(); });
  {
    std::unique_lock lock(mu_);
    // Once the request has reached the handler it is held there, so the state below must be
    // "checking".
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [this] { return requests_ == 1; }));
  }
  EXPECT_EQ(State(), "checking");
  app_->Lock();
  // The server still holds its answer, so this returns only if Lock itself ends the check.
  t.join();
  ASSERT_FALSE(*checked);
  EXPECT_EQ(checked->error().Message(), "窗口已锁定，更新检查已取消");
  EXPECT_EQ(State(), "idle");

  {
    std::lock_guard lock(mu_);
    // New requests now get the feed at once. The first one stays held until TearDown, because its
    // wait looks at released_.
    hold_feed_ = false;
    released_ = false;
    hold_artifact_ = true;
  }
  ASSERT_TRUE(app_->UnlockPassword("alice", kPassword));
  ASSERT_EQ(app_->CheckClientUpdate()->state, "available");
  ASSERT_TRUE(app_->DownloadClientUpdate());
  // Progress above zero shows that Lock strikes in the middle of the transfer.
  ASSERT_TRUE(Eventually([&] { return app_->GetClientUpdate().done > 0; }));
  app_->Lock();
  ASSERT_TRUE(Eventually([&] { return State() == "idle"; })) << State();
  // The record still names no job, and the abandoned job holds no partial file.
  EXPECT_EQ(readClientUpdateRecord()->job, "");
  for (const auto& e : fs::directory_iterator(UpdateRoot())) {
    // state.json lies beside the job folders. The loop visits each folder because the record names
    // none.
    if (!e.is_directory()) continue;
    EXPECT_FALSE(fs::exists(e.path() / "artifact.part")) << e.path();
    EXPECT_FALSE(fs::exists(e.path() / "setup.exe")) << e.path();
  }
}

// The whole hand-over with the real desktop program as the helper: the
// client ends, the helper verifies again and starts the setup program.
TEST_F(ClientUpdateTest, InstallHandsOverToTheHelperAndQuits) {
  ASSERT_TRUE(platform::testing::IsRoot());
  const std::string exe = accessupdate::InstallExecutable();
  fs::create_directories(fs::path(exe).parent_path());
  fs::copy_file(TV_DESKTOP_PROGRAM, exe);
  // Passing the installed path makes this App count as the fixed installation, which the refused
  // install in the earlier test lacked.
  Open(exe);
  // The setup program says where it ran: in a folder of its own, not in the
  // job folder, which its user can write.
  const std::string ran = root_.Path() + "/setup-ran";
  Publish(MakeRelease(35, "#!/bin/sh\necho \"$PWD\" > '" + ran + "'\n"));
  ASSERT_EQ(app_->CheckClientUpdate()->state, "available");
  ASSERT_TRUE(app_->DownloadClientUpdate());
  ASSERT_TRUE(Eventually([&] { return State() == "ready"; }));
  const std::string job = readClientUpdateRecord()->job;

  // The client runs in a child process, which the quit function ends.
  const pid_t client = ::fork();
  if (client == 0) {
    // _exit skips the destructors and the test framework's exit work, which belong to the parent.
    app_->SetUpdateLifecycle([] { ::_exit(0); }, "");
    auto installed = app_->InstallClientUpdate();
    // Expectations in the child would not reach the parent's results, so each failed step has its
    // own exit code: 3 for the install, 4 for the state, 5 for the check.
    if (!installed) ::_exit(3);
    if (app_->GetClientUpdate().state != "installing") ::_exit(4);
    if (app_->CheckClientUpdate().error().Message() != "客户端正在更新，请稍候") ::_exit(5);
    // Stays alive until the quit function ends the process with 0.
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadAll(job + "/helper.log");

  // The helper records the start after starting the setup program.
  ASSERT_TRUE(Eventually([&] {
    // The setup program makes its file before it writes it: wait for the whole line.
    const std::string where = testing::ReadAll(ran);
    return !where.empty() && where.back() == '\n' && accessupdate::ResultState(job) == "installer-started";
  })) << testing::ReadAll(job + "/helper.log");
  const std::string where = testing::ReadAll(ran);
  EXPECT_NE(where, job + "\n");
  EXPECT_FALSE(fs::exists(job + "/setup-ran"));
  EXPECT_EQ(testing::ReadAll(job + "/helper-ready"), "ready");
  EXPECT_EQ(accessupdate::ResultState(job), "installer-started");
  auto hand_over = accessupdate::ReadJob(job);
  ASSERT_TRUE(hand_over) << hand_over.error().Message();
  EXPECT_EQ(hand_over->first.pid, client);
  EXPECT_EQ(hand_over->first.target, accessupdate::InstallFolder());
  // The floor that the check raised to 35 travels with the job, so the helper can apply it too.
  EXPECT_EQ(hand_over->first.minimum, 35u);

  // The helper copy exists now, so the same job cannot be handed over twice.
  Open(exe);
  ASSERT_EQ(State(), "installer-started");
}

}  // namespace
}  // namespace tarnvex::vpndesktop

namespace tarnvex::vpndesktop {
namespace {

// Update-trial mode: the window stays locked until the trial job is
// committed; "trial-abort" ends the interface.
TEST_F(ClientUpdateTest, TrialJobKeepsTheWindowLockedUntilCommitted) {
  Open();
  // Open leaves the window unlocked, and the trial has to start from a locked one.
  app_->Lock();
  const std::string job = *accessupdate::MakeJob();
  // Atomic because the quit function may run on a thread of the App while this one polls.
  std::atomic<int> quits = 0;
  app_->SetUpdateLifecycle([&] { ++quits; }, job);
  EXPECT_EQ(app_->UnlockPassword("alice", kPassword).error().Message(), "正在完成客户端更新，请稍候");
  EXPECT_EQ(app_->UnlockNative().error().Message(), "正在完成客户端更新，请稍候");
  accessupdate::Transaction t;
  t.state = "committed";
  ASSERT_TRUE(accessupdate::WriteJSON(job + "/transaction.json", t));
  // The App notices the committed transaction by itself, so unlocking is retried until the refusal
  // stops.
  ASSERT_TRUE(Eventually([&] { return app_->UnlockPassword("alice", kPassword).has_value(); }));
  EXPECT_EQ(quits, 0);

  const std::string aborted = *accessupdate::MakeJob();
  app_->SetUpdateLifecycle([&] { ++quits; }, aborted);
  ASSERT_TRUE(accessupdate::WriteMarker(aborted + "/trial-abort", "x"));
  ASSERT_TRUE(Eventually([&] { return quits == 1; }));
  // Read without waiting, so the marker has to be written before the quit function is called.
  EXPECT_EQ(testing::ReadAll(aborted + "/trial-exited"), "exiting");
}

}  // namespace
}  // namespace tarnvex::vpndesktop
