// Desktop enrollment: the enrollment pipe's calls and the waiting manager's
// invitation binding. The enrollment folder, its files and the view every
// enrollment operation returns are in enrollment_folder.h.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/desktopfiles/enrollment_folder.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/enrollment/invitation_service.h"

namespace tarnvex::vpndesktop {

// The enrollment pipe does not exist: the profile's services must be
// prepared first.
const Error& ErrEnrollmentServiceUnavailable();
// Whether a failed enrollment-pipe call means the profile must be prepared.
bool windowsEnrollmentPreparationRequired(const Error& err);

// Binds the profile's waiting manager to the invitation's server (64 hex)
// and invitation id (32 hex); the manager's refusal comes back as its text.
Result<void> WindowsBindPreparedInvitation(std::string_view profile, std::string_view server,
                                           std::string_view invitation);

}  // namespace tarnvex::vpndesktop
