// Test support: a WebKitWebDriver process and one W3C WebDriver session with
// a program that shows a web-view window.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnvex::webview::testing {

class WebDriver {
 public:
  WebDriver() = default;
  // Ends the session (the driven program closes) and the driver.
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts /usr/bin/WebKitWebDriver on a free loopback port and opens a
  // session that runs `binary` with `args`; the program inherits this
  // process's environment, with TARNVEX_WEBDRIVER=1. Empty text on success,
  // else what went wrong.
  std::string Start(const std::string& binary, const std::vector<std::string>& args);

  // Runs `script` (the body of a function) in the page; the JSON text of the
  // driver's answer. ExecuteAsync passes a completion callback as the last
  // argument.
  std::string Execute(const std::string& script);
  std::string ExecuteAsync(const std::string& script);
  // The string value of the page's answer to `script`, which returns a
  // string; empty text when it does not.
  std::string Eval(const std::string& script);
  // Polls Eval(script) until it equals `want` (about 30 s at most); the last
  // value seen.
  std::string WaitFor(const std::string& script, const std::string& want);
  // A picture of the program's window: the driver's base64 text of a PNG
  // (empty when it gave none).
  std::string Screenshot();
  // Ends the session: the program closes.
  void EndSession();

  // One HTTP request to the driver; the response body.
  std::string Http(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  pid_t driver_ = 0;
  int port_ = 0;
  std::string session_;
};

// The string value of "key" in a small JSON text (no escapes in it).
std::string JsonField(const std::string& json, const std::string& key);
// A JSON string literal.
std::string JsonString(const std::string& s);

}  // namespace tarnvex::webview::testing
