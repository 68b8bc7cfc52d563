/*
 * Drives an App through its web-view binding the way a page would: the tests call bound methods by
 * name with a JSON argument array and compare the answer text, where a refusal reads "error: "
 * plus the message. The fixture's Open builds the App on a settings directory and binds it, so it
 * has to run before Do. A fake clock supplies the App's time, which lets the lock-out test step
 * through seconds without waiting. Actions reads the activity file directly, so what was recorded
 * can be checked while the window is locked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/bind.h"
#include "internal/vpndesktop/testing/testutil.h"

namespace tarnvex::vpndesktop {
namespace {

using namespace std::chrono_literals;
using testing::Call;

const std::string kPassword = "correct horse battery";

// Members are destroyed in reverse order, and that order matters: binding_ goes first because its
// handlers refer to the App, then the App, whose clock seam reads the fixture's clock.
class AppTest : public ::testing::Test {
 protected:
  // Can be called again within a test to act as a restart, since dir outlives the App. It returns
  // void because the ASSERT macros need that.
  void Open(Seams seams = {}) {
    // A test may bring its own clock; otherwise App time moves only through clock.Advance.
    if (!seams.now) seams.now = [this] { return clock.Now(); };
    auto made = App::newApp(dir.Settings(), std::move(seams));
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
    binding_ = std::make_unique<webview::Binding>();
    ASSERT_TRUE(BindApp(*app, *binding_));
  }
  std::string Do(const std::string& method, const std::string& args = "[]") {
    return Call(*binding_, method, args);
  }
  // Gives the actions in file order; a file that does not parse gives an empty list.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    auto doc = codec::JSONValue::Parse(testing::ReadAll(dir.Activity()));
    if (!doc) return out;
    for (const auto& e : *(*doc)["events"].AsArray()) out.push_back(*e.AsObject()->at("action").AsString());
    return out;
  }

  testing::SettingsDir dir;
  testing::FakeClock clock;
  std::unique_ptr<App> app;
  std::unique_ptr<webview::Binding> binding_;
};

TEST_F(AppTest, BindsEveryListedMethodAndNothingElse) {
  Open();
  auto names = BoundMethodNames();
  // The fixed number makes a line added to or dropped from the method list show up here, even when
  // list and binding still agree with each other.
  EXPECT_EQ(names.size(), 53u);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(binding_->Names(), names);
  // One argument where two are needed, then a number where a string is needed: both are refused
  // before the operation runs, so the locked window plays no part.
  EXPECT_EQ(Do("OpenResource", R"(["office"])"), "error: invalid arguments for OpenResource");
  EXPECT_EQ(Do("UnlockPassword", R"(["alice"])"), "error: invalid arguments for UnlockPassword");
  EXPECT_EQ(Do("UnlockPassword", R"(["alice", 5])"), "error: invalid arguments for UnlockPassword");
  EXPECT_EQ(Do("SaveProfile", R"(["x"])"), "error: invalid arguments for SaveProfile");
}

TEST_F(AppTest, FirstRunCreatesTheAccountWhileLocked) {
  Open();
  EXPECT_EQ(Do("Capabilities"),
            R"({"openvpn_supported":false,"client_version":"0.2.3-preview.13","platform":"windows",)"
            R"("native_authentication":false,"network_supported":true,"password_configured":false,)"
            R"("unlocked":false,"theme":"system"})");
  EXPECT_EQ(Do("UnlockPassword", R"(["alice", "correct horse battery"])"), "error: 用户名或密码错误");
  EXPECT_EQ(Do("ActivityHistory"), "error: 窗口已锁定，请先登录");
  // The spaces around the name are dropped, as the "alice" in the next answer shows, and creating
  // the account does not unlock the window.
  EXPECT_EQ(Do("SetPassword", R"([" alice ", "correct horse battery"])"), "");
  EXPECT_EQ(Do("Capabilities"),
            R"({"openvpn_supported":false,"client_version":"0.2.3-preview.13","platform":"windows",)"
            R"("native_authentication":false,"network_supported":true,"password_configured":true,)"
            R"("username":"alice","unlocked":false,"theme":"system"})");
  // Once an account exists, it is changed only from an unlocked window.
  EXPECT_EQ(Do("SetPassword", R"(["bob", "correct horse battery"])"), "error: 请先解锁窗口再修改登录方式");
  EXPECT_EQ(Do("UnlockPassword", R"(["alice", "correct horse battery"])"), "");
  EXPECT_EQ(Do("SetPassword", R"(["bob", "another long password"])"), "");
  EXPECT_EQ(Do("UnlockPassword", R"(["alice", "correct horse battery"])"), "error: 用户名或密码错误");

  // The account is kept in the settings file for the next start.
  app.reset();
  Open();
  EXPECT_EQ(Do("UnlockPassword", R"(["bob", "another long password"])"), "");
  // One entry for alice and one for bob: the failed attempts in between left none.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"window-unlock-password", "window-unlock-password"}));
}

// Traced on the clock: the fifth failure at 0 s blocks until 30 s, so even the right password is
// refused at 0 s and 29 s. At 30 s a wrong one is checked again and blocks until 60 s; the right
// one is refused at 59 s and accepted at 60 s.
TEST_F(AppTest, LockOutAfterFiveFailures) {
  Open();
  ASSERT_EQ(Do("SetPassword", R"(["alice", "correct horse battery"])"), "");
  const std::string wrong = R"(["alice", "wrong password!"])";
  const std::string right = R"(["alice", "correct horse battery"])";
  struct Step {
    std::chrono::seconds advance;
    std::string args, want;
  } steps[] = {
      {0s, wrong, "error: 用户名或密码错误"},
      {0s, wrong, "error: 用户名或密码错误"},
      {0s, wrong, "error: 用户名或密码错误"},
      {0s, wrong, "error: 用户名或密码错误"},
      {0s, wrong, "error: 用户名或密码错误"},          // the fifth starts 30 s
      {0s, right, "error: 登录尝试过多，请稍后再试"},   // not counted
      {29s, right, "error: 登录尝试过多，请稍后再试"},
      {1s, wrong, "error: 用户名或密码错误"},          // the sixth starts another 30 s
      {29s, right, "error: 登录尝试过多，请稍后再试"},
      {1s, right, ""},                                 // unlocks and resets the count
      {0s, wrong, "error: 用户名或密码错误"},          // counted on an unlocked window too
      {0s, right, ""},
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(Do("UnlockPassword", s.args), s.want) << "step " << i;
    ++i;
  }
  EXPECT_EQ(Do("Capabilities").find(R"("unlocked":true)") != std::string::npos, true);
  // After the reset four failures start no lock-out.
  for (int n = 0; n < 4; ++n) Do("UnlockPassword", wrong);
  EXPECT_EQ(Do("UnlockPassword", right), "");
}

TEST_F(AppTest, LockAlwaysRaisesTheGenerationAndRecords) {
  Open();
  ASSERT_EQ(Do("SetPassword", R"(["alice", "correct horse battery"])"), "");
  EXPECT_EQ(Do("Lock"), "");
  EXPECT_EQ(Do("Lock"), "");
  {
    // The inner block gives the mutex back before the next bound call, which may need it itself.
    std::lock_guard lock(app->Mutex());
    EXPECT_EQ(app->generationLocked(), 2u);
  }
  ASSERT_EQ(Do("UnlockPassword", R"(["alice", "correct horse battery"])"), "");
  EXPECT_EQ(Do("SetTheme", R"(["dark"])"), "");
  EXPECT_EQ(Do("SetTheme", R"(["blue"])"), "error: 主题无效");
  EXPECT_EQ(Do("Shutdown"), "");
  EXPECT_EQ(Do("SetTheme", R"(["light"])"), "error: 窗口已锁定，请先登录");
  // Shutdown adds the last "window-lock"; theme changes and refused calls add nothing.
  EXPECT_EQ(Actions(), (std::vector<std::string>{"window-lock", "window-lock", "window-unlock-password",
                                                 "window-lock"}));
  // The theme can be read while locked, and the refused "light" did not replace "dark".
  EXPECT_NE(Do("Capabilities").find(R"("theme":"dark")"), std::string::npos);
}

// A lock while the native login waits wins over that login.
TEST_F(AppTest, NativeUnlockLosesToALockInBetween) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  Open({.authenticate = [&]() -> Result<void> {
    // Only the first authentication waits; the second UnlockNative finds false here and passes at
    // once.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return {};
  }});
  std::promise<std::string> answer;
  // The answer comes through a callback because this thread must stay free to lock the window and
  // then release the login.
  binding_->Dispatch("UnlockNative", "[]", [&](Result<std::string> r) {
    answer.set_value(r ? *r : r.error().Message());
  });
  // Makes sure the login is already inside its authentication, so the lock falls in the middle of
  // it and not before.
  entered.get_future().wait();
  EXPECT_EQ(Do("Lock"), "");
  release.set_value();
  EXPECT_EQ(answer.get_future().get(), "窗口已锁定，请重新认证");
  EXPECT_EQ(Do("UnlockNative"), "");
  EXPECT_NE(Do("Capabilities").find(R"("unlocked":true)"), std::string::npos);
}

TEST_F(AppTest, NativeLoginRefusesOnThisPlatform) {
  Open();
  EXPECT_EQ(Do("UnlockNative"),
            "error: native local authentication unavailable; use the configured local password");
}

TEST_F(AppTest, QuitInterfaceRunsTheQuitFunctionOnlyOnceSet) {
  Open();
  EXPECT_EQ(Do("QuitInterface"), "error: interface exit is not configured");
  int quits = 0;
  app->SetQuit([&] { ++quits; });
  EXPECT_EQ(Do("QuitInterface"), "");
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tarnvex::vpndesktop
