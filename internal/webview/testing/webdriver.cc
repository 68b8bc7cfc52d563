/*
 * Starts a driver process, opens one session with it and sends scripts to the page as JSON over
 * HTTP. Start picks the port, spawns the driver, polls it until it answers and then stores the
 * session id. The calls that follow put that id in their path, so Start has to succeed before
 * them. Each request uses its own loopback connection, and a transport failure shows up as an
 * empty body, not as an error.
 */
#include "internal/webview/testing/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/webview/binding.h"

extern char** environ;

namespace tarnvex::webview::testing {

namespace {

using namespace std::chrono_literals;

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the driver can bind the same port.
// Returns 0 on failure.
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

}  // namespace

// Plain text search, not a parser. In {"value":"ba"} the 9-character marker is found at 1, the
// text starts at 10 and the next quote is at 12, giving "ba". A number, null or a space after the
// colon does not match and gives empty text.
std::string JsonField(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  auto at = json.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

std::string JsonString(const std::string& s) { return JsonQuote(s); }

WebDriver::~WebDriver() {
  // Goes first, because the DELETE request needs a driver that is still running.
  EndSession();
  // driver_ is 0 until a spawn succeeds, and kill with pid 0 would signal this whole process
  // group.
  if (driver_ > 0) {
    kill(driver_, SIGTERM);
    waitpid(driver_, nullptr, 0);
  }
}

std::string WebDriver::Http(const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  // Limits each recv to 60 seconds. A timeout ends the read loop like a closed connection does,
  // and what has arrived by then is used.
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // "Connection: close" lets the read loop take the end of the stream as the end of the response.
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // Drops the status line and headers, so callers see an error answer's body just like a
  // successful one.
  auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? "" : response.substr(split + 4);
}

std::string WebDriver::Start(const std::string& binary, const std::vector<std::string>& args) {
  if (access("/usr/bin/WebKitWebDriver", X_OK) != 0) return "WebKitWebDriver is not installed";
  port_ = FreePort();
  if (port_ == 0) return "no free port";
  setenv("TARNVEX_WEBDRIVER", "1", 1);  // inherited by the program the driver starts
  std::string port_arg = "--port=" + std::to_string(port_);
  char* argv[] = {const_cast<char*>("/usr/bin/WebKitWebDriver"), port_arg.data(), nullptr};
  if (posix_spawn(&driver_, argv[0], nullptr, nullptr, argv, environ) != 0) return "the driver did not start";
  std::string status;
  // Connecting fails at once until the driver listens, so this waits up to 400 x 50 ms, about 20
  // seconds, plus the time of the requests.
  for (int i = 0; i < 400 && status.empty(); ++i) {
    status = Http("GET", "/status");
    if (status.empty()) std::this_thread::sleep_for(50ms);
  }
  if (status.empty()) return "the driver never answered";
  std::string list;
  for (const auto& a : args) list += (list.empty() ? "" : ",") + JsonString(a);
  std::string created = Http("POST", "/session",
                             R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":)" +
                                 JsonString(binary) + R"(,"args":[)" + list + "]}}}}");
  session_ = JsonField(created, "sessionId");
  // The driver's raw answer is added to the message, since it holds the reason for the refusal.
  return session_.empty() ? "no session: " + created : "";
}

std::string WebDriver::Execute(const std::string& script) {
  return Http("POST", "/session/" + session_ + "/execute/sync", R"({"script":)" + JsonString(script) + R"(,"args":[]})");
}

std::string WebDriver::ExecuteAsync(const std::string& script) {
  return Http("POST", "/session/" + session_ + "/execute/async",
              R"({"script":)" + JsonString(script) + R"(,"args":[]})");
}

std::string WebDriver::Eval(const std::string& script) { return JsonField(Execute(script), "value"); }

std::string WebDriver::WaitFor(const std::string& script, const std::string& want) {
  std::string got;
  for (int i = 0; i < 300; ++i) {
    got = Eval(script);
    if (got == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return got;
}

std::string WebDriver::Screenshot() { return JsonField(Http("GET", "/session/" + session_ + "/screenshot"), "value"); }

void WebDriver::EndSession() {
  // Makes a second call, or the destructor after an explicit call, do nothing.
  if (session_.empty()) return;
  Http("DELETE", "/session/" + session_);
  session_.clear();
}

}  // namespace tarnvex::webview::testing
