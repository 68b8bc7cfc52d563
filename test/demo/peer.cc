// tarnvex-demo-peer: a TEST PROGRAM, not part of the product. It plays the
// far side of a VPN for scripts/demo.sh out of the end-to-end tests'
// fixtures (a throw-away server identity, the invitation server, the tunnel
// server), and drives the desktop's application object without its window.
//
//   tarnvex-demo-peer serve --dir DIR --address IP [--netns NAME]
//       The counterpart, run inside the server's network namespace NAME:
//       issues a fresh invitation (its code in DIR/invitation.txt, its id in
//       DIR/invitation-id), serves the invitation channel at IP:4433, and
//       once the invitation is approved, the tunnel at IP:51820 (the far end
//       10.9.0.1 on a TUN device, with DIR/payload served over TCP at
//       10.9.0.1:8000). Writes DIR/ready and DIR/tunnel-ready when each is
//       up. Runs until SIGTERM or SIGINT.
//   tarnvex-demo-peer approve --dir DIR --address IP
//       The operator's approval of the pending claim: a signed offer for the
//       claimed request (tunnel address 10.9.0.2, server 10.9.0.1).
//   tarnvex-demo-peer desktop join|check|complete --settings FILE --profile P
//       --owner-sid SID --desktop-dir DIR [--code-file FILE]
//       What the desktop's "join with an invitation" page does: join (one
//       elevated prepare), check the approval, complete the enrollment.
//       Runs as root on behalf of the owner SID.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/securechannel/config.h"
#include "internal/vpn/connection_offer.h"
#include "internal/vpn/enroll_testing.h"
#include "internal/vpn/installed_profile.h"
#include "internal/vpn/invitation_fixture.h"
#include "internal/vpn/tunnel_server.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/elevate.h"
#include "internal/vpndesktop/elevated_install.h"

namespace {

using namespace tarnvex;
namespace fs = std::filesystem;

constexpr char kClientIP[] = "10.9.0.2";
constexpr char kServerIP[] = "10.9.0.1";
constexpr int kPayloadPort = 8000;

int Fail(const std::string& what) {
  std::cerr << "tarnvex-demo-peer: " << what << "\n";
  return 1;
}

// --name value pairs.
std::map<std::string, std::string> Flags(int argc, char** argv, int from) {
  std::map<std::string, std::string> out;
  for (int i = from; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) == 0) out[name.substr(2)] = argv[i + 1];
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `bytes` random bytes in lowercase hex; empty when there is no randomness.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) return "";
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

bool WritePublic(const std::string& path, const std::string& text) {
  if (!platform::WriteFileAtomic(path, text)) return false;
  fs::permissions(path, fs::perms(0644));
  return true;
}

// Serves `payload` to every TCP client of 10.9.0.1:8000, then closes.
void ServePayload(int listener, const std::string& payload, std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::size_t sent = 0;
    while (sent < payload.size()) {
      ssize_t n = ::send(c, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
}

int Serve(const std::map<std::string, std::string>& flags) {
  const std::string dir = flags.count("dir") ? flags.at("dir") : "";
  const std::string ip = flags.count("address") ? flags.at("address") : "";
  const std::string ns = flags.count("netns") ? flags.at("netns") : "";
  if (dir.empty() || ip.empty() || ns.empty()) return Fail("serve needs --dir, --address and --netns");
  // The signals that end the peer are taken by sigwait, in every thread.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  const std::string server_dir = dir + "/server";
  vpn::testing::InstallIdentity(server_dir, vpn::testing::Server());
  if (!fs::exists(server_dir + "/state.json")) return Fail("cannot write the server identity");
  vpn::testing::RunningServer invitations(server_dir, ip + ":4433");
  if (!invitations.listener) return Fail("cannot serve the invitation channel at " + ip + ":4433");

  // A fresh invitation each run: a desktop keeps a profile's invitation for
  // good, so a second run joins as a new profile.
  const std::string invitation_id = RandomHex(16), token = RandomHex(32);
  if (invitation_id.empty() || token.empty()) return Fail("no randomness for the invitation");
  vpn::Invitation invitation;
  invitation.schema = std::string(vpn::kInvitationSchema);
  invitation.id = invitation_id;
  invitation.token = token;
  invitation.address = invitations.listener->Address();
  invitation.server_fingerprint = vpn::BundleFingerprint(vpn::testing::Server().bundle);
  invitation.certificate = vpn::testing::Server().bundle.certificate_der;
  invitation.expires_at = codec::Time::Now().Add(std::chrono::hours(1));
  invitation.server = vpn::testing::Server().bundle;
  auto record_path = invitations.service->path(invitation_id);
  auto record = codec::EncodeJSON(vpn::InvitationRecord{invitation, "issued", {}, {}, codec::Time::Now()});
  if (!record_path || !record || !platform::WriteFileAtomic(*record_path, *record))
    return Fail("cannot issue the invitation");
  if (!WritePublic(dir + "/invitation.txt", invitation.Code() + "\n") ||
      !WritePublic(dir + "/invitation-id", invitation_id) || !WritePublic(dir + "/ready", ""))
    return Fail("cannot write " + dir);
  std::cout << "invitation server at " << invitation.address << ", server "
            << invitation.server_fingerprint << std::endl;

  // The tunnel comes up once the operator approved; until then the record
  // is looked at every 100 ms.
  std::unique_ptr<vpn::testing::TunnelServer> tunnel;
  std::atomic<bool> stop{false};
  std::thread payload_thread;
  int payload_listener = -1;
  for (;;) {
    timespec wait{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&ending, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (tunnel) continue;
    auto current = invitations.service->read(invitation_id);
    if (!current || current->state != vpn::kInvitationApproved || !current->request) continue;
    const identity::Bundle client = current->request->client;
    vpn::Policy policy;
    policy.local = {vpn::testing::Prefix(std::string(kServerIP) + "/32")};
    policy.peer = {vpn::testing::Prefix(std::string(kClientIP) + "/32")};
    auto tls = securechannel::VPNServerConfig({client}, vpn::testing::Server().bundle,
                                              vpn::testing::Server().secrets);
    if (!tls) return Fail("tunnel TLS: " + tls.error().Message());
    vpn::SessionConfig cfg{vpn::testing::Server().bundle, vpn::testing::Server().secrets, client, policy};
    tunnel = std::make_unique<vpn::testing::TunnelServer>(ns, std::move(cfg), std::move(*tls));
    tunnel->SetUpDevice("tvdemo", std::string(kServerIP) + "/32", std::string(kClientIP) + "/32");
    tunnel->Listen(ip + ":51820");
    if (tunnel->Address().empty()) return Fail("cannot serve the tunnel at " + ip + ":51820");

    payload_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(payload_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPayloadPort);
    ::inet_pton(AF_INET, kServerIP, &a.sin_addr);
    if (::bind(payload_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(payload_listener, 4) != 0)
      return Fail("cannot listen at 10.9.0.1:8000");
    payload_thread = std::thread(ServePayload, payload_listener, ReadFile(dir + "/payload"), std::ref(stop));
    if (!WritePublic(dir + "/tunnel-ready", "")) return Fail("cannot write " + dir);
    std::cout << "approved client " << vpn::BundleFingerprint(client) << ": tunnel at " << tunnel->Address()
              << ", far end " << kServerIP << std::endl;
  }
  stop = true;
  if (payload_thread.joinable()) payload_thread.join();
  if (payload_listener >= 0) ::close(payload_listener);
  return 0;
}

int Approve(const std::map<std::string, std::string>& flags) {
  const std::string dir = flags.count("dir") ? flags.at("dir") : "";
  const std::string ip = flags.count("address") ? flags.at("address") : "";
  if (dir.empty() || ip.empty()) return Fail("approve needs --dir and --address");
  const std::string server_dir = dir + "/server";
  auto service = vpn::InvitationService::Open(server_dir, "file", true);
  if (!service) return Fail(service.error().Message());
  const std::string invitation_id = ReadFile(dir + "/invitation-id");
  auto record = (*service)->read(invitation_id);
  if (!record) return Fail(record.error().Message());
  if (record->state != vpn::kInvitationPending || !record->request)
    return Fail("no claim waits for approval (the invitation is " + record->state + ")");
  auto offer = vpn::IssueConnectionOffer(server_dir, "file", ip + ":51820", kClientIP, *record->request, kServerIP);
  if (!offer) return Fail(offer.error().Message());
  record->state = std::string(vpn::kInvitationApproved);
  record->offer = *offer;
  record->updated_at = codec::Time::Now();
  auto json = codec::EncodeJSON(*record);
  auto path = (*service)->path(invitation_id);
  if (!json || !path || !platform::WriteFileAtomic(*path, *json)) return Fail("cannot write the approval");
  std::cout << "approved " << vpn::BundleFingerprint(record->request->client) << " as " << kClientIP << std::endl;
  return 0;
}

int Desktop(const std::string& word, const std::map<std::string, std::string>& flags) {
  for (const char* need : {"settings", "profile", "owner-sid", "desktop-dir"})
    if (!flags.count(need)) return Fail(std::string("desktop needs --") + need);
  const std::string profile = flags.at("profile");
  auto install_dir = vpn::windowsInstallationDirectory();
  if (!install_dir) return Fail(install_dir.error().Message());
  vpndesktop::InstallLaunch launch{
      .desktop_dir = flags.at("desktop-dir"), .install_dir = *install_dir, .elevate = vpndesktop::RunElevated};
  vpndesktop::Seams seams;
  seams.currentUserSID = [sid = flags.at("owner-sid")] { return Result<std::string>(sid); };
  seams.windowsInstall = [launch](std::string_view p, std::string_view sid, std::string_view action) {
    return vpndesktop::elevatedInstall(launch, p, sid, action);
  };
  auto app = vpndesktop::App::newApp(flags.at("settings"), std::move(seams));
  if (!app) return Fail(app.error().Message());
  constexpr char kUser[] = "demo", kPassword[] = "demo walkthrough password";
  if (!(*app)->UnlockPassword(kUser, kPassword)) {
    if (auto set = (*app)->SetPassword(kUser, kPassword); !set) return Fail(set.error().Message());
    if (auto unlocked = (*app)->UnlockPassword(kUser, kPassword); !unlocked)
      return Fail(unlocked.error().Message());
  }
  Result<vpndesktop::EnrollmentView> view = errors::Fail(errors::New("unknown desktop word " + word));
  if (word == "join") {
    if (!flags.count("code-file")) return Fail("join needs --code-file");
    view = (*app)->JoinInvitedConnection(profile, "Demo office", ReadFile(flags.at("code-file")));
  } else if (word == "check") {
    view = (*app)->RefreshInvitedConnection(profile);
  } else if (word == "complete") {
    view = (*app)->CompletePreparedInvitation(profile);
  }
  if (!view) return Fail(view.error().Message());
  auto json = codec::EncodeJSON(*view);
  std::cout << (json ? *json : std::string("{}")) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string word = argc > 1 ? argv[1] : "";
  if (word == "serve") return Serve(Flags(argc, argv, 2));
  if (word == "approve") return Approve(Flags(argc, argv, 2));
  if (word == "desktop" && argc > 2) return Desktop(argv[2], Flags(argc, argv, 3));
  std::cerr << "usage: tarnvex-demo-peer serve|approve|desktop join|check|complete [--flag value]...\n";
  return 2;
}
