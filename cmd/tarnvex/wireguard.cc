/*
 * Turns the arguments of one command word into a single wgclient call and appends its JSON answer,
 * ended by a newline, to io.out. The capability query is answered from constants before any ID is
 * looked at; the other operations pass one shared ID check and then test their own argument count.
 * Up, down and status print the returned status and print nothing when the call fails. Install,
 * remove and routes go through PrintInstallRecord, which prints a record either way and hands the
 * error back to the caller.
 */
#include "cmd/tarnvex/wireguard.h"

#include "cmd/tarnvex/signals.h"
#include "internal/codec/json.h"
#include "internal/codec/record.h"
#include "internal/wgclient/config.h"
#include "internal/wgclient/install.h"
#include "internal/wgclient/manager.h"
#include "internal/wgclient/routes.h"

namespace tarnvex::cmd {
namespace {

using codec::JSONValue;

Result<void> Fail(std::string_view message) { return errors::Fail(errors::New(std::string(message))); }

// A record that cannot be encoded is dropped silently, because the caller is already returning the
// error that matters.
void PrintLine(Output& io, const Result<std::string>& json) {
  if (json) io.out += *json + "\n";
}

// The record of install, remove and routes: printed on success and on
// failure.
Result<void> PrintInstallRecord(Output& io, std::string_view schema, std::string_view action,
                                std::string_view profile, const Result<void>& result) {
  JSONValue::Object rec{{"action", action}, {"ok", result.has_value()}, {"profile", profile}, {"schema", schema}};
  if (!result) rec["error"] = result.error().Message();
  auto json = JSONValue(std::move(rec)).Encode();
  if (!result) {
    io.record_on_failure = true;
    PrintLine(io, json);
    return result;
  }
  // After a successful operation, an encoding failure becomes the command's own error.
  if (!json) return errors::Fail(json.error());
  io.out += *json + "\n";
  return {};
}

}  // namespace

Result<void> wireGuardCommand(std::span<const std::string> args, Output& io) {
  // Needs exactly one argument: "capability x" falls through to the usage message, and
  // "capability" with a valid ID ends at the unknown-operation message.
  if (args.size() == 1 && args[0] == "capability") {
    io.out += TV_TRY(JSONValue(JSONValue::Object{{"route_edit", true},
                                                 {"route_edit_api", 2},
                                                 {"schema", "corvane.wireguard-helper/v1"},
                                                 {"supported", true}})
                         .Encode()) +
              "\n";
    return {};
  }
  // The size test comes first, so args[1] is not read when it is missing.
  if (args.size() < 2 || !wgclient::ValidID(args[1]))
    return Fail("wireguard install|remove|serve|status|up|down wg-ID [SOURCE]");
  SignalContext ctx;
  const std::string& op = args[0];
  const std::string& id = args[1];
  if (op == "up" || op == "down" || op == "status") {
    if (args.size() != 2) return Fail("unexpected WireGuard arguments");
    wgclient::Status status = TV_TRY(wgclient::Control(ctx.Token(), id, op));
    io.out += TV_TRY(codec::EncodeJSON(status)) + "\n";
    return {};
  }
  if (op == "serve") {
    if (args.size() != 2) return Fail("unexpected WireGuard arguments");
    return wgclient::Serve(ctx.Token(), id);
  }
  constexpr std::string_view kSchema = "corvane.wireguard-install/v1";
  if (op == "remove") {
    if (args.size() != 2) return Fail("unexpected WireGuard arguments");
    return PrintInstallRecord(io, kSchema, op, id, wgclient::Remove(id));
  }
  if (op == "routes") {
    if (args.size() != 4) return Fail("WireGuard route update requires one data file and digest");
    return PrintInstallRecord(io, kSchema, op, id, wgclient::UpdateRoutes(id, args[2], args[3]));
  }
  if (op == "install") {
    // The count includes the operation and the ID, so two more arguments must follow them.
    if (args.size() != 4) return Fail("WireGuard installation requires one data file");
    return PrintInstallRecord(io, kSchema, op, id, wgclient::Install(id, args[2], args[3]));
  }
  return Fail("unknown WireGuard operation");
}

}  // namespace tarnvex::cmd
