// The whole enrollment of a profile through the engine program's own entry
// points, on the real service manager daemon, in a network namespace of the
// test's making: prepare as root, join as the owner against a test
// invitation server, approval, bind and activate on the waiting manager,
// repair and removal; and the recovery of an interrupted preparation.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <span>
#include <sstream>
#include <regex>
#include <set>
#include <utility>

#include "cmd/tarnvex/install_testing.h"
#include "cmd/tarnvex/testing.h"
#include "internal/crypto/hash.h"
#include "internal/keystore/keystore.h"
#include "internal/platform/fileops.h"
#include "internal/codec/encoding.h"
#include "internal/codec/record.h"
#include "internal/netif/artifact.h"
#include "internal/netif/netlink.h"
#include "internal/netif/testing.h"
#include "internal/securechannel/config.h"
#include "internal/tunnel/session.h"
#include "internal/enrollment/enroll_testing.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/vpn/install_job.h"
#include "internal/vpn/install_steps.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;
using vpn::testing::ReadText;
using vpn::testing::Server;
using vpn::testing::VpnServer;
using namespace std::chrono_literals;

// A process held still with SIGSTOP through a descriptor of its own, and let
// go on, at the latest on the way out. False when no process was held or it
// could not be stopped.
struct HeldStill {
  explicit HeldStill(platform::testing::HeldProcess held)
      : process(std::move(held)), stopped(process.Signal(SIGSTOP)) {}
  ~HeldStill() { Resume(); }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;
  void Resume() const { (void)process.Signal(SIGCONT); }
  explicit operator bool() const { return stopped; }

  const platform::testing::HeldProcess process;
  const bool stopped;
};

constexpr char kInvitationID[] = "0123456789abcdef0123456789abcdef";
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class EnrollTest : public InstallTest {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
    InstallTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    fs::copy_file(std::string(netif::WintunArtifactPath()), install_ + "/wintun.dll");
    fs::permissions(install_ + "/wintun.dll", fs::perms(0644));
  }

  void TearDown() override {
    server_.reset();
    InstallTest::TearDown();
  }

  std::vector<std::string> Job(const std::string& action) {
    return {"_windows-install", "--action", action, "--profile", "corp", "--owner-sid", Owner()};
  }

  // The invitation server of the shared test server identity on loopback.
  void StartServer() {
    server_dir_ = root_->Path() + "/server";
    vpn::testing::InstallIdentity(server_dir_, Server());
    server_ = std::make_unique<vpn::testing::RunningServer>(server_dir_);
    invitation_.schema = std::string(vpn::kInvitationSchema);
    invitation_.id = kInvitationID;
    invitation_.token = kToken;
    invitation_.address = server_->listener->Address();
    invitation_.server_fingerprint = identity::BundleFingerprint(Server().bundle);
    invitation_.certificate = Server().bundle.certificate_der;
    invitation_.expires_at = codec::Time::Now().Add(1h);
    invitation_.server = Server().bundle;
    WriteRecord(vpn::InvitationRecord{invitation_, "issued", {}, {}, codec::Time::Now()});
  }

  void WriteRecord(const vpn::InvitationRecord& record) {
    ASSERT_EQ(Message(platform::WriteFileAtomic(*server_->service->path(record.invitation.id),
                                                *codec::EncodeJSON(record))),
              "ok");
  }

  // One raw frame on the enrollment pipe as the owner; what came back until
  // the service closed the connection.
  std::string RawEnroll(const std::string& frame) {
    const std::string dir = root_->Path() + "/owner-out";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0777));
    const std::string out = dir + "/raw-" + std::to_string(calls_++);
    const std::string engine_sid = *windowssecurity::ResolveAccountSID("NT SERVICE\\SolvenorVPNEngine-corp");
    int rc = platform::testing::RunAs(owner_->Uid(), owner_->Gid(), [&] {
      windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 20s};
      auto conn = windowsipc::Dial(&ctx, vpn::enrollmentPipeName("corp"), engine_sid);
      if (!conn || !conn->Write(frame)) return 1;
      conn->SetDeadline(std::chrono::steady_clock::now() + 20s);
      std::string got;
      char buf[4096];
      for (;;) {
        auto n = conn->Read(buf);
        if (!n) break;
        got.append(buf, *n);
      }
      std::ofstream(out) << got;
      return 0;
    });
    EXPECT_EQ(rc, 0);
    return ReadText(out);
  }

  // A join (or a status call, with no code) over the enrollment pipe as the
  // owner: "<state>" of the result, or "error: <text>".
  std::string EnrollAsOwner(const std::string& code) {
    const std::string dir = root_->Path() + "/owner-out";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0777));
    const std::string out = dir + "/enroll-" + std::to_string(calls_++);
    int rc = platform::testing::RunAs(owner_->Uid(), owner_->Gid(), [&] {
      auto view = vpn::WindowsEnrollmentControlContext({}, "corp", code);
      std::ofstream f(out);
      if (!view) {
        f << "error: " << view.error().Message();
        return 0;
      }
      f << (code.empty() ? identity::BundleFingerprint(view->request.client) : view->result.state);
      return 0;
    });
    EXPECT_EQ(rc, 0);
    return ReadText(out);
  }

  // One raw request on the control pipe.
  vpn::windowsReply Control(const vpn::windowsControl& request) {
    windowsipc::Context ctx{.deadline = std::chrono::steady_clock::now() + 20s};
    auto conn = windowsipc::Dial(&ctx, vpn::controlPipeName("corp"), "S-1-5-18");
    EXPECT_TRUE(conn) << Message(conn);
    vpn::windowsReply reply;
    if (!conn) return reply;
    conn->SetDeadline(std::chrono::steady_clock::now() + 30s);
    EXPECT_EQ(Message(windowsipc::writeMessageLine(*conn, *codec::EncodeJSON(request))), "ok");
    auto read = windowsipc::windowsMessage(*conn, reply);
    if (!read) reply.Error = "no reply: " + read.error().Message();
    return reply;
  }

  void StopService(const std::string& name) {
    auto svc = mgr_->OpenService(name);
    ASSERT_TRUE(svc) << Message(svc);
    ASSERT_EQ(scm::testing::StopAndWait(**svc)->state, scm::State::kStopped);
  }

  // Stops and deletes the service and waits until the manager has let it go.
  void DeleteService(const std::string& name) {
    StopService(name);
    {
      auto svc = mgr_->OpenService(name);
      ASSERT_TRUE(svc);
      ASSERT_EQ(Message((*svc)->Delete()), "ok");
    }
    auto until = std::chrono::steady_clock::now() + 20s;
    while (mgr_->OpenService(name) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_WIN(mgr_->OpenService(name), scm::kErrServiceDoesNotExist);
  }

  // The state of the profile's manager after one status call, or the call's
  // error.
  std::string ManagerState() {
    auto reply = vpn::ManagedControl(vpn::controlPipeName("corp"), "status");
    return reply.error ? "error: " + reply.error->Message() : reply.value.State;
  }

  // The server's operator approves the owner's join of `request` with an
  // offer of the tunnel to VpnServer's address; the owner's join with the
  // invitation's code then reports the approval.
  void ApproveJoin(const vpn::EnrollmentRequest& request) {
    auto offer = vpn::IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2", request, "10.9.0.1");
    ASSERT_TRUE(offer) << Message(offer);
    WriteRecord(vpn::InvitationRecord{invitation_, "approved", request, *offer, codec::Time::Now()});
    EXPECT_EQ(EnrollAsOwner(invitation_.Code()), "approved");
  }

  // Traffic through the adapter, the engine and the session, both ways: a
  // datagram to the server's tunnel address and its answer.
  void ExchangeThroughTheTunnel(VpnServer& server) {
    int sock = netif::testing::UdpSocket(*netif::IPv4Addr::Parse("10.9.0.2"), 0);
    ASSERT_GE(sock, 0);
    netif::testing::SendTo(sock, *netif::IPv4Addr::Parse("10.9.0.1"), 5000, "hello");
    ASSERT_TRUE(netif::testing::WaitReadable(sock));
    char reply[64] = {};
    ssize_t got = ::recv(sock, reply, sizeof reply, 0);
    ::close(sock);
    EXPECT_EQ(std::string(reply, got > 0 ? static_cast<std::size_t>(got) : 0), "world");
    EXPECT_EQ(server.Received(), "hello");
  }

  scm::Status StatusOf(const std::string& name) {
    auto svc = mgr_->OpenService(name);
    if (!svc) return {};
    auto st = (*svc)->QueryStatus();
    return st ? *st : scm::Status{};
  }

  int calls_ = 0;
  std::string server_dir_;
  std::unique_ptr<vpn::testing::RunningServer> server_;
  vpn::Invitation invitation_;
};

TEST_F(EnrollTest, FromPreparationToRemoval) {
  StartServer();
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err << ReadText(install_ + "/install-logs/corp-prepare.service.err.log");
  const std::string owner = Owner();
  scm::Config engine = EngineConfig();
  EXPECT_EQ(engine.BinaryPathName,
            "\"" + exe_ + "\" _windows-service --kind enrollment --profile corp --owner-sid " + owner);
  EXPECT_EQ(engine.StartType, scm::kStartAutomatic);
  EXPECT_EQ(StatusOf("SolvenorVPNEngine-corp").state, scm::State::kRunning);
  auto waiting = mgr_->OpenService("SolvenorVPN-corp");
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)->QueryConfig()->DisplayName, "Corvane Access Prepared Manager corp");
  waiting->reset();
  EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");
  EXPECT_WIN(mgr_->OpenService("SolvenorVPNInstaller-corp"), scm::kErrServiceDoesNotExist);

  // The owner sees the request of the identity the bootstrap made.
  vpn::EnrollmentRequest request = StateRequest();
  const std::string fingerprint = identity::BundleFingerprint(request.client);
  auto status = Tarnvex({"enrollment-status", "--profile", "corp"}, owner_.get());
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "{\"client_fingerprint\":\"" + fingerprint +
                            "\",\"profile\":\"corp\",\"schema\":\"solvenor.enrollment-status/v1\"}\n");

  // Join with the signed invitation record: pending until the server's
  // operator approves. Its code binds alike.
  vpn::Invitation signed_invitation = invitation_;
  ASSERT_EQ(Message(identity::SignRecord(signed_invitation, vpn::kInvitationDomain, Server().bundle,
                                         Server().secrets)),
            "ok");
  EXPECT_EQ(EnrollAsOwner(*codec::EncodeJSON(signed_invitation)), "pending");
  const std::string code = invitation_.Code();
  EXPECT_FALSE(fs::exists(machine_ + "/corp-state/connection.solvenor.json"));
  ApproveJoin(request);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadText(machine_ + "/corp-state/server-fingerprint.txt"), invitation_.server_fingerprint);
  EXPECT_EQ(ReadText(machine_ + "/corp-state/invitation.json"), code);
  EXPECT_EQ(EnrollAsOwner(""), fingerprint);

  // Activation before any binding is refused; a binding is made once.
  vpn::windowsReply early = Control({.Event = "activate"});
  EXPECT_FALSE(early.OK);
  EXPECT_EQ(early.Error, "尚未绑定原邀请服务器，不允许自动接入");
  vpn::windowsReply bound = Control({.Event = "bind", .Server = invitation_.server_fingerprint, .Invitation = kInvitationID});
  EXPECT_TRUE(bound.OK) << bound.Error;
  EXPECT_EQ(bound.Status.State, "enrollment");
  vpn::windowsReply other = Control({.Event = "bind", .Server = std::string(64, 'b'), .Invitation = kInvitationID});
  EXPECT_EQ(other.Error, "原申请已绑定其他服务器或邀请，已停止");
  const std::uint32_t manager_pid = StatusOf("SolvenorVPN-corp").process_id;
  VpnServer vpn_server(request.client);

  vpn::windowsReply activated = Control({.Event = "activate"});
  ASSERT_TRUE(activated.OK) << activated.Error;
  EXPECT_EQ(activated.Status.State, "activating");
  // The same process now serves as the network manager of the installed profile.
  ASSERT_EQ(WaitManagerState("connected"), "connected");
  EXPECT_EQ(StatusOf("SolvenorVPN-corp").process_id, manager_pid);
  EXPECT_EQ(EngineConfig().BinaryPathName, "\"" + exe_ + "\" _windows-service --kind engine --profile corp");
  EXPECT_EQ(ReadText(install_ + "/corp.intent"), "up");
  EXPECT_TRUE(fs::exists(install_ + "/corp.json"));

  ExchangeThroughTheTunnel(vpn_server);
  if (HasFatalFailure()) return;

  // A manager that is stopping is neither started nor waited for. Its
  // engine, held still, keeps it stopping.
  {
    const HeldStill engine(scm::testing::HoldServiceProcess(*mgr_, "SolvenorVPNEngine-corp"));
    ASSERT_TRUE(engine) << "the engine runs no process";
    auto other = daemon_->Connect();
    ASSERT_TRUE(other) << Message(other);
    auto stopped = (*other)->OpenService("SolvenorVPN-corp");
    ASSERT_TRUE(stopped) << Message(stopped);
    auto stopping = std::async(std::launch::async, [&] { return (*stopped)->SendControl(scm::Control::kStop); });
    auto watched = mgr_->OpenService("SolvenorVPN-corp");
    ASSERT_TRUE(watched);
    EXPECT_EQ(scm::testing::WaitState(**watched, scm::State::kStopPending)->state, scm::State::kStopPending);
    auto changing = Tarnvex(Job("repair"));
    EXPECT_EQ(changing.status, 1);
    EXPECT_EQ(ReadText(install_ + "/install-logs/corp-repair.service.err.log"),
              "VPN manager is changing state; inspect before retrying repair\n");
    engine.Resume();
    (void)stopping.get();
  }

  // Repair after both services were deleted.
  for (const std::string name : {"SolvenorVPN-corp", "SolvenorVPNEngine-corp"}) {
    auto svc = mgr_->OpenService(name);
    ASSERT_TRUE(svc);
    ASSERT_EQ(scm::testing::StopAndWait(**svc)->state, scm::State::kStopped);
    ASSERT_EQ(Message((*svc)->Delete()), "ok");
  }
  for (const std::string name : {"SolvenorVPN-corp", "SolvenorVPNEngine-corp"}) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (mgr_->OpenService(name) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_WIN(mgr_->OpenService(name), scm::kErrServiceDoesNotExist);
  }
  auto repaired = Tarnvex(Job("repair"));
  ASSERT_EQ(repaired.status, 0) << repaired.err << ReadText(install_ + "/install-logs/corp-repair.service.err.log");
  EXPECT_EQ(EngineConfig().BinaryPathName, "\"" + exe_ + "\" _windows-service --kind engine --profile corp");
  auto manager = mgr_->OpenService("SolvenorVPN-corp");
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->QueryConfig()->BinaryPathName,
            "\"" + exe_ + "\" _windows-service --kind manager --profile corp");
  manager->reset();

  // Removal: services gone, the profile file moved aside, the rest kept.
  auto removed = Tarnvex(Job("remove"));
  ASSERT_EQ(removed.status, 0) << removed.err << ReadText(install_ + "/install-logs/corp-remove.service.err.log");
  EXPECT_WIN(mgr_->OpenService("SolvenorVPN-corp"), scm::kErrServiceDoesNotExist);
  EXPECT_WIN(mgr_->OpenService("SolvenorVPNEngine-corp"), scm::kErrServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(install_ + "/corp.json"));
  int moved = 0;
  for (const auto& e : fs::directory_iterator(install_ + "/removed-profiles")) {
    EXPECT_TRUE(std::regex_match(e.path().filename().string(), std::regex("corp-[0-9]+\\.json")));
    ++moved;
  }
  EXPECT_EQ(moved, 1);
  for (const std::string& kept : {install_ + "/corp-peer.cbor", install_ + "/corp.prepared", install_ + "/corp.intent",
                                 machine_ + "/corp-state/state.json", machine_ + "/corp-state/request.json",
                                 machine_ + "/corp-manager.log", install_ + "/install-logs"})
    EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_FALSE(fs::exists(windowsipc::PipeSocketPath(vpn::controlPipeName("corp"), 0)));
  auto nl = netif::Netlink::Open();
  ASSERT_TRUE(nl);
  auto adapter = nl->FindLink("Solvenor-corp");
  ASSERT_TRUE(adapter);
  EXPECT_FALSE(*adapter);
}

TEST_F(EnrollTest, ResumeKeepsTheIdentityAndABlockedImageGetsGuidance) {
  StartServer();
  ASSERT_EQ(Tarnvex(Job("prepare")).status, 0);
  const std::string request_text = ReadText(machine_ + "/corp-state/request.json");
  const std::string fingerprint = identity::BundleFingerprint(StateRequest().client);

  // Calls the enrollment service refuses: with a reply when it could read
  // them, without one when it could not.
  const std::string coded = RawEnroll("{\"event\":\"status\",\"code\":\"x\"}\n");
  EXPECT_TRUE(coded.starts_with("{\"ok\":false,")) << coded;
  EXPECT_TRUE(coded.ends_with(",\"error\":\"unexpected invitation\"}\n")) << coded;
  EXPECT_TRUE(RawEnroll("{\"event\":\"Join\"}\n").ends_with(",\"error\":\"unsupported enrollment action\"}\n"));
  EXPECT_EQ(RawEnroll("{\"event\":\"status\",\"extra\":1}\n"), "");
  EXPECT_EQ(RawEnroll("{\"event\":\"status\",\"code\":\"" + std::string(65536, 'a') + "\"}\n"), "");
  // The waiting manager closes a status or activate carrying a binding
  // without a reply.
  EXPECT_TRUE(Control({.Event = "status", .Server = std::string(64, 'a')}).Error.starts_with("no reply"));
  EXPECT_TRUE(Control({.Event = "resources"}).Error.starts_with("no reply"));

  // The enrollment service dies; the owner is told to resume.
  ASSERT_TRUE(scm::testing::SignalServiceProcess(*mgr_, "SolvenorVPNEngine-corp", SIGKILL))
      << "the enrollment service runs no process";
  auto engine = mgr_->OpenService("SolvenorVPNEngine-corp");
  ASSERT_TRUE(engine);
  ASSERT_EQ(scm::testing::WaitState(**engine, scm::State::kStopped)->state, scm::State::kStopped);
  const std::string down = EnrollAsOwner("");
  EXPECT_TRUE(down.starts_with("error: " + vpn::ErrWindowsEnrollmentNotRunning().Message() + ": ")) << down;

  auto resumed = Tarnvex(Job("resume"));
  ASSERT_EQ(resumed.status, 0) << resumed.err << ReadText(install_ + "/install-logs/corp-resume.service.err.log");
  EXPECT_EQ(EnrollAsOwner(""), fingerprint);
  EXPECT_EQ(ReadText(machine_ + "/corp-state/request.json"), request_text);

  // Security software blocks the engine image: the start is refused with 225.
  ASSERT_EQ(Message((*engine)->SendControl(scm::Control::kStop)), "ok");
  ASSERT_EQ(scm::testing::WaitState(**engine, scm::State::kStopped)->state, scm::State::kStopped);
  const std::string image = ReadText(exe_);
  const std::string digest = codec::HexEncode(
      crypto::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size())));
  fs::create_directories(root_->Path() + "/policy");
  std::ofstream(root_->Path() + "/policy/blocked-sha256") << digest << "\n";
  auto blocked = Tarnvex({"_windows-prepare", "--profile", "corp", "--owner-sid", Owner()});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_TRUE(blocked.err.starts_with("tarnvex: Windows 报告申请组件被安全软件拦截，已停止自动恢复；"
                                      "请核对检测记录和官方安装包，保留原连接和身份："))
      << blocked.err;
  EXPECT_EQ(ReadText(machine_ + "/corp-state/request.json"), request_text);
}

TEST_F(EnrollTest, AJobOutlastingItsCallerThenThePreparedRecordBindsOneOwner) {
  // The caller gives up on a job still running: the job stays registered,
  // refuses to be stopped, runs its preparation to the end and blocks every
  // further action until it is removed.
  const std::string busy = "tarnvex: installation job already exists; inspect its status before retrying\n";
  EXPECT_EQ(Message(vpn::runInstallationJob(scm::DefaultConnector(), exe_, "corp", Owner(), "prepare", 0ms)),
            "installation job still running; inspect status before retrying");
  auto job = mgr_->OpenService("SolvenorVPNInstaller-corp");
  ASSERT_TRUE(job) << Message(job);
  auto running = scm::testing::WaitState(**job, scm::State::kRunning);
  ASSERT_TRUE(running) << Message(running);
  ASSERT_EQ(running->state, scm::State::kRunning);
  {
    // Held still, so that it certainly runs while it is asked to stop.
    const HeldStill held(scm::testing::HoldServiceProcess(**job));
    ASSERT_TRUE(held) << "the job ended before it was held";
    EXPECT_WIN((*job)->SendControl(scm::Control::kStop), scm::kErrInvalidServiceControl);
    EXPECT_EQ(Tarnvex(Job("resume")).err, busy);
  }
  auto ended = scm::testing::WaitState(**job, scm::State::kStopped, 60s);
  ASSERT_TRUE(ended) << Message(ended);
  ASSERT_EQ(ended->state, scm::State::kStopped);
  EXPECT_EQ(ended->win32_exit_code, 0u) << ReadText(install_ + "/install-logs/corp-prepare.service.err.log");
  EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");
  EXPECT_EQ(Tarnvex(Job("prepare")).err, busy);
  ASSERT_EQ(Message((*job)->Delete()), "ok");
  job->reset();

  const std::string path = install_ + "/corp.prepared";
  const std::string record = ReadText(path);
  EXPECT_TRUE(record.starts_with("{\"profile\":\"corp\",\"owner\":\"" + Owner() + "\",\"nonce\":\"")) << record;
  // Preparing again confirms the waiting manager and changes nothing.
  auto again = Tarnvex({"_windows-prepare", "--profile", "corp", "--owner-sid", Owner()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadText(path), record);
  // A record made for another owner is never taken over.
  std::string foreign = record;
  foreign.replace(foreign.find(Owner()), Owner().size(), "S-1-5-21-1-2-3-4");
  std::ofstream(path) << foreign;
  EXPECT_EQ(Tarnvex({"_windows-prepare", "--profile", "corp", "--owner-sid", Owner()}).err,
            "tarnvex: 本机组件已绑定其他身份或程序，已停止准备\n");
  std::ofstream(path) << record;

  // Once the program is replaced, the waiting manager binds and activates nothing.
  const std::string fresh = exe_ + ".new";
  fs::copy_file(exe_, fresh);
  std::ofstream(fresh, std::ios::app) << '\n';
  fs::permissions(fresh, fs::perms(0755));
  fs::rename(fresh, exe_);
  const std::string digest_message = "准备组件与原程序摘要不一致，请通过系统授权核对组件；原身份未改变";
  EXPECT_EQ(Control({.Event = "bind", .Server = std::string(64, 'a'), .Invitation = kInvitationID}).Error,
            digest_message);
  EXPECT_EQ(Control({.Event = "activate"}).Error, digest_message);
  EXPECT_EQ(ReadText(path), record);
}

// A hung enrollment service (held with SIGSTOP) fails the readiness probe:
// its call runs out (the probe bounds it by its own limit; how long that
// takes is left to no clock here, which a loaded machine would fail).
TEST_F(EnrollTest, AHungEnrollmentServiceFailsTheProbeAtItsLimit) {
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const HeldStill engine(scm::testing::HoldServiceProcess(*mgr_, "SolvenorVPNEngine-corp"));
  ASSERT_TRUE(engine) << "the enrollment service runs no process";
  auto hung = Tarnvex({"_windows-prepare", "--profile", "corp", "--owner-sid", Owner()});
  EXPECT_EQ(hung.status, 1);
  EXPECT_EQ(hung.err, "tarnvex: i/o timeout\n");
}

// Calls `each` with every local socket in one of `states` (a mask of TCP
// states) and its attributes asked for by `show`, from the kernel's socket
// diagnostics (netlink).
void ForEachLocalSocket(std::uint32_t states, std::uint32_t show,
                        const std::function<void(const unix_diag_msg&, std::span<const rtattr*>)>& each) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return;
  struct {
    nlmsghdr nlh;
    unix_diag_req req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = states;
  ask.req.udiag_show = show;
  if (::send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    alignas(nlmsghdr) char buf[32768];
    std::vector<const rtattr*> attrs;
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
        int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        attrs.clear();
        for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen))
          attrs.push_back(a);
        each(*msg, attrs);
      }
    }
  }
  ::close(nl);
}

// The connections waiting to be accepted on the listening socket whose file
// is `path` (the socket is told by its file, which was bound under another
// name and moved); -1 when there is none.
int PendingConnections(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return -1;
  int found = -1;
  ForEachLocalSocket(1u << 10 /* TCP_LISTEN */, UDIAG_SHOW_VFS | UDIAG_SHOW_RQLEN,
                     [&](const unix_diag_msg&, std::span<const rtattr*> attrs) {
                       bool same = false;
                       int pending = -1;
                       for (const rtattr* a : attrs) {
                         if (a->rta_type == UNIX_DIAG_VFS) {
                           // (its device is in the kernel's own encoding)
                           same = static_cast<const unix_diag_vfs*>(RTA_DATA(a))->udiag_vfs_ino == file.st_ino;
                         }
                         if (a->rta_type == UNIX_DIAG_RQLEN)
                           pending = static_cast<int>(static_cast<const unix_diag_rqlen*>(RTA_DATA(a))->udiag_rqueue);
                       }
                       if (same) found = pending;
                     });
  return found;
}

// The sockets (by inode) whose connections wait to be accepted on the
// listening socket whose file is `path`.
std::set<std::uint64_t> WaitingClients(const std::string& path) {
  struct stat file {};
  std::set<std::uint64_t> clients;
  if (::stat(path.c_str(), &file) != 0) return clients;
  ForEachLocalSocket(1u << 10 /* TCP_LISTEN */, UDIAG_SHOW_VFS | UDIAG_SHOW_ICONS,
                     [&](const unix_diag_msg&, std::span<const rtattr*> attrs) {
                       bool same = false;
                       std::set<std::uint64_t> waiting;
                       for (const rtattr* a : attrs) {
                         if (a->rta_type == UNIX_DIAG_VFS)
                           same = static_cast<const unix_diag_vfs*>(RTA_DATA(a))->udiag_vfs_ino == file.st_ino;
                         if (a->rta_type == UNIX_DIAG_ICONS) {
                           const auto* ino = static_cast<const std::uint32_t*>(RTA_DATA(a));
                           for (std::size_t i = 0; i < RTA_PAYLOAD(a) / sizeof *ino; ++i) waiting.insert(ino[i]);
                         }
                       }
                       if (same) clients.merge(waiting);
                     });
  return clients;
}

// The bytes waiting in the receive and send queues of the connected local
// sockets `sockets` (by inode): what was sent to them and not read yet, and
// what they sent that their peers have not read yet.
std::pair<std::uint64_t, std::uint64_t> SocketQueues(const std::set<std::uint64_t>& sockets) {
  std::pair<std::uint64_t, std::uint64_t> queued{0, 0};
  ForEachLocalSocket(1u << 1 /* TCP_ESTABLISHED */, UDIAG_SHOW_RQLEN,
                     [&](const unix_diag_msg& msg, std::span<const rtattr*> attrs) {
                       if (!sockets.contains(msg.udiag_ino)) return;
                       for (const rtattr* a : attrs) {
                         if (a->rta_type != UNIX_DIAG_RQLEN) continue;
                         const auto* q = static_cast<const unix_diag_rqlen*>(RTA_DATA(a));
                         queued.first += q->udiag_rqueue;
                         queued.second += q->udiag_wqueue;
                       }
                     });
  return queued;
}

// The socket file of the enrollment pipe of the profile "corp" ("" when its
// engine account is unknown).
std::string EnrollmentPipe() {
  auto sid = windowssecurity::ResolveAccountSID(vpn::engineAccountName("corp"));
  if (!sid) {
    ADD_FAILURE() << Message(sid);
    return "";
  }
  auto uid = platform::UidForSid(*platform::ParseSid(*sid));
  if (!uid) {
    ADD_FAILURE() << Message(uid);
    return "";
  }
  return windowsipc::PipeSocketPath(vpn::enrollmentPipeName("corp"), *uid);
}

// Waits until `done` holds or the child `job` has ended (its status then in
// `status`); whether it ended.
bool EndedBefore(pid_t job, int& status, const std::function<bool()>& done) {
  while (!done()) {
    if (::waitpid(job, &status, WNOHANG) == job) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A probe that was itself held up (stopped, or waiting for a CPU on a busy
// machine) past its call's bound and its window while the service answered
// takes the answer that waits for it: the service was ready all along.
TEST_F(EnrollTest, AProbeHeldUpPastItsWindowTakesTheAnswerWaitingForIt) {
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string pipe = EnrollmentPipe();
  ASSERT_FALSE(pipe.empty());
  HeldStill engine(scm::testing::HoldServiceProcess(*mgr_, "SolvenorVPNEngine-corp"));
  ASSERT_TRUE(engine) << "the enrollment service runs no process";

  const std::string out = root_->Path() + "/probe.out", err = root_->Path() + "/probe.err";
  const pid_t job = Spawn({exe_, "_windows-prepare", "--profile", "corp", "--owner-sid", Owner()}, out, err);
  ASSERT_GT(job, 0);
  // Until the probe's question waits in its connection to the held
  // service: then the probe is stopped, and the service goes on and
  // answers.
  int status = 0;
  std::set<std::uint64_t> probe;
  const bool ended = EndedBefore(job, status, [&] {
    probe = WaitingClients(pipe);
    return !probe.empty() && SocketQueues(probe).second > 0;
  });
  ASSERT_FALSE(ended) << status << ": " << ReadText(err);
  ASSERT_EQ(::kill(job, SIGSTOP), 0);
  ASSERT_EQ(::waitpid(job, &status, WUNTRACED), job);
  const auto stopped = std::chrono::steady_clock::now();
  engine.Resume();
  // The answer is in the probe's socket, and the probe's window (5 s of its
  // clock, the service having waited for no CPU) is over.
  while (SocketQueues(probe).first == 0) std::this_thread::sleep_for(10ms);
  while (std::chrono::steady_clock::now() < stopped + 6s) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(job, SIGCONT), 0);
  ASSERT_EQ(::waitpid(job, &status, 0), job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << ReadText(err);
}

// A readiness probe whose call runs out asks again while its window lasts
// (the window counts the service's wait for a CPU; the call's own bound is
// of the clock, which a starved service may run out): with the enrollment
// service held still past the probe's first call, the preparation still
// completes once the service goes on, before the window ends.
TEST_F(EnrollTest, AProbeWhoseCallRanOutAsksAgainWithinItsWindow) {
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string pipe = EnrollmentPipe();
  ASSERT_FALSE(pipe.empty());
  HeldStill engine(scm::testing::HoldServiceProcess(*mgr_, "SolvenorVPNEngine-corp"));
  ASSERT_TRUE(engine) << "the enrollment service runs no process";
  ASSERT_EQ(PendingConnections(pipe), 0);

  const std::string out = root_->Path() + "/probe.out", err = root_->Path() + "/probe.err";
  const pid_t job = Spawn({exe_, "_windows-prepare", "--profile", "corp", "--owner-sid", Owner()}, out, err);
  ASSERT_GT(job, 0);
  // Until the probe has called a second time (its first call ran out), or
  // it ended.
  int status = 0;
  const bool ended = EndedBefore(job, status, [&] { return PendingConnections(pipe) >= 2; });
  engine.Resume();
  if (!ended) {
    ASSERT_EQ(::waitpid(job, &status, 0), job);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << ReadText(err);
}

// Removal of a profile that was prepared and never installed: both
// services go, the identity, request and records stay, and another owner
// is refused.
TEST_F(EnrollTest, RemovingAPreparedProfileKeepsItsIdentity) {
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string request_text = ReadText(machine_ + "/corp-state/request.json");
  const std::string record = ReadText(install_ + "/corp.prepared");
  const std::string log = install_ + "/install-logs/corp-remove.service.err.log";

  platform::testing::TestAccount other;
  ASSERT_TRUE(other.Ok()) << other.Error();
  auto foreign = Tarnvex(
      {"_windows-install", "--action", "remove", "--profile", "corp", "--owner-sid",
       platform::SidForUid(other.Uid())->String()});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(ReadText(log), "prepared profile does not match this Owner and fixed service identity\n");
  EXPECT_EQ(StatusOf("SolvenorVPNEngine-corp").state, scm::State::kRunning);
  EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");

  auto removed = Tarnvex(Job("remove"));
  ASSERT_EQ(removed.status, 0) << removed.err << ReadText(log);
  EXPECT_WIN(mgr_->OpenService("SolvenorVPN-corp"), scm::kErrServiceDoesNotExist);
  EXPECT_WIN(mgr_->OpenService("SolvenorVPNEngine-corp"), scm::kErrServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(windowsipc::PipeSocketPath(vpn::controlPipeName("corp"), 0)));
  EXPECT_EQ(ReadText(machine_ + "/corp-state/request.json"), request_text);
  EXPECT_EQ(ReadText(install_ + "/corp.prepared"), record);
  EXPECT_TRUE(fs::exists(machine_ + "/corp-state/state.json"));
  EXPECT_FALSE(fs::exists(install_ + "/removed-profiles"));
  // A rerun finds nothing left to remove.
  EXPECT_EQ(Tarnvex(Job("remove")).status, 0);
}

// Folders planted, while an older layout left the vault root open to all,
// under the engine account's vault name and the name it would be set aside
// under: the profile still prepares, answers its owner, joins, connects and
// carries traffic, and is removed.
TEST_F(EnrollTest, PlantedVaultFoldersDoNotBlockThePreparation) {
  StartServer();
  platform::testing::TestAccount mallory;
  ASSERT_TRUE(mallory.Ok()) << mallory.Error();
  auto engine_sid = platform::VirtualServiceSid("SolvenorVPNEngine-corp");  // follows from the name
  ASSERT_TRUE(engine_sid) << Message(engine_sid);
  const std::string vault_root = keystore::PlatformStore::VaultRoot();
  ASSERT_EQ(Message(platform::MkdirAll(vault_root, 0755)), "ok");
  ASSERT_EQ(::chmod(vault_root.c_str(), 01777), 0);
  const std::string vault = vault_root + "/" + engine_sid->String();
  ASSERT_EQ(mallory.Run([&] {
              struct stat st {};
              if (::mkdir(vault.c_str(), 0700) != 0 || ::lstat(vault.c_str(), &st) != 0) return 1;
              const std::string aside = vault + ".refused-" + std::to_string(st.st_ino);
              if (::mkdir(aside.c_str(), 0755) != 0) return 2;
              std::ofstream(aside + "/keep") << "x";
              return 0;
            }),
            0);
  ASSERT_EQ(::chmod(vault_root.c_str(), 0755), 0);  // closed again, as installs leave it now

  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err << ReadText(install_ + "/install-logs/corp-prepare.service.err.log");
  EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");
  auto status = Tarnvex({"enrollment-status", "--profile", "corp"}, owner_.get());
  EXPECT_EQ(status.status, 0) << status.err;

  const vpn::EnrollmentRequest request = StateRequest();
  ApproveJoin(request);
  if (HasFatalFailure()) return;
  vpn::windowsReply bound = Control({.Event = "bind", .Server = invitation_.server_fingerprint, .Invitation = kInvitationID});
  EXPECT_TRUE(bound.OK) << bound.Error;
  VpnServer vpn_server(request.client);
  vpn::windowsReply activated = Control({.Event = "activate"});
  ASSERT_TRUE(activated.OK) << activated.Error;
  ASSERT_EQ(WaitManagerState("connected"), "connected");
  ExchangeThroughTheTunnel(vpn_server);
  if (HasFatalFailure()) return;

  auto removed = Tarnvex(Job("remove"));
  ASSERT_EQ(removed.status, 0) << removed.err << ReadText(install_ + "/install-logs/corp-remove.service.err.log");
  EXPECT_WIN(mgr_->OpenService("SolvenorVPN-corp"), scm::kErrServiceDoesNotExist);
  EXPECT_WIN(mgr_->OpenService("SolvenorVPNEngine-corp"), scm::kErrServiceDoesNotExist);
  EXPECT_FALSE(fs::exists(install_ + "/corp.json"));
}

// The enrollment service holds the profile's identity while it waits for the
// approval, and the engine once connected: neither the vault item's text
// nor the private seeds are in their ordinary memory.
TEST_F(EnrollTest, TheEngineHoldsNoStoredIdentityInOrdinaryMemory) {
  StartServer();
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err << ReadText(install_ + "/install-logs/corp-prepare.service.err.log");
  EXPECT_EQ(EnrollAsOwner(invitation_.Code()), "pending");
  auto engine_sid = windowssecurity::ResolveAccountSID(vpn::engineAccountName("corp"));
  ASSERT_TRUE(engine_sid) << Message(engine_sid);
  const std::string item = testing::IdentityVaultItem(keystore::PlatformStore::VaultRoot() + "/" + *engine_sid);
  ASSERT_FALSE(item.empty());
  {
    // Held still while its memory is read.
    const HeldStill engine(scm::testing::HoldServiceProcess(*mgr_, "SolvenorVPNEngine-corp"));
    ASSERT_TRUE(engine) << "the enrollment service runs no process";
    EXPECT_EQ(testing::StoredIdentityInOrdinaryMemory(engine.process.Pid(), item), "");
  }

  // Nor does the engine, with the library's key objects of its sessions,
  // once the approved profile is connected.
  const vpn::EnrollmentRequest request = StateRequest();
  ApproveJoin(request);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Control({.Event = "bind", .Server = invitation_.server_fingerprint, .Invitation = kInvitationID}).OK);
  VpnServer vpn_server(request.client);
  ASSERT_TRUE(Control({.Event = "activate"}).OK);
  ASSERT_EQ(WaitManagerState("connected"), "connected");
  const HeldStill engine(scm::testing::HoldServiceProcess(*mgr_, "SolvenorVPNEngine-corp"));
  ASSERT_TRUE(engine) << "the engine runs no process";
  EXPECT_EQ(testing::StoredIdentityInOrdinaryMemory(engine.process.Pid(), item), "");
}

// A preparation job killed after it registered the bootstrap service and
// before it started it leaves no identity and no request, with the identity
// folder not made yet, made but not yet given to the engine account, or
// ready: the next preparation runs the bootstrap.
TEST_F(EnrollTest, APreparationCutShortBeforeTheBootstrapStartedIsFinishedByTheNext) {
  enum class Folder { kNone, kMade, kGiven };
  for (Folder folder : {Folder::kNone, Folder::kMade, Folder::kGiven}) {
    SCOPED_TRACE(static_cast<int>(folder));
    auto engine = vpn::registerWindowsEngineService(*mgr_, "corp", exe_);
    ASSERT_TRUE(engine) << Message(engine);
    auto sid = windowssecurity::ResolveAccountSID(vpn::engineAccountName("corp"));
    ASSERT_TRUE(sid) << Message(sid);
    auto uid = platform::UidForSid(*platform::ParseSid(*sid));
    ASSERT_TRUE(uid) << Message(uid);
    const std::string state = machine_ + "/corp-state";
    fs::create_directories(machine_);
    if (folder != Folder::kNone) {
      ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    }
    if (folder == Folder::kGiven) {
      ASSERT_EQ(::chown(state.c_str(), *uid, static_cast<gid_t>(-1)), 0);
    }

    auto prepared = Tarnvex(Job("prepare"));
    ASSERT_EQ(prepared.status, 0) << prepared.err << ReadText(install_ + "/install-logs/corp-prepare.service.err.log");
    EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");
    auto local = vpn::engineLocalBundle("corp");
    ASSERT_TRUE(local) << Message(local);
    EXPECT_EQ(identity::BundleFingerprint(StateRequest().client), identity::BundleFingerprint(*local));
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *uid);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Removed with its identity, for the next case.
    engine->reset();
    auto removed = Tarnvex(Job("remove"));
    ASSERT_EQ(removed.status, 0) << removed.err;
    fs::remove_all(state);
    fs::remove(install_ + "/corp.prepared");
  }
}

// An approval cut short after the offer step (the pin alone, or the pin and
// the profile file, written) is finished by the next approval.
TEST_F(EnrollTest, AnApprovalCutShortAfterTheOfferIsFinishedByTheNext) {
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  WriteOffer(StateRequest());
  StopService("SolvenorVPN-corp");
  StopService("SolvenorVPNEngine-corp");
  const std::string owner = Owner();
  const std::vector<std::string> import = {"_windows-import-offer", "--profile", "corp", "--owner-sid", owner,
                                           "--server-fingerprint", identity::BundleFingerprint(Server().bundle)};
  // Another file in the pin's place is never taken over.
  const std::string pin = install_ + "/corp-peer.cbor";
  std::ofstream(pin) << "other";
  EXPECT_EQ(Tarnvex(import).status, 1);
  EXPECT_FALSE(fs::exists(install_ + "/corp.json"));
  // The pin of this very offer is kept.
  auto bytes = codec::Marshal(Server().bundle);
  ASSERT_TRUE(bytes);
  std::ofstream(pin, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  auto offer = Tarnvex(import);
  ASSERT_EQ(offer.status, 0) << offer.err;
  EXPECT_EQ(ReadText(pin), std::string(bytes->begin(), bytes->end()));

  // The engine is still in its enrollment kind: the approval activates it,
  // starts the manager and connects.
  auto approved = Tarnvex(Job("approved"));
  ASSERT_EQ(approved.status, 0) << ReadText(install_ + "/install-logs/corp-approved.service.err.log");
  EXPECT_EQ(EngineConfig().BinaryPathName, "\"" + exe_ + "\" _windows-service --kind engine --profile corp");
  EXPECT_EQ(EngineConfig().StartType, scm::kStartManual);
  const std::string state = ManagerState();
  EXPECT_FALSE(state.starts_with("error") || state == "enrollment") << state;
}

// kill -9 of the installation job at each step of an action: a rerun of the
// same action completes (or first reports its recovery guidance), and the
// identity made by the first bootstrap is the one that stays.
struct KilledAt {
  std::string action, step;
};
void PrintTo(const KilledAt& at, std::ostream* os) { *os << at.action << "/" << at.step; }

class ActionTest : public EnrollTest {
 protected:
  bool Registered(const std::string& name) { return static_cast<bool>(mgr_->OpenService(name)); }
  bool EngineKind(const std::string& kind) {
    auto svc = mgr_->OpenService("SolvenorVPNEngine-corp");
    auto config = svc ? (*svc)->QueryConfig() : Result<scm::Config>(scm::Config{});
    return config && config->BinaryPathName.find("--kind " + kind + " ") != std::string::npos;
  }

  // Brings the profile to where `action` starts from.
  void Before(const std::string& action) {
    if (action == "prepare") return;
    auto prepared = Tarnvex(Job("prepare"));
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    if (action == "resume") {
      // The enrollment service was lost.
      StopService("SolvenorVPNEngine-corp");
      return;
    }
    WriteOffer(StateRequest());
    // No manager waits for approval: the action itself installs and connects.
    StopService("SolvenorVPN-corp");
    if (action == "approved") return;
    auto approved = Tarnvex(Job("approved"));
    ASSERT_EQ(approved.status, 0) << approved.err << ReadText(install_ + "/install-logs/corp-approved.service.err.log");
    if (action == "repair") {
      DeleteService("SolvenorVPN-corp");
      DeleteService("SolvenorVPNEngine-corp");
    }
  }

  // Whether the job got as far as `step` of its action.
  bool Reached(const KilledAt& at) {
    const std::string& step = at.step;
    if (step == "bootstrap") return fs::exists(machine_ + "/corp-state");
    if (step == "enrollment") return EngineKind("enrollment");
    if (step == "prepared") return fs::exists(install_ + "/corp.prepared");
    if (step == "stopped") return StatusOf("SolvenorVPNEngine-corp").state == scm::State::kStopped;
    if (step == "offer") return fs::exists(install_ + "/corp.json");
    if (step == "activated") return EngineKind("engine");
    const std::string name = step == "manager" ? "SolvenorVPN-corp" : "SolvenorVPNEngine-corp";
    return at.action == "repair" ? Registered(name) : !Registered(name);
  }

  // What the completed action leaves.
  void Completed(const std::string& action) {
    const std::string engine = "\"" + exe_ + "\" _windows-service --kind engine --profile corp";
    if (action == "prepare" || action == "resume") {
      EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");
      EXPECT_EQ(EnrollAsOwner(""), identity::BundleFingerprint(StateRequest().client));
    } else if (action == "remove") {
      EXPECT_WIN(mgr_->OpenService("SolvenorVPN-corp"), scm::kErrServiceDoesNotExist);
      EXPECT_WIN(mgr_->OpenService("SolvenorVPNEngine-corp"), scm::kErrServiceDoesNotExist);
      EXPECT_FALSE(fs::exists(install_ + "/corp.json"));
      EXPECT_EQ(std::distance(fs::directory_iterator(install_ + "/removed-profiles"), fs::directory_iterator()), 1);
    } else {
      EXPECT_EQ(EngineConfig().BinaryPathName, engine);
      auto manager = mgr_->OpenService("SolvenorVPN-corp");
      ASSERT_TRUE(manager) << Message(manager);
      EXPECT_EQ((*manager)->QueryConfig()->BinaryPathName,
                "\"" + exe_ + "\" _windows-service --kind manager --profile corp");
      // The network manager of the installed profile answers.
      const std::string state = ManagerState();
      EXPECT_FALSE(state.starts_with("error") || state == "enrollment") << state;
    }
  }
};

class KilledJobTest : public ActionTest, public ::testing::WithParamInterface<KilledAt> {};

TEST_P(KilledJobTest, ARerunCompletesWithTheSameIdentity) {
  const KilledAt at = GetParam();
  Before(at.action);
  if (HasFatalFailure()) return;
  const std::string request_path = machine_ + "/corp-state/request.json";
  const std::string before = ReadText(request_path);

  const std::string out = root_->Path() + "/job.out", err = root_->Path() + "/job.err";
  std::vector<std::string> all = {exe_};
  for (const auto& a : Job(at.action)) all.push_back(a);
  pid_t caller = Spawn(all, out, err);
  ASSERT_GT(caller, 0);
  // Wait for the step, then kill the job service's process.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!Reached(at) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(Reached(at)) << at.step;
  // A job that ended before the kill counts as killed there.
  (void)scm::testing::SignalServiceProcess(*mgr_, "SolvenorVPNInstaller-corp", SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(caller, &st, 0), caller);
  // The kill may come too late: the job ended, or (a removal) it had moved
  // the profile file aside, its last step.
  const bool finished = (WIFEXITED(st) && WEXITSTATUS(st) == 0) ||
                        (at.action == "remove" && !fs::exists(install_ + "/corp.json"));
  // The request of the one identity the first bootstrap made: a bootstrap
  // already running in its own service finishes there; one the kill cut
  // short before its service started leaves the request to the rerun.
  const auto bootstrapping = [&] {
    const scm::State state = StatusOf("SolvenorVPNEngine-corp").state;
    return state == scm::State::kStartPending || state == scm::State::kRunning;
  };
  until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(request_path) && bootstrapping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  const std::string first = ReadText(request_path);
  if (!before.empty()) {
    EXPECT_EQ(first, before);
  } else if (at.step != "bootstrap") {
    ASSERT_FALSE(first.empty());
  }

  // Work left half-way may still be settling; reruns stop with guidance
  // rather than replace anything, and one of them completes.
  ProgramExit rerun;
  rerun.status = finished ? 0 : -1;
  std::string refusals;
  for (int i = 0; i < 5 && rerun.status != 0; ++i) {
    rerun = Tarnvex(Job(at.action));
    if (rerun.status != 0)
      refusals += ReadText(install_ + "/install-logs/corp-" + at.action + ".service.err.log") + rerun.err;
  }
  ASSERT_EQ(rerun.status, 0) << refusals;
  Completed(at.action);
  if (first.empty()) {
    EXPECT_FALSE(ReadText(request_path).empty());
  } else {
    EXPECT_EQ(ReadText(request_path), first);
  }
  vpn::EnrollmentRequest request = StateRequest();
  auto local = vpn::engineLocalBundle("corp");
  ASSERT_TRUE(local) << Message(local);
  EXPECT_EQ(identity::BundleFingerprint(*local), identity::BundleFingerprint(request.client));
  if (at.action == "prepare") {
    EXPECT_EQ(EnrollAsOwner(""), identity::BundleFingerprint(request.client));
  }
}

// kill -9 of a service right after it made the temporary of a file a later
// run reads: the ptrace follower kills the process making the second change
// to a name of that temporary (its creation, then the first change of it).
// The next run of the writer removes the temporary and writes the file.
class KilledWriteTest : public EnrollTest {
 protected:
  void SetUp() override {
    platform::testing::NoLeakCheckInFollowedPrograms();
    EnrollTest::SetUp();
  }
  // The leftover temporaries of the profile's state folder.
  std::vector<std::string> Temporaries() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(machine_ + "/corp-state")) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
  }
};

TEST_F(KilledWriteTest, ABootstrapKilledWritingItsRequestIsFinishedByTheNextPreparation) {
  auto first = RunFollowed(Job("prepare"), 2, "/.request.json.tmp-");
  ASSERT_TRUE(first.killed) << ReadText(last_follow_log_);
  EXPECT_EQ(first.status, 1);
  auto local = vpn::engineLocalBundle("corp");
  ASSERT_TRUE(local) << Message(local);
  ASSERT_EQ(Temporaries().size(), 1u);

  auto again = Tarnvex(Job("prepare"));
  ASSERT_EQ(again.status, 0) << again.err << ReadText(install_ + "/install-logs/corp-prepare.service.err.log");
  const std::string fingerprint = identity::BundleFingerprint(*local);
  EXPECT_EQ(identity::BundleFingerprint(StateRequest().client), fingerprint);
  EXPECT_EQ(EnrollAsOwner(""), fingerprint);
  EXPECT_EQ(WaitManagerState("enrollment"), "enrollment");
  EXPECT_TRUE(Temporaries().empty()) << Temporaries().front();
}

TEST_F(KilledWriteTest, AJoinKilledWritingItsBindingJoinsAgainAfterResume) {
  StartServer();
  auto prepared = Tarnvex(Job("prepare"));
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const std::string fingerprint = identity::BundleFingerprint(StateRequest().client);
  const std::string code = invitation_.Code();
  const pid_t follower = StartFollower(2, "/.invitation.json.tmp-");
  ASSERT_GT(follower, 0);
  const std::string cut = EnrollAsOwner(code);
  const std::string followed = StopFollower(follower);
  EXPECT_TRUE(cut.starts_with("error: ")) << cut << "; the follower's log: " << ReadText(last_follow_log_) << "; "
                                         << followed;
  ASSERT_EQ(Temporaries().size(), 1u);

  auto resumed = Tarnvex(Job("resume"));
  ASSERT_EQ(resumed.status, 0) << resumed.err << ReadText(install_ + "/install-logs/corp-resume.service.err.log");
  EXPECT_EQ(EnrollAsOwner(code), "pending");
  EXPECT_EQ(ReadText(machine_ + "/corp-state/invitation.json"), code);
  EXPECT_EQ(EnrollAsOwner(""), fingerprint);
  EXPECT_TRUE(Temporaries().empty()) << Temporaries().front();
}

// The kill sweep: an action is run once under the ptrace follower to count
// the changes it makes under the platform root; then, for each K, on a fresh
// platform root brought to where the action starts, the process making the
// K-th change is killed (SIGKILL, before the change) and the action is run
// again, up to three times. It recovers when a rerun completes, the identity
// put in place before or by the killed run is the one that stays, and no
// temporary or lock file is left. TVX_KILL_SWEEP=all (scripts/kill-sweep.sh)
// tries every K; otherwise every `stride`-th K, the first, middle and
// last, and the steps `must` picks; a sweep that killed at no step fails.
class KillSweepTest : public ActionTest {
 protected:
  void SetUp() override {
    platform::testing::NoLeakCheckInFollowedPrograms();
    ActionTest::SetUp();
  }
  struct Outcome {
    long steps = 0;
    int tried = 0, recovered = 0;

    // One killed run of `what`, at step `k` (`step`): recovered when `why`
    // is empty, a failure saying why otherwise.
    void Count(const std::string& what, long k, const std::string& step, const std::string& why) {
      ++tried;
      if (why.empty()) {
        ++recovered;
      } else {
        ADD_FAILURE() << what << " killed at step " << k << " (" << step << "):" << why;
      }
    }
    // The sweep's summary line; a sweep that killed at no step fails.
    void Report(const std::string& what) const {
      std::cout << "kill-sweep: " << what << ": " << steps << " steps, " << recovered << " of " << tried
                << " killed runs recovered" << std::endl;
      EXPECT_GT(tried, 0) << what << ": the sweep killed at none of its " << steps << " steps";
    }
  };

  void Restart() {
    EnrollTest::TearDown();
    EnrollTest::SetUp();
  }

  // The fingerprint of the profile's identity when one is in place.
  std::string Identity() {
    if (!fs::exists(machine_ + "/corp-state/state.json")) return {};
    auto local = vpn::engineLocalBundle("corp");
    return local ? identity::BundleFingerprint(*local) : "unreadable: " + local.error().Message();
  }

  // Temporaries and locks left in the installation and state folders.
  std::vector<std::string> Leftovers(const std::vector<std::string>& dirs) {
    std::vector<std::string> found;
    for (const auto& dir : dirs) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos || name.starts_with(".install-") ||
            name.starts_with(".state-") || name.starts_with(".secret-") || name == ".init.lock")
          found.push_back(e.path().string());
      }
    }
    return found;
  }

  static std::string LastLine(const std::string& text) {
    auto lines = Lines(text);
    return lines.empty() ? "" : lines.back();
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // One K of an installation action; empty when it recovered, else why not.
  std::string KillAndRerun(const std::string& action, long k, bool* reached) {
    Restart();
    Before(action);
    if (HasFatalFailure()) return "the set-up failed";
    const std::string before = Identity();
    auto killed = RunFollowed(Job(action), k);
    *reached = killed.killed;
    killed_step_ = LastLine(ReadText(last_follow_log_));
    const std::string published = Identity();
    if (!before.empty() && published != before) return "the killed run replaced the identity";
    std::string why;
    int status = killed.killed ? -1 : killed.status;
    for (int i = 0; i < 3 && status != 0; ++i) {
      auto rerun = Tarnvex(Job(action));
      status = rerun.status;
      if (status != 0)
        why += " | rerun " + std::to_string(i + 1) + ": " + rerun.err +
               ReadText(install_ + "/install-logs/corp-" + action + ".service.err.log");
    }
    if (status != 0) return "no rerun completed" + why;
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      Completed(action);
    }
    for (int i = 0; i < failures.size(); ++i) why += " | " + std::string(failures.GetTestPartResult(i).message());
    const std::string after = Identity();
    if (!published.empty() && after != published) why += " | the identity changed";
    if (action != "remove" && after.empty()) why += " | no identity";
    // An engine killed while it started stays stopped beside its running
    // manager, which starts it again only when the manager itself starts or
    // on the next connect; the item temporary it was writing goes with the
    // account's next vault write, at that start. The start is made here as
    // the manager makes it, and the engine must come up.
    if ((action == "approved" || action == "repair") && StatusOf("SolvenorVPN-corp").state == scm::State::kRunning &&
        StatusOf("SolvenorVPNEngine-corp").state == scm::State::kStopped) {
      const std::string failed = " | the stopped engine did not start again: ";
      auto engine = mgr_->OpenService("SolvenorVPNEngine-corp");
      if (!engine) {
        why += failed + engine.error().Message();
      } else if (auto started = (*engine)->Start(); !started) {
        why += failed + started.error().Message();
      } else if (auto running = scm::testing::WaitState(**engine, scm::State::kRunning); !running) {
        why += failed + running.error().Message();
      } else if (running->state != scm::State::kRunning) {
        why += failed + "not running";
      }
    }
    for (const auto& left : Leftovers({install_, machine_ + "/corp-state"})) why += " | left " + left;
    for (const auto& left : AccountLeftovers()) why += " | left " + left;
    return why;
  }

  // Counts the steps of `action`, then kills each chosen K; prints one line
  // per failed K and the action's summary.
  Outcome Sweep(const std::string& action, long stride,
                const std::function<bool(const std::vector<std::string>& log, long k)>& must) {
    Outcome o;
    Before(action);
    if (HasFatalFailure()) return o;
    auto counted = RunFollowed(Job(action), 0);
    EXPECT_EQ(counted.status, 0) << "the action failed while followed: " << counted.how;
    o.steps = counted.steps;
    const std::vector<std::string> log = Lines(ReadText(last_follow_log_));
    for (long k = 1; k <= o.steps; ++k) {
      if (!SweepKillsAt(k, o.steps, stride) && !must(log, k)) continue;
      bool reached = false;
      const std::string why = KillAndRerun(action, k, &reached);
      if (!reached) {
        std::cout << "kill-sweep: " << action << " step " << k << " not reached this time\n";
        continue;
      }
      o.Count(action, k, killed_step_, why.empty() ? why : " " + why);
    }
    o.Report(action);
    return o;
  }

  // The steps of the identity's creation: from its lock file's creation to
  // the removal of that file.
  static bool IdentityStep(const std::vector<std::string>& log, long k) {
    long first = 0, last = 0;
    for (long i = 1; i <= static_cast<long>(log.size()); ++i) {
      if (log[i - 1].find("/.init.lock") == std::string::npos) continue;
      if (first == 0) first = i;
      last = i;
    }
    return first != 0 && k >= first && k <= last;
  }

  std::string killed_step_;  // the change the last killed run was killed at
};

TEST_F(KillSweepTest, Prepare) { Sweep("prepare", SweepStride(9), IdentityStep); }
TEST_F(KillSweepTest, Resume) { Sweep("resume", SweepStride(9), [](auto&, long) { return false; }); }
TEST_F(KillSweepTest, Approved) { Sweep("approved", SweepStride(9), [](auto&, long) { return false; }); }
TEST_F(KillSweepTest, Repair) { Sweep("repair", SweepStride(9), [](auto&, long) { return false; }); }
TEST_F(KillSweepTest, Remove) { Sweep("remove", SweepStride(9), [](auto&, long) { return false; }); }

// `tarnvex init` killed at each of its changes: a rerun with the same
// words completes, with the identity the killed run put in place when it
// got that far, and leaves no lock or temporary.
TEST_F(KillSweepTest, Init) {
  const std::string state = root_->Path() + "/init-state", bundle = root_->Path() + "/init.cbor";
  const std::vector<std::string> init = {"init",      "--state-dir", state,      "--mode",   "client",
                                         "--subject", "owner",       "--bundle", bundle};
  auto counted = RunFollowed(init, 0);
  ASSERT_EQ(counted.status, 0);
  ASSERT_TRUE(fs::exists(root_->Path() + "/Credentials"));
  Outcome o;
  o.steps = counted.steps;
  for (long k = 1; k <= o.steps; ++k) {
    if (!SweepKillsAt(k, o.steps, SweepStride(1))) continue;
    // As the counted run found them: no identity, no vault.
    fs::remove_all(state);
    fs::remove(bundle);
    for (const auto& vault : fs::directory_iterator(root_->Path() + "/Credentials")) fs::remove_all(vault.path());
    auto killed = RunFollowed(init, k);
    if (!killed.killed) continue;
    const std::string step = LastLine(ReadText(last_follow_log_));
    std::string published;
    if (fs::exists(state + "/state.json")) {
      auto b = vpn::PublicLocalBundle(state);
      published = b ? identity::BundleFingerprint(*b) : "unreadable";
    }
    std::string why;
    ProgramExit rerun;
    for (int i = 0; i < 3 && rerun.status != 0; ++i) {
      rerun = Tarnvex(init);
      if (rerun.status != 0) why += " | rerun: " + rerun.err;
    }
    if (rerun.status == 0) {
      why.clear();
      auto b = vpn::PublicLocalBundle(state);
      if (!b) {
        why += " | " + b.error().Message();
      } else {
        if (!published.empty() && identity::BundleFingerprint(*b) != published) why += " | the identity changed";
        if (rerun.out.find(identity::BundleFingerprint(*b)) == std::string::npos) why += " | " + rerun.out;
        if (ReadText(bundle) != codec::AsText(*identity::EncodeBundle(*b))) why += " | the bundle differs";
      }
      for (const auto& left : Leftovers({state, state + "/keys"})) why += " | left " + left;
      for (const auto& left : AccountLeftovers()) why += " | left " + left;
    }
    o.Count("init", k, step, why);
  }
  o.Report("init");
}

// The words of `tarnvex init` for a state folder `dir` under the root and
// its bundle beside it.
std::vector<std::string> InitIn(const std::string& root, const std::string& dir, const std::string& subject) {
  return {"init",      "--state-dir", root + "/" + dir, "--mode", "client",
          "--subject", subject,       "--bundle",       root + "/" + dir + ".cbor"};
}

// A run refused as it takes over an initialisation cut short (another
// subject) leaves that creation to the run that can finish it.
TEST_F(KillSweepTest, ARefusedInitTakeoverLeavesTheCreationFinishable) {
  const std::string state = root_->Path() + "/mine", bundle = state + ".cbor";
  // Killed as it creates the public bundle, its identity already in place.
  auto killed = RunFollowed(InitIn(root_->Path(), "mine", "owner"), 1, "mine.cbor");
  ASSERT_TRUE(killed.killed) << ReadText(last_follow_log_);
  ASSERT_TRUE(fs::exists(state + "/state.json"));
  ASSERT_TRUE(fs::exists(state + "/.init.lock"));
  auto refused = Tarnvex(InitIn(root_->Path(), "mine", "someone"));
  EXPECT_EQ(refused.err, "tarnvex: state already exists; refusing to replace identity\n");
  EXPECT_TRUE(fs::exists(state + "/.init.lock"));
  auto finished = Tarnvex(InitIn(root_->Path(), "mine", "owner"));
  ASSERT_EQ(finished.status, 0) << finished.err;
  auto mine = vpn::PublicLocalBundle(state);
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(ReadText(bundle), codec::AsText(*identity::EncodeBundle(*mine)));
  EXPECT_FALSE(fs::exists(state + "/.init.lock"));
}

// A stale initialisation lock that names another identity's secret (copied
// from elsewhere, or written by hand) takes nothing from that identity: a
// takeover removes only what a creation noted in that very lock file.
TEST_F(KillSweepTest, AForgedInitLockTakesNoOtherIdentitysSecret) {
  auto made = Tarnvex(InitIn(root_->Path(), "mine", "owner"));
  ASSERT_EQ(made.status, 0) << made.err;
  auto mine = vpn::PublicLocalBundle(root_->Path() + "/mine");
  ASSERT_TRUE(mine) << mine.error().Message();
  const std::string ref = "identity-" + mine->keyset_id;
  ASSERT_TRUE(keystore::PlatformStore().Get(ref));
  // A creation's note names its own lock file; this one names another file.
  struct stat st {};
  ASSERT_EQ(::stat((root_->Path() + "/mine").c_str(), &st), 0);
  for (const std::string& note : {ref, fmt::format("{}\n{}:{}", ref, st.st_dev, st.st_ino)}) {
    SCOPED_TRACE(note);
    const std::string other = root_->Path() + "/other";
    fs::remove_all(other);
    fs::remove(other + ".cbor");
    fs::create_directory(other);
    fs::permissions(other, fs::perms::owner_all);
    { std::ofstream(other + "/.init.lock") << note; }
    fs::permissions(other + "/.init.lock", fs::perms::owner_read | fs::perms::owner_write);
    auto taken = Tarnvex(InitIn(root_->Path(), "other", "owner"));
    EXPECT_EQ(taken.status, 0) << taken.err;
    auto secret = keystore::PlatformStore().Get(ref);
    EXPECT_TRUE(secret) << secret.error().Message();
  }
}

// The engine killed inside the start an approval makes (as it creates its
// log, at each change of its vault item's temporary, or as it syncs the
// vault folder): that approval reported success only with the engine's
// audit key stored, or failed saying so; the engine runs again without a
// rerun; the next approval ends with the engine running or fails saying
// that it is not; and no temporary of the killed write stays in the engine
// account's vault.
TEST_F(KillSweepTest, AnApprovalAfterAKilledEngineStartLeavesTheEngineRunningOrSaysSo) {
  const std::string engine = "SolvenorVPNEngine-corp";
  Before("approved");
  if (HasFatalFailure()) return;
  const auto sid = windowssecurity::ResolveAccountSID(vpn::engineAccountName("corp"));
  ASSERT_TRUE(sid) << Message(sid);
  const std::string in_vault = "/Credentials/" + *sid;
  const auto vault = [&] { return root_->Path() + in_vault; };
  // The follower's log lines ("K pid=P nr=N path"): the syscall and the path.
  struct Change {
    long nr = -1;
    std::string path, line;
  };
  const auto changes = [&] {
    std::vector<Change> out;
    for (const auto& line : Lines(ReadText(last_follow_log_))) {
      long k = 0, nr = -1;
      char path[4096] = {};
      if (std::sscanf(line.c_str(), "%ld pid=%*d nr=%ld %4095[^\n]", &k, &nr, path) == 3)
        out.push_back({nr, path, line});
    }
    return out;
  };
  // The engine's start goes on after the approval that made it returned:
  // the follower stays until `done` holds of the changes it saw.
  // How the last follower ended, when it ended before it was stopped.
  std::string follower_end;
  const auto approve_followed = [&](long k, const std::string& match, const std::function<bool()>& done) {
    const pid_t follower = StartFollower(k, match);
    EXPECT_GT(follower, 0);
    auto approved = Tarnvex(Job("approved"));
    for (auto until = std::chrono::steady_clock::now() + 60s; !done() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    int status = 0;
    follower_end = follower > 0 && ::waitpid(follower, &status, WNOHANG) == follower
                       ? "the follower ended early (status " + std::to_string(status) + "): " +
                             ReadText(fs::path(last_follow_log_).parent_path() / "err")
                       : "";
    if (follower_end.empty()) follower_end = "stopped: " + StopFollower(follower);
    return approved;
  };

  // The engine's audit key, in place in its vault.
  const auto written = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vault(), ec))
      if (e.path().filename().string().find(":vpn-audit-") != std::string::npos) return true;
    return false;
  };
  // The counted run, up to the engine's sync of its vault folder.
  const auto synced = [&] {
    for (const auto& c : changes())
      if (c.nr == SYS_fsync && c.path == vault()) return true;
    return false;
  };
  auto counted = approve_followed(0, in_vault, synced);
  ASSERT_EQ(counted.status, 0) << counted.err;
  ASSERT_TRUE(synced()) << ReadText(last_follow_log_);
  struct Case {
    std::string match;
    long k;
    std::string step;
  };
  std::vector<Case> cases = {{"/corp-state/corp-engine.log", 1, "log creation"}};
  long k = 0;
  for (const auto& c : changes()) {
    ++k;
    if (c.path.find(vault() + "/.item-") != std::string::npos || (c.path == vault() && c.nr == SYS_fsync))
      cases.push_back({in_vault, k, c.line});
  }
  // Its temporary's creation, mode, write, sync and move, and the folder's sync.
  ASSERT_GE(cases.size(), 7u) << ReadText(last_follow_log_);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Restart();
    Before("approved");
    if (HasFatalFailure()) return;
    const auto reached = [&] { return static_cast<long>(changes().size()) >= c.k; };
    auto killed = approve_followed(c.k, c.match, reached);
    ASSERT_TRUE(reached()) << killed.status << ": " << follower_end << ReadText(last_follow_log_)
                           << ReadText(install_ + "/install-logs/corp-approved.service.err.log");
    WaitEnded(KilledPid(ReadText(last_follow_log_)));
    if (killed.status == 0) {
      EXPECT_TRUE(written()) << "the approval reported success before the engine stored its audit key";
    } else {
      const std::string said = ReadText(install_ + "/install-logs/corp-approved.service.err.log") + killed.err;
      EXPECT_NE(said.find("VPN engine"), std::string::npos) << said;
    }
    // Started again, as a failed service is, with no rerun.
    const auto back = [&] { return StatusOf(engine).state == scm::State::kRunning && written(); };
    for (auto until = std::chrono::steady_clock::now() + 90s; !back() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(back()) << "the killed engine is not running again; manager " << ManagerState();
    EXPECT_EQ(AccountLeftovers(), std::vector<std::string>{});
    // The manager's own start of the engine may still be settling.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      const scm::State state = StatusOf(engine).state;
      if (state == scm::State::kStopped || state == scm::State::kRunning) break;
      std::this_thread::sleep_for(10ms);
    }
    auto rerun = Tarnvex(Job("approved"));
    const std::string failure = ReadText(install_ + "/install-logs/corp-approved.service.err.log") + rerun.err;
    if (rerun.status == 0) {
      EXPECT_EQ(StatusOf(engine).state, scm::State::kRunning) << "the approval reported success; manager "
                                                               << ManagerState();
      // The engine it started writes its audit key (a temporary of its own
      // while it does): the check comes once that key is in place.
      for (auto until = std::chrono::steady_clock::now() + 30s; !written() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(written());
    } else {
      EXPECT_NE(failure.find("VPN engine"), std::string::npos) << failure;
    }
    EXPECT_EQ(AccountTemporaries(), std::vector<std::string>{});
  }
}

// The kill sweep of the engine's first start after an approval: the changes
// its account makes are counted once; then, for each K, on a fresh root
// brought to the approval, the process of that account making the K-th
// change (the engine, at its audit key's vault write among the rest) is
// killed. It recovers when, with no rerun, the engine runs again with its
// audit key stored and no temporary is left in the account's vault.
TEST_F(KillSweepTest, EngineStart) {
  const std::string engine = "SolvenorVPNEngine-corp";
  Before("approved");
  if (HasFatalFailure()) return;
  const auto sid = windowssecurity::ResolveAccountSID(vpn::engineAccountName("corp"));
  ASSERT_TRUE(sid) << Message(sid);
  const auto parsed = platform::ParseSid(*sid);
  ASSERT_TRUE(parsed) << Message(parsed);
  const auto uid = platform::UidForSid(*parsed);
  ASSERT_TRUE(uid) << Message(uid);
  // In the platform root of the moment: each K has its own.
  const auto vault = [&] { return root_->Path() + "/Credentials/" + *sid; };
  const auto written = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vault(), ec))
      if (e.path().filename().string().find(":vpn-audit-") != std::string::npos) return true;
    return false;
  };
  const auto running = [&] { return StatusOf(engine).state == scm::State::kRunning && written(); };
  const auto steps_seen = [&] { return static_cast<long>(Lines(ReadText(last_follow_log_)).size()); };
  // Approves under a follower of the engine account's changes; it stays
  // until `done` holds.
  const auto approve_followed = [&](long k, const std::function<bool()>& done) {
    const pid_t follower = StartFollower(k, "", static_cast<long>(*uid));
    EXPECT_GT(follower, 0);
    auto approved = Tarnvex(Job("approved"));
    for (auto until = std::chrono::steady_clock::now() + 60s; !done() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    (void)StopFollower(follower);
    return approved;
  };

  auto counted = approve_followed(0, running);
  ASSERT_EQ(counted.status, 0) << counted.err;
  ASSERT_TRUE(running()) << "manager " << ManagerState();
  Outcome o;
  o.steps = steps_seen();
  for (long k = 1; k <= o.steps; ++k) {
    if (!SweepKillsAt(k, o.steps, SweepStride(3))) continue;
    Restart();
    Before("approved");
    if (HasFatalFailure()) return;
    // Until the K-th change was reached, or the start ended without it.
    (void)approve_followed(k, [&] { return steps_seen() >= k || running(); });
    if (steps_seen() < k) {
      std::cout << "kill-sweep: engine start step " << k << " not reached this time\n";
      continue;
    }
    const std::string step = LastLine(ReadText(last_follow_log_));
    WaitEnded(KilledPid(ReadText(last_follow_log_)));
    std::string why;
    for (auto until = std::chrono::steady_clock::now() + 90s; !running() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    if (!running()) why += " | the engine is not running again; manager " + ManagerState();
    for (const auto& left : AccountLeftovers()) why += " | left " + left;
    o.Count("engine start", k, step, why);
  }
  o.Report("engine start");
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledJobTest,
                         ::testing::Values(KilledAt{"prepare", "bootstrap"}, KilledAt{"prepare", "enrollment"},
                                           KilledAt{"prepare", "prepared"}, KilledAt{"approved", "stopped"},
                                           KilledAt{"approved", "offer"}, KilledAt{"approved", "activated"},
                                           KilledAt{"repair", "engine"}, KilledAt{"repair", "manager"},
                                           KilledAt{"remove", "manager"}, KilledAt{"remove", "engine"}),
                         [](const ::testing::TestParamInfo<KilledAt>& info) {
                           return info.param.action + "_" + info.param.step;
                         });

}  // namespace
}  // namespace tarnvex::cmd
