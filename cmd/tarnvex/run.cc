/*
 * Turns a command line into one handler call, and the handler's result into output and an exit
 * status. Main copies the arguments, run picks a handler by the first word, and the handler checks
 * its own arguments, calls the library that does the work and appends text to the shared Output.
 * The handlers here do not write to the process's streams themselves, which lets Main hold back
 * the standard output of a failed command and print the error instead. Commands that load a whole
 * file do so through ReadBounded and then compare the size with their limit.
 */
#include "cmd/tarnvex/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tarnvex/enroll.h"
#include "cmd/tarnvex/flags.h"
#include "cmd/tarnvex/runtime_upgrade.h"
#include "cmd/tarnvex/install.h"
#include "cmd/tarnvex/wireguard.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/codec/json.h"
#include "internal/codec/time.h"
#include "internal/identity/bundle.h"
#include "internal/codec/encoding.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/profile/policy.h"
#include "internal/profile/runtime_config.h"
#include "internal/tunnel/selftest.h"
#include "internal/vpn/service_handler.h"

namespace tarnvex::cmd {

namespace {

using Args = std::span<const std::string>;
using codec::JSONValue;

constexpr std::string_view kLongUsage =
    "usage: tarnvex up|down|status PROFILE | selftest | check | init | connect | serve | manager";
constexpr std::string_view kComponent = "corvane-vpn";
constexpr std::string_view kSessionProfile = "tarnvex-v1-x25519mlkem768-ed25519-mldsa65";
// The largest policy file accepted, in bytes. ReadBounded returns up to one byte more, and that
// extra byte is how checkCommand recognizes a larger file.
constexpr std::size_t kMaxPolicyFile = 65536;
constexpr std::size_t kMaxBundleFile = 16384;

Result<void> Fail(std::string_view message) { return errors::Fail(errors::New(std::string(message))); }

// Accepts 1 to 32 characters: a lower-case letter, then up to 31 lower-case letters, digits or
// hyphens. So p-1 passes, while P1 and p_1 do not. The callers put the name into a control pipe
// name, so this check has to come first. The pattern is static because compiling a regex is
// costly.
bool ValidProfile(std::string_view name) {
  static const std::regex pattern("^[a-z][a-z0-9-]{0,31}$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

// Prints a record this command line builds (a map: keys in byte order,
// "<", ">" and "&" escaped) as one compact line.
Result<void> PrintMap(Output& io, JSONValue::Object record) {
  std::string line = TV_TRY(JSONValue(std::move(record)).Encode());
  io.out += line;
  io.out += "\n";
  return {};
}

// up, down, status PROFILE [--json]
Result<void> controlCommand(std::string_view word, Args args, Output& io) {
  // No flag parser is used here, so only the exact text --json is accepted, after the profile;
  // -json and --json=true are usage errors. The word changes nothing in the output, which is JSON
  // either way.
  if (args.empty() || args.size() > 2 || !ValidProfile(args[0]) || (args.size() == 2 && args[1] != "--json"))
    return Fail("usage: tarnvex up|down|status PROFILE [--json]");
  auto reply = vpn::ManagedControl(vpn::controlPipeName(args[0]), word);
  if (reply.error) return errors::Fail(*reply.error);
  // The status keeps its own field order inside the sorted outer record.
  std::string status = TV_TRY(codec::EncodeJSON(reply.value));
  // Encoding the word as a JSON value supplies its quotes, so head can be joined into the record
  // as it is.
  std::string head = TV_TRY(JSONValue(std::string(word)).Encode());
  io.out += "{\"action\":" + head + ",\"ok\":true,\"schema\":\"tarnvex.control/v1\",\"status\":" + status + "}\n";
  return {};
}

Result<void> resourcesCommand(Args args, Output& io) {
  if (args.size() != 1 || !ValidProfile(args[0])) return Fail("usage: corvane-access resources PROFILE");
  auto reply = vpn::ManagedControl(vpn::controlPipeName(args[0]), "resources");
  if (reply.error) return errors::Fail(*reply.error);
  // A reply without an error may still carry no resources, and the line below dereferences them.
  if (!reply.value.Resources)
    return Fail("network component does not support resource directories; update the component first");
  io.out += TV_TRY(codec::EncodeJSON(*reply.value.Resources)) + "\n";
  return {};
}

Result<void> settingsCommand(Args args, Output& io) {
  if (args.empty()) return Fail("configuration requires PROFILE");
  if (args.size() > 1) return Fail("configuration currently accepts only PROFILE; use the authenticated desktop to edit");
  // The name is not checked here: a name that names no manager fails in the dial.
  auto reply = vpn::ManagedSettings(std::string(vpn::kControlPipePrefix) + args[0], std::nullopt);
  if (reply.error) return errors::Fail(*reply.error);
  io.out += TV_TRY(codec::EncodeJSON(reply.value)) + "\n";
  return {};
}

Result<void> initCommand(Args args, Output& io) {
  // Each flag call returns a reference that holds the default until Parse stores the given value,
  // so the values are read only after Parse has succeeded.
  FlagSet fs("init", &io.err);
  std::string& state_dir = fs.String("state-dir", "", "independent VPN identity directory");
  std::string& mode = fs.String("mode", "", "client or server");
  std::string& subject = fs.String("subject", "", "local endpoint name");
  std::string& key_store = fs.String("key-store", "platform", "platform or file");
  std::string& bundle = fs.String("bundle", "", "new public bundle path");
  TV_CHECK(fs.Parse(args));
  // Only subject and bundle are tested for being empty. An empty state-dir or mode goes on to
  // InitEndpoint, which answers a missing state directory with its own error.
  if (!fs.Args().empty() || subject.empty() || bundle.empty())
    return Fail("init requires state-dir, mode, subject and bundle");
  identity::Bundle created = TV_TRY(vpn::InitEndpoint(state_dir, mode, subject, key_store, bundle));
  crypto::Sha256Digest digest = TV_TRY(created.Digest());
  return PrintMap(io, {{"classical", "Ed25519"},
                       {"event", "vpn-identity-created"},
                       {"fingerprint", codec::HexEncode(digest)},
                       {"instance", created.device_instance_id},
                       {"post_quantum", "ML-DSA-65"},
                       {"private_keys_exported", false}});
}

Result<void> checkCommand(Args args, Output& io) {
  FlagSet fs("check", &io.err);
  std::string& config = fs.String("config", "", "route policy file (contains no private keys)");
  TV_CHECK(fs.Parse(args));
  if (config.empty() || !fs.Args().empty()) return Fail("check requires --config <path>");
  std::string data = TV_TRY(ReadBounded(config, kMaxPolicyFile));
  // A file of 65536 bytes passes. Anything larger arrives as 65537 bytes and is refused before the
  // parser sees the cut-off text.
  if (data.size() > kMaxPolicyFile) return Fail("policy file exceeds 64 KiB");
  // Only the verdict counts: the parsed policy is dropped, and the record below is the same for
  // every valid file.
  TV_CHECK(vpn::ParsePolicy(data));
  return PrintMap(io, {{"mtu", 1100}, {"profile", kSessionProfile}, {"routes_changed", false}, {"status", "valid"}});
}

// fingerprint and verify-runtime
Result<void> pathCommand(std::string_view word, Args args, Output& io) {
  FlagSet fs(std::string(word), &io.err);
  std::string& path = fs.String("path", "", "installed runtime profile or public identity bundle");
  TV_CHECK(fs.Parse(args));
  if (path.empty() || !fs.Args().empty()) return errors::Fail(errors::Errorf("{} requires --path", word));
  // verify-runtime hands the path on without reading the file here, so the bundle size limit below
  // applies to fingerprint alone.
  if (word == "verify-runtime") {
    TV_CHECK(vpn::VerifyRuntime(path));
    return PrintMap(io, {{"event", "vpn-profile-valid"}, {"network_changed", false}});
  }
  std::string data = TV_TRY(ReadBounded(path, kMaxBundleFile));
  if (data.size() > kMaxBundleFile) return Fail("public identity bundle exceeds limit");
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  identity::Bundle bundle = TV_TRY(identity::DecodeBundle(bytes, codec::Time::Now()));
  return PrintMap(io, {{"fingerprint", identity::BundleFingerprint(bundle)},
                       {"instance", bundle.device_instance_id},
                       {"namespace", bundle.namespace_}});
}

Result<void> selftestCommand(Args args, Output& io) {
  if (!args.empty()) return Fail("selftest accepts no arguments");
  vpn::SelfTestResult result = TV_TRY(vpn::SelfTest(quic::Context{}));
  io.out += TV_TRY(codec::EncodeJSON(result));
  io.out += "\n";
  return {};
}

Result<void> versionCommand(Args args, Output& io) {
  FlagSet fs("version", &io.err);
  bool& json = fs.Bool("json", false, "output JSON");
  TV_CHECK(fs.Parse(args));
  if (!fs.Args().empty()) return Fail("version accepts only --json");
  buildinfo::Info info = buildinfo::Current(std::string(kComponent));
  // Both forms bring their own line end, so none is added here, unlike in PrintMap.
  io.out += json ? buildinfo::JSONLine(info) : buildinfo::TextLine(info);
  return {};
}

Result<void> runtimeBuildInfoCommand(Args args, Output& io, std::string_view sequence_text) {
  if (!args.empty()) return Fail("runtime-build-info accepts no arguments");
  // Zero stands for text that gives no usable sequence, so a build cannot use 0 as its real
  // sequence.
  std::uint64_t sequence = vpn::runtimeSequenceValue(sequence_text);
  if (sequence == 0) return Fail("invalid network runtime build sequence");
  return PrintMap(io, {{"goarch", "amd64"},
                       {"goos", "windows"},
                       {"schema", "corvane.runtime-build/v1"},
                       {"sequence", sequence},
                       {"version", buildinfo::Version()}});
}

Result<void> managerCommand(Args args, Output& io) {
  FlagSet fs("manager", &io.err);
  std::string& config = fs.String("config", "", "root-owned installed VPN profile");
  std::string& socket = fs.String("socket", "", "fixed local owner control socket");
  bool& auto_up = fs.Bool("auto-up", false, "start the installed connection on service launch");
  TV_CHECK(fs.Parse(args));
  if (config.empty() || socket.empty() || !fs.Args().empty()) return Fail("manager requires config and socket");
  // Interrupt and termination cancel the manager; the handling is released
  // on every way out.
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  std::stop_source cancel;
  // Both signals have to be blocked before this thread starts. Threads inherit the mask of their
  // creator, so a signal stays pending until sigwait takes it here instead of ending the process.
  std::thread waiter([&] {
    int got = 0;
    ::sigwait(&signals, &got);
    cancel.request_stop();
  });
  Result<void> result = vpn::ManagedServe(cancel.get_token(), config, socket, auto_up, nullptr);
  // The manager can also return by itself, with no signal received. The waiter would then sit in
  // sigwait and the join below would never end, so it is sent a SIGTERM of its own. That signal is
  // blocked as well, so it only wakes sigwait.
  if (!cancel.stop_requested()) ::pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter uses signals and cancel by reference, so it has to finish before this function's
  // locals go away.
  waiter.join();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// connect and serve: checked, then always refused here.
Result<void> runtimeCommand(std::string_view word, Args args, Output& io) {
  using namespace std::chrono_literals;
  FlagSet fs(std::string(word), &io.err);
  std::string& config = fs.String("config", "", "private independent VPN runtime config");
  std::chrono::nanoseconds& duration =
      fs.Duration("duration", 30min, "runtime; zero means the installed authorization controls lifetime");
  bool& reconnect = fs.Bool("reconnect", false, "fresh full handshake on every break or session expiry");
  TV_CHECK(fs.Parse(args));
  // Without reconnect the duration must be above zero and at most 30 minutes; with it, zero and
  // longer times are allowed too. So 31m alone is refused, 2h with reconnect passes, 0 needs
  // reconnect, and -1s is refused either way.
  bool valid = !config.empty() && fs.Args().empty() && duration >= 0ns && (duration != 0ns || reconnect) &&
               (duration <= 30min || reconnect);
  if (!valid) return Fail("runtime requires config and a duration within 30 minutes");
  return Fail("use the installed Windows VPN system service");
}

// _windows-service: the entry of every per-profile service, started by the
// service manager.
Result<void> windowsServiceCommand(Args args, Output& io) {
  FlagSet fs("_windows-service", &io.err);
  std::string& kind = fs.String("kind", "", "manager, engine, bootstrap");
  std::string& owner = fs.String("owner-sid", "", "local enrollment Owner SID");
  std::string& profile = fs.String("profile", "", "fixed installed profile");
  bool& auto_up = fs.Bool("auto-up", false, "connect on manager launch");
  TV_CHECK(fs.Parse(args));
  if (!fs.Args().empty() || profile.empty()) return Fail("fixed Windows service profile required");
  // The owner SID is used for enrollment only and auto-up for the other kinds only. An unknown
  // kind is not caught here but goes on to RunWindowsService, which refuses it.
  if (kind == "enrollment") return vpn::RunWindowsEnrollmentService(profile, owner);
  return vpn::RunWindowsService(profile, kind, auto_up);
}

}  // namespace

Result<std::string> ReadBounded(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  std::string data;
  // The limit must be below the largest size_t: at that value the sum wraps to 0 and any file
  // would read as empty.
  data.resize(limit + 1);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop runs until end of file or until the
  // extra byte is filled as well.
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

// Words are compared exactly, case included, so Up is unknown. The fixed words above the
// InstallWord test win over whatever that function accepts, so a new word has to be placed with
// this order in mind. Words that belong to another platform are known here but answered with a
// refusal that says where they work.
Result<void> run(std::span<const std::string> all, Output& io) {
  if (all.empty()) return Fail(kLongUsage);
  const std::string& word = all[0];
  Args args = all.subspan(1);
  if (word == "up" || word == "down" || word == "status") return controlCommand(word, args, io);
  if (word == "resources") return resourcesCommand(args, io);
  if (word == "configuration") return settingsCommand(args, io);
  if (word == "init") return initCommand(args, io);
  if (word == "check") return checkCommand(args, io);
  if (word == "fingerprint" || word == "verify-runtime") return pathCommand(word, args, io);
  if (word == "selftest") return selftestCommand(args, io);
  if (word == "version") return versionCommand(args, io);
  if (word == "runtime-build-info") return runtimeBuildInfoCommand(args, io, buildinfo::RuntimeSequenceText());
  if (word == "manager") return managerCommand(args, io);
  if (word == "connect" || word == "serve") return runtimeCommand(word, args, io);
  if (word == "admin") return Fail("Solvenor server administration currently requires Linux");
  if (word == "client") return Fail("this client command is available in the Linux client package");
  if (word == "gateway" || word == "_shared-worker") return Fail("shared gateway server requires Linux");
  if (word == "_worker")
    return Fail(args.empty() ? "use the installed Windows VPN engine service"
                             : "private worker accepts no public arguments");
  if (word == "_login-worker")
    return Fail(args.empty() ? "macOS login launcher only" : "private login worker accepts no public arguments");
  if (word == "_windows-service") return windowsServiceCommand(args, io);
  if (InstallWord(word)) return installCommand(word, args, io);
  if (word == "wireguard") return wireGuardCommand(args, io);
  // Both words share one handler; the flag tells it which of the two was given.
  if (word == "runtime-stage" || word == "runtime-upgrade")
    return runtimeUpgradeEntry(args, word == "runtime-stage", io);
  if (word == "openvpn") return openVPNCommand(args, io);
  if (word == "issue-connection") return enrollmentCommand(args, io);
  if (word == "invite") return invitationCommand(args, io);
  if (word == "network") return networkCommand(args, io);
  // Quote escapes control characters, so a word holding byte 1 is printed with \x01 and does not
  // reach the terminal raw.
  return errors::Fail(errors::Errorf("unknown command {}", errors::Quote(word)));
}

int Main(int argc, char** argv) {
  // The program name is skipped. With argc 0 there is no name to skip, so the range starts at argv
  // itself and is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Output io;
  auto result = run(args, io);
  // Written on success too, and before the error line, so that "tarnvex: ..." is the last thing on
  // standard error.
  if (!io.err.empty()) std::fwrite(io.err.data(), 1, io.err.size(), stderr);
  if ((result || io.record_on_failure) && !io.out.empty()) {
    // Standard output may be buffered, so a full disk or closed pipe can show up only at the
    // flush. A write error replaces the result only if the command succeeded; the error of a
    // command that already failed is the one reported.
    if ((std::fwrite(io.out.data(), 1, io.out.size(), stdout) != io.out.size() || std::fflush(stdout) != 0) &&
        result)
      result = errors::Fail(errors::Wrap("write standard output", errors::FromErrno(errno ? errno : EIO)));
  }
  if (!result) {
    std::fprintf(stderr, "tarnvex: %s\n", result.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace tarnvex::cmd
