/*
 * Runs the hidden installer words and enrollment-status by parsing their flags and handing the
 * values to the vpn functions that do the work. InstallWord tells whether a word belongs here, and
 * installCommand picks one of three handlers by the word. Each handler builds its own FlagSet,
 * parses, refuses positional arguments and only then calls into vpn, so a malformed command line
 * stops before any installation step. Flag errors and usage text go to io.err; results that have a
 * record to show go to io.out as one JSON line.
 */
#include "cmd/tarnvex/install.h"

#include "cmd/tarnvex/flags.h"
#include "internal/codec/json.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/vpn/install_job.h"
#include "internal/vpn/install_prepare.h"
#include "internal/vpn/install_steps.h"

namespace tarnvex::cmd {

namespace {

using codec::JSONValue;

errors::Result<void> Fail(std::string_view message) { return errors::Fail(errors::New(std::string(message))); }

// Encodes before touching io.out, so a record that cannot be encoded leaves no partial line there.
errors::Result<void> Print(Output& io, JSONValue::Object record) {
  std::string line = TV_TRY(JSONValue(std::move(record)).Encode());
  io.out += line + "\n";
  return {};
}

// _windows-install and _windows-install-service.
errors::Result<void> jobCommand(std::string_view word, std::span<const std::string> args, Output& io) {
  FlagSet fs(std::string(word), &io.err);
  std::string& profile = fs.String("profile", "", "fixed profile");
  std::string& owner = fs.String("owner-sid", "", "interactive Owner SID");
  std::string& action = fs.String("action", "", "prepare, resume, approved, repair or remove");
  TV_CHECK(fs.Parse(args));
  // Parsing stops at the first non-flag, so in "--profile corp x --action remove" the action would
  // stay empty; refusing leftovers keeps such a line from running half read.
  if (!fs.Args().empty()) return Fail("unexpected fixed installation arguments");
  if (word == "_windows-install") return vpn::InstallWindowsViaSystemJob(profile, owner, action);
  return vpn::RunWindowsInstallationJob(profile, owner, action);
}

// The prepare, approved, bootstrap, import-offer and activate group.
errors::Result<void> stepCommand(std::string_view word, std::span<const std::string> args, Output& io) {
  FlagSet fs(std::string(word), &io.err);
  std::string& profile = fs.String("profile", "", "fixed installed profile");
  std::string& owner = fs.String("owner-sid", "", "local Owner SID");
  // Every word of the group accepts this flag, but only the offer import uses it.
  std::string& server = fs.String("server-fingerprint", "", "independently pinned VPN server");
  TV_CHECK(fs.Parse(args));
  if (!fs.Args().empty()) return Fail("unexpected installation arguments");
  if (word == "_windows-prepare") return vpn::installWindowsPrepare(profile, owner, false);
  if (word == "_windows-approved") return vpn::installWindowsApproved(profile, owner, true);
  if (word == "_windows-bootstrap") {
    JSONValue::Object summary = TV_TRY(vpn::InstallWindowsBootstrap(profile, owner));
    return Print(io, std::move(summary));
  }
  if (word == "_windows-import-offer") {
    // An error returns here, so the record's fixed true is printed only after the import
    // succeeded.
    TV_CHECK(vpn::InstallWindowsOffer(profile, owner, server));
    return Print(io, {{"profile", JSONValue(profile)},
                      {"schema", JSONValue(std::string("solvenor.windows-offer/v1"))},
                      {"signed_offer_verified", JSONValue(true)}});
  }
  // Reached by _windows-activate, which has no test of its own: a new word in kWords needs a
  // branch above, or it would activate the profile.
  TV_CHECK(vpn::InstallWindowsActivate(profile));
  return Print(io, {{"manager_installed", JSONValue(true)},
                    {"network_started", JSONValue(false)},
                    {"profile", JSONValue(profile)},
                    {"schema", JSONValue(std::string("solvenor.windows-install/v1"))}});
}

// enrollment-status: the client fingerprint of the request the profile's
// enrollment service holds.
errors::Result<void> enrollmentStatusCommand(std::span<const std::string> args, Output& io) {
  FlagSet fs("enrollment-status", &io.err);
  std::string& profile = fs.String("profile", "", "fixed pending enrollment profile");
  TV_CHECK(fs.Parse(args));
  if (!fs.Args().empty()) return Fail("unexpected enrollment status arguments");
  vpn::WindowsEnrollmentView view = TV_TRY(vpn::WindowsEnrollmentControlContext({}, profile, ""));
  return Print(io, {{"client_fingerprint", JSONValue(identity::BundleFingerprint(view.request.client))},
                    {"profile", JSONValue(profile)},
                    {"schema", JSONValue(std::string("solvenor.enrollment-status/v1"))}});
}

}  // namespace

bool InstallWord(std::string_view word) {
  // Words are matched whole and case-sensitively; the list has to stay in step with the branches
  // of installCommand and stepCommand.
  static constexpr std::string_view kWords[] = {"_windows-install",   "_windows-install-service", "_windows-prepare",
                                                "_windows-approved",  "_windows-bootstrap",       "_windows-import-offer",
                                                "_windows-activate", "enrollment-status"};
  for (auto w : kWords)
    if (w == word) return true;
  return false;
}

errors::Result<void> installCommand(std::string_view word, std::span<const std::string> args, Output& io) {
  if (word == "_windows-install" || word == "_windows-install-service") return jobCommand(word, args, io);
  if (word == "enrollment-status") return enrollmentStatusCommand(args, io);
  return stepCommand(word, args, io);
}

}  // namespace tarnvex::cmd
