// Test support for policy, resource and settings delivery: the installed
// profile "corp" in a private platform root, its network manager run
// in-process, and the real service manager running a stand-in engine service
// that only waits (so that starts of the tunnel succeed and the tunnel
// stays "connecting").
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "internal/codec/json.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/security.h"
#include "internal/platform/sid.h"
#include "internal/platform/testing.h"
#include "internal/scm/testing.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/installed_profile.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/enrollment/invitation_service.h"
#include "internal/vpn/manager.h"
#include "internal/profile/policy_release.h"
#include "internal/vpn/service_handler.h"
#include "internal/vpn/service_testing.h"
#include "internal/profile/testutil.h"
#include "internal/windowsipc/message.h"

extern char** environ;

namespace tarnvex::vpn::testing {

// The manager of "corp" as a process of its own (the engine's "manager"
// command), in the test's platform root.
inline pid_t StartManager(const std::string& config) {
  std::vector<std::string> args = {TV_TARNVEX_BIN, "manager", "--config", config, "--socket", controlPipeName("corp")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

inline void WriteText(const std::string& path, std::string_view data, std::filesystem::perms mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
  out.close();
  std::filesystem::permissions(path, mode);
}

// A release of Server() for Client() carrying `access` when active, at the
// access's revision; signed.
inline PolicyRelease SignedRelease(std::string_view state, const NetworkAccess& access) {
  PolicyRelease r;
  r.schema = std::string(kPolicyReleaseSchema);
  r.network_id = access.spec.network_id;
  r.client_fingerprint = identity::BundleFingerprint(Client().bundle);
  r.revision = access.spec.revision;
  r.state = std::string(state);
  r.issued_at = codec::Time::Now().Add(-std::chrono::seconds(1));
  if (state == kReleaseActive) r.access = access;
  EXPECT_EQ(Message(r.Sign(Server().bundle, Server().secrets)), "ok");
  return r;
}

// The allocation at `revision`, with one more route from revision 6 on.
inline NetworkAccess AccessAt(std::uint64_t revision) {
  NetworkSpec spec = Spec();
  spec.revision = revision;
  if (revision > 5) spec.routes.push_back(Prefix("192.168.60.0/24"));
  return SignedAccess(spec);
}

// The allowed entries of a file's access list: SID -> rights.
inline std::map<std::string, std::uint32_t> AccessList(const std::string& path) {
  std::map<std::string, std::uint32_t> out;
  auto sd = platform::ReadSecurity(path);
  EXPECT_TRUE(sd) << Message(sd);
  if (!sd) return out;
  for (const auto& ace : sd->dacl)
    if (ace.type == platform::AceType::kAllow && ace.mask != 0) out[ace.sid.String()] |= ace.mask;
  return out;
}

class DeliveryFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "the manager runs as LocalSystem";
    SetUpServices(TV_SERVICE_PROBE, "probe.exe", SCM_DAEMON_BIN);
    scm::Config c;
    c.BinaryPathName = fmt::format("\"{}\" engine corp wait", exe_);
    c.ServiceStartName = "NT SERVICE\\SolvenorVPNEngine-corp";
    c.SidType = scm::kSidTypeUnrestricted;
    auto svc = mgr_->CreateService(serviceNameFor("corp", "engine"), c);
    ASSERT_TRUE(svc) << Message(svc);
    engine_ = std::move(*svc);
    auto sid = platform::LookupAccountName("NT SERVICE\\SolvenorVPNEngine-corp");
    ASSERT_TRUE(sid) << Message(sid);
    auto uid = platform::UidForSid(*sid);
    ASSERT_TRUE(uid);
    engine_uid_ = *uid;
    state_ = machine_ + "/corp-state";
    fs::create_directories(state_);
    ASSERT_EQ(::chown(state_.c_str(), engine_uid_, engine_uid_), 0);

    path_ = install_ + "/corp.json";
    auto pin = identity::EncodeBundle(Server().bundle);
    ASSERT_TRUE(pin);
    WriteText(install_ + "/corp-peer.cbor", std::string(pin->begin(), pin->end()), fs::perms(0644));
    config_ = ClientProfile();
    config_.key_store = "platform";
    config_.state_dir = state_;
    config_.peer_bundle = install_ + "/corp-peer.cbor";
    config_.windows_engine_sid = sid->String();
    config_.windows_owner_sid = platform::MachineDomainSid().String() + "-1000";
    config_.run_uid = config_.run_gid = 0;
    config_.policy_endpoint = "127.0.0.1:9999";
  }

  void TearDown() override {
    StopManager();
    engine_.reset();
    ServiceFixture::TearDown();
  }

  void Install(const RuntimeConfig& config) {
    WriteText(path_, *codec::EncodeJSON(config), std::filesystem::perms(0644));
  }

  void Serve(bool auto_up = false) {
    stop_ = std::stop_source();
    served_ = std::async(std::launch::async, [this, auto_up, token = stop_.get_token()] {
      return ManagedServe(token, path_, controlPipeName("corp"), auto_up, nullptr);
    });
    // Serving once the control pipe answers.
    Ask("status");
  }

  Result<void> StopManager() {
    if (!served_.valid()) return {};
    stop_.request_stop();
    return served_.get();
  }

  static windowsipc::Conn Connect() {
    // A manager started as a process takes long to listen on a loaded machine.
    windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90)};
    for (;;) {
      auto c = windowsipc::Dial(&ctx, controlPipeName("corp"), "S-1-5-18");
      if (c) return std::move(*c);
      if (std::chrono::steady_clock::now() > *ctx.deadline) {
        ADD_FAILURE() << Message(c);
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static windowsReply Send(const windowsControl& request) {
    windowsipc::Conn c = Connect();
    EXPECT_TRUE(windowsipc::writeMessageLine(c, *codec::EncodeJSON(request)));
    windowsReply reply;
    auto read = windowsipc::windowsMessage(c, reply);
    EXPECT_TRUE(read) << Message(read);
    return reply;
  }
  static windowsReply Ask(std::string_view event) { return Send(windowsControl{.Event = std::string(event)}); }

  std::string FileText(const std::string& path) { return ReadText(path); }

  std::unique_ptr<scm::Service> engine_;
  uid_t engine_uid_ = 0;
  std::string state_, path_;
  RuntimeConfig config_;
  std::stop_source stop_;
  std::future<Result<void>> served_;
};

// The engine's side as well, in the test process: the client's identity in
// the profile's state folder with its secrets in the platform vault of the
// account running the test, and a real policy service on loopback named as
// the profile's policy endpoint.
class EngineFixture : public DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The identity folder belongs to the account running the engine's side.
    config_.state_dir = machine_ + "/corp-client";
    server_dir_ = root_->Path() + "/server";
    InstallIdentity(server_dir_, Server());
    ASSERT_NO_FATAL_FAILURE(InstallPlatformIdentity());
    auto service = InvitationService::Open(server_dir_, "file", true);
    ASSERT_TRUE(service) << Message(service);
    service_ = std::move(*service);
    auto l = service_->Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << Message(l);
    listener_ = std::move(*l);
    serving_ = std::jthread([this](std::stop_token t) { (void)service_->ServeOn(quic::Context{t}, *listener_); });
    config_.policy_endpoint = listener_->Address();
  }
  void TearDown() override {
    if (serving_.joinable()) {
      serving_.request_stop();
      serving_.join();
    }
    DeliveryFixture::TearDown();
  }

  void InstallPlatformIdentity() {
    auto keys = endpointKeys(config_.state_dir, "platform");
    auto encoded = identity::EncodeSecrets(Client().secrets);
    ASSERT_TRUE(encoded);
    ASSERT_EQ(Message(keys->Put(node::SecretRef(Client().bundle), encoded->span())), "ok");
    state::Data data;
    data.schema_version = state::kSchemaVersion;
    data.local = Client().bundle;
    data.secret_ref = node::SecretRef(Client().bundle);
    data.pairings.emplace();
    ASSERT_EQ(Message(platform::MkdirAll(config_.state_dir, 0700)), "ok");
    ASSERT_EQ(Message(state::Store{config_.state_dir + "/state.json"}.Save(data)), "ok");
  }

  // What the server's administration publishes for the client: the release,
  // or with `suffix` ".resources" the catalogue.
  template <class Record>
  void Publish(const Record& record, std::string_view suffix = "") {
    const std::string dir = server_dir_ + "/policy-delivery";
    ASSERT_EQ(Message(platform::MkdirAll(dir, 0700)), "ok");
    const std::string file = dir + "/" + identity::BundleFingerprint(Client().bundle) + "-" +
                             std::string(kNetworkID) + ".json" + std::string(suffix);
    ASSERT_EQ(Message(platform::WriteFileAtomic(file, *codec::EncodeJSON(record))), "ok");
  }

  std::string server_dir_;
  std::unique_ptr<InvitationService> service_;
  std::unique_ptr<quic::Listener> listener_;
  std::jthread serving_;
};

// A catalogue of Server() for Client() at `revision`; signed.
inline ResourceCatalog SignedCatalog(std::uint64_t revision, std::vector<ResourceEntry> entries) {
  ResourceCatalog c;
  c.schema = std::string(kResourceCatalogSchema);
  c.network_id = std::string(kNetworkID);
  c.client_fingerprint = identity::BundleFingerprint(Client().bundle);
  c.revision = revision;
  c.issued_at = codec::Time::Now().Add(-std::chrono::seconds(1));
  c.entries = std::move(entries);
  EXPECT_EQ(Message(c.Sign(Server().bundle, Server().secrets)), "ok");
  return c;
}

inline ResourceEntry Entry(std::string id, std::string type, std::string address, std::uint16_t port,
                           std::string name = "Intranet") {
  ResourceEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.type = std::move(type);
  e.address = std::move(address);
  e.port = port;
  return e;
}

}  // namespace tarnvex::vpn::testing
