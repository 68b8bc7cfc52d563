// Settings edits on the manager's control pipe, and what a manager killed
// in the middle of rewriting the profile leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "internal/vpn/delivery_testing.h"
#include "internal/profile/profile_settings.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AccessList;
using testing::Message;
using testing::ReadText;
using testing::StartManager;

std::vector<std::string> ConfigTemps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".config-")) out.push_back(e.path().filename());
  return out;
}

// One request; nothing when the manager gave no reply.
std::optional<windowsReply> TrySend(const windowsControl& request) {
  windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 5s};
  auto c = windowsipc::Dial(&ctx, controlPipeName("corp"), "S-1-5-18");
  if (!c) return std::nullopt;
  c->SetDeadline(std::chrono::steady_clock::now() + 20s);
  if (!windowsipc::writeMessageLine(*c, *codec::EncodeJSON(request))) return std::nullopt;
  windowsReply reply;
  if (!windowsipc::windowsMessage(*c, reply)) return std::nullopt;
  return reply;
}

windowsControl SetConfig(const ProfileSettings& s) { return windowsControl{.Event = "set-config", .Settings = s}; }

class SettingsEditTest : public testing::DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    config_.policy_endpoint.clear();
    Install(config_);
  }
};

TEST_F(SettingsEditTest, ViewAndEdit) {
  Serve();
  windowsReply view = Ask("get-config");
  ASSERT_TRUE(view.OK) << view.Error;
  EXPECT_EQ(view.Settings, settingsFor(config_));

  // Saving the view unchanged rewrites the file in its indented layout,
  // protected, with the same revision, and leaves no temporary file.
  windowsReply same = Send(SetConfig(view.Settings));
  ASSERT_TRUE(same.OK) << same.Error;
  EXPECT_EQ(same.Settings.revision, view.Settings.revision);
  EXPECT_EQ(ReadText(path_), *codec::EncodeJSON(config_, {.indent = "  "}));
  auto acl = AccessList(path_);
  EXPECT_EQ(acl[config_.windows_owner_sid], platform::kFileGenericRead);
  EXPECT_EQ(acl[config_.windows_engine_sid], platform::kFileGenericRead);
  EXPECT_EQ(acl.size(), 4u) << "LocalSystem, Administrators, the owner and the engine";
  EXPECT_TRUE(ConfigTemps(install_).empty());

  // An edit: a new revision, the file and the manager follow it, and the
  // watcher takes the manager's own save for no change.
  ProfileSettings edit = view.Settings;
  edit.session_seconds = 120;
  windowsReply saved = Send(SetConfig(edit));
  ASSERT_TRUE(saved.OK) << saved.Error;
  EXPECT_NE(saved.Settings.revision, view.Settings.revision);
  EXPECT_EQ(saved.Settings.session_seconds, 120);
  EXPECT_EQ(readWindowsRuntimeMode(path_, "corp", false)->config.session_seconds, 120);
  EXPECT_EQ(Ask("get-config").Settings, saved.Settings);

  const std::string before = ReadText(path_);
  struct Case {
    std::string name;
    ProfileSettings edit;
    std::string error;
  };
  ProfileSettings physical = saved.Settings;
  physical.physical_interface = "en0";
  const std::vector<Case> refusals = {
      {"a stale revision", edit, "configuration changed; reload before saving"},
      {"a physical interface", physical, "Windows profile uses automatic physical routing"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    windowsReply r = Send(SetConfig(c.edit));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Settings, ProfileSettings{});
  }
  EXPECT_EQ(ReadText(path_), before);
  EXPECT_FALSE(TrySend(windowsControl{.Event = "set-config"})) << "set-config without settings gets no reply";

  // The command line shows the settings.
  FILE* p = ::popen((std::string(TV_TARNVEX_BIN) + " configuration corp").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[16384];
  std::string out(buf, std::fread(buf, 1, sizeof buf, p));
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, *codec::EncodeJSON(saved.Settings) + "\n");

  // Connecting: edits are refused and the file stays as it is.
  windowsReply up = Ask("up");
  ASSERT_TRUE(up.OK) << up.Error;
  ASSERT_EQ(up.Status.State, "connecting");
  windowsReply busy = Send(SetConfig(saved.Settings));
  EXPECT_EQ(busy.Error, "disconnect this profile before editing");
  EXPECT_EQ(ReadText(path_), before);
  EXPECT_TRUE(Ask("down").OK);
  EXPECT_TRUE(Send(SetConfig(saved.Settings)).OK);
}


TEST_F(SettingsEditTest, KilledMidRewriteLeavesOneWholeProfile) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = StartManager(path_);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Ask("status").OK);
    // Edits back and forth, as fast as the manager takes them, until the
    // manager is killed under them.
    std::atomic<int> saves{0};
    std::jthread editor([&](std::stop_token stop) {
      for (std::int64_t seconds = 120; !stop.stop_requested(); seconds = seconds == 120 ? 240 : 120) {
        auto view = TrySend(windowsControl{.Event = "get-config"});
        if (!view || !view->OK) return;
        ProfileSettings edit = view->Settings;
        edit.session_seconds = seconds;
        auto saved = TrySend(SetConfig(edit));
        if (!saved || !saved->OK) return;
        ++saves;
      }
    });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (saves < 2 + round && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(saves, 2 + round);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    editor.request_stop();
    editor.join();

    // The old or the new profile, whole.
    auto loaded = readWindowsRuntimeMode(path_, "corp", false);
    ASSERT_TRUE(loaded) << Message(loaded);
    EXPECT_TRUE(loaded->config.session_seconds == 120 || loaded->config.session_seconds == 240);
    RuntimeConfig expected = config_;
    expected.session_seconds = loaded->config.session_seconds;
    EXPECT_EQ(loaded->config, expected);
  }
  // And a manager starts on it.
  pid_t pid = StartManager(path_);
  ASSERT_GT(pid, 0);
  windowsReply view = Ask("get-config");
  EXPECT_TRUE(view.OK) << view.Error;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarnvex::vpn
