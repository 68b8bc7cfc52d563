// The elevated installation steps of a native profile: the gate every
// installation, repair and removal step passes first, the bootstrap of the
// engine service (identity and enrollment request under its own account),
// the import of an approved offer as the installed profile, and the
// activation that switches the engine service to its engine kind and
// registers the network manager.
//
//   engine service   "SolvenorVPNEngine-<p>"  NT SERVICE\<name>, demand start
//   manager service  "SolvenorVPN-<p>"        LocalSystem, automatic start
//   state folder     <ProgramData>/SolvenorVPN/<p>-state
//   profile file     <Program Files>/SolvenorVPN/<p>.json, pin <p>-peer.cbor
//
// Every value that reaches a command line or a path is a checked profile
// name, a canonical SID or the running trusted executable's own path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/codec/json.h"
#include "internal/errors/errors.h"
#include "internal/scm/scm.h"
#include "internal/enrollment/enrollment_request.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kBootstrapSchema = "solvenor.windows-bootstrap/v1";

// The path of the running engine executable, once the process is
// LocalSystem or an elevated administrator and the executable is trusted.
// Errors: "VPN system installation requires an elevated administrator", or
// the trusted-path check's.
Result<std::string> windowsInstallerExecutable();

// True when `sid` is a SID in its exact canonical spelling and not
// LocalSystem's.
bool interactiveOwnerSid(std::string_view sid);

// "<machine>/<profile>-state"
Result<std::string> windowsStateDirectory(std::string_view profile);

// The command line of a profile service: the quoted executable, then
// "_windows-service --kind <kind> --profile <profile>" and, for the
// enrollment kind, "--owner-sid <owner>".
std::string serviceCommandLine(std::string_view exe, std::string_view kind, std::string_view profile,
                               std::string_view owner = "");

// The request in the profile's state folder, read without following a link,
// decoded strictly and verified against its own client's fingerprint.
Result<EnrollmentRequest> readStateRequest(const std::string& state_dir);

// The public identity recorded in the profile's engine state, read by an
// elevated step: the folder must belong to the engine account (or
// LocalSystem) and the state file is read without following a link.
Result<identity::Bundle> engineLocalBundle(std::string_view profile);

// Makes `path`, which must not exist yet, hold `data` under the access list
// `sddl` from the moment it appears: a temporary file beside it is written,
// flushed and secured, then moved into place without replacing anything. A
// step killed half-way leaves no partial file, at most a stray temporary.
// Fails with errno EEXIST when `path` exists.
Result<void> writeWindowsInstalledFileOnce(const std::string& path, std::string_view data, std::string_view sddl);

// Registers the engine service in its bootstrap kind, has it create the
// identity and request, and returns the summary record.
Result<codec::JSONValue::Object> InstallWindowsBootstrap(std::string_view profile, std::string_view owner_sid);
// Makes the identity folder `state_dir` for the engine account `engine_sid`,
// or finishes making it: owned by that account, open to it and the system
// alone. A folder owned by any other account is refused.
Result<void> makeWindowsIdentityFolder(const std::string& state_dir, const std::string& engine_sid);
// Registers the profile's engine service in its bootstrap kind (manual
// start, under the profile's engine account).
Result<std::unique_ptr<scm::Service>> registerWindowsEngineService(scm::Manager& manager, std::string_view profile,
                                                                   std::string_view exe);
// Runs the bootstrap kind of `service` to its end (starting it when it is
// stopped, at most 45 s) and returns the request it left in `state_dir`.
// Errors: "identity bootstrap failed; inspect isolated service log",
// "identity bootstrap did not finish; inspect existing service before retry".
Result<EnrollmentRequest> runWindowsBootstrap(scm::Service& service, const std::string& state_dir);
// Writes the installed profile and its server pin from the approved offer
// kept in the state folder.
Result<void> InstallWindowsOffer(std::string_view profile, std::string_view owner_sid,
                                 std::string_view server_fingerprint);
// Switches the engine service to its engine kind and registers (or checks)
// and starts the network manager.
Result<void> InstallWindowsActivate(std::string_view profile);

}  // namespace tarnvex::vpn
