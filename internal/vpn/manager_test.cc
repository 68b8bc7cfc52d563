/*
 * Runs the manager on a background thread inside a private platform root and checks it from
 * outside, through its control pipe. The fixture lays out the engine account, the pinned peer
 * bundle and the installed profile; a test then starts the manager and usually sends one JSON
 * request per connection. A stop source shared with that thread ends the run, and a future holds
 * its result. The last test calls the manager directly instead, because there it is expected to
 * return by itself.
 */
#include "internal/vpn/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "internal/codec/json.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/profile/installed_profile.h"
#include "internal/profile/testutil.h"
#include "internal/windowsipc/message.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Message;

// Truncates and rewrites the file in place. The mode is set explicitly so that it does not depend
// on the umask. A failed assertion leaves only this helper, not the calling test.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
  fs::permissions(path, fs::perms(0644));
}

// A manager of the installed profile "corp" in a private platform root, run
// in-process; no service manager is reachable, so every engine start fails.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the manager runs as LocalSystem";
    // The private root has to exist before the folder lookups below, whose results go into the
    // profile.
    root_ = std::make_unique<platform::testing::TestRoot>();
    install_ = *windowsInstallationDirectory();
    fs::create_directories(install_);
    fs::create_directories(*WindowsProfileDirectory());
    for (const std::string& d : {platform::ProgramFiles(), install_}) fs::permissions(d, fs::perms(0755));
    auto account = platform::AllocateVirtualAccount("SolvenorVPNEngine-corp");
    ASSERT_TRUE(account) << Message(account);
    path_ = install_ + "/corp.json";
    auto pin = identity::EncodeBundle(testing::Server().bundle);
    ASSERT_TRUE(pin);
    WriteFile(install_ + "/corp-peer.cbor", std::string(pin->begin(), pin->end()));
    config_ = testing::ClientProfile();
    config_.key_store = "platform";
    config_.state_dir = *WindowsProfileDirectory() + "/corp-state";
    config_.peer_bundle = install_ + "/corp-peer.cbor";
    config_.windows_engine_sid = account->sid.String();
    config_.windows_owner_sid = platform::MachineDomainSid().String() + "-1000";
    config_.run_uid = config_.run_gid = 0;
    // Written last, because the profile refers to the account and the peer file made above.
    WriteFile(path_, *codec::EncodeJSON(config_));
  }

  // The future is valid only after Serve and until a test calls get(). A test that ends early
  // leaves it valid, so the manager is asked to stop before the wait, which could otherwise block
  // for good.
  void TearDown() override {
    if (served_.valid()) {
      stop_.request_stop();
      served_.wait();
    }
  }

  void Serve(bool auto_up = false) {
    served_ = std::async(std::launch::async, [this, auto_up] {
      return ManagedServe(stop_.get_token(), path_, controlPipeName("corp"), auto_up, nullptr);
    });
  }

  // Retries every 20 ms, because the manager thread may not be listening yet. The 10 s deadline is
  // set once and covers all tries together. On timeout the failure is recorded and an empty
  // connection returned, since a fatal assertion would need a void function.
  static windowsipc::Conn Connect() {
    windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 10s};
    for (;;) {
      auto c = windowsipc::Dial(&ctx, controlPipeName("corp"), "S-1-5-18");
      if (c) return std::move(*c);
      if (std::chrono::steady_clock::now() > *ctx.deadline) {
        ADD_FAILURE() << Message(c);
        return {};
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  static windowsReply Ask(std::string_view event) {
    windowsipc::Conn c = Connect();
    EXPECT_TRUE(windowsipc::writeMessageLine(c, *codec::EncodeJSON(windowsControl{.Event = std::string(event)})));
    windowsReply reply;
    auto read = windowsipc::windowsMessage(c, reply);
    EXPECT_TRUE(read) << Message(read);
    return reply;
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string install_, path_;
  RuntimeConfig config_;
  std::stop_source stop_;
  std::future<Result<void>> served_;
};

TEST_F(ManagerTest, StatusUpFailureAndTheConnectionLimit) {
  Serve();
  windowsReply status = Ask("status");
  EXPECT_TRUE(status.OK);
  EXPECT_EQ(status.Status.State, "down");
  EXPECT_EQ(status.Status.LocalIP, config_.local_ip.String());
  EXPECT_EQ(status.Status.PeerIP, config_.peer_ip.String());
  EXPECT_FALSE(status.Status.RequestedUp);

  // Without a reachable engine service the start fails: still "down", the
  // failure in last_error and the reply, the wanted state kept.
  windowsReply up = Ask("up");
  EXPECT_FALSE(up.OK);
  EXPECT_FALSE(up.Error.empty());
  EXPECT_EQ(up.Status.State, "down");
  EXPECT_EQ(up.Status.LastError, up.Error);
  EXPECT_TRUE(up.Status.RequestedUp);
  windowsReply down = Ask("down");
  EXPECT_FALSE(down.Status.RequestedUp);

  // Eight idle connections hold every slot: a ninth is closed without a
  // reply, and once one of the eight goes, requests are served again.
  std::vector<windowsipc::Conn> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(Connect());
  bool closedWithoutReply = false;
  // A dial that succeeds does not show that the manager has already counted all eight, so a ninth
  // that still gets a reply is dropped and another is tried.
  for (int tries = 0; tries < 50 && !closedWithoutReply; ++tries) {
    windowsipc::Conn ninth = Connect();
    (void)windowsipc::writeMessageLine(ninth, R"({"event":"status"})");
    auto line = windowsipc::readMessageLine(ninth);
    closedWithoutReply = !line;
  }
  EXPECT_TRUE(closedWithoutReply);
  idle.clear();
  windowsReply again;
  // An empty state means that no reply has arrived yet. The manager may need a moment to notice
  // the closed connections; the pauses add up to at most 2 s (100 times 20 ms).
  for (int tries = 0; tries < 100 && again.Status.State.empty(); ++tries) {
    windowsipc::Conn c = Connect();
    (void)windowsipc::writeMessageLine(c, R"({"event":"status"})");
    auto read = windowsipc::windowsMessage(c, again);
    if (!read) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again.Status.State, "down");

  // Requests outside the rules get no reply.
  for (std::string_view bad : {R"({"event":"status","server":"aa"})", R"({"event":"dance"})", R"(not json)"}) {
    // The three cases are a known event with an extra field, an unknown event, and text that is
    // not JSON.
    windowsipc::Conn c = Connect();
    (void)windowsipc::writeMessageLine(c, bad);
    EXPECT_FALSE(windowsipc::readMessageLine(c)) << bad;
  }

  // A requested stop counts as success. Calling get() also empties the future, so TearDown has
  // nothing left to stop.
  stop_.request_stop();
  auto ended = served_.get();
  EXPECT_TRUE(ended) << Message(ended);
}

TEST_F(ManagerTest, EditingTheInstalledProfileEndsTheManager) {
  Serve();
  // The reply shows that the manager is already serving, so the edit below changes a profile in
  // use and not one still to be loaded.
  EXPECT_EQ(Ask("status").Status.State, "down");
  RuntimeConfig edited = config_;
  edited.session_seconds = 30;
  WriteFile(path_, *codec::EncodeJSON(edited));
  // The bounded wait keeps get() from blocking if the manager does not notice the edit. Unlike a
  // requested stop, this end must be an error.
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(served_.get());
}

// These calls run on the test's own thread with an empty stop token, which can never be triggered.
// A call that did not fail would therefore hang the test.
TEST_F(ManagerTest, RefusalsAtStart) {
  // A foreign pipe name, and an intent record with other content.
  EXPECT_EQ(ManagedServe({}, path_, controlPipeName("other"), false, nullptr).error().Message(),
            "invalid fixed Windows control pipe");
  WriteFile(install_ + "/corp.intent", "up\n");
  // The trailing newline alone is enough to have the record refused.
  EXPECT_EQ(ManagedServe({}, path_, controlPipeName("corp"), false, nullptr).error().Message(),
            "invalid connection intent");
  // "up" in the intent record starts at launch; without an engine service
  // that start fails and, with no policy endpoint, ends the manager.
  WriteFile(install_ + "/corp.intent", "up");
  EXPECT_FALSE(ManagedServe({}, path_, controlPipeName("corp"), false, nullptr));
}

}  // namespace
}  // namespace tarnvex::vpn
