// Test-only: a local HTTPS server for the update host, with a certificate
// authority made at run time. Never linked into a program.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/accessupdate/http.h"

namespace tarnvex::accessupdate::testing {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length: the body's size unless set here; -1 sends none and
  // closes the connection after the body.
  long long content_length = -2;
  bool chunked = false;
  // When set, the body is produced by this function instead: it writes
  // pieces through `write` (false once the peer has gone) and returns when done.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
};

// Serves the update host on 127.0.0.1 at a free port. The client that
// Client() returns reaches it under the unchanged https URLs of the host.
class Server {
 public:
  using Handler = std::function<Response(const Request&)>;
  // `dir` receives the certificate authority's file.
  Server(const std::string& dir, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Ok() const { return listen_fd_ >= 0; }
  Client HTTPClient() const;
  // Requests served so far (the paths, in order).
  std::vector<std::string> Paths() const;
  // Also set when the server stops: streaming handlers watch it.
  const std::atomic<bool>& Stopping() const { return stopping_; }

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  std::string ca_file_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> paths_;
};

// A signed channel document for `channel` under the test release key; the
// manifest names `component` and the channel's platform, version and sequence.
std::string SignedChannel(const Channel& channel, std::string_view component);

}  // namespace tarnvex::accessupdate::testing
