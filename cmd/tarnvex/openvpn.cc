/*
 * Serves the openvpn command by matching the argument count and first word, then handing the work
 * to ovpnclient. Capability answers with a fixed record, while inspect and preflight load a
 * profile file into memory, parse it and wipe the text on the way out. The other operations name a
 * profile ID, which has to pass ValidID before any of them is tried. Those that change an
 * installation pass their result through InstallRecord, so their JSON record is kept for printing
 * even when they fail; the rest leave no record on failure.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/tarnvex/signals.h"
#include "cmd/tarnvex/wireguard.h"
#include "internal/codec/json.h"
#include "internal/crypto/secret.h"
#include "internal/ovpnclient/config.h"
#include "internal/ovpnclient/manager.h"

namespace tarnvex::cmd {
namespace {

using codec::JSONValue;

Result<void> Fail(std::string_view message) { return errors::Fail(errors::New(std::string(message))); }

// The profile file, at most one byte more than the parser accepts, so that
// an oversized file reaches the parser's own refusal.
Result<std::string> ReadProfile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  std::string data(ovpnclient::kMaxProfileBytes + 1, '\0');
  std::size_t used = 0;
  // One read may return less than asked for, so reading goes on until end of file or a full
  // buffer; an interrupted read is tried again.
  while (used < data.size()) {
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, since close and the wipe may change it.
      int err = errno;
      ::close(fd);
      // The caller gets only the error, so the part already read has to be wiped here.
      crypto::Wipe(data.data(), data.size());
      return errors::Fail(errors::PathError("read", path, err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

Result<void> InstallRecord(Output& io, std::string_view action, std::string_view profile, const Result<void>& r) {
  JSONValue::Object rec{{"action", action},
                        {"ok", r.has_value()},
                        {"profile", profile},
                        {"schema", "corvane.openvpn-install/v1"}};
  if (!r) rec["error"] = r.error().Message();
  if (auto json = JSONValue(std::move(rec)).Encode()) io.out += *json + "\n";
  // Main drops the standard output of a failed command unless this is set. The error is still
  // returned, so the exit status stays 1.
  io.record_on_failure = !r;
  return r;
}

}  // namespace

Result<void> openVPNCommand(std::span<const std::string> args, Output& io) {
  if (args.size() == 1 && args[0] == "capability") {
    io.out += TV_TRY(JSONValue(JSONValue::Object{{"schema", "corvane.openvpn-helper/v1"}, {"supported", false}})
                         .Encode()) +
              "\n";
    return {};
  }
  if (args.size() == 2 && (args[0] == "inspect" || args[0] == "preflight")) {
    std::string data = TV_TRY(ReadProfile(args[1]));
    // Declared after data, so it is destroyed first and wipes the text while the string still
    // exists, on the early returns of a failed parse and of preflight too.
    struct Wipe {
      std::string& s;
      ~Wipe() { crypto::Wipe(s.data(), s.size()); }
    } wipe{data};
    ovpnclient::PublicConfig view = TV_TRY(ovpnclient::Parse(data));
    // A bad profile has already returned the parser's error; one that parses gets this refusal.
    if (args[0] == "preflight") return Fail(ovpnclient::kUnavailable);
    io.out += TV_TRY(JSONValue(JSONValue::Object{{"certificate_expires", view.certificate_expires},
                                                 {"endpoints", view.endpoints.size()},
                                                 {"protocol", view.protocol},
                                                 {"routes", view.routes.size()},
                                                 {"transport", view.transport},
                                                 {"valid", true}})
                         .Encode()) +
              "\n";
    return {};
  }
  if (args.size() < 2 || !ovpnclient::ValidID(args[1]))
    return Fail("openvpn install|remove|serve|status|up|down ovpn-ID [SOURCE SHA256]");
  SignalContext ctx;
  const std::string& op = args[0];
  const std::string& id = args[1];
  if (op == "up" || op == "down" || op == "status") {
    if (args.size() != 2) return Fail("unexpected OpenVPN arguments");
    ovpnclient::Status status = TV_TRY(ovpnclient::Control(ctx.Token(), id, op));
    io.out += TV_TRY(codec::EncodeJSON(status)) + "\n";
    return {};
  }
  if (op == "serve") {
    if (args.size() != 2) return Fail("unexpected OpenVPN arguments");
    return ovpnclient::Serve(ctx.Token(), id);
  }
  if (op == "remove") {
    if (args.size() != 2) return Fail("unexpected OpenVPN arguments");
    return InstallRecord(io, op, id, ovpnclient::Remove(id));
  }
  if (op == "routes") {
    if (args.size() != 4) return Fail("OpenVPN routes requires a hashed data file");
    return InstallRecord(io, op, id, ovpnclient::UpdateRoutes(id, args[2], args[3]));
  }
  if (op == "install") {
    if (args.size() != 4) return Fail("OpenVPN install requires a hashed input");
    return InstallRecord(io, op, id, ovpnclient::Install(id, args[2], args[3]));
  }
  return Fail("unknown OpenVPN operation");
}

}  // namespace tarnvex::cmd
