// Policy delivery through a real tunnel: the engine service pulls releases
// from a policy service in the server's namespace and hands them to the
// manager service; a newer release restarts the tunnel on the rewritten
// profile, a revocation keeps it down.
#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/profile/installed_profile.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/enrollment/invitation_service.h"
#include "internal/profile/policy_release.h"
#include "internal/vpn/service_testing.h"
#include "internal/profile/testutil.h"
#include "internal/vpn/tunnel_testing.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Message;

class PolicyTunnelTest : public testing::TunnelFixture {
 protected:
  void SetUp() override {
    SetUpTunnel({.tarnvex_bin = TV_TARNVEX_BIN,
                 .scm_bin = SCM_DAEMON_BIN,
                 .edit_profile = [this](RuntimeConfig& profile) { StartPolicyService(profile); }});
  }

  void TearDown() override {
    if (serving_.joinable()) {
      serving_.request_stop();
      listener_->Close();
      serving_.join();
    }
    TunnelFixture::TearDown();
  }

  // The policy service listens on the cable in the server's namespace and
  // already publishes the installed allocation, so that the engine's first
  // pull finds it.
  void StartPolicyService(RuntimeConfig& profile) {
    policy_dir_ = root_->Path() + "/policy-server";
    ASSERT_NO_FATAL_FAILURE(testing::InstallIdentity(policy_dir_, testing::Server()));
    auto service = InvitationService::OpenPolicy(policy_dir_, "file");
    ASSERT_TRUE(service) << Message(service);
    service_ = std::move(*service);
    InServer([&] {
      auto l = service_->Listen("198.18.0.2:0");
      ASSERT_TRUE(l) << Message(l);
      listener_ = std::move(*l);
    });
    ASSERT_TRUE(listener_);
    serving_ = std::jthread([this](std::stop_token stop) {
      for (;;) {
        auto conn = listener_->Accept(quic::Context{.stop = stop});
        if (!conn) {
          if (stop.stop_requested() || errors::Is(conn.error(), quic::ErrListenerClosed)) return;
          continue;
        }
        service_->handle(quic::Context{.stop = stop}, std::move(*conn));
        ++pulls_;
      }
    });
    profile.policy_endpoint = listener_->Address();
    Publish(Release(kReleaseActive, *profile.network_access));
  }

  // The installed allocation at `revision`, with one more route.
  NetworkAccess AccessAt(std::uint64_t revision) const {
    NetworkAccess access = *profile_.network_access;
    access.spec.revision = revision;
    access.spec.routes.push_back(testing::Prefix("192.168.60.0/24"));
    EXPECT_EQ(Message(access.Sign(testing::Server().bundle, testing::Server().secrets)), "ok");
    return access;
  }

  PolicyRelease Release(std::string_view state, const NetworkAccess& access) const {
    PolicyRelease r;
    r.schema = std::string(kPolicyReleaseSchema);
    r.network_id = access.spec.network_id;
    r.client_fingerprint = identity::BundleFingerprint(client_);
    r.revision = access.spec.revision;
    r.state = std::string(state);
    r.issued_at = codec::Time::Now().Add(-1s);
    if (state == kReleaseActive) r.access = access;
    EXPECT_EQ(Message(r.Sign(testing::Server().bundle, testing::Server().secrets)), "ok");
    return r;
  }

  // What the server's administration publishes for the engine's identity.
  void Publish(const PolicyRelease& release) {
    const std::string file = policy_dir_ + "/policy-delivery/" + identity::BundleFingerprint(client_) + "-" +
                             release.network_id + ".json";
    ASSERT_EQ(Message(platform::WriteFileAtomic(file, *codec::EncodeJSON(release))), "ok");
  }

  std::string policy_dir_;
  std::unique_ptr<InvitationService> service_;
  std::unique_ptr<quic::Listener> listener_;
  std::atomic<int> pulls_{0};  // pulls answered
  std::jthread serving_;
};

TEST_F(PolicyTunnelTest, ReleasesRestartOrHoldTheRealTunnel) {
  // The engine's worker delivered the installed release: only the status
  // changed, nothing was written.
  const std::string installed = testing::ReadText(config_path_);
  ManagedStatus s = WaitStatus([](const ManagedStatus& s) { return s.PolicyRevision == 5; });
  EXPECT_EQ(s.PolicyRevision, 5u);
  EXPECT_EQ(s.PolicyState, "active");
  EXPECT_EQ(testing::ReadText(config_path_), installed);
  EXPECT_FALSE(fs::exists(config_path_ + ".policy"));

  // The engine connects once the manager permits it.
  Exit up = Tarnvex({"up", kProfile});
  ASSERT_EQ(up.status, 0) << up.err;
  s = WaitStatus([](const ManagedStatus& s) { return s.State == "connected" && !s.SessionID.empty(); });
  ASSERT_EQ(s.State, "connected") << s.LastError;
  const std::string first = s.SessionID;
  const pid_t manager = ServicePid(manager_service_);
  EXPECT_TRUE(Ping(kServiceIP));

  // A newer active release with one more route: the server takes it up as
  // well, the manager rewrites the profile and restarts the tunnel, and
  // traffic flows again on a new session with the same manager process.
  const NetworkAccess six = AccessAt(6);
  auto next = WithNetworkAccess(profile_, six, testing::Server().bundle);
  ASSERT_TRUE(next) << Message(next);
  SetServerProfile(*next);
  Publish(Release(kReleaseActive, six));
  s = WaitStatus([&](const ManagedStatus& s) {
    return s.PolicyRevision == 6 && s.State == "connected" && !s.SessionID.empty() && s.SessionID != first;
  });
  ASSERT_EQ(s.State, "connected") << s.LastError << " " << s.PolicyError;
  EXPECT_EQ(s.PolicyRevision, 6u);
  EXPECT_NE(s.SessionID, first);
  EXPECT_TRUE(Ping(kServiceIP));
  EXPECT_EQ(TcpEcho(64 * 1024), 64u * 1024);
  EXPECT_EQ(ServicePid(manager_service_), manager) << "the watcher ended the manager";
  auto rewritten = readWindowsRuntimeMode(config_path_, kProfile, false);
  ASSERT_TRUE(rewritten) << Message(rewritten);
  EXPECT_EQ(rewritten->config.network_access->spec.revision, 6u);
  EXPECT_EQ(rewritten->config.network_access->spec.routes.back(), testing::Prefix("192.168.60.0/24"));

  // A revocation takes the tunnel down. The engine goes on running and
  // pulling, but the manager permits no connection: after its next pull no
  // new session has reached the server, and "up" is refused.
  NetworkAccess seven = AccessAt(7);
  Publish(Release(kReleaseRevoked, seven));
  s = WaitStatus([](const ManagedStatus& s) { return s.PolicyState == "revoked"; });
  EXPECT_EQ(s.PolicyState, "revoked");
  EXPECT_EQ(s.State, "down");
  const std::size_t sessions = ServerSessions().size();
  const int pulled = pulls_;
  EXPECT_TRUE(WaitFor([&] { return pulls_ > pulled; }, 60s)) << "the engine stopped pulling";
  EXPECT_EQ(ServiceStatus(engine_service_).state, scm::State::kRunning);
  EXPECT_EQ(ServerSessions().size(), sessions);
  EXPECT_EQ(Status().State, "down");
  EXPECT_FALSE(Ping(kServiceIP));
  up = Tarnvex({"up", kProfile});
  EXPECT_NE(up.status, 0);
  EXPECT_THAT(up.err, ::testing::HasSubstr("policy revoked or pending verified installation"));
  EXPECT_EQ(ServerSessions().size(), sessions);
}

}  // namespace
}  // namespace tarnvex::vpn
