// A WebDriver session drives the window in test builds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/webview/testing/session.h"
#include "internal/webview/window.h"

extern char** environ;

namespace tarnvex::webview {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP/1.1 request to the driver on loopback; the response body, or
// empty text when the driver cannot be reached.
std::string Http(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  close(fd);
  auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? "" : response.substr(split + 4);
}

// The string value of "key" in a small JSON text (no escapes in it).
std::string Field(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  auto at = json.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

TEST(WebDriver, AutomationExistsOnlyInTestBuilds) {
  EXPECT_EQ(AutomationSupported(), !TV_WEBVIEW_RELEASE_BUILD);
}

TEST(WebDriver, DrivesTheWindowAndItsBoundObject) {
  if (!AutomationSupported()) GTEST_SKIP() << "a release build has no automation";
  std::string why = testing::EnsureDesktopSession();
  if (!why.empty()) GTEST_SKIP() << "no desktop session for the window: " << why;
  if (access("/usr/bin/WebKitWebDriver", X_OK) != 0) GTEST_SKIP() << "WebKitWebDriver is not installed";

  int port = FreePort();
  ASSERT_NE(port, 0);
  setenv("TARNVEX_WEBDRIVER", "1", 1);  // inherited by the window the driver starts
  std::string port_arg = "--port=" + std::to_string(port);
  char* argv[] = {const_cast<char*>("/usr/bin/WebKitWebDriver"), port_arg.data(), nullptr};
  pid_t driver = 0;
  ASSERT_EQ(posix_spawn(&driver, argv[0], nullptr, nullptr, argv, environ), 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{driver};

  std::string status;
  for (int i = 0; i < 200 && status.empty(); ++i) {
    status = Http(port, "GET", "/status");
    if (status.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(status.empty()) << "the driver never answered";

  std::string created = Http(port, "POST", "/session",
                             std::string(R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":)") +
                                 R"({"binary":")" + TV_WEBVIEW_HELPER + R"(","args":["window"]}}}})");
  std::string session = Field(created, "sessionId");
  ASSERT_FALSE(session.empty()) << created;

  std::string title;
  for (int i = 0; i < 200 && title != "driven page"; ++i) {
    title = Field(Http(port, "GET", "/session/" + session + "/title"), "value");
    if (title != "driven page") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(title, "driven page");
  EXPECT_EQ(Field(Http(port, "GET", "/session/" + session + "/url"), "value"), "app://localhost/");
  std::string echoed = Http(
      port, "POST", "/session/" + session + "/execute/async",
      R"({"script":"const done = arguments[arguments.length - 1]; App.Echo({b: 1, a: 2}).then((r) => done(Object.keys(r[0]).join('')), (e) => done('error ' + e.message));","args":[]})");
  EXPECT_EQ(Field(echoed, "value"), "ba") << echoed;
  Http(port, "DELETE", "/session/" + session);
}

}  // namespace
}  // namespace tarnvex::webview
