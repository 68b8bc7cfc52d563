// Policy delivery: the watermark and the may-connect rule, the protected
// replacement, and releases reaching a running manager over its policy
// pipe, from the test and from the engine's worker pulling a real policy
// service.
#include "internal/vpn/policy_delivery.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>

#include "internal/vpn/delivery_testing.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AccessAt;
using testing::AccessList;
using testing::Message;
using testing::ReadText;
using testing::SignedRelease;

// Temporary files left in a folder by a replacement.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with(".policy-install-") || name.starts_with(".config-")) out.push_back(name);
  }
  return out;
}

class PolicyDeliveryTest : public testing::DeliveryFixture {
 protected:
  static Result<bool> Deliver(const std::optional<PolicyRelease>& release) {
    return windowsPolicyExchange({}, "corp", release);
  }
  std::string Watermark() { return path_ + ".policy"; }

  // The protected access list: the owner and the engine may only read.
  void ExpectProtected(const std::string& path) {
    auto acl = AccessList(path);
    EXPECT_EQ(acl[config_.windows_owner_sid], platform::kFileGenericRead) << path;
    EXPECT_EQ(acl[config_.windows_engine_sid], platform::kFileGenericRead) << path;
    for (const auto& [sid, mask] : acl) {
      if (sid == config_.windows_owner_sid || sid == config_.windows_engine_sid) continue;
      EXPECT_TRUE(sid == platform::kLocalSystemSid || sid == platform::kAdministratorsSid)
          << path << ": " << sid << " has " << mask;
    }
  }
};

TEST_F(PolicyDeliveryTest, WatermarkDecidesWhetherTheProfileMayConnect) {
  Install(config_);
  const identity::Bundle& pin = testing::Server().bundle;
  EXPECT_EQ(Message(windowsPolicyMayConnect(path_, config_, pin)), "ok") << "no watermark";

  const std::string revoked = "policy revoked or pending verified installation";
  struct Case {
    std::string name;
    std::string watermark;  // JSON written beside the profile
    std::string want;
  };
  auto json = [](const PolicyRelease& r) { return *codec::EncodeJSON(r); };
  NetworkAccess sameRevisionOtherRoutes = AccessAt(5);
  sameRevisionOtherRoutes.spec.routes.push_back(testing::Prefix("192.168.70.0/24"));
  ASSERT_TRUE(sameRevisionOtherRoutes.Sign(testing::Server().bundle, testing::Server().secrets));
  const std::vector<Case> cases = {
      {"the installed release", json(SignedRelease(kReleaseActive, testing::SharedAccess())), "ok"},
      {"revoked", json(SignedRelease(kReleaseRevoked, AccessAt(5))), revoked},
      {"newer than the profile", json(SignedRelease(kReleaseActive, AccessAt(6))), revoked},
      {"another allocation", json(SignedRelease(kReleaseActive, sameRevisionOtherRoutes)), revoked},
      {"not a release", "{\"schema\":1}", ""},
      {"another server's release", json([] {
         PolicyRelease r = SignedRelease(kReleaseActive, testing::SharedAccess());
         EXPECT_TRUE(r.Sign(testing::OtherServer().bundle, testing::OtherServer().secrets));
         return r;
       }()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteText(Watermark(), c.watermark, fs::perms(0644));
    auto got = windowsPolicyMayConnect(path_, config_, pin);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(Message(got), c.want);
    }
  }

  // A watermark anyone may rewrite, or a link, is not trusted.
  testing::WriteText(Watermark(), json(SignedRelease(kReleaseActive, testing::SharedAccess())), fs::perms(0666));
  EXPECT_EQ(Message(windowsPolicyMayConnect(path_, config_, pin)), "installed file writable by non-administrator");
  fs::remove(Watermark());
  fs::create_symlink(path_, Watermark());
  EXPECT_EQ(Message(windowsPolicyMayConnect(path_, config_, pin)), "installed path missing or linked");
  fs::remove(Watermark());

  // An expired profile may not connect, watermark or not.
  RuntimeConfig expired = config_;
  expired.network_access = testing::SignedAccess([] {
    NetworkSpec s = testing::Spec();
    s.valid_until = codec::Time::Now().Add(-1h);
    return s;
  }());
  EXPECT_NE(Message(windowsPolicyMayConnect(path_, expired, pin)), "ok");
}

TEST_F(PolicyDeliveryTest, ProtectedReplacement) {
  const std::string target = install_ + "/corp.json.resources";
  ASSERT_EQ(Message(putWindowsPolicy(target, "first", config_)), "ok");
  ASSERT_EQ(Message(putWindowsPolicy(target, "second", config_)), "ok");
  EXPECT_EQ(ReadText(target), "second");
  ExpectProtected(target);
  EXPECT_TRUE(Leftovers(install_).empty());

  // A folder another account can write, or a replaced target that is a
  // link, is refused before anything is written.
  const std::string open = install_ + "/open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms(0777));
  EXPECT_EQ(Message(putWindowsPolicy(open + "/x", "data", config_)), "installed file writable by non-administrator");
  EXPECT_FALSE(fs::exists(open + "/x"));
  fs::create_symlink(target, install_ + "/link");
  EXPECT_EQ(Message(putWindowsPolicy(install_ + "/link", "data", config_)), "installed path missing or linked");
  EXPECT_EQ(ReadText(target), "second");
}

TEST_F(PolicyDeliveryTest, ReleasesDriveTheTunnel) {
  Install(config_);
  const std::string installed = ReadText(path_);
  Serve();
  // Not wanted up: no permit, and no error.
  EXPECT_EQ(Deliver(std::nullopt), false);
  windowsReply up = Ask("up");
  ASSERT_TRUE(up.OK) << up.Error;
  EXPECT_EQ(up.Status.State, "connecting");
  EXPECT_EQ(Deliver(std::nullopt), true);

  // The installed release changes only the status fields.
  EXPECT_EQ(Deliver(SignedRelease(kReleaseActive, testing::SharedAccess())), true);
  windowsReply status = Ask("status");
  EXPECT_EQ(status.Status.PolicyRevision, 5u);
  EXPECT_EQ(status.Status.PolicyState, "active");
  EXPECT_EQ(status.Status.State, "connecting");
  EXPECT_EQ(ReadText(path_), installed);
  EXPECT_FALSE(fs::exists(Watermark()));

  // A newer active release that adds a route: profile and watermark
  // rewritten and protected, the tunnel started again, and the manager
  // keeps serving (its watcher sees its own rewrite as no change).
  const PolicyRelease six = SignedRelease(kReleaseActive, AccessAt(6));
  EXPECT_EQ(Deliver(six), true);
  InstalledProfile now = *readWindowsRuntimeMode(path_, "corp", false);
  EXPECT_EQ(now.config.version, 3);
  EXPECT_EQ(now.config.network_access->spec.revision, 6u);
  EXPECT_EQ(now.config.network_access->spec.routes.back(), testing::Prefix("192.168.60.0/24"));
  EXPECT_EQ(ReadText(Watermark()), *codec::EncodeJSON(six));
  ExpectProtected(path_);
  ExpectProtected(Watermark());
  EXPECT_TRUE(Leftovers(install_).empty());
  status = Ask("status");
  EXPECT_EQ(status.Status.State, "connecting");
  EXPECT_EQ(status.Status.PolicyRevision, 6u);
  EXPECT_EQ(served_.wait_for(5s), std::future_status::timeout) << "the watcher ended the manager";
  EXPECT_TRUE(Ask("get-config").OK) << "the manager's digest follows its own rewrite";

  // Going back is refused; the error reaches the engine and the status.
  auto back = Deliver(SignedRelease(kReleaseActive, testing::SharedAccess()));
  EXPECT_EQ(Message(back), "policy revision rollback refused");
  EXPECT_EQ(Ask("status").Status.PolicyError, "policy revision rollback refused");

  // A revocation takes the tunnel down and keeps it down.
  EXPECT_EQ(Deliver(SignedRelease(kReleaseRevoked, AccessAt(7))), false);
  status = Ask("status");
  EXPECT_EQ(status.Status.State, "down");
  EXPECT_EQ(status.Status.PolicyState, "revoked");
  EXPECT_EQ(status.Status.PolicyError, "");
  up = Ask("up");
  EXPECT_FALSE(up.OK);
  EXPECT_EQ(up.Error, "policy revoked or pending verified installation");

  // The watermark outlives the manager.
  ASSERT_EQ(Message(StopManager()), "ok");
  Serve();
  EXPECT_EQ(Ask("up").Error, "policy revoked or pending verified installation");
  // A newer active release lifts it and, the tunnel being wanted, starts it.
  EXPECT_EQ(Deliver(SignedRelease(kReleaseActive, AccessAt(8))), true);
  status = Ask("status");
  EXPECT_EQ(status.Status.State, "connecting");
  EXPECT_EQ(status.Status.PolicyRevision, 8u);
}

TEST_F(PolicyDeliveryTest, MalformedCallsGetNoReply) {
  Install(config_);
  Serve();
  for (std::string_view bad : {R"({"release":1})", R"({"permit":true})", "nonsense"}) {
    windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 10s};
    auto c = windowsipc::Dial(&ctx, windowsPolicyPipe("corp"), "S-1-5-18");
    ASSERT_TRUE(c) << Message(c);
    ASSERT_TRUE(windowsipc::writeMessageLine(*c, bad));
    EXPECT_FALSE(windowsipc::readMessageLine(*c)) << bad;
  }
  // The server goes on serving.
  EXPECT_EQ(Deliver(std::nullopt), false);
}

TEST_F(PolicyDeliveryTest, ManagerKilledWhileInstallingReleasesStartsAgain) {
  Install(config_);
  const identity::Bundle& pin = testing::Server().bundle;
  std::uint64_t next = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = testing::StartManager(path_);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Ask("status").OK);
    // Newer releases, one after another, until the manager is killed.
    std::atomic<std::uint64_t> sent{next - 1}, applied{0};
    std::jthread sender([&](std::stop_token stop) {
      for (std::uint64_t rev = next; !stop.stop_requested(); ++rev) {
        sent = rev;
        if (!Deliver(SignedRelease(kReleaseActive, AccessAt(rev)))) return;
        applied = rev;
      }
    });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (applied < next + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_GE(applied, next + 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    sender.request_stop();
    sender.join();

    // Both files whole; the watermark is at most one release ahead of the
    // profile (killed between the two replacements).
    auto loaded = readWindowsRuntimeMode(path_, "corp", false);
    ASSERT_TRUE(loaded) << Message(loaded);
    auto watermark = windowsPolicyWatermark(path_, loaded->config, pin);
    ASSERT_TRUE(watermark && *watermark) << Message(watermark);
    const std::uint64_t profileRev = loaded->config.network_access->spec.revision;
    EXPECT_TRUE((*watermark)->revision == profileRev || (*watermark)->revision == profileRev + 1)
        << (*watermark)->revision << " over " << profileRev;
    next = sent + 1;
  }
  // A manager starts again on what was left, and the next release brings
  // profile and watermark together.
  pid_t pid = testing::StartManager(path_);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Ask("status").OK);
  EXPECT_EQ(Message(Deliver(SignedRelease(kReleaseActive, AccessAt(next)))), "ok");
  auto loaded = readWindowsRuntimeMode(path_, "corp", false);
  ASSERT_TRUE(loaded) << Message(loaded);
  EXPECT_EQ(loaded->config.network_access->spec.revision, next);
  EXPECT_EQ(Message(windowsPolicyMayConnect(path_, loaded->config, pin)), "ok");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

class PolicyWorkerTest : public testing::EngineFixture {
 protected:
  // Runs one worker (its first pull is at once) until the status shows
  // `revision` in `state`; the manager sets the revision before it starts
  // the tunnel again, so both are waited for.
  windowsReply PullUntil(std::uint64_t revision, std::string_view state) {
    std::jthread worker([this](std::stop_token t) { windowsPolicyWorker(t, path_, "corp"); });
    windowsReply status;
    const auto until = std::chrono::steady_clock::now() + 60s;
    do {
      status = Ask("status");
      if (status.Status.PolicyRevision == revision && status.Status.State == state) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return status;
  }
};

TEST_F(PolicyWorkerTest, PulledReleasesReachTheManager) {
  Install(config_);
  Serve();
  ASSERT_TRUE(Ask("up").OK);
  Publish(SignedRelease(kReleaseActive, AccessAt(6)));
  windowsReply status = PullUntil(6, "connecting");
  EXPECT_EQ(status.Status.PolicyRevision, 6u);
  EXPECT_EQ(status.Status.State, "connecting");
  EXPECT_EQ(readWindowsRuntimeMode(path_, "corp", false)->config.network_access->spec.revision, 6u);
  EXPECT_TRUE(windowsPolicyPermit({}, readWindowsRuntimeMode(path_, "corp", true)->config, "corp"));

  Publish(SignedRelease(kReleaseRevoked, AccessAt(7)));
  status = PullUntil(7, "down");
  EXPECT_EQ(status.Status.PolicyState, "revoked");
  EXPECT_EQ(status.Status.State, "down");
  EXPECT_FALSE(windowsPolicyPermit({}, readWindowsRuntimeMode(path_, "corp", true)->config, "corp"));
}

}  // namespace
}  // namespace tarnvex::vpn
