/*
 * Runs fetches and downloads end to end against a test server, using ordinary origin URLs and the
 * client settings that the server supplies. A test passes Serve a handler that shapes the
 * responses, makes its calls through the fixture, and checks results and error texts. Where it
 * matters, it also checks the paths the server was asked for or the files left in the job
 * directory. Handlers may borrow a test's locals, so they must not run after those are gone.
 */
#include "internal/accessupdate/http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/accessupdate/testing.h"
#include "internal/codec/encoding.h"
#include "internal/crypto/hash.h"
#include "internal/platform/testing.h"

namespace tarnvex::accessupdate {
namespace {

namespace fs = std::filesystem;
using testing::Request;
using testing::Response;

std::string Url(std::string_view path) { return Origin() + std::string(path); }

// Size and digest are computed from `artifact`, so the channel matches exactly those bytes and a
// test only has to alter the response to cause a mismatch. Sequence 35 gives version "0.3.35".
Channel ClientChannel(std::string_view artifact, std::uint64_t sequence) {
  Channel c;
  c.schema = std::string(kClientSchema);
  c.version = "0.3." + std::to_string(sequence);
  c.sequence = sequence;
  c.goos = "windows";
  c.goarch = "amd64";
  c.kind = "windows-setup";
  c.url = Url("/updates/access/files/setup.exe");
  c.sha256 = codec::HexEncode(crypto::Sha256(codec::AsBytes(artifact)));
  c.size = static_cast<std::int64_t>(artifact.size());
  return c;
}

class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A subdirectory, because the server is given the root itself; Files() then lists only what a
    // download left behind.
    dir_ = root_.Path() + "/job";
    fs::create_directories(dir_);
  }
  // Serves `respond` and runs requests through the server's client.
  void Serve(testing::Server::Handler respond) {
    // When a server is already running, the new one is built before the old one is destroyed. A
    // failed assertion below ends only this helper, not the test that called it.
    server_ = std::make_unique<testing::Server>(root_.Path(), std::move(respond));
    ASSERT_TRUE(server_->Ok());
  }
  // The default context has no stop request and no deadline of its own, so only the client's
  // timeout bounds the call.
  Result<std::string> Get(std::string_view path, Context ctx = {}) {
    return fetchWithClient(ctx, server_->HTTPClient(), Url(path));
  }
  Result<std::string> Download(const Channel& ch, const Progress& progress = nullptr, Context ctx = {}) {
    return downloadWithClient(ctx, dir_, progress, ch, server_->HTTPClient());
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::testing::TestRoot root_;
  std::string dir_;
  // Declared last and so destroyed before the directory it was given, but only after the test
  // body's locals are gone.
  std::unique_ptr<testing::Server> server_;
};

TEST_F(HTTPTest, FeedVerifiesAndTamperingOrAnOldSequenceFails) {
  const Channel ch = ClientChannel("setup program", 35);
  const std::string good = testing::SignedChannel(ch, kClientComponent);
  std::string tampered = good;
  {
    // One byte of the payload changed, the signature left alone.
    Envelope env;
    ASSERT_TRUE(codec::DecodeJSON(good, env));
    const auto raw = *codec::Base64Decode(env.payload);
    std::string payload(codec::AsText(raw));
    // Turns "0.3.35" into "9.3.35". The length stays the same and the payload is still well-formed
    // JSON, so only the signature can give the change away.
    payload[payload.find("0.3.35")] = '9';
    env.payload = codec::Base64Encode(codec::AsBytes(payload));
    tampered = *codec::EncodeJSON(env);
  }
  Serve([&](const Request& r) {
    Response resp;
    // A wrong or missing agent becomes a 400, so the fetches below also prove that the header was
    // sent.
    if (r.headers.count("user-agent") == 0 || r.headers.at("user-agent") != kUserAgent) resp.status = 400;
    if (r.path == "/updates/access/good.json") resp.body = good;
    else if (r.path == "/updates/access/tampered.json") resp.body = tampered;
    else resp.status = 404;
    return resp;
  });
  auto body = Get("/updates/access/good.json");
  ASSERT_TRUE(body) << body.error().Message();
  // Sequence 35 clears a minimum of 34 here and fails against 36 below, with the same document.
  auto verified = Verify(*body, "windows", "amd64", 34);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->version, "0.3.35");

  auto floor = Verify(*body, "windows", "amd64", 36);
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().Message(), "release sequence 35 is below required minimum 36");

  body = Get("/updates/access/tampered.json");
  // The fetch itself succeeds, since it judges only the URL, status and size; the signature is
  // left to Verify.
  ASSERT_TRUE(body);
  auto bad = Verify(*body, "windows", "amd64", 34);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "release artifact size or SHA-256 does not match the signed manifest");

  // The runtime scope refuses a client document.
  EXPECT_FALSE(VerifyRuntime(good, "windows", "amd64", 1));

  auto missing = Get("/updates/access/missing.json");
  ASSERT_FALSE(missing);
  // There is no "Get" prefix, because the sink refused the status and its errors are returned
  // unwrapped.
  EXPECT_EQ(missing.error().Message(), "update feed HTTP 404");
}

TEST_F(HTTPTest, FeedSizeBound) {
  Serve([](const Request& r) {
    Response resp;
    // Only "/max" gets exactly 65536 bytes; the other paths get 65537, one too many.
    resp.body = std::string(r.path.ends_with("/max") ? kMaxFeed : kMaxFeed + 1, 'x');
    resp.chunked = r.path.ends_with("/chunked");
    if (resp.chunked) resp.body = std::string(kMaxFeed + 1, 'x');
    return resp;
  });
  auto max = Get("/updates/access/max");
  ASSERT_TRUE(max) << max.error().Message();
  EXPECT_EQ(max->size(), kMaxFeed);
  // The chunked body announces no length, so the limit has to hold by counting the bytes that
  // arrive.
  for (std::string_view p : {"/updates/access/over", "/updates/access/chunked"}) {
    auto over = Get(p);
    ASSERT_FALSE(over) << p;
    EXPECT_EQ(over.error().Message(), "update feed too large") << p;
  }
}

TEST_F(HTTPTest, RedirectsStayOnTheOriginAndAreBounded) {
  Serve([](const Request& r) {
    Response resp;
    // "/updates/access/hop/N" redirects to N-1 (relative), "/hop/0" answers.
    const std::string prefix = "/updates/access/hop/";
    if (r.path.starts_with(prefix)) {
      const int n = std::stoi(r.path.substr(prefix.size()));
      if (n == 0) {
        resp.body = "arrived";
      } else {
        resp.status = 302;
        // A bare number replaces the last path segment, so ".../hop/4" leads to ".../hop/3".
        resp.headers.push_back({"Location", std::to_string(n - 1)});
      }
    } else if (r.path == "/updates/access/away") {
      resp.status = 301;
      resp.headers.push_back({"Location", "https://elsewhere.invalid/updates/access/x"});
    } else if (r.path == "/updates/access/up") {
      resp.status = 302;
      // Keeps the host but leaves the updates path, which is refused just like another host.
      resp.headers.push_back({"Location", "/other/x"});
    } else {
      resp.status = 404;
    }
    return resp;
  });
  auto four = Get("/updates/access/hop/4");
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(*four, "arrived");
  // Requests 4, 3, 2, 1 and 0 make five, exactly the limit.
  EXPECT_EQ(server_->Paths().size(), 5u);

  // Requests 5, 4, 3, 2 and 1 use up the limit, and the last one still points on to 0, which the
  // error names.
  auto five = Get("/updates/access/hop/5");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(),
            "Get \"" + Url("/updates/access/hop/0") + "\": too many update redirects");
  EXPECT_EQ(server_->Paths().size(), 10u);  // the fifth redirect is not requested

  const std::string off = "update URL must remain on the configured HTTPS distribution origin";
  for (std::string_view p : {"/updates/access/away", "/updates/access/up"}) {
    auto r = Get(p);
    ASSERT_FALSE(r) << p;
    // Only the ending is compared, because the message starts with the refused target, which
    // differs between the two cases.
    EXPECT_TRUE(r.error().Message().ends_with(off)) << r.error().Message();
  }
  // One request for each path; neither redirect target was asked of this server.
  EXPECT_EQ(server_->Paths().size(), 12u);
}

TEST_F(HTTPTest, DownloadStoresTheSignedArtifact) {
  // More than two pieces of 131072 bytes, so progress is reported at least three times.
  const std::string artifact(300000, 'a');
  const Channel ch = ClientChannel(artifact, 35);
  Serve([&](const Request& r) {
    Response resp;
    resp.body = artifact;
    resp.chunked = r.path.ends_with("setup.exe");  // no announced length at all
    return resp;
  });
  std::vector<std::int64_t> done;
  auto path = Download(ch, [&](std::int64_t d, std::int64_t total) {
    EXPECT_EQ(total, ch.size);
    done.push_back(d);
  });
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir_ + "/setup.exe");
  EXPECT_TRUE(VerifyArtifact(*path, ch));
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), ch.size);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  // The part file has been renamed, not copied, so nothing else remains.
  EXPECT_EQ(Files(), std::vector<std::string>{"setup.exe"});
  // The mode given when the part file was created carries over through the rename.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HTTPTest, DownloadRefusalsLeaveNoPartialFile) {
  const std::string artifact = "the setup program";
  const Channel ch = ClientChannel(artifact, 35);
  // Each case spoils an otherwise correct response for the 17-byte artifact. The lying length
  // announces 18 and is refused at the headers; the over-long bodies announce nothing and fail
  // when the total reaches 18; the short one passes the stream with 16 bytes and fails the final
  // comparison.
  struct Case {
    std::string name;
    std::function<void(Response&)> edit;
    std::string want;
  } cases[] = {
      {"status", [](Response& r) { r.status = 404; }, "update response size/status mismatch"},
      {"lying length", [](Response& r) { r.content_length = static_cast<long long>(r.body.size()) + 1; r.body += "!"; },
       "update response size/status mismatch"},
      {"over-long chunked", [](Response& r) { r.chunked = true; r.body += "!"; }, "update exceeds signed size"},
      {"over-long without length", [](Response& r) { r.content_length = -1; r.body += "!"; },
       "update exceeds signed size"},
      {"short", [](Response& r) { r.chunked = true; r.body.pop_back(); },
       "update artifact signature-bound digest mismatch"},
      {"changed byte", [](Response& r) { r.body[0] = 'T'; }, "update artifact signature-bound digest mismatch"},
  };
  for (Case& c : cases) {
    Serve([&](const Request&) {
      Response resp;
      resp.body = artifact;
      c.edit(resp);
      return resp;
    });
    auto r = Download(ch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    // Holds both for refusals before the part file is opened and for those that have to remove it.
    EXPECT_TRUE(Files().empty()) << c.name;
    // The handler refers to this round's `c` and to `resp` edits made through it, so the server is
    // ended before the next case begins.
    server_.reset();
  }

  // Upper-case digests verify but never match the stored file.
  Serve([&](const Request&) {
    Response resp;
    resp.body = artifact;
    return resp;
  });
  Channel upper = ch;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Download(upper).error().Message(), "update artifact signature-bound digest mismatch");

  // An "artifact.part" already there is neither used nor removed.
  std::ofstream(dir_ + "/artifact.part") << "older";
  // The temporary stream above is closed at the end of its statement, so the older file is
  // complete before the download starts.
  auto r = Download(ch);
  ASSERT_FALSE(r);
  // The exclusive open fails, and since this call created nothing, its cleanup leaves the older
  // file alone.
  EXPECT_EQ(r.error().Errno(), EEXIST);
  EXPECT_EQ(Files(), std::vector<std::string>{"artifact.part"});

  // An artifact off the origin is refused before any request.
  Channel off = ch;
  off.url = "https://elsewhere.invalid/updates/access/setup.exe";
  const std::size_t before = server_->Paths().size();
  EXPECT_EQ(Download(off).error().Message(), "update URL must remain on the configured HTTPS distribution origin");
  EXPECT_EQ(server_->Paths().size(), before);
}

TEST_F(HTTPTest, CancelledDownloadLeavesNoPartialFile) {
  const std::string artifact(1 << 20, 'b');
  const Channel ch = ClientChannel(artifact, 35);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;
  Serve([&](const Request&) {
    Response resp;
    // Matches the signed size, so the headers are accepted and the part file is open before the
    // stream stalls.
    resp.content_length = ch.size;
    resp.stream = [&](const std::function<bool(std::string_view)>& write) {
      // Half the body, then nothing until the test is done.
      write(std::string_view(artifact).substr(0, artifact.size() / 2));
      std::unique_lock lock(mu);
      // The connection stays open without data, so the download has to end through the stop
      // request rather than the end of the body. The predicate also covers a notification sent
      // before the wait begins.
      cv.wait(lock, [&] { return finished; });
    };
    return resp;
  });
  std::stop_source stop;
  // Progress is reported after a piece has been written, so the stop arrives when a part file
  // really exists and has to be cleaned up.
  auto r = Download(ch, [&](std::int64_t, std::int64_t) {
    std::lock_guard lock(mu);
    if (!started) {
      started = true;
      stop.request_stop();
    }
  }, Context{stop.get_token()});
  // The streaming handler uses this test's locals: end it first.
  {
    std::lock_guard lock(mu);
    // Set before the server is destroyed; otherwise the handler would still be waiting for it.
    finished = true;
  }
  cv.notify_all();
  server_.reset();
  ASSERT_FALSE(r);
  // The bare message shows that the body had begun; a stop before the final headers would carry
  // the "Get" prefix.
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace tarnvex::accessupdate
