// A WebDriver session drives the window in test builds.
#include <gtest/gtest.h>

#include <string>

#include "internal/webview/testing/session.h"
#include "internal/webview/testing/webdriver.h"
#include "internal/webview/window.h"

namespace tarnvex::webview {
namespace {

TEST(WebDriver, AutomationExistsOnlyInTestBuilds) {
  EXPECT_EQ(AutomationSupported(), !TV_WEBVIEW_RELEASE_BUILD);
}

TEST(WebDriver, DrivesTheWindowAndItsBoundObject) {
  // Start depends on the window accepting automation, so builds without it skip before any process
  // is started.
  if (!AutomationSupported()) GTEST_SKIP() << "a release build has no automation";
  std::string why = testing::EnsureDesktopSession();
  if (!why.empty()) GTEST_SKIP() << "no desktop session for the window: " << why;
  if (access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  testing::WebDriver driver;
  std::string failure = driver.Start(TV_WEBVIEW_HELPER, {"window"});
  ASSERT_TRUE(failure.empty()) << failure;
  // WaitFor returns the last title it saw, so a timeout fails with that title in the message.
  EXPECT_EQ(driver.WaitFor("return document.title", "driven page"), "driven page");
  EXPECT_EQ(driver.Eval("return location.href"), "app://localhost/");
  // The script's last argument is the completion callback. The object is sent with b before a, and
  // joining the returned keys gives "ba" only if their order survives the round trip; sorted keys
  // would give "ab". A rejected call arrives as "error ..." text.
  std::string echoed = driver.ExecuteAsync(
      "const done = arguments[arguments.length - 1]; App.Echo({b: 1, a: 2}).then((r) => "
      "done(Object.keys(r[0]).join('')), (e) => done('error ' + e.message));");
  EXPECT_EQ(testing::JsonField(echoed, "value"), "ba") << echoed;
}

}  // namespace
}  // namespace tarnvex::webview
