// Resource catalogue delivery: the manager's refresh against a stand-in
// engine that answers as the engine account with scripted replies, and the
// engine's resource pipe fetching from a real policy service.
#include "internal/vpn/resource_delivery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/vpn/delivery_testing.h"
#include "internal/enrollment/resource_pull.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AccessList;
using testing::Entry;
using testing::Message;
using testing::ReadText;
using testing::SignedCatalog;

constexpr char kFirst[] = "00000000000000000000000000000001";
constexpr char kSecond[] = "00000000000000000000000000000002";

// The output of `command` and its exit status.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class ResourceDeliveryTest : public testing::DeliveryFixture {
 protected:
  void TearDown() override {
    if (engine_pid_ > 0) {
      ::kill(engine_pid_, SIGKILL);
      platform::testing::Wait(engine_pid_);
    }
    DeliveryFixture::TearDown();
  }

  // Starts the stand-in engine under the engine account, before any thread
  // of the test exists: it answers each request with the next of `replies`.
  // Before answering request number `hold` it reports the request ('R') and
  // waits for the test's go ('G').
  void StartEngine(std::vector<std::string> replies, int hold = -1) {
    ASSERT_EQ(Message(windowsipc::PreparePipeNamespace()), "ok");
    ASSERT_EQ(Message(windowsipc::PreparePipeFolder(engine_uid_)), "ok");
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    engine_pid_ = platform::testing::StartAs(engine_uid_, engine_uid_, [&]() -> int {
      ::close(up[0]);
      ::close(down[1]);
      auto l = windowsipc::Listen(windowsResourcePipe("corp"), "S-1-5-18");
      if (!l) return 10;
      if (::write(up[1], "L", 1) != 1) return 11;
      for (std::size_t i = 0; i < replies.size(); ++i) {
        auto conn = (*l)->Accept();
        if (!conn) return 12;
        if (!windowsipc::readMessageLine(*conn)) return 13;
        if (static_cast<int>(i) == hold) {
          char go = 0;
          if (::write(up[1], "R", 1) != 1 || ::read(down[0], &go, 1) != 1) return 14;
        }
        if (!windowsipc::writeMessageLine(*conn, replies[i])) return 15;
      }
      return 0;
    });
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
    char c = 0;
    ASSERT_EQ(::read(up_, &c, 1), 1);
    ASSERT_EQ(c, 'L');
  }

  static std::string Reply(const catalogReply& r) { return *codec::EncodeJSON(r); }
  static std::string With(const ResourceCatalog& c) { return Reply(catalogReply{.Catalog = c}); }
  std::string Watermark() { return path_ + ".resources"; }

  pid_t engine_pid_ = -1;
  int up_ = -1, down_ = -1;
};

TEST_F(ResourceDeliveryTest, RefreshThroughTheEngine) {
  const ResourceCatalog three = SignedCatalog(3, {Entry(kFirst, "tcp", "10.20.0.10", 443)});
  const ResourceCatalog substitute = SignedCatalog(3, {Entry(kFirst, "tcp", "10.20.0.10", 443, "Other")});
  const ResourceCatalog outside = SignedCatalog(4, {Entry(kSecond, "network", "10.20.0.0/24", 0)});
  const ResourceCatalog four =
      SignedCatalog(4, {Entry(kFirst, "tcp", "10.20.0.10", 443), Entry(kSecond, "icmp", "10.20.0.0/24", 0)});
  struct Case {
    std::string name;
    std::string reply;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"a known code", Reply({.Error = "nothing published", .ErrorCode = "not-published"}),
       resourceError("not-published").Message()},
      {"an invented code", Reply({.Error = "x", .ErrorCode = "made-up"}), resourceError("verification-failed").Message()},
      {"neither catalogue nor error", "{}", resourceError("server-denied").Message()},
      {"a bare error", Reply({.Error = "boom"}), resourceError("server-denied").Message()},
      {"a catalogue", With(three), ""},
      {"the same revision, other content", With(substitute), "catalog rollback or same-revision substitution refused"},
      {"the identical catalogue", With(three), ""},
      {"an entry outside the allocation", With(outside), "resource is outside current authorization"},
  };
  std::vector<std::string> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  replies.push_back(With(four));  // held, then answered
  replies.push_back(With(four));  // for the command line
  ASSERT_NO_FATAL_FAILURE(StartEngine(replies, static_cast<int>(cases.size())));
  config_.policy_endpoint.clear();
  Install(config_);
  Serve();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windowsReply r = Ask("resources");
    EXPECT_EQ(r.OK, c.error.empty());
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Status.Resources.has_value(), c.error.empty());
    if (r.Status.Resources) {
      EXPECT_EQ(*r.Status.Resources, three);
    }
    // The watermark holds the last accepted catalogue only.
    if (fs::exists(Watermark())) {
      EXPECT_EQ(ReadText(Watermark()), *codec::EncodeJSON(three));
    }
  }
  auto acl = AccessList(Watermark());
  EXPECT_EQ(acl[config_.windows_owner_sid], platform::kFileGenericRead);
  EXPECT_EQ(acl[config_.windows_engine_sid], platform::kFileGenericRead);

  // One refresh at a time: a second request while the engine is still
  // fetching fails at once; status requests go on being served.
  auto first = std::async(std::launch::async, [] { return Ask("resources"); });
  char c = 0;
  ASSERT_EQ(::read(up_, &c, 1), 1);
  windowsReply second = Ask("resources");
  EXPECT_FALSE(second.OK);
  EXPECT_EQ(second.Error, "resource directory refresh is already in progress");
  EXPECT_TRUE(Ask("status").OK);
  ASSERT_EQ(::write(down_, "G", 1), 1);
  windowsReply done = first.get();
  EXPECT_TRUE(done.OK) << done.Error;
  EXPECT_EQ(ReadText(Watermark()), *codec::EncodeJSON(four));

  // The command line prints the catalogue alone.
  auto [out, code] = RunCommand(std::string(TV_TARNVEX_BIN) + " resources corp");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, *codec::EncodeJSON(four) + "\n");
}

TEST_F(ResourceDeliveryTest, OnlyASignedNetworkClientAsks) {
  // No engine is serving: a refusal that comes before the pipe.
  RuntimeConfig plain = config_;
  plain.policy_endpoint.clear();
  plain.version = 2;
  plain.network_access.reset();
  Install(plain);
  Serve();
  windowsReply r = Ask("resources");
  EXPECT_EQ(r.Error, "resource catalog requires a signed network client");
  auto [out, code] = RunCommand(std::string(TV_TARNVEX_BIN) + " resources corp 2>&1");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "tarnvex: resource catalog requires a signed network client\n");
}

// The engine's resource pipe, served by the test process.
class EngineResourcesTest : public testing::EngineFixture {
 protected:
  catalogReply Request(std::string_view line, bool* replied = nullptr) {
    windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 10s};
    auto c = windowsipc::Dial(&ctx, windowsResourcePipe("corp"), "S-1-5-18");
    EXPECT_TRUE(c) << Message(c);
    catalogReply reply;
    if (!c) return reply;
    EXPECT_TRUE(windowsipc::writeMessageLine(*c, line));
    auto read = windowsipc::windowsMessage(*c, reply);
    if (replied) *replied = read.has_value();
    else EXPECT_TRUE(read) << Message(read);
    return reply;
  }
};

TEST_F(EngineResourcesTest, FetchesForTheManager) {
  Install(config_);
  std::stop_source stop;
  auto served = serveEngineResources(stop.get_token(), path_, "corp", config_);
  ASSERT_TRUE(served) << Message(served);

  Publish(testing::SignedRelease(kReleaseActive, testing::SharedAccess()));
  catalogReply none = Request(R"({"event":"resources"})");
  EXPECT_FALSE(none.Catalog);
  EXPECT_EQ(none.ErrorCode, "not-published");
  EXPECT_EQ(none.Error, resourceError("not-published").Message());

  const ResourceCatalog catalog = SignedCatalog(3, {Entry(kFirst, "tcp", "10.20.0.10", 443)});
  Publish(catalog, ".resources");
  catalogReply got = Request(R"({"event":"resources","server":"aa","invitation":"bb"})");
  ASSERT_TRUE(got.Catalog) << got.Error;
  EXPECT_EQ(*got.Catalog, catalog);
  EXPECT_EQ(got.ErrorCode, "");

  // Other events and settings get no reply.
  for (std::string_view bad : {R"({"event":"status"})", R"({"event":"resources","settings":{}})"}) {
    bool replied = true;
    Request(bad, &replied);
    EXPECT_FALSE(replied) << bad;
  }
  (*served)();

  // An engine whose identity changed on disk since it started.
  RuntimeConfig started = config_;
  started.local_identity = identity::BundleFingerprint(testing::OtherServer().bundle);
  auto again = serveEngineResources(stop.get_token(), path_, "corp", started);
  ASSERT_TRUE(again) << Message(again);
  catalogReply changed = Request(R"({"event":"resources"})");
  EXPECT_FALSE(changed.Catalog);
  EXPECT_EQ(changed.Error, "engine identity changed");
  EXPECT_EQ(changed.ErrorCode, "verification-failed");
  stop.request_stop();
  (*again)();
}

}  // namespace
}  // namespace tarnvex::vpn
