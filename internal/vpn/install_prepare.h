// The elevated prepare and approved steps of an enrollment: the prepare step
// brings the profile's engine service into its enrollment kind, bound to the
// owner, with its identity and request intact, and registers the waiting
// manager; the approved step turns the kept approved offer into the
// installed profile and starts the network manager. Neither ever
// regenerates the identity: each stops with guidance instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/scm/scm.h"
#include "internal/enrollment/enrollment_request.h"

namespace tarnvex::vpn {

// Prepare ("prepare", recovery off) or resume ("resume", recovery on).
Result<void> installWindowsPrepare(std::string_view profile, std::string_view owner, bool recovery);
// Proves that the enrollment service answers with `expected`, repairing it
// at most once.
Result<void> ensureWindowsEnrollmentReady(scm::Service& engine, std::string_view profile, std::string_view owner,
                                          const EnrollmentRequest& expected);
// Probe; on a failure the test accepts, one repair and one more probe.
Result<void> checkEnrollmentReadiness(const std::function<Result<void>()>& probe,
                                      const std::function<Result<void>()>& repair,
                                      const std::function<bool(const Error&)>& repairable);
// Nothing for nothing; the security-software guidance for Windows errors 225
// and 226, the start-failure guidance for any other error.
Result<void> windowsEnrollmentStartFailure(const Result<void>& err);
// Installs the approved offer (or confirms an existing installation) and
// starts the manager; with `connect`, then asks it for "up".
Result<void> installWindowsApproved(std::string_view profile, std::string_view owner, bool connect);
// Waits up to 20 s for the manager's control pipe and sends "up".
Result<void> windowsWaitAndConnect(std::string_view profile);

}  // namespace tarnvex::vpn
