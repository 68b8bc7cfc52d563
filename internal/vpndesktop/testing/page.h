// Test support for driving the desktop's page in the real web view.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/webview/testing/webdriver.h"

namespace tarnvex::vpndesktop::testing {

// The page's text, for failure messages.
inline constexpr char kPageText[] = "return document.body ? document.body.innerText : ''";

// Waits for `script` to give `want`, for up to `rounds` of the driver's
// wait; gives the last answer.
inline std::string PageWait(webview::testing::WebDriver& driver, const std::string& script, const std::string& want,
                            int rounds = 1) {
  std::string last;
  for (int i = 0; i < rounds && last != want; ++i) last = driver.WaitFor(script, want);
  return last;
}

// Logs in as the settings' account (alice), opens New connection ->
// administrator's invitation and asks to join as `name` with `code`.
inline void AskToJoinThroughPage(webview::testing::WebDriver& driver, const std::string& name,
                                 const std::string& code) {
  namespace wvt = webview::testing;
  const auto wait = [&](const std::string& script, const std::string& want, int rounds = 1) {
    return PageWait(driver, script, want, rounds);
  };
  const std::string set_value =
      "const set = (id, v) => { const e = document.getElementById(id); e.value = v; "
      "e.dispatchEvent(new Event('input', {bubbles: true})); };";

  ASSERT_EQ(wait("return document.querySelector('#login-user') ? 'yes' : 'no'", "yes", 2), "yes")
      << driver.Eval(kPageText);
  driver.Execute(set_value +
                 "set('login-user', 'alice'); set('login-password', 'correct horse battery');"
                 "document.getElementById('login-user').form.requestSubmit();");
  ASSERT_EQ(wait("return document.querySelector('#login-user') ? 'login' : 'workspace'", "workspace"), "workspace")
      << driver.Eval(kPageText);

  // The workspace re-renders while its first answers arrive, which can close
  // the menu again: open it until its entry shows.
  ASSERT_EQ(wait("if (document.querySelector('[data-act=\"add-invited\"]')) return 'yes';"
                 "const a = document.querySelector('[data-act=\"add-connection\"]'); if (a) a.click(); return 'no';",
                 "yes", 2),
            "yes")
      << driver.Eval(kPageText);
  driver.Execute("document.querySelector('[data-act=\"add-invited\"]').click();");
  ASSERT_EQ(wait("return document.querySelector('#setup-code') ? 'yes' : 'no'", "yes"), "yes")
      << driver.Eval(kPageText);
  driver.Execute(set_value + "set('setup-name', " + wvt::JsonString(name) + "); set('setup-code', " +
                 wvt::JsonString(code) + "); document.getElementById('setup-code').form.requestSubmit();");
}

// AskToJoinThroughPage, then waits until the page says the request waits
// for the administrator's approval.
inline void JoinThroughPage(webview::testing::WebDriver& driver, const std::string& name, const std::string& code) {
  const auto wait = [&](const std::string& script, const std::string& want, int rounds = 1) {
    return PageWait(driver, script, want, rounds);
  };
  ASSERT_NO_FATAL_FAILURE(AskToJoinThroughPage(driver, name, code));
  ASSERT_EQ(wait("return document.body.innerText.includes('等待管理员批准') ? 'pending' : 'no'", "pending", 4),
            "pending")
      << driver.Eval(kPageText);
}

}  // namespace tarnvex::vpndesktop::testing
