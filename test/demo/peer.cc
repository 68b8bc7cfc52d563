// tarnvex-demo-peer: a TEST PROGRAM, not part of the product. It plays the
// far side of a VPN for scripts/demo.sh out of the end-to-end tests'
// fixtures (a throw-away server identity, the invitation server, the tunnel
// server), and drives the desktop's application object without its window.
//
// The network it serves is a signed one: the approval carries the client's
// allocation (tunnel address 10.9.0.2 in the pool 10.9.0.0/29, the route
// 10.20.0.0/24 with the service host 10.20.0.10; tcp to 10.20.0.10 ports
// 8000-8080 and icmp to 10.20.0.0/24), signed by the server identity made
// for this run, and publishes its policy release and a resource catalogue
// for that client, which the invitation server hands out as the policy
// endpoint.
//
//   tarnvex-demo-peer serve --dir DIR --address IP [--netns NAME]
//       The counterpart, run inside the server's network namespace NAME:
//       issues a fresh invitation (its code in DIR/invitation.txt, its id in
//       DIR/invitation-id), serves the invitation channel and the policy
//       endpoint at IP:4433, and once the invitation is approved, the tunnel
//       at IP:51820 (the service host 10.20.0.10 on a TUN device, with
//       DIR/payload served over TCP at 10.20.0.10:8000 and a small web page
//       at 10.20.0.10:8080). Writes DIR/ready and DIR/tunnel-ready when each
//       is up. Runs until SIGTERM or SIGINT.
//   tarnvex-demo-peer approve --dir DIR --address IP
//       The operator's approval of the pending claim: a signed offer with
//       the client's signed allocation, and the policy release and resource
//       catalogue published for that client.
//   tarnvex-demo-peer desktop join|check|complete|resources --settings FILE
//       --profile P --owner-sid SID --desktop-dir DIR [--code-file FILE]
//       What the desktop's pages do: join with an invitation (one elevated
//       prepare), check the approval, complete the enrollment, read the
//       resource directory afresh. Runs as root on behalf of the owner SID.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/securechannel/config.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/enrollment/enroll_testing.h"
#include "internal/profile/installed_profile.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/profile/policy_release.h"
#include "internal/profile/resource_catalog.h"
#include "internal/vpn/tunnel_server.h"
#include "internal/vpndesktop/app.h"
#include "internal/elevation/elevate.h"
#include "internal/elevation/elevated_install.h"

namespace {

using namespace tarnvex;
namespace fs = std::filesystem;

constexpr char kClientIP[] = "10.9.0.2";
constexpr char kClientPool[] = "10.9.0.0/29";
constexpr char kTunnelServerIP[] = "172.16.0.1";
constexpr char kServiceIP[] = "10.20.0.10";
constexpr char kServiceNet[] = "10.20.0.0/24";
constexpr int kPayloadPort = 8000;
constexpr int kPagePort = 8080;
constexpr std::uint64_t kRevision = 1;

// The page behind the catalogue's web resource.
constexpr char kPage[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<!doctype html><title>Demo intranet</title><h1>Demo intranet</h1>"
    "<p>Served by the walkthrough's counterpart at 10.20.0.10, reached through the tunnel.</p>\n";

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

// A TCP listener at 10.20.0.10:`port`; -1 when it cannot listen.
int ListenService(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kServiceIP, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serves `payload` to every TCP client of the listener, then closes. With
// `request` the client's request head (up to a blank line, 8 KiB, 2 s) is
// read first, as a web client expects.
void ServePayload(int listener, const std::string& payload, bool request, std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (request) {
      std::string head;
      char buf[1024];
      while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        pollfd in{c, POLLIN, 0};
        if (::poll(&in, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
    }
    std::size_t sent = 0;
    while (sent < payload.size()) {
      ssize_t n = ::send(c, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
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
  std::vector<std::thread> servers;
  std::vector<int> listeners;
  for (;;) {
    timespec wait{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&ending, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (tunnel) continue;
    auto current = invitations.service->read(invitation_id);
    if (!current || current->state != vpn::kInvitationApproved || !current->request || !current->offer ||
        !current->offer->network_access)
      continue;
    const identity::Bundle client = current->request->client;
    const vpn::NetworkAccess& access = *current->offer->network_access;
    vpn::Policy policy;
    policy.local = access.spec.routes;
    policy.peer = {vpn::testing::Prefix(std::string(kClientIP) + "/32")};
    policy.access = access;
    auto tls = securechannel::VPNServerConfig({client}, vpn::testing::Server().bundle,
                                              vpn::testing::Server().secrets);
    if (!tls) return Fail("tunnel TLS: " + tls.error().Message());
    vpn::SessionConfig cfg{vpn::testing::Server().bundle, vpn::testing::Server().secrets, client, policy};
    tunnel = std::make_unique<vpn::testing::TunnelServer>(ns, std::move(cfg), std::move(*tls));
    tunnel->SetUpDevice("tvdemo", std::string(kServiceIP) + "/24", std::string(kClientPool));
    tunnel->Listen(ip + ":51820");
    if (tunnel->Address().empty()) return Fail("cannot serve the tunnel at " + ip + ":51820");

    for (auto [port, reply, request] : {std::tuple{kPayloadPort, ReadFile(dir + "/payload"), false},
                                        std::tuple{kPagePort, std::string(kPage), true}}) {
      int listener = ListenService(port);
      if (listener < 0) return Fail(fmt::format("cannot listen at {}:{}", kServiceIP, port));
      listeners.push_back(listener);
      servers.emplace_back(ServePayload, listener, std::move(reply), request, std::ref(stop));
    }
    if (!WritePublic(dir + "/tunnel-ready", "")) return Fail("cannot write " + dir);
    std::cout << "approved client " << vpn::BundleFingerprint(client) << ": tunnel at " << tunnel->Address()
              << ", service host " << kServiceIP << " (policy revision " << access.spec.revision << ")"
              << std::endl;
  }
  stop = true;
  for (auto& t : servers) t.join();
  for (int fd : listeners) ::close(fd);
  return 0;
}

// The network of this run: what the administrator published.
vpn::NetworkSpec DemoSpec(const std::string& network_id) {
  vpn::NetworkSpec spec;
  spec.schema = std::string(vpn::kNetworkPolicySchema);
  spec.network_id = network_id;
  spec.revision = kRevision;
  spec.service_ip = vpn::testing::Addr(kServiceIP);
  spec.client_pool = vpn::testing::Prefix(kClientPool);
  spec.routes = {vpn::testing::Prefix(kServiceNet)};
  spec.rules = {
      {vpn::testing::Prefix(std::string(kServiceIP) + "/32"), "tcp", {{kPayloadPort, kPagePort}}},
      {vpn::testing::Prefix(kServiceNet), "icmp", {}},
  };
  return spec;
}

vpn::ResourceEntry Resource(std::string name, std::string group, std::string type, int port, std::string url = "") {
  vpn::ResourceEntry e;
  e.id = RandomHex(16);
  e.name = std::move(name);
  e.group = std::move(group);
  e.type = std::move(type);
  e.address = kServiceIP;
  e.port = static_cast<std::uint16_t>(port);
  e.url = std::move(url);
  return e;
}

// Writes `record` privately into the server's policy delivery folder as
// the file of `client` in `network_id`, with `suffix`.
template <class Record>
Result<void> Publish(const std::string& server_dir, const std::string& client, const std::string& network_id,
                     const Record& record, std::string_view suffix = "") {
  const std::string folder = server_dir + "/policy-delivery";
  TV_CHECK(platform::MkdirAll(folder, 0700));
  const std::string json = TV_TRY(codec::EncodeJSON(record));
  return platform::WriteFileAtomic(folder + "/" + client + "-" + network_id + ".json" + std::string(suffix), json);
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
  // The server identity of this run signs the allocation, the offer, the
  // release and the catalogue.
  auto local = vpn::enrollmentLocal(server_dir, "file", vpn::kModeServer);
  if (!local) return Fail(local.error().Message());
  const identity::Bundle& server = local->Data.local;
  const vpn::EnrollmentRequest& request = *record->request;
  const std::string client = vpn::BundleFingerprint(request.client);
  const std::string network_id = RandomHex(16);
  if (network_id.empty()) return Fail("no randomness for the network");

  vpn::NetworkAccess access;
  access.spec = DemoSpec(network_id);
  access.client_ip = vpn::testing::Addr(kClientIP);
  access.tunnel_server_ip = vpn::testing::Addr(kTunnelServerIP);
  access.client_fingerprint = client;
  if (auto signed_access = access.Sign(server, local->Secrets); !signed_access)
    return Fail("allocation: " + signed_access.error().Message());

  vpn::ConnectionOffer offer;
  offer.schema = std::string(vpn::kOfferSchemaV2);
  offer.profile = std::string(vpn::kOfferProfile);
  offer.request_nonce = request.nonce;
  offer.client_fingerprint = client;
  offer.server = server;
  offer.address = ip + ":51820";
  offer.client_ip = kClientIP;
  offer.server_ip = kTunnelServerIP;
  offer.expires_at = codec::Time::Now().UTC().Add(vpn::kOfferLifetime);
  offer.network_access = access;
  offer.policy_endpoint = ip + ":4433";
  if (auto valid = vpn::validateOffer(offer); !valid) return Fail("offer: " + valid.error().Message());
  if (auto sig = identity::SignRecord(offer, vpn::kOfferDomainV2, server, local->Secrets); !sig)
    return Fail("offer: " + sig.error().Message());

  vpn::PolicyRelease release;
  release.schema = std::string(vpn::kPolicyReleaseSchema);
  release.network_id = network_id;
  release.client_fingerprint = client;
  release.revision = kRevision;
  release.state = std::string(vpn::kReleaseActive);
  release.issued_at = codec::Time::Now().UTC().Add(-std::chrono::seconds(1));
  release.access = access;
  if (auto sig = release.Sign(server, local->Secrets); !sig) return Fail("release: " + sig.error().Message());

  vpn::ResourceCatalog catalog;
  catalog.schema = std::string(vpn::kResourceCatalogSchema);
  catalog.network_id = network_id;
  catalog.client_fingerprint = client;
  catalog.revision = kRevision;
  catalog.issued_at = codec::Time::Now().UTC().Add(-std::chrono::seconds(1));
  catalog.entries = {
      Resource("Demo intranet", "Office", "web", kPagePort, fmt::format("http://{}:{}/", kServiceIP, kPagePort)),
      Resource("Download (2 MiB)", "Office", "tcp", kPayloadPort),
      Resource("Service host", "Network", "icmp", 0),
  };
  for (const auto& entry : catalog.entries)
    if (entry.id.empty()) return Fail("no randomness for the resources");
  if (auto sig = catalog.Sign(server, local->Secrets); !sig) return Fail("catalogue: " + sig.error().Message());
  if (auto allowed = vpn::CheckResourcesAllowed(catalog, access.spec, codec::Time::Now()); !allowed)
    return Fail("catalogue: " + allowed.error().Message());
  if (auto published = Publish(server_dir, client, network_id, release); !published)
    return Fail("cannot publish the policy release: " + published.error().Message());
  if (auto published = Publish(server_dir, client, network_id, catalog, ".resources"); !published)
    return Fail("cannot publish the resource catalogue: " + published.error().Message());

  record->state = std::string(vpn::kInvitationApproved);
  record->offer = offer;
  record->updated_at = codec::Time::Now();
  auto json = codec::EncodeJSON(*record);
  auto path = (*service)->path(invitation_id);
  if (!json || !path || !platform::WriteFileAtomic(*path, *json)) return Fail("cannot write the approval");
  std::cout << "approved " << client << " as " << kClientIP << " in network " << network_id << " (revision "
            << kRevision << ", " << catalog.entries.size() << " resources)" << std::endl;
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
  if (word == "resources") {
    auto directory = (*app)->ListResources(profile, true);
    if (!directory) return Fail(directory.error().Message());
    auto json = codec::EncodeJSON(*directory);
    std::cout << (json ? *json : std::string("{}")) << std::endl;
    return directory->warning.empty() ? 0 : 1;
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
  std::cerr << "usage: tarnvex-demo-peer serve|approve|desktop join|check|complete|resources [--flag value]...\n";
  return 2;
}
