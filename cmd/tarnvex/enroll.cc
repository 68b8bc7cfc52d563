/*
 * Carries out the command words that enroll a VPN client: answering its request with a signed
 * offer, joining an invitation, serving invitations and handling network allocations.
 * invitationCommand and networkCommand choose the path by their first argument; the others take
 * flags or values directly. Input files are read with a size bound and handed to the vpn and
 * identity parsers, and a failed step returns its error at once through TV_TRY or TV_CHECK.
 * Argument checks and parsing come before files are written, so the order of the checks decides
 * both the error a user sees and what is left on disk.
 */
#include "cmd/tarnvex/enroll.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cmd/tarnvex/flags.h"
#include "cmd/tarnvex/signals.h"
#include "internal/codec/ip.h"
#include "internal/codec/json.h"
#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/identity/bundle.h"
#include "internal/platform/fileops.h"
#include "internal/quic/transport.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/profile/decode.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/enrollment/invitation_channel.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/enrollment/invitation_service.h"
#include "internal/profile/network_access.h"
#include "internal/profile/runtime_config.h"
#include "internal/windowssecurity/acl.h"

namespace tarnvex::cmd {
namespace {

using Args = std::span<const std::string>;
using codec::JSONValue;

constexpr std::string_view kOfferFile = "connection.solvenor.json";
constexpr std::string_view kRuntimeFile = "runtime.json";
constexpr std::string_view kPeerFile = "peer.cbor";
constexpr std::string_view kRequestFile = "request.json";
constexpr std::string_view kJoinSubject = "solvenor-client";
// ReadBounded can return one byte more than the bound it is given, so issueAccess compares the
// size with this value again after reading.
constexpr std::size_t kMaxBundleFile = 16384;
// The largest value of 32 bits, so an ID that passes ValidAccountID survives the casts to uint32_t
// in enrollmentCommand unchanged.
constexpr std::uint64_t kMaxAccountID = 4294967295u;

// Shared by the administration task of the serving words and by the end of invitationCommand, so
// both give the same refusal.
constexpr std::string_view kAdminUnix = "invitation admin requires Unix";

Result<void> Fail(std::string_view message) {
  return errors::Fail(errors::New(std::string(message)));
}

bool Absolute(const std::string& path) {
  // The empty test has to come first, since front() on an empty string is undefined. It also makes
  // an omitted path flag, whose default is empty, count as not absolute.
  return !path.empty() && path.front() == '/';
}

bool ValidAccountID(std::uint64_t id) {
  // Zero is root and also the default of the ID flags, so an omitted flag is refused in the same
  // way as an explicit 0.
  return id >= 1 && id <= kMaxAccountID;
}

std::string Join(const std::string& dir, std::string_view name) {
  // Normalizes by text alone, without looking at the disk: "/srv/a/../out/" with "peer.cbor" gives
  // "/srv/out/peer.cbor".
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

Result<void> PrintRecord(Output& io, JSONValue::Object record) {
  // A failed encoding returns before anything is appended, so the output never holds half a
  // record.
  io.out += TV_TRY(JSONValue(std::move(record)).Encode());
  io.out += "\n";
  return {};
}

// A policy or allocation file, read one byte past what its parser accepts so
// that the parser refuses an oversized one.
Result<std::string> ReadDocument(const std::string& path) {
  return ReadBounded(path, vpn::kMaxEnrollmentJSON);
}

// For the offer and runtime files of issue-connection. The join word keeps its files in the
// compact encoding instead; the two forms differ in white space, which the offer parser accepts.
codec::JSONOptions Indented() {
  codec::JSONOptions options;
  options.indent = "  ";
  return options;
}

}  // namespace

// issue-connection: a client's request in, a signed version-1 offer, the
// server's runtime configuration and the client's bundle out, in a new
// private directory.
Result<void> enrollmentCommand(Args args, Output& io) {
  // Each call registers a flag and returns a reference to its value. Parse fills these values
  // later, so they hold their defaults until then, and fs has to outlive their use.
  FlagSet fs("issue-connection", &io.err);
  std::string& state_dir =
      fs.String("state-dir", "", "server's independent VPN identity directory");
  std::string& key_store = fs.String("key-store", "file", "server's key store");
  std::string& request_path = fs.String("request", "", "client public request JSON");
  std::string& client_fingerprint =
      fs.String("client-fingerprint", "", "independently confirmed client fingerprint");
  std::string& address = fs.String("address", "", "public literal IP:UDP-port");
  std::string& server_ip = fs.String("server-ip", "", "server virtual IPv4");
  std::string& client_ip = fs.String("client-ip", "", "client virtual IPv4");
  std::string& out = fs.String("out", "", "new output directory; never overwrites installed peers");
  std::uint64_t& run_uid = fs.Uint("run-uid", 0, "existing non-root server engine UID");
  std::uint64_t& run_gid = fs.Uint("run-gid", 0, "existing non-root server engine GID");
  TV_CHECK(fs.Parse(args));
  // Covers omitted flags as well: an empty path isn't absolute and an ID of 0 is out of range.
  // Nothing has been read from disk at this point.
  if (!fs.Args().empty() || !Absolute(state_dir) || !Absolute(out) || !ValidAccountID(run_uid) ||
      !ValidAccountID(run_gid))
    return Fail("absolute state-dir/out and non-root run-uid/run-gid are required");

  const std::string data = TV_TRY(ReadBounded(request_path, vpn::kMaxEnrollmentJSON));
  // The fingerprint comes from the command line and not from the request, so a request that
  // carries another client's identity is refused even when it is well formed.
  vpn::EnrollmentRequest request = TV_TRY(vpn::ParseEnrollmentRequest(data, client_fingerprint));
  vpn::ConnectionOffer offer = TV_TRY(
      vpn::IssueConnectionOffer(state_dir, key_store, address, client_ip, request, server_ip));
  // The paths are fixed before the directory exists, because the runtime configuration below has
  // to name the peer file by its full path.
  const std::string offer_path = Join(out, kOfferFile);
  const std::string runtime_path = Join(out, kRuntimeFile);
  const std::string peer_path = Join(out, kPeerFile);
  vpn::RuntimeConfig runtime = TV_TRY(vpn::EnrollmentRuntime(
      vpn::kModeServer, state_dir, key_store, peer_path, offer, offer.server,
      static_cast<std::uint32_t>(run_uid), static_cast<std::uint32_t>(run_gid)));
  // Encodes all three files before mkdir. A request, identity or encoding that fails therefore
  // leaves no output directory, and the same --out can be used again.
  const std::string offer_json = TV_TRY(codec::EncodeJSON(offer, Indented()));
  const std::string runtime_json = TV_TRY(codec::EncodeJSON(runtime, Indented()));
  const std::vector<std::uint8_t> peer = TV_TRY(identity::EncodeBundle(request.client));

  // An existing directory ends the command here: installed peers are never
  // overwritten.
  if (::mkdir(out.c_str(), 0700) != 0) return errors::Fail(errors::PathError("mkdir", out, errno));
  // Used for all three writes: read and write for the owner, nothing for group or others.
  platform::CreateOptions private_file;
  private_file.mode = 0600;
  TV_CHECK(platform::WriteFileOnce(offer_path, offer_json, private_file));
  TV_CHECK(platform::WriteFileOnce(runtime_path, runtime_json, private_file));
  TV_CHECK(platform::WriteFileOnce(
      peer_path, std::string_view(reinterpret_cast<const char*>(peer.data()), peer.size()),
      private_file));

  return PrintRecord(
      io, {{"installed", false},
           {"next",
            "Install server runtime with the existing privileged installer; send "
            "connection.solvenor.json to this client. Confirm server fingerprint separately."},
           {"offer", offer_path},
           {"peer_limit", 1},
           {"schema", "solvenor.vpn-offer-result/v1"},
           {"server_fingerprint", identity::BundleFingerprint(offer.server)},
           {"server_runtime", runtime_path}});
}

// invite join: claims an invitation with this machine's request, keeping the
// request and, once approved, the offer in a private state directory.
Result<void> invitationJoinCommand(const std::string& code_file, const std::string& state_dir,
                                   const std::string& key_store, const std::string& out,
                                   Output& io) {
  // Runs before the code file is opened, so a relative or omitted path is reported even when the
  // code file is bad too.
  if (!Absolute(state_dir) || !Absolute(out))
    return Fail("join requires a nonroot owner and absolute state-dir/out");

  std::string text = TV_TRY(ReadBounded(code_file, vpn::kMaxInvitationText));
  const std::string_view ws = " \t\r\n\v\f";
  // Trims white space from both ends, as a pasted code often ends in a line break. With the first
  // other character at 3 and the last at 9, it keeps 9 - 3 + 1 = 7 characters. A blank file
  // becomes an empty string, which avoids arithmetic on npos and leaves the refusal to the parser.
  const std::size_t first = text.find_first_not_of(ws);
  text = first == std::string::npos ? std::string()
                                    : text.substr(first, text.find_last_not_of(ws) - first + 1);
  // Has to stay ahead of MkdirAll: a malformed, expired or oversized invitation then creates
  // nothing on disk.
  vpn::Invitation invitation = TV_TRY(vpn::ParseInvitation(text));

  // Remembers whether the path was there before MkdirAll, so that protection is applied just to a
  // directory created here. An existing one is judged as it stands: one with mode 0755 is refused
  // below, not tightened.
  struct stat st {};
  const bool existed = ::lstat(out.c_str(), &st) == 0;
  TV_CHECK(platform::MkdirAll(out, 0700));
  if (!existed) TV_CHECK(windowssecurity::protectEndpointDirectory(out));
  // lstat describes a symbolic link itself and not its target, so a link fails S_ISDIR even when
  // it leads to a private directory.
  if (::lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !vpn::checkInvitationPrivate(out))
    return Fail("join state directory must be private");

  const std::string request_path = Join(out, kRequestFile);
  vpn::EnrollmentRequest request;
  // A request kept by an earlier run is sent again. An approved offer is issued for one particular
  // request, so a fresh request on each run would not match the offer the administrator signed.
  auto stored = platform::ReadFileBounded(request_path, vpn::kMaxEnrollmentJSON);
  if (stored) {
    // Checks the stored request against the identity now in state_dir, so a request left over from
    // another identity is refused instead of being sent.
    identity::Bundle local = TV_TRY(vpn::PublicLocalBundle(state_dir));
    request = TV_TRY(vpn::ParseEnrollmentRequest(*stored, identity::BundleFingerprint(local)));
  } else if (stored.error().Errno() == ENOENT) {
    // Taken just when the file is absent. Any other read error ends the command in the last
    // branch, so an unreadable request isn't replaced by a new one. The request is on disk before
    // the server is contacted, and an interrupted join can resume with it.
    request = TV_TRY(vpn::NewEnrollmentRequest(state_dir, key_store, kJoinSubject));
    const std::string json = TV_TRY(codec::EncodeJSON(request));
    TV_CHECK(platform::WriteFileOnce(request_path, json));
  } else {
    return errors::Fail(stored.error());
  }

  vpn::InvitationResult result =
      TV_TRY(vpn::JoinInvitation(quic::Context{}, state_dir, key_store, invitation, request));
  // There is an offer once the invitation is approved. A join repeated after that comes here
  // again, when the file may already exist, which is why it isn't written with WriteFileOnce like
  // the request.
  if (result.offer) {
    const std::string json = TV_TRY(codec::EncodeJSON(*result.offer));
    TV_CHECK(platform::WriteFileAtomic(Join(out, kOfferFile), json));
  }
  // A pending claim is a success too: it prints configuration_received as false with the state,
  // and the same command is run again after the approval.
  return PrintRecord(io, {{"client_fingerprint", identity::BundleFingerprint(request.client)},
                          {"configuration_received", result.offer.has_value()},
                          {"id", invitation.id},
                          {"schema", "solvenor.invitation-join/v1"},
                          {"state", result.state}});
}

namespace {

// The results of the serving words' two tasks: room for both, so that
// neither blocks on handing in its result.
class ResultQueue {
 public:
  // Releases the mutex before notifying, so the woken thread doesn't run straight into a held
  // lock.
  void Put(Result<void> r) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  Result<void> Take() {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping and after each wakeup, so a result put before Take
    // is called isn't missed and a spurious wakeup does no harm.
    cv_.wait(lock, [&] { return !results_.empty(); });
    Result<void> r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<void>> results_;
};

// serve, serve-policy and serve-control: the service on `listen` beside the
// administration socket, which this platform does not offer.
Result<void> serveInvitations(std::string_view word, std::stop_token stop,
                              const std::string& state_dir, const std::string& key_store,
                              const std::string& listen) {
  // Opens the service before any thread starts. A wrong identity or key store therefore returns
  // from here with nothing to stop or join.
  std::unique_ptr<vpn::InvitationService> service =
      word == "serve-policy"
          ? TV_TRY(vpn::OpenPolicyService(state_dir, key_store))
          : TV_TRY(vpn::openInvitationService(state_dir, key_store, word == "serve-control"));
  // A separate stop source lets this function end the service itself, while the callback passes on
  // a stop of the caller's token. If that token is already stopped, the callback runs at once
  // during construction.
  std::stop_source child;
  std::stop_callback forward(stop, [&child] { child.request_stop(); });
  ResultQueue results;
  std::thread admin([&results] { results.Put(Fail(kAdminUnix)); });
  std::thread serving(
      [&] { results.Put(service->Serve(quic::Context{child.get_token()}, listen)); });
  // Whichever task ends first decides the result. Normally that is the refusal of the
  // administration task, but a service that fails sooner, for example on its listen address, has
  // its own error returned.
  Result<void> first = results.Take();
  // The service runs until its token is stopped, so without this request the second Take would
  // keep waiting. That second result is dropped. Both threads refer to locals of this function and
  // must be joined before it returns.
  child.request_stop();
  (void)results.Take();
  admin.join();
  serving.join();
  return first;
}

}  // namespace

Result<void> invitationCommand(Args args, Output& io) {
  if (args.empty()) return Fail("usage: solvenor invite serve|new|list|approve|reject");
  const std::string& word = args[0];
  // All words share one flag set. A flag that a word doesn't use is still accepted, and its value
  // still has to parse: "invite join --hours x" fails.
  FlagSet fs("invite " + word, &io.err);
  std::string& socket = fs.String("socket", "", "local invitation administration socket");
  std::string& code_file =
      fs.String("code-file", "", "private file containing the administrator invitation");
  std::string& out = fs.String("out", "", "private local join state directory");
  std::uint64_t& service_uid = fs.Uint("service-uid", 0, "non-root invitation service UID");
  std::string& state_dir = fs.String("state-dir", "", "server independent identity directory");
  std::string& key_store = fs.String("key-store", "file", "server identity backend");
  std::string& listen = fs.String("listen", "", "enrollment UDP listen address");
  fs.String("address", "", "public invitation UDP endpoint");
  fs.Int("hours", 24, "invitation lifetime, 1..168 hours");
  fs.String("id", "", "invitation identifier");
  fs.String("fingerprint", "", "approved client fingerprint from pending list");
  fs.String("vpn-address", "", "public VPN UDP endpoint for new single-peer profile");
  fs.String("server-ip", "", "server virtual IP");
  fs.String("client-ip", "", "client virtual IP");
  fs.Uint("service-gid", 0, "non-root server engine GID");
  fs.String("profile", "", "new single-peer server profile name");
  fs.Bool("reuse-installed", false,
          "confirm an existing profile only if its identity and network grant match exactly");
  fs.String("binary", "", "root-protected VPN binary");
  fs.String("installer", "", "root-protected existing install-tarnvex.py");
  fs.String("profiles-dir", "", "Linux: root-protected server profile directory");
  fs.String("shared-gateway", "", "installed shared gateway name");
  fs.String("policy-endpoint", "", "independent policy delivery UDP endpoint");
  std::string& network_policy = fs.String(
      "network-policy", "", "server route/service policy; client IP is allocated automatically");
  TV_CHECK(fs.Parse(args.subspan(1)));
  // Parsing leaves words that aren't flags in Args(), so a stray word such as "extra" is refused
  // before any file or socket is considered.
  if (!fs.Args().empty()) return Fail("unexpected invitation arguments");

  // Joining runs on the client and needs neither --socket nor --service-uid, so it has to branch
  // off before those checks.
  if (word == "join") return invitationJoinCommand(code_file, state_dir, key_store, out, io);
  if (socket.empty()) return Fail("a fixed local --socket is required");
  // Lives until this function returns, so its token stays valid for the whole time
  // serveInvitations runs.
  SignalContext signals;
  if (word == "serve" || word == "serve-policy" || word == "serve-control")
    return serveInvitations(word, signals.Token(), state_dir, key_store, listen);

  // Reached by the words that aren't handled above, unknown ones included: "invite revoke" without
  // a UID gets this message and not a usage line.
  if (!ValidAccountID(service_uid)) return Fail("specify the expected non-root --service-uid");
  // A given policy is parsed even though no word uses the result here, so a missing or invalid
  // file is reported ahead of the general refusals below.
  if (!network_policy.empty()) {
    const std::string data = TV_TRY(ReadDocument(network_policy));
    TV_CHECK(vpn::ParseNetworkSpec(data));
  }
  if (word == "approve")
    return Fail(
        "approval activates the server network profile; run this single command as the server "
        "administrator");
  return Fail(kAdminUnix);
}

namespace {

constexpr std::string_view kNetworkUsage =
    "usage: solvenor network issue-access --state-dir DIR --client-bundle FILE "
    "--client-fingerprint PIN "
    "--policy FILE --out FILE";

// The printed check of a verified allocation. Its rules keep the field order
// of the allocation's own records.
Result<void> PrintAccessCheck(Output& io, const vpn::NetworkAccess& access) {
  // The writer keeps the order of the calls, and the keys of the outer object are written
  // alphabetically by hand. A new key has to go in its alphabetical place.
  const vpn::NetworkSpec& spec = access.spec;
  codec::JSONWriter w;
  w.BeginObject();
  w.Key("client_ip");
  w.String(access.client_ip.String());
  w.Key("network_changed");
  w.Bool(false);
  w.Key("network_id");
  w.String(spec.network_id);
  w.Key("profile");
  w.String(vpn::kOfferProfile);
  w.Key("revision");
  w.Uint(spec.revision);
  w.Key("routes");
  w.BeginArray();
  for (const auto& route : spec.routes) w.String(route.String());
  w.EndArray();
  w.Key("rules");
  w.BeginArray();
  // Inserted as encoded text, which keeps the order destination, protocol, ports inside the
  // alphabetical object.
  for (const auto& rule : spec.rules) w.Raw(TV_TRY(codec::EncodeJSON(rule)));
  w.EndArray();
  w.Key("schema");
  w.String("solvenor.network-access-check/v1");
  w.Key("service_ip");
  w.String(spec.service_ip.String());
  w.Key("verified");
  w.Bool(true);
  w.EndObject();
  io.out += TV_TRY(std::move(w).Finish());
  io.out += "\n";
  return {};
}

Result<void> verifyAccess(Args args, Output& io) {
  FlagSet fs("network verify-access", &io.err);
  std::string& path = fs.String("path", "", "signed public grant");
  std::string& server_fingerprint =
      fs.String("server-fingerprint", "", "pinned server fingerprint");
  std::string& client_fingerprint = fs.String("client-fingerprint", "", "local client fingerprint");
  TV_CHECK(fs.Parse(args));
  if (!fs.Args().empty()) return Fail("unexpected policy verification arguments");
  const std::string data = TV_TRY(ReadDocument(path));
  // Both pinned fingerprints take part in the parsing, so an allocation of another server fails
  // here and "verified" is printed just for one that passed.
  vpn::NetworkAccess access =
      TV_TRY(vpn::ParseNetworkAccess(data, server_fingerprint, client_fingerprint));
  return PrintAccessCheck(io, access);
}

Result<void> issueAccess(Args args, Output& io) {
  FlagSet fs("network issue-access", &io.err);
  std::string& state_dir = fs.String("state-dir", "", "server identity directory");
  std::string& key_store = fs.String("key-store", "file", "server Key Store backend");
  std::string& client_bundle =
      fs.String("client-bundle", "", "existing approved client's public identity");
  std::string& client_fingerprint =
      fs.String("client-fingerprint", "", "independently confirmed complete client fingerprint");
  std::string& policy = fs.String("policy", "", "administrator's network policy JSON");
  std::string& out = fs.String("out", "", "new signed public policy file");
  std::string& server_ip = fs.String("server-ip", "", "existing server tunnel interface IP");
  TV_CHECK(fs.Parse(args));
  // Names just the two paths, but a leftover argument is refused with this message too.
  if (!fs.Args().empty() || !Absolute(state_dir) || !Absolute(out))
    return Fail("absolute state-dir and out required");
  const std::string data = TV_TRY(ReadBounded(client_bundle, kMaxBundleFile));
  // ReadBounded stops one byte past the bound, so a longer file shows up as 16385 bytes. Without
  // this test it would be cut there and reported as a decoding error.
  if (data.size() > kMaxBundleFile) return Fail("client bundle exceeds limit");
  // A view into data, not a copy, so data has to stay alive and unchanged until the bundle is
  // decoded.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  identity::Bundle client = TV_TRY(identity::DecodeBundle(bytes, codec::Time::Now()));
  // Compares the complete fingerprint, so a single different character is enough to refuse the
  // bundle.
  if (identity::BundleFingerprint(client) != client_fingerprint)
    return Fail("client bundle differs from approved fingerprint");
  const std::string policy_data = TV_TRY(ReadDocument(policy));
  vpn::NetworkSpec spec = TV_TRY(vpn::ParseNetworkSpec(policy_data));
  codec::IPAddr tunnel_ip = TV_TRY(codec::IPAddr::Parse(server_ip));
  // The last check to run. Even when it succeeds, the command goes on to the refusal below.
  TV_CHECK(vpn::IssueNetworkAccess(state_dir, key_store, Join(state_dir, "network-allocations"),
                                   tunnel_ip, client, spec));
  // Allocations are signed only by a server platform; nothing is written.
  return Fail("network allocation requires a Linux/macOS server");
}

}  // namespace

Result<void> stageNetworkUpdate(Args args, Output& io) {
  FlagSet fs("network stage-update", &io.err);
  fs.String("installed", "", "currently installed root-owned runtime");
  fs.String("signed-access", "", "server dual-signed public network access");
  fs.String("out", "", "new root-protected runtime draft; must not exist");
  // Flag errors come before the refusal, so an unknown flag is still reported by name.
  TV_CHECK(fs.Parse(args));
  return Fail(
      "stage-update requires root and distinct absolute installed, signed-access and output paths");
}

Result<void> networkCommand(Args args, Output& io) {
  // An empty command and an unknown word get the same usage text. For known words, subspan(1)
  // drops the word itself, so that the flag parser starts at the first flag.
  if (args.empty()) return Fail(kNetworkUsage);
  const std::string& word = args[0];
  if (word == "stage-update") return stageNetworkUpdate(args.subspan(1), io);
  if (word == "verify-access") return verifyAccess(args.subspan(1), io);
  if (word == "issue-access") return issueAccess(args.subspan(1), io);
  return Fail(kNetworkUsage);
}

}  // namespace tarnvex::cmd
