// Fetching channel documents and downloading the artifact a verified channel
// names, over HTTPS from the update origin only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/accessupdate/accessupdate.h"
#include "internal/errors/errors.h"

namespace tarnvex::accessupdate {

inline constexpr std::size_t kMaxFeed = 65536;
inline constexpr std::size_t kDownloadPiece = 131072;
inline constexpr std::string_view kUserAgent = "Corvane-Access-Updater/1";
inline constexpr std::string_view kPartName = "artifact.part";

// The caller's bound on a request: a stop request ends it at once, and so
// does the deadline.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // A context that ends `timeout` from now or when `stop` is requested.
  static Context WithTimeout(std::stop_token stop, std::chrono::milliseconds timeout) {
    return Context{std::move(stop), std::chrono::steady_clock::now() + timeout};
  }
};

// The HTTP client settings. Transport, proxy and certificate checks are the
// platform defaults; `connect_to` and `ca_file` are left empty in programs
// (they let a test serve the update host from a local address and its own
// certificate authority without changing any URL).
struct Client {
  std::chrono::milliseconds timeout{600000};
  int max_requests = 5;        // requests per fetch, redirects included
  std::string connect_to;      // "host:443:address:port", tests only
  std::string ca_file;         // tests only
};

// The client used by Fetch and Download.
Client HTTPClient();

// One feed document (at most 65536 bytes) from an allowed URL.
Result<std::string> Fetch(const Context& ctx, std::string_view url);
Result<std::string> fetchWithClient(const Context& ctx, const Client& client, std::string_view url);

// Receives the bytes written so far and the signed size.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// Streams the channel's artifact into "artifact.part" in `dir`, checks its
// size and digest, and renames it to its artifact name. Returns the path.
Result<std::string> Download(const Context& ctx, const std::string& dir, const Progress& progress,
                             const Channel& channel);
Result<std::string> downloadWithClient(const Context& ctx, const std::string& dir, const Progress& progress,
                                       const Channel& channel, const Client& client);

}  // namespace tarnvex::accessupdate
