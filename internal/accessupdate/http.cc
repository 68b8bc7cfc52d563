/*
 * Performs HTTPS GETs with libcurl and feeds the final response to a Sink, whose callbacks either
 * collect a small document in memory or stream a file to disk. Get uses a fresh easy handle and
 * Hop for each request; OnHeader decides whether the answer is a redirect or final, and OnData
 * passes on only a final body. A URL must pass AllowedURL before the first request and again
 * before a redirect is followed. A download is written under a temporary name and takes its final
 * name only after size and digest match.
 */
#include "internal/accessupdate/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "internal/codec/encoding.h"
#include "internal/platform/fileops.h"
#include "internal/release/release.h"

namespace tarnvex::accessupdate {
namespace {

using Clock = std::chrono::steady_clock;

// Threads that make their first request together wait here until one of them has finished the
// global setup; later calls do nothing.
void CurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Other 3xx codes, such as 300 and 304, are treated as final responses, so both sinks refuse them
// as not being 200.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a request does with the final (non-redirect) response.
struct Sink {
  // Called once the final response's headers are in; -1 for no length.
  std::function<Result<void>(long status, std::int64_t length)> headers;
  // Called with each piece of its body.
  std::function<Result<void>(std::string_view piece)> data;
};

// The state of one request on the wire.
struct Hop {
  const Context* ctx = nullptr;
  Sink* sink = nullptr;
  long status = 0;
  // Stays -1 when the server announces no length, as with a chunked body.
  std::int64_t length = -1;
  std::string location;
  bool redirect = false;
  bool headers_done = false;
  // Lets Get tell a requested stop from other reasons for which libcurl ends a transfer.
  bool stopped = false;
  // The sink's own error. The callbacks can return only a byte count to libcurl, so the reason is
  // kept here for Get to return.
  std::optional<Error> failure;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl calls this once per header line, status line and closing blank line included. Returning
// anything but the line's byte count aborts the transfer, which is how malformed input is refused.
std::size_t OnHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  const std::string_view line = Trim(std::string_view(buffer, n));
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim response's headers are forgotten.
    hop->status = 0;
    hop->length = -1;
    hop->location.clear();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      // For "HTTP/1.1 302 Found" the digits build up as 3, 30, 302. Only the text after the first
      // space counts, so "HTTP/2 200" works the same way.
      for (char c : line.substr(sp + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
      }
      hop->status = status;
    }
    return n;
  }
  if (!line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (codec::EqualFold(name, "location")) {
      hop->location = std::string(value);
    } else if (codec::EqualFold(name, "content-length")) {
      std::int64_t v = 0;
      // Eighteen digits are at most 999999999999999999, which fits in 64 signed bits, so the sum
      // below cannot overflow.
      if (value.empty() || value.size() > 18) return 0;
      for (char c : value) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
      }
      hop->length = v;
    }
    return n;
  }
  // The blank line that ends a header block.
  if (hop->status < 200) return n;
  hop->headers_done = true;
  // A redirect status without a Location has nowhere to go, so it falls through to the sink as a
  // final response.
  if (IsRedirect(hop->status) && !hop->location.empty()) {
    hop->redirect = true;
    return n;
  }
  // The sink can refuse the status or length here, before it has been given any of the body.
  if (auto ok = hop->sink->headers(hop->status, hop->length); !ok) {
    hop->failure = ok.error();
    return 0;
  }
  return n;
}

std::size_t OnData(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  // Claiming the bytes as consumed lets the redirect's transfer end normally, so that Get can go
  // on to the next hop.
  if (hop->redirect) return n;
  if (hop->failure) return 0;
  if (auto ok = hop->sink->data(std::string_view(buffer, n)); !ok) {
    hop->failure = ok.error();
    return 0;
  }
  return n;
}

// libcurl also calls this while no data arrives, so a stop request ends a stalled transfer too. A
// nonzero return aborts it.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->ctx->stop.stop_requested()) {
    hop->stopped = true;
    return 1;
  }
  return 0;
}

// Resolves a redirect target against the URL that answered with it.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Setting a second URL on a handle that already holds one resolves it relative to the first:
  // base ".../hop/4" with location "3" gives ".../hop/3". An absolute location replaces the base.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

Error RequestError(std::string_view url, const Error& cause) {
  return errors::Wrap(fmt::format("Get \"{}\"", url), cause);
}

// One GET with the redirects followed by hand: every hop must pass the
// allowed-URL check, and the client's request count bounds the chain.
Result<void> Get(const Context& ctx, const Client& client, std::string_view first_url,
                 std::string_view user_agent, Sink& sink) {
  CurlInit();
  const auto start = Clock::now();
  // The deadline is fixed once for the whole chain: with the default 600 seconds, a redirect that
  // takes 2 leaves 598 for the requests after it.
  const Clock::time_point client_deadline = start + client.timeout;
  const Clock::time_point deadline = std::min(ctx.deadline, client_deadline);
  std::string url(first_url);
  int requests = 0;
  for (;;) {
    if (ctx.stop.stop_requested()) return errors::Fail(RequestError(url, errors::New("context canceled")));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no timeout at all. Less than a
    // millisecond left rounds down to zero and counts as expired.
    if (left.count() <= 0) return errors::Fail(RequestError(url, errors::New("context deadline exceeded")));
    ++requests;

    Hop hop;
    hop.ctx = &ctx;
    hop.sink = &sink;
    char message[CURL_ERROR_SIZE] = {};
    CURL* h = curl_easy_init();
    if (h == nullptr) return errors::Fail(RequestError(url, errors::New("cannot start the HTTP client")));
    curl_slist* connect_to = nullptr;
    if (!client.connect_to.empty()) connect_to = curl_slist_append(nullptr, client.connect_to.c_str());
    const std::string agent(user_agent);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // If libcurl followed redirects itself, it would contact the target before AllowedURL had seen
    // it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadPiece));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // Progress reporting is off by default, and OnProgress would not be called without this.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    // With no agent set, libcurl sends no User-Agent header; downloads rely on this by passing an
    // empty string.
    if (!agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    if (connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
    if (!client.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, client.ca_file.c_str());
    const CURLcode rc = curl_easy_perform(h);
    // The handle holds pointers to hop, message and the connect_to list, so it is cleaned up while
    // they still exist and the list is freed afterwards.
    curl_easy_cleanup(h);
    curl_slist_free_all(connect_to);

    // Checked before rc, because a refusal by the sink also shows up there, but only as a generic
    // write error.
    if (hop.failure) return errors::Fail(*hop.failure);
    if (rc != CURLE_OK) {
      Error cause = errors::New(message[0] != '\0' ? message : curl_easy_strerror(rc));
      if (hop.stopped) {
        cause = errors::New("context canceled");
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        cause = errors::New(Clock::now() >= ctx.deadline ? "context deadline exceeded"
                                                         : "Client.Timeout exceeded");
      }
      // Once the body has begun, a transport failure is a read error of it.
      if (hop.headers_done && !hop.redirect) return errors::Fail(cause);
      return errors::Fail(RequestError(url, cause));
    }
    // The sink has accepted everything, so the request is complete.
    if (!hop.redirect) return {};

    auto next = Resolve(url, hop.location);
    if (!next) {
      return errors::Fail(RequestError(url, errors::New("failed to parse Location header")));
    }
    // With a limit of 5, four redirects and a final answer pass. If the fifth response is another
    // redirect, the error names its target, which is never requested.
    if (requests >= client.max_requests) {
      return errors::Fail(RequestError(*next, errors::New("too many update redirects")));
    }
    if (auto ok = AllowedURL(*next); !ok) return errors::Fail(RequestError(*next, ok.error()));
    url = std::move(*next);
  }
}

}  // namespace

Client HTTPClient() { return Client{}; }

Result<std::string> Fetch(const Context& ctx, std::string_view url) {
  return fetchWithClient(ctx, HTTPClient(), url);
}

Result<std::string> fetchWithClient(const Context& ctx, const Client& client, std::string_view url) {
  TV_CHECK(AllowedURL(url));
  std::string body;
  Sink sink;
  sink.headers = [](long status, std::int64_t) -> Result<void> {
    if (status != 200) return errors::Fail(errors::Errorf("update feed HTTP {}", status));
    return {};
  };
  sink.data = [&body](std::string_view piece) -> Result<void> {
    // Keeps at most one byte beyond the limit. With 65530 bytes held and 100 arriving, 65537 -
    // 65530 = 7 are added, and 65537 then fails. The subtraction cannot wrap, since a body over
    // the limit ends the transfer.
    body.append(piece.substr(0, kMaxFeed + 1 - body.size()));
    if (body.size() > kMaxFeed) return errors::Fail(errors::New("update feed too large"));
    return {};
  };
  TV_CHECK(Get(ctx, client, url, kUserAgent, sink));
  return body;
}

Result<std::string> Download(const Context& ctx, const std::string& dir, const Progress& progress,
                             const Channel& channel) {
  return downloadWithClient(ctx, dir, progress, channel, HTTPClient());
}

// `dir` must already exist, since nothing here creates it. The channel's size and sha256 are the
// measure for the bytes, so the channel has to be verified beforehand.
Result<std::string> downloadWithClient(const Context& ctx, const std::string& dir, const Progress& progress,
                                       const Channel& channel, const Client& client) {
  TV_CHECK(AllowedURL(channel.url));
  const std::string part = dir + "/" + std::string(kPartName);
  platform::UniqueFd file;
  // True only once this call has made the part file, so the cleanup at the end cannot remove one
  // that was there before.
  bool created = false;
  std::int64_t total = 0;
  Sink sink;
  sink.headers = [&](long status, std::int64_t length) -> Result<void> {
    // A missing length (-1) or a zero one passes here; the running total and the final comparison
    // settle those cases.
    if (status != 200 || (length > 0 && length != channel.size)) {
      return errors::Fail(errors::New("update response size/status mismatch"));
    }
    // Opened only after the headers are accepted, so a refused response touches nothing on disk.
    // O_EXCL fails if the name exists in any form, so the bytes go only into a file made by this
    // call.
    file = platform::UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.Valid()) return errors::Fail(errors::PathError("open", part, errno));
    created = true;
    return {};
  };
  sink.data = [&](std::string_view piece) -> Result<void> {
    while (!piece.empty()) {
      const std::string_view now = piece.substr(0, kDownloadPiece);
      piece.remove_prefix(now.size());
      total += static_cast<std::int64_t>(now.size());
      // Tested before the write, so the file never grows beyond the signed size, not even for a
      // moment.
      if (total > channel.size) return errors::Fail(errors::New("update exceeds signed size"));
      TV_CHECK(platform::WriteAll(file.Get(), now, part));
      if (progress) progress(total, channel.size);
    }
    return {};
  };
  // An early return inside leaves only this lambda, so a failure at any step still reaches the
  // unlink below.
  auto finished = [&]() -> Result<std::string> {
    TV_CHECK(Get(ctx, client, channel.url, "", sink));
    if (!created) return errors::Fail(errors::New("update response size/status mismatch"));
    // The contents are flushed before the rename, so that after a crash the final name does not
    // stand for data that was never stored.
    if (::fsync(file.Get()) != 0) return errors::Fail(errors::PathError("sync", part, errno));
    if (::close(file.Release()) != 0) return errors::Fail(errors::PathError("close", part, errno));
    // Computed from the file rather than the incoming stream, so it covers what was actually
    // stored.
    const std::string digest = TV_TRY(release::Digest(part));
    if (total != channel.size || digest != channel.sha256) {
      return errors::Fail(errors::New("update artifact signature-bound digest mismatch"));
    }
    const std::string target = dir + "/" + ArtifactName(channel);
    // Both names are in the same directory, so the rename is atomic and replaces an existing
    // target in one step.
    if (::rename(part.c_str(), target.c_str()) != 0) {
      return errors::Fail(errors::Errorf("rename {} {}: {}", part, target, errors::FromErrno(errno).Message()));
    }
    return target;
  }();
  if (!finished && created) ::unlink(part.c_str());
  return finished;
}

}  // namespace tarnvex::accessupdate
